// SPDX-License-Identifier: GPL-3.0-or-later
// The RAW engine on LibRaw: the only file that knows LibRaw.
//
// Opening reads the file's headers (LibRaw's identification, no pixel data)
// and keeps what the report needs: the developed size with orientation
// applied, whether the file is a DNG, and whether its pixel data is there at
// all. A file whose raw data lies beyond its end (a stripped or truncated
// file) opens as a filter without an output image.
//
// Developing (the render call) opens the file afresh and runs the pipeline
// the decoder version names:
//   colour data: LibRaw's, or the camera constants' for cameras LibRaw only
//   knows by a prefix of their name or not at all (camera_constants.h);
//   LibRaw unpacks the raw data. A plain 2x2 Bayer mosaic then goes to our
//   own demosaic (stages/demosaic: black subtraction, as-shot white balance,
//   clip levels found per filter position and clipped samples rebuilt
//   (stages/highlights), directional demosaic, camera matrix and
//   orientation in one pass, straight into the render buffer), its lateral
//   chromatic aberration first measured and corrected on the mosaic where
//   lens correction is on and the lensfun profile has no TCA
//   (lens/ca_mosaic.h); any other
//   sensor (X-Trans, four-colour, monochrome, stretched or rotated sensors,
//   decoders with their own corrections) takes LibRaw's processing (AHD;
//   three-pass Markesteijn for X-Trans) and our matrix stage. In both, 1.0 is
//   the raw white level after white balance (no rescaling to the image's own
//   maximum). Then the stages of the decoder version (engine/pipeline.h).
// LibRaw's buffers are freed before the float stages run. A LibRaw error of
// any kind, including a data error on a truncated file, ends the render
// with the buffer left zero; an allocation that fails anywhere ends it as
// out of memory, which the decode reports as such.
#include "engine/libraw/libraw_engine.h"

#include "base/adjustments.h"
#include "camconst/camera_constants.h"
#include "common/libraw_bounded_open.h"
#include "common/openmp/team_size.h"
#include "dng/opcodes.h"
#include "dng/tags.h"
#include "engine/develop_settings.h"
#include "engine/libraw/auto_white.h"
#include "engine/libraw/camera_colour.h"
#include "engine/libraw/jpeg_messages.h"
#include "engine/libraw/mosaic.h"
#include "engine/libraw/parallel_unpack.h"
#include "engine/pipeline.h"
#include "lens/ca_estimate.h"
#include "lens/ca_mosaic.h"
#include "lens/lensfun_profile.h"
#include "lens/opcode_corrections.h"
#include "stages/color_matrix.h"
#include "stages/demosaic.h"
#include "stages/highlights.h"
#include "stages/noise_estimate.h"
#include "base/float_image.h"
#include "base/out_of_memory.h"
#include "base/parallel_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <libraw/libraw.h>

namespace rawkiln {

namespace {

// LibRaw refuses raw buffers above this size (a 16-bit mosaic of this many
// megabytes is about 500 megapixels).
constexpr unsigned kRawMemoryLimitMb = 1024;

// LibRaw 0.20 does not hold every file to that limit (a header claiming
// 40000 x 30000 pixels over 40 MB of data was unpacked, then developed with
// 7 GB of buffers), and the buffers of the development come on top of it.
// So the engine develops no image whose raw mosaic or output is larger than
// a 16-bit mosaic within the limit: 512 megapixels (about 8 GB of render
// buffer); a larger file opens without an output image.
constexpr std::uint64_t kMaxDevelopPixels = std::uint64_t{kRawMemoryLimitMb} << 19;

// Compressed raw data needs at least this many bytes a pixel; stripped test
// files carry a few kilobytes for millions of pixels.
constexpr double kMinimumRawBytesPerPixel = 1.0 / 64.0;

struct FileIdentity {
    std::string path;
    bool isDng = false;
    bool developable = false;
    bool colour = true;   // three or more colour channels (not monochrome)
    bool mosaic = true;   // a colour filter array sensor (Bayer, X-Trans, CMYG)
    float iso = 100.0f;
    int outputWidth = 0;   // orientation applied
    int outputHeight = 0;
    // Lens correction: the DNG's own opcode lists (1 to 3; a list that does
    // not parse is empty), or else a lensfun profile for camera and lens;
    // with the orientation and the 2x2 Bayer colours (else -1) that place
    // the opcodes on the developed image.
    LensSources lens;
    // What the adjustments' support and default rules look at.
    FileFacts facts() const { return {iso, colour, mosaic, lens.any()}; }
};

void ignoreDataError(void* flag, const char*, const int)
{
    *static_cast<bool*>(flag) = true;
}

void ignoreMemoryError(void* flag, const char*, const char*)
{
    *static_cast<bool*>(flag) = true;
}

struct Processor {
    // The file stream LibRaw reads through (see libraw_bounded_open.h); it
    // is declared first so that it outlives the LibRaw object.
    std::unique_ptr<LibRaw_abstract_datastream> stream;
    std::unique_ptr<ParallelLibRaw> raw;
    bool dataError = false;
    bool memoryError = false;
};

// A LibRaw instance that prints nothing of its own and reports data and
// memory errors to us.
bool makeProcessor(Processor& p)
{
    // LibRaw's parallel regions take as many threads as our own stages,
    // and its JPEG loaders print nothing.
    if (setOpenMpTeamSize != nullptr) {
        setOpenMpTeamSize(workerCount());
    }
    silenceJpegWarnings();
    p.raw.reset(new (std::nothrow) ParallelLibRaw(LIBRAW_OPTIONS_NONE));
    if (!p.raw) {
        return false;
    }
    p.raw->set_dataerror_handler(ignoreDataError, &p.dataError);
    p.raw->set_memerror_handler(ignoreMemoryError, &p.memoryError);
    p.raw->imgdata.params.max_raw_memory_mb = kRawMemoryLimitMb;
    return true;
}

long long fileSize(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return -1;
    }
    return static_cast<long long>(info.st_size);
}

// The raw data must start inside the file and, where LibRaw knows its
// length, end inside it; and the file must hold a plausible amount of data
// for the sensor's pixel count.
bool rawDataPresent(LibRaw& raw, long long size)
{
    const libraw_internal_data_t* internal = raw.get_internal_data_pointer();
    const long long offset = internal->unpacker_data.data_offset;
    const long long length = internal->unpacker_data.data_size;
    if (offset < 0 || offset >= size) {
        return false;
    }
    if (length > 0 && offset + length > size) {
        return false;
    }
    const double pixels = double(raw.imgdata.sizes.raw_width) * raw.imgdata.sizes.raw_height;
    return double(size - offset) >= pixels * kMinimumRawBytesPerPixel;
}

void noteBayerPattern(unsigned filters, int colors, FileIdentity& id)
{
    if (colors != 3 || filters < 1000) {
        return;
    }
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            const int colour = filterColour(filters, r, c);
            id.lens.cfa[r][c] = colour == 3 ? 1 : colour;
        }
    }
}

// What can correct this file's lens: a DNG's own opcode lists win (they are
// the maker's data for this very image); else lensfun's profile for the
// camera and lens the file names.
void findLensCorrectionFor(LibRaw& raw, FileIdentity& id)
{
    if (id.isDng) {
        DngOpcodeBytes bytes;
        if (readDngOpcodeBytes(id.path, bytes)) {
            for (int list = 0; list < 3; ++list) {
                auto parsed = std::make_shared<OpcodeList>();
                if (!bytes.list[list].empty() &&
                    parseOpcodeList(bytes.list[list].data(), bytes.list[list].size(), *parsed,
                                    nullptr)) {
                    id.lens.opcodes[list] = std::move(parsed);
                }
            }
        }
        id.lens.opcodesCorrectLens =
            (id.lens.opcodes[1] && opcodeListCorrectsLens(*id.lens.opcodes[1], 2)) ||
            (id.lens.opcodes[2] && opcodeListCorrectsLens(*id.lens.opcodes[2], 3));
        if (id.lens.opcodesCorrectLens) {
            return;
        }
    }
    const libraw_data_t& d = raw.imgdata;
    LensQuery query;
    query.make = d.idata.make;
    query.model = d.idata.model;
    query.lensMake = d.lens.LensMake;
    query.lensModel = d.lens.Lens[0] != '\0' ? d.lens.Lens : d.lens.makernotes.Lens;
    query.focalLength = d.other.focal_len;
    query.aperture = d.other.aperture;
    const float equivalent = d.lens.FocalLengthIn35mmFormat > 0
                                 ? float(d.lens.FocalLengthIn35mmFormat)
                                 : float(d.lens.makernotes.FocalLengthIn35mmFormat);
    if (equivalent > 0 && query.focalLength > 0) {
        query.cropFactor = equivalent / query.focalLength;
    }
    query.fixedLens = d.lens.makernotes.CameraMount == LIBRAW_MOUNT_FixedLens;
    if ((query.lensModel.empty() && !query.fixedLens) || !(query.focalLength > 0)) {
        return;
    }
    id.lens.lensProfile = findLensCorrection(query);
}

bool identify(const std::string& path, FileIdentity& id)
{
    const long long size = fileSize(path);
    if (size <= 0) {
        return false;
    }
    Processor p;
    if (!makeProcessor(p)) {
        return false;
    }
    try {
        if (openRawBounded(*p.raw, path, p.stream) != LIBRAW_SUCCESS) {
            return false;
        }
        const libraw_data_t& d = p.raw->imgdata;
        if (d.sizes.raw_width == 0 || d.sizes.raw_height == 0 || d.idata.colors < 1) {
            return false;
        }
        id.path = path;
        id.isDng = d.idata.dng_version != 0;
        id.colour = d.idata.colors >= 3;
        id.mosaic = d.idata.filters != 0;
        id.iso = d.other.iso_speed > 0.0f ? d.other.iso_speed : 100.0f;
        id.developable = rawDataPresent(*p.raw, size) && d.idata.colors <= 4;
        if (p.raw->adjust_sizes_info_only() != LIBRAW_SUCCESS) {
            return false;
        }
        id.outputWidth = d.sizes.iwidth;
        id.outputHeight = d.sizes.iheight;
        if (std::uint64_t{d.sizes.raw_width} * d.sizes.raw_height > kMaxDevelopPixels ||
            static_cast<std::uint64_t>(id.outputWidth) * static_cast<std::uint64_t>(id.outputHeight) >
                kMaxDevelopPixels) {
            id.developable = false;
        }
        id.lens.orientationBits = d.sizes.flip & 7;
        id.lens.mosaic = id.mosaic;
        noteBayerPattern(d.idata.filters, d.idata.colors, id);
        findLensCorrectionFor(*p.raw, id);
    } catch (...) {
        return false;
    }
    return id.outputWidth > 0 && id.outputHeight > 0;
}

class LibRawImage final : public RawImage {
public:
    LibRawImage(const FileIdentity& identity, const DevelopSettings& settings)
        : identity_(identity), settings_(settings)
    {
    }
    RawRect extent() const override
    {
        return {0.0, 0.0, double(identity_.outputWidth), double(identity_.outputHeight)};
    }
    const FileIdentity& identity() const { return identity_; }
    const DevelopSettings& settings() const { return settings_; }

private:
    FileIdentity identity_;
    DevelopSettings settings_;
};

// Runs LibRaw's part of the pipeline and converts its result into `rgba`.
// Writes nothing unless every LibRaw step succeeded.
// LibRaw's own processing for the sensors our demosaic does not take. Its
// colour conversion is made an identity (so it hands back white-balanced
// camera RGB, which our matrix stage converts in float), except for
// four-colour sensors, whose conversion to three channels LibRaw does itself.
bool developWithLibRaw(Processor& p, float* rgba, std::size_t rowBytes, int outWidth,
                       int outHeight)
{
    libraw_data_t& d = p.raw->imgdata;
    float matrix[3][4];
    if (d.idata.colors == 4) {
        for (int i = 0; i < 3; ++i) {
            for (int c = 0; c < 4; ++c) {
                matrix[i][c] = i == c ? 1.0f : 0.0f;
            }
        }
    } else {
        keepCameraRgb(*p.raw, matrix);
    }
    const int processed = p.raw->dcraw_process();
    if (processed == LIBRAW_UNSUFFICIENT_MEMORY) {
        p.memoryError = true;
    }
    if (processed != LIBRAW_SUCCESS || p.dataError || p.memoryError ||
        p.raw->error_count() != 0 || d.image == nullptr) {
        return false;
    }
    CameraRgb camera;
    camera.pixels = &d.image[0][0];
    // After processing, width and height are those of the developed image
    // (a pixel-aspect stretch or a Fuji rotation changes them).
    camera.width = d.sizes.width;
    camera.height = d.sizes.height;
    camera.colors = std::min(3, d.idata.colors);
    camera.orientationBits = d.sizes.flip & 7;
    for (int i = 0; i < 3; ++i) {
        for (int c = 0; c < 4; ++c) {
            // A monochrome sensor's one channel is the grey of all three.
            camera.rgbFromCamera[i][c] =
                camera.colors == 1 ? (c == 0 ? 1.0f : 0.0f) : matrix[i][c];
        }
    }
    if (orientedWidth(camera) != outWidth || orientedHeight(camera) != outHeight) {
        return false;
    }
    convertCameraToSrgb(camera, rgba, rowBytes, outWidth, outHeight);
    return true;
}

// For a file LibRaw develops itself that records no white balance: our
// estimate from its 2x2 colour mosaic as LibRaw's user multipliers, or,
// where the data are no such mosaic, LibRaw's own automatic balance.
void setAutoWhiteForLibRaw(LibRaw& raw)
{
    libraw_data_t& d = raw.imgdata;
    BayerMosaic view;
    bool mosaic = d.rawdata.raw_image != nullptr && d.idata.colors == 3 && d.idata.filters > 1000;
    for (int r = 0; mosaic && r < 8; ++r) {
        for (int c = 0; c < 2; ++c) {
            mosaic &= filterColour(d.idata.filters, r, c) == filterColour(d.idata.filters, r & 1, c);
        }
    }
    if (mosaic) {
        view.raw = d.rawdata.raw_image;
        view.rawWidth = d.sizes.raw_width;
        view.rawHeight = d.sizes.raw_height;
        view.rawStride = d.sizes.raw_pitch / 2;
        view.left = d.sizes.left_margin;
        view.top = d.sizes.top_margin;
        view.width = std::min<int>(d.sizes.width, d.sizes.raw_width - d.sizes.left_margin);
        view.height = std::min<int>(d.sizes.height, d.sizes.raw_height - d.sizes.top_margin);
        view.white = float(d.color.maximum);
        for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 2; ++c) {
                const int colour = filterColour(d.idata.filters, r, c);
                view.cfa[r][c] = colour == 3 ? 1 : colour;
                view.blackAt[r][c] = float(d.color.black + d.color.cblack[colour]);
            }
        }
        for (int c = 0; c < 3; ++c) {
            view.wbMultiplier[c] = d.color.pre_mul[c] > 0.0f ? d.color.pre_mul[c] : 1.0f;
        }
    }
    if (mosaic && estimateAutoWhiteBalance(view)) {
        for (int c = 0; c < 3; ++c) {
            d.params.user_mul[c] = view.wbMultiplier[c];
        }
        d.params.user_mul[3] = view.wbMultiplier[1];
    } else {
        d.params.use_auto_wb = 1;
    }
}

// Runs LibRaw's part of the pipeline and the demosaic into `rgba`, and,
// when `measureNoise`, measures the file's noise into `noise`: on the Bayer
// mosaic before it is demosaiced, else on the image LibRaw developed. With
// `lens`, a Bayer mosaic's lateral chromatic aberration is measured and
// corrected on the mosaic before the demosaic (lens/ca_mosaic.h), and
// `lens` says none is left (`caMeasured` set, scales 1); LibRaw's own
// developments leave it to the lens stage. With `autoWhite`, a file that
// records no white balance is balanced by an estimate from its own picture
// (auto_white.h; LibRaw's own estimate for the sensors it develops) instead
// of daylight. Writes nothing unless every step succeeded.
bool developCameraRgb(const FileIdentity& id, float* rgba, std::size_t rowBytes, int outWidth,
                      int outHeight, bool measureNoise, bool autoWhite, DevelopedNoise& noise,
                      LensSources* lens, bool& outOfMemory)
{
    Processor p;
    if (!makeProcessor(p)) {
        outOfMemory = true;
        return false;
    }
    libraw_output_params_t& params = p.raw->imgdata.params;
    params.output_bps = 16;
    params.gamm[0] = 1.0;
    params.gamm[1] = 1.0;
    params.no_auto_bright = 1;
    params.output_color = 1;  // with an identity matrix: see developWithLibRaw
    params.use_camera_wb = 1;
    params.use_camera_matrix = 1;
    params.user_qual = 3;  // AHD; X-Trans gets three passes
    params.adjust_maximum_thr = 0.0f;
    params.highlight = 0;
    // Without an as-shot white balance, daylight rather than a balance
    // guessed from the picture's content.
    params.raw_processing_options |= LIBRAW_PROCESSING_CAMERAWB_FALLBACK_TO_DAYLIGHT;

    try {
        if (const int opened = openRawBounded(*p.raw, id.path, p.stream); opened != LIBRAW_SUCCESS) {
            outOfMemory = opened == LIBRAW_UNSUFFICIENT_MEMORY || p.memoryError;
            return false;
        }
        // Cameras newer than LibRaw's tables get their colour matrix (and
        // levels) from the camera constants; this must come before unpack(),
        // which keeps the colour data that processing restores.
        applyCameraColour(*p.raw, systemCameraConstants());
        p.raw->prepareUnpack(id.path);
        const int unpacked = p.raw->unpack();
        if (unpacked != LIBRAW_SUCCESS || p.dataError || p.memoryError || p.raw->error_count() != 0) {
            outOfMemory = unpacked == LIBRAW_UNSUFFICIENT_MEMORY || p.memoryError;
            return false;
        }
        // OpcodeList1 works on the stored raw data: bad pixels the maker
        // flagged are mended whatever the lens switch says.
        if (id.lens.opcodes[0] && p.raw->imgdata.rawdata.raw_image != nullptr) {
            const libraw_data_t& d = p.raw->imgdata;
            fixBadPixelsOnMosaic(*id.lens.opcodes[0], d.rawdata.raw_image, d.sizes.raw_width,
                                 d.sizes.raw_height, d.sizes.raw_pitch / 2);
        }
        BayerMosaic mosaic;
        float matrix[3][3];
        int flip = 0;
        const bool estimateWhite = autoWhite && !recordsWhiteBalance(*p.raw);
        if (bayerMosaicFrom(*p.raw, mosaic, matrix, flip) == nullptr) {
            if (estimateWhite) {
                estimateAutoWhiteBalance(mosaic);
            }
            if (demosaicOutputWidth(mosaic, flip) != outWidth ||
                demosaicOutputHeight(mosaic, flip) != outHeight) {
                return false;
            }
            MosaicNoiseVariance variance;
            bool noiseKnown = false;
            if (measureNoise) {
                const MosaicNoise measured = estimateMosaicNoise(mosaic);
                noise = developedNoise(measured, matrix);
                noiseKnown = measured.valid;
                for (int c = 0; c < 3; ++c) {
                    variance.slope[c] = measured.channel[c].slope;
                    variance.floor[c] = measured.channel[c].floor;
                }
            }
            // Clip levels from the data as the camera wrote it, before the
            // aberration correction moves samples.
            findClipLevels(mosaic, mosaic.clipAt);
            if (lens != nullptr) {
                // Measured and corrected on the mosaic, red and blue put
                // back over green before the demosaic interpolates one
                // channel from another: none is left for the lens stage.
                const CaMosaic levelled = caMosaicOf(mosaic);
                const LateralCa ca = estimateLateralCaOnMosaic(levelled);
                std::uint16_t* samples = p.raw->imgdata.rawdata.raw_image + (levelled.raw - mosaic.raw);
                correctLateralCaOnMosaic(levelled, ca, samples);
                lens->ca = LateralCa{};
                lens->caMeasured = true;
            }
            HighlightGuide guide;
            if (buildHighlightGuide(mosaic, guide)) {
                mosaic.highlights = &guide;
            }
            return demosaicBayerToSrgb(mosaic, matrix, flip, rgba, rowBytes, 0, noiseKnown ? &variance : nullptr);
        }
        if (estimateWhite) {
            setAutoWhiteForLibRaw(*p.raw);
        }
        if (!developWithLibRaw(p, rgba, rowBytes, outWidth, outHeight)) {
            outOfMemory = p.memoryError;
            return false;
        }
        if (measureNoise) {
            noise = estimateDevelopedNoise(FloatImage{rgba, outWidth, outHeight});
        }
        return true;
    } catch (const std::bad_alloc&) {
        outOfMemory = true;
        return false;
    } catch (...) {
        return false;
    }
}

// The camera's developed image, then the stages of the decoder version
// (engine/pipeline.h). An allocation that fails anywhere (LibRaw's, a
// stage's, in any worker) ends the render as out of memory; any other
// exception of a stage leaves the buffer zero, as a failed render does.
RenderOutcome developInto(const LibRawImage& image, float* rgba, std::size_t rowBytes,
                          const RawRect& bounds)
{
    const FileIdentity& id = image.identity();
    // The render covers the whole extent; other bounds are not asked for.
    if (bounds.x != 0.0 || bounds.y != 0.0 || bounds.width != id.outputWidth ||
        bounds.height != id.outputHeight || rowBytes != std::size_t(id.outputWidth) * 16) {
        return RenderOutcome::Failed;
    }
    const DevelopSettings& s = image.settings();
    const Pipeline* pipeline = pipelineFor(s.decoderVersion);
    // The noise stages, sharpening, detail, the demosaic's direction choice
    // and the shadow floor read the noise (a few milliseconds to measure),
    // so it is always measured.
    const bool measureNoise = true;
    clearAllocationFailures();
    try {
        // A lensfun profile without lateral chromatic aberration has it
        // measured and corrected on the mosaic, where no channel has been
        // interpolated from another.
        LensSources lens = id.lens;
        const bool measureCa = s.isOn(Adjustment::LensCorrection) && !lens.opcodesCorrectLens &&
                               lens.lensProfile != nullptr && !lensCorrectionInfo(*lens.lensProfile).tca;
        // The automatic white balance belongs to the rendered picture: at
        // boost 0 the development stays colorimetric, on daylight where the
        // file records no balance.
        const bool autoWhite = s[Adjustment::Boost] > 0.0f;
        DevelopedNoise noise;
        bool outOfMemory = false;
        if (pipeline == nullptr ||
            !developCameraRgb(id, rgba, rowBytes, id.outputWidth, id.outputHeight, measureNoise, autoWhite,
                              noise, measureCa ? &lens : nullptr, outOfMemory)) {
            if (outOfMemory || allocationFailed()) {
                return RenderOutcome::OutOfMemory;
            }
            std::memset(rgba, 0, rowBytes * std::size_t(id.outputHeight));
            return RenderOutcome::Failed;
        }
        runPipeline(*pipeline, s, noise, lens, FloatImage{rgba, id.outputWidth, id.outputHeight});
        // A step that could not get its memory left its work undone.
        if (allocationFailed()) {
            return RenderOutcome::OutOfMemory;
        }
    } catch (const std::bad_alloc&) {
        return RenderOutcome::OutOfMemory;
    } catch (...) {
        std::memset(rgba, 0, rowBytes * std::size_t(id.outputHeight));
        return RenderOutcome::Failed;
    }
    return RenderOutcome::Rendered;
}

class LibRawFilter final : public RawFilter {
public:
    explicit LibRawFilter(FileIdentity identity) : identity_(std::move(identity))
    {
        settings_.decoderVersion = identity_.isDng ? kDecoderDng : kDecoderRaw;
        // The engine's defaults, by the rules of the adjustments table
        // (noise reduction follows the file's ISO).
        const FileFacts facts = identity_.facts();
        for (const AdjustmentRow& row : kAdjustments) {
            settings_[row.id] = defaultFor(row, facts);
        }
    }

    std::optional<std::vector<std::string>> supportedDecoderVersions() const override
    {
        return std::vector<std::string>{identity_.isDng ? kDecoderDng : kDecoderRaw};
    }
    std::optional<std::string> decoderVersion() const override { return settings_.decoderVersion; }
    void setDecoderVersion(const std::string& version) override
    {
        const auto list = supportedDecoderVersions();
        for (const std::string& name : *list) {
            if (name == version) {
                settings_.decoderVersion = version;
            }
        }
    }

    RawSize nativeSize() const override
    {
        return {double(identity_.outputWidth), double(identity_.outputHeight)};
    }

    std::shared_ptr<const RawImage> outputImage() override
    {
        if (!identity_.developable) {
            return nullptr;
        }
        return std::make_shared<LibRawImage>(identity_, settings_);
    }

    // What each adjustment applies to: the support rules of the adjustments
    // table, on this file's facts.
    bool isLuminanceNoiseReductionSupported() const override { return applies(Adjustment::LuminanceNoiseReduction); }
    bool isColorNoiseReductionSupported() const override { return applies(Adjustment::ColorNoiseReduction); }
    bool isSharpnessSupported() const override { return applies(Adjustment::Sharpness); }
    bool isContrastSupported() const override { return applies(Adjustment::Contrast); }
    bool isDetailSupported() const override { return applies(Adjustment::Detail); }
    bool isMoireReductionSupported() const override { return applies(Adjustment::MoireReduction); }
    bool isLocalToneMapSupported() const override { return applies(Adjustment::LocalToneMap); }
    bool isLensCorrectionSupported() const override { return applies(Adjustment::LensCorrection); }

    bool isLensCorrectionEnabled() const override { return settings_.isOn(Adjustment::LensCorrection); }
    void setLensCorrectionEnabled(bool enabled) override { set(Adjustment::LensCorrection, enabled ? 1.0f : 0.0f); }
    bool isGamutMappingEnabled() const override { return settings_.isOn(Adjustment::GamutMapping); }
    void setGamutMappingEnabled(bool enabled) override { set(Adjustment::GamutMapping, enabled ? 1.0f : 0.0f); }

    float luminanceNoiseReductionAmount() const override { return settings_[Adjustment::LuminanceNoiseReduction]; }
    void setLuminanceNoiseReductionAmount(float a) override { set(Adjustment::LuminanceNoiseReduction, a); }
    float colorNoiseReductionAmount() const override { return settings_[Adjustment::ColorNoiseReduction]; }
    void setColorNoiseReductionAmount(float a) override { set(Adjustment::ColorNoiseReduction, a); }
    float sharpnessAmount() const override { return settings_[Adjustment::Sharpness]; }
    void setSharpnessAmount(float a) override { set(Adjustment::Sharpness, a); }
    float contrastAmount() const override { return settings_[Adjustment::Contrast]; }
    void setContrastAmount(float a) override { set(Adjustment::Contrast, a); }
    float detailAmount() const override { return settings_[Adjustment::Detail]; }
    void setDetailAmount(float a) override { set(Adjustment::Detail, a); }
    float moireReductionAmount() const override { return settings_[Adjustment::MoireReduction]; }
    void setMoireReductionAmount(float a) override { set(Adjustment::MoireReduction, a); }
    float localToneMapAmount() const override { return settings_[Adjustment::LocalToneMap]; }
    void setLocalToneMapAmount(float a) override { set(Adjustment::LocalToneMap, a); }
    float boostAmount() const override { return settings_[Adjustment::Boost]; }
    void setBoostAmount(float a) override { set(Adjustment::Boost, a); }
    float boostShadowAmount() const override { return settings_[Adjustment::BoostShadow]; }
    void setBoostShadowAmount(float a) override { set(Adjustment::BoostShadow, a); }

    void setDraftModeEnabled(bool enabled) override { draftMode_ = enabled; }
    void setScaleFactor(float factor) override { scaleFactor_ = factor; }

private:
    bool applies(Adjustment a) const { return appliesTo(adjustmentRow(a), identity_.facts()); }

    // The engine keeps only values inside their range (a caller that passes
    // anything else gets the nearest bound) and only for adjustments that
    // apply to the file.
    void set(Adjustment a, float value)
    {
        const AdjustmentRow& row = adjustmentRow(a);
        if (appliesTo(row, identity_.facts())) {
            settings_[a] = clampToRange(row, value);
        }
    }

    FileIdentity identity_;
    DevelopSettings settings_;
    bool draftMode_ = false;
    float scaleFactor_ = 1.0f;
};

class LibRawRenderContext final : public RawRenderContext {
public:
    RenderOutcome render(const RawImage& image, float* buffer, std::size_t rowBytes,
                         const RawRect& bounds) override
    {
        const auto* ours = dynamic_cast<const LibRawImage*>(&image);
        if (ours == nullptr || buffer == nullptr) {
            return RenderOutcome::Failed;
        }
        return developInto(*ours, buffer, rowBytes, bounds);
    }
};

class LibRawEngine final : public RawEngine {
public:
    std::unique_ptr<RawFilter> filterWithImagePath(const std::string& path) override
    {
        FileIdentity identity;
        if (!identify(path, identity)) {
            return nullptr;
        }
        return std::make_unique<LibRawFilter>(std::move(identity));
    }
    std::unique_ptr<RawRenderContext> makeRenderContext() override
    {
        return std::make_unique<LibRawRenderContext>();
    }
};

}  // namespace

std::unique_ptr<RawEngine> makeLibRawEngine()
{
    return std::make_unique<LibRawEngine>();
}

}  // namespace rawkiln
