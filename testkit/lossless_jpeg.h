// SPDX-License-Identifier: GPL-3.0-or-later
// Lossless JPEG (ITU T.81 process 14) for the synthetic DNGs: how most
// cameras' DNGs store their mosaic. A tile of the mosaic is coded as
// interleaved components (two of half its width by default, the layout DNG
// writers use, with predictor 1 and 16-bit precision); tiles that run past
// the image repeat its last column and row.
#pragma once

#include <cstdint>
#include <vector>

namespace synth {

// How a tile is coded: interleaved components (the tile's width is
// components x the stream's width), the predictor (1..7) and the sample
// precision in bits (the mosaic's values must fit it).
struct LosslessJpegStyle {
    uint32_t components = 2;
    int predictor = 1;
    int precision = 16;
};

// The JPEG stream of the tile at (x0, y0), tileWidth (a multiple of the
// components) x tileHeight, of a width x height mosaic of 16-bit samples
// (row pitch `width`), with its own optimal Huffman table.
std::vector<uint8_t> encodeLosslessJpegTile(const uint16_t* mosaic, uint32_t width, uint32_t height,
                                            uint32_t x0, uint32_t y0, uint32_t tileWidth,
                                            uint32_t tileHeight, const LosslessJpegStyle& style = {});

}  // namespace synth
