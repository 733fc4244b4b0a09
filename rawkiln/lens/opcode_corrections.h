// SPDX-License-Identifier: GPL-3.0-or-later
// Stage: the corrections a DNG carries in its opcode lists, applied to our
// images.
//
// Where each list goes:
//   OpcodeList1 (stored raw data): FixBadPixelsConstant is applied to the
//     raw mosaic after unpacking, before anything else (fixBadPixelsOnMosaic;
//     a sensor repair, independent of the lens correction switch). Nothing
//     else of List1 is applied.
//   OpcodeList2 (after linearisation, on the mosaic) and OpcodeList3 (after
//     demosaicing): applied by applyOpcodesToDeveloped() to the developed
//     float image in extended linear sRGB, after the camera matrix, List2
//     first, then List3, each in list order:
//     - WarpRectilinear: bicubic resampling (Catmull-Rom) per plane (one
//       set of coefficients for R, G and B, or one set each, which corrects
//       lateral chromatic aberration). The opcode itself keeps the image
//       size and may leave empty corners; here the result is also scaled
//       about the warp's centre by the largest factor (at most 1) for which
//       every border pixel of the result comes from inside the image, so no
//       empty border appears. Later opcodes of the list keep their own
//       coordinates: they are evaluated through that scale. On large
//       images positions are computed exactly on every few rows (every 8th
//       at 4000 rows) and linearly in between.
//     - FixVignetteRadial: the radial gain, on R, G and B alike.
//     - GainMap: usually a List2 opcode on the raw mosaic; here it is
//       applied to the developed image as a gain field per colour channel.
//       A map for one site of a 2 x 2 Bayer mosaic (even pitches) gains
//       the channel of that site's colour; the two green sites' maps are
//       averaged; a map over the whole mosaic (pitch 1) gains all three
//       channels; for linear raw data (not a mosaic), plane p is channel p
//       (pitch 1). Other maps (sites of a mosaic of unknown layout, pitches
//       on linear data) are left out.
//       This is exact for gains equal in all channels and a close
//       approximation otherwise, because the camera matrix mixes channels.
//     - TrimBounds and FixBadPixelsConstant are not applied here (the
//       output size is fixed before development).
// Geometry: opcodes are defined on the image as stored, before the file's
// orientation. The caller passes the orientation that was applied to the
// developed image (same bits as CameraRgb) and the coordinates are mapped
// back; the image may be oriented or not.
//
// The image is changed in place (R, G and B; alpha never), the result is
// the same bytes whatever the number of threads, and a warp needs a copy of
// the image (16 bytes a pixel) for as long as it runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dng/opcodes.h"
#include "base/float_image.h"

namespace rawkiln {

struct OpcodeImageInfo {
    // Orientation applied to the developed image: 4 transposes, 2 flips
    // rows, 1 flips columns (to the stored image, in that order).
    int orientationBits = 0;
    // True when the raw data was a colour filter mosaic (Bayer, X-Trans,
    // any other); false for linear (already demosaiced) raw data.
    bool mosaic = false;
    // Colour (0 red, 1 green, 2 blue) of the 2 x 2 sites of the mosaic's
    // active area, cfa[row % 2][col % 2], stored orientation; all -1 when
    // the mosaic is not a three-colour 2 x 2 Bayer pattern.
    int cfa[2][2] = {{-1, -1}, {-1, -1}};
};

struct OpcodeApplyReport {
    int applied = 0;  // opcodes that changed the image
    int skipped = 0;  // opcodes left out (not for this stage, or unusable on this image)
};

// Applies the opcodes of `list` (from OpcodeList `listNumber`, 2 or 3) that
// belong to the developed image. True when at least one was applied.
bool applyOpcodesToDeveloped(const OpcodeList& list, int listNumber, const FloatImage& image,
                             const OpcodeImageInfo& info, OpcodeApplyReport* report = nullptr);

// Whether applyOpcodesToDeveloped() would correct anything from this list:
// the test behind the lens correction support of a DNG.
bool opcodeListCorrectsLens(const OpcodeList& list, int listNumber);

// FixBadPixelsConstant opcodes of OpcodeList1 on the raw mosaic (16-bit,
// `rowPixels` samples a row, as stored): each pixel equal to the constant
// becomes the mean of its same-colour neighbours two pixels away that are
// not defective. Returns the number of pixels repaired.
std::size_t fixBadPixelsOnMosaic(const OpcodeList& list, std::uint16_t* mosaic, int width,
                                 int height, std::size_t rowPixels);

}  // namespace rawkiln
