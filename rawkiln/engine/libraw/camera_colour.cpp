// SPDX-License-Identifier: GPL-3.0-or-later
// Applies the camera-constants colour decision to an opened LibRaw file.
//
// What is read from LibRaw after open_file():
//   the normalised make and model (imgdata.idata.normalized_*; the file's own
//   make/model where LibRaw could not normalise them), checked against
//   LibRaw's camera list by exact name;
//   whether LibRaw has a colour matrix: its internal raw_color flag is 0.
//   cam_xyz alone does not tell: some cameras get a fixed rgb_cam without any
//   cam_xyz, and DNGs leave cam_xyz empty while rgb_cam holds the file's
//   matrix;
//   for a DNG, whether it carries a ColorMatrix (dng_color[].colormatrix not
//   all zero; LibRaw 0.20 leaves parsedfields at 0 even then).
// What is written when the constants win: see camera_colour.h.
#include "engine/libraw/camera_colour.h"

#include <algorithm>
#include <cmath>

#include <libraw/libraw.h>

namespace rawkiln {

namespace {

bool anyNonZero(const float* values, int count)
{
    return std::any_of(values, values + count, [](float v) { return v != 0.0f; });
}

// True when LibRaw's daylight multipliers are what its own matrix gives (so
// they are as wrong as the matrix), or when it has none worth keeping.
bool preMulFromLibRawMatrix(const libraw_colordata_t& color, int colors)
{
    const float* pm = color.pre_mul;
    if (pm[0] <= 0.0f || pm[1] <= 0.0f || pm[2] <= 0.0f ||
        (pm[0] == pm[1] && pm[1] == pm[2])) {
        return true;
    }
    if (!anyNonZero(&color.cam_xyz[0][0], 12)) {
        return false;
    }
    double camXyz[4][3];
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 3; ++j) {
            camXyz[i][j] = color.cam_xyz[i][j];
        }
    }
    const CameraMatrices own = matricesFromCamXyz(camXyz, colors);
    for (int c = 0; c < 3; ++c) {
        if (std::fabs(own.preMul[c] - pm[c]) > 1e-4f * std::fabs(pm[c])) {
            return false;
        }
    }
    return true;
}

void applyWhite(LibRaw& raw, const CameraConstant& camera)
{
    libraw_colordata_t& color = raw.imgdata.color;
    ChannelLevels white{};
    if (!levelsAtIso(camera.white, raw.imgdata.other.iso_speed, white)) {
        return;
    }
    // One white level for all channels: the lowest, where the first channel clips.
    const int w = *std::min_element(white.begin(), white.begin() + 3);
    // A level the data cannot reach (a constant for 14-bit files on a
    // 12-bit file, say) would darken the picture: keep LibRaw's then.
    unsigned reach = color.maximum;
    const unsigned bps = raw.get_internal_data_pointer()->unpacker_data.tiff_bps;
    if (bps >= 8 && bps <= 16) {
        reach = std::max(reach, (1u << bps) - 1u);
    }
    if (w > 0 && w <= 65535 && (reach == 0 || unsigned(w) <= reach)) {
        color.maximum = unsigned(w);
    }
}

void applyBlack(LibRaw& raw, const CameraConstant& camera)
{
    libraw_colordata_t& color = raw.imgdata.color;
    ChannelLevels black{};
    if (!levelsAtIso(camera.black, raw.imgdata.other.iso_speed, black)) {
        return;
    }
    const bool absolute = std::any_of(black.begin(), black.end(), [](int b) { return b > 65535; });
    // A plain number is an offset to the black level read from the file
    // where there is one: keep LibRaw's black then rather than guess.
    const bool libRawHasBlack = color.black != 0 || color.cblack[0] || color.cblack[1] || color.cblack[2] ||
                                color.cblack[3] || color.cblack[4] || color.cblack[5];
    if (!absolute && libRawHasBlack) {
        return;
    }
    for (int& b : black) {
        if (b > 65535) {
            b -= 65535;
        }
        if (b < 0 || unsigned(b) >= color.maximum) {
            return;
        }
    }
    color.black = 0;
    std::fill(std::begin(color.cblack), std::end(color.cblack), 0u);
    for (int c = 0; c < 4; ++c) {
        color.cblack[c] = unsigned(black[std::size_t(c)]);
    }
}

}  // namespace

const LibRawCameraList& libRawCameraList()
{
    static const LibRawCameraList list = [] {
        std::vector<std::string> entries;
        const char** names = LibRaw::cameraList();
        for (int i = 0; names != nullptr && names[i] != nullptr; ++i) {
            entries.emplace_back(names[i]);
        }
        return makeLibRawCameraList(entries);
    }();
    return list;
}

CameraIdentification identifyCamera(LibRaw& raw)
{
    const libraw_iparams_t& idata = raw.imgdata.idata;
    const libraw_colordata_t& color = raw.imgdata.color;
    CameraIdentification id;
    id.fileMake = idata.make;
    id.fileModel = idata.model;
    id.make = idata.normalized_make[0] != '\0' ? idata.normalized_make : idata.make;
    id.model = idata.normalized_model[0] != '\0' ? idata.normalized_model : idata.model;
    const LibRawCameraList& list = libRawCameraList();
    id.inLibRawList = libRawListContains(list, id.make, id.model) ||
                      libRawListContains(list, id.fileMake, id.fileModel);
    id.libRawHasMatrix = raw.get_internal_data_pointer()->internal_output_params.raw_color == 0;
    id.dngEmbeddedMatrix = idata.dng_version != 0 &&
                           (anyNonZero(&color.dng_color[0].colormatrix[0][0], 12) ||
                            anyNonZero(&color.dng_color[1].colormatrix[0][0], 12));
    id.colors = idata.colors;
    return id;
}

CameraColourChoice applyCameraColour(LibRaw& raw, const CameraConstants* constants)
{
    const CameraIdentification id = identifyCamera(raw);
    const CameraColourChoice choice = chooseCameraColour(id, constants);
    if (choice.source != ColourSource::CameraConstants || choice.camera == nullptr) {
        return choice;
    }
    const CameraConstant& camera = *choice.camera;
    libraw_colordata_t& color = raw.imgdata.color;
    const CameraMatrices m = matricesFromDcrawMatrix(camera.dcrawMatrix);
    if (preMulFromLibRawMatrix(color, id.colors)) {
        for (int c = 0; c < 4; ++c) {
            color.pre_mul[c] = m.preMul[c];
        }
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) {
            color.rgb_cam[i][j] = m.rgbCam[i][j];
        }
    }
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 3; ++j) {
            color.cam_xyz[i][j] = float(m.camXyz[i][j]);
        }
    }
    // rgb_cam now holds a real matrix: LibRaw's own sRGB output uses it too.
    raw.get_internal_data_pointer()->internal_output_params.raw_color = 0;
    applyWhite(raw, camera);
    applyBlack(raw, camera);
    return choice;
}

}  // namespace rawkiln
