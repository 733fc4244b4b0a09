// SPDX-License-Identifier: GPL-3.0-or-later
// Stage: clipped highlights of a Bayer mosaic. Sensors saturate channel by
// channel, often below the white level the file declares (each green
// lattice of some bodies stops a few percent short of red and blue), so the
// level where each of the four filter positions stops is found from the
// data: the pile-up at the top of its histogram, else the white level.
// Samples at or above it are clipped.
//
// A clipped sample is rebuilt from the unclipped samples of the other
// colours around it, in the colour the scene has around the highlight: for
// each colour a coarse map (cells of 16 x 16 pixels) of the chromaticity of
// the unclipped 2 x 2 cells where that colour nears its clip, carried into
// the clipped areas from their rims and fading to neutral with distance.
// Where every colour around a sample is clipped, it takes the one neutral
// level at or above every channel's clip (so blown areas are white, not
// tinted by the channels' different clip levels). A rebuilt sample never
// falls below its clip level. Samples within 2 % below it (kNearClip) are
// taken as at the clip too where a sample of their colour beside them is
// clipped, keeping their own value where the rebuild gives less: noise
// leaves some samples of a saturated area just under the clip, and the
// rebuilt ones around would make them dark dots. Samples further
// below are untouched.
//
// Example:
//   findClipLevels(mosaic, mosaic.clipAt);
//   HighlightGuide guide;
//   if (buildHighlightGuide(mosaic, guide)) mosaic.highlights = &guide;
//   demosaicBayerToSrgb(mosaic, ...);  // calls rebuildClippedSamples per tile
#pragma once

#include "stages/demosaic.h"

#include <cstddef>
#include <vector>

namespace rawkiln {

// Sets clipAt[r][c] to the raw level (black included) from which the samples
// of filter position (r, c) are clipped: the start of the pile-up at the top
// of that position's histogram, or the white level where there is none.
void findClipLevels(const BayerMosaic& m, float clipAt[2][2]);

inline constexpr float kNearClip = 0.98f;  // share of the range from black to the clip level

struct HighlightGuide {
    int cellsX = 0, cellsY = 0;  // cells of kCell x kCell visible pixels
    std::vector<float> chroma[3];  // a map for each clipped colour; 3 a cell: white-balanced R, G, B summing to 1
    float clip[2][2] = {};       // each position's clip level after levelling (1.0 raw white)
    float neutral = 1.0f;        // level of a sample with every colour around it clipped
};

// Fills `g` for the mosaic's clip levels (m.clipAt, 0 meaning the white
// level) and levelling (as the demosaic levels: 1.0 the raw white after
// white balance). False, leaving nothing to rebuild, when no sample is
// clipped or the map cannot be allocated.
bool buildHighlightGuide(const BayerMosaic& m, HighlightGuide& g);

// Rebuilds the clipped samples of a levelled tile in place: `tile` holds
// rows x cols samples `stride` apart, its sample (0, 0) the visible pixel
// (y0, x0) (which may lie outside the picture where the tile's margin was
// mirrored); `clipped` is 2 at clipped samples (which hold at least their
// clip level), 1 at the others at or above kNearClip of it; `cfa` as in
// BayerMosaic, with (y0, x0) even.
void rebuildClippedSamples(const HighlightGuide& g, const int cfa[2][2], float* tile,
                           const unsigned char* clipped, std::size_t stride, int rows, int cols,
                           int y0, int x0);

}  // namespace rawkiln
