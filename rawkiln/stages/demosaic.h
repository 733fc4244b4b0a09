// SPDX-License-Identifier: GPL-3.0-or-later
// Stage: a Bayer mosaic (16-bit raw samples, as the camera stored them) to
// extended linear sRGB floats in one pass: black subtracted, scaled so that
// 1.0 is the raw white after as-shot white balance, clipped samples rebuilt
// (stages/highlights.h), demosaiced, taken through the camera's colour
// matrix and written with the picture's orientation.
//
// It works in tiles with a few small per-thread buffers, so it needs no
// full-size intermediate image: the only large buffer is the caller's output.
//
// Example:
//   BayerMosaic m;  m.raw = samples; m.rawWidth = ...; m.cfa = ...; ...
//   demosaicBayerToSrgb(m, rgbFromCamera, flipBits, rgba, outWidth * 16);
#pragma once

#include <cstddef>
#include <cstdint>

namespace rawkiln {

struct HighlightGuide;

struct BayerMosaic {
    const std::uint16_t* raw = nullptr;  // the whole raw frame, row by row
    int rawWidth = 0;                    // raw frame size in samples
    int rawHeight = 0;
    std::size_t rawStride = 0;           // samples from one row to the next; 0 = rawWidth
    // The visible area inside the raw frame; (left, top) is visible pixel (0, 0).
    int left = 0, top = 0, width = 0, height = 0;
    // Colour of visible pixel (row & 1, col & 1): 0 red, 1 green, 2 blue.
    // Exactly one red, one blue and two greens on a diagonal.
    int cfa[2][2] = {{0, 1}, {1, 2}};
    // Black level in raw units of visible pixel (row & 1, col & 1).
    float blackAt[2][2] = {};
    // Raw white level (raw units, black included). 1.0 after scaling is
    // white - min(blackAt): the black common to all four positions is taken
    // off the white level, as LibRaw does.
    float white = 0.0f;
    // As-shot white balance multipliers for R, G, B. They are divided by the
    // smallest, so that channel reaches 1.0 at raw white.
    float wbMultiplier[3] = {1.0f, 1.0f, 1.0f};
    // Raw level (black included) from which the samples of visible pixel
    // (row & 1, col & 1) are clipped; 0 = the white level.
    float clipAt[2][2] = {};
    // How clipped samples are rebuilt (stages/highlights.h); without one
    // every sample is held at 1.0 (raw white), or at the lowest levelled clip
    // level of a position that clips below white, so blown areas are neutral.
    const HighlightGuide* highlights = nullptr;
};

// Output size after orientation (orientation bits as in color_matrix.h:
// 4 transposes, 2 flips rows, 1 flips columns, applied in that order).
inline int demosaicOutputWidth(const BayerMosaic& in, int orientationBits)
{
    return (orientationBits & 4) ? in.height : in.width;
}
inline int demosaicOutputHeight(const BayerMosaic& in, int orientationBits)
{
    return (orientationBits & 4) ? in.width : in.height;
}

// Demosaics the visible area and writes it, oriented, into `rgba` (four
// floats a pixel, alpha 1, `rowBytes` a row, demosaicOutputWidth() x
// demosaicOutputHeight() pixels). Output values are not clipped.
// `threads` 0 uses every core (at most 8); the bytes written do not depend on it.
// Returns false, writing nothing, when the input is inconsistent (sizes,
// pattern, levels, multipliers, rowBytes too small) or scratch memory
// cannot be had. The visible area must be at least 2 x 2 pixels.
//
// `noise`, when known, is the mosaic's noise per colour (variance = slope *
// level + floor in the normalised units, 1.0 = raw white): the choice of
// direction then leaves alone the chroma differences that noise alone makes.
struct MosaicNoiseVariance {
    float slope[3] = {0, 0, 0};
    float floor[3] = {0, 0, 0};
};
bool demosaicBayerToSrgb(const BayerMosaic& in, const float rgbFromCamera[3][3],
                         int orientationBits, float* rgba, std::size_t rowBytes, int threads = 0,
                         const MosaicNoiseVariance* noise = nullptr);

}  // namespace rawkiln
