// Lossless JPEG (ITU T.81 process 14, predictor 1) for the synthetic DNGs:
// how most cameras' DNGs store their mosaic. A tile of the mosaic is coded
// as two interleaved components of half its width, the layout DNG readers
// expect; tiles that run past the image repeat its last column and row.
#pragma once

#include <cstdint>
#include <vector>

namespace synth {

// The JPEG stream of the tile at (x0, y0), tileWidth (even) x tileHeight, of
// a width x height mosaic of 16-bit samples (row pitch `width`), with its
// own optimal Huffman table.
std::vector<uint8_t> encodeLosslessJpegTile(const uint16_t* mosaic, uint32_t width, uint32_t height,
                                            uint32_t x0, uint32_t y0, uint32_t tileWidth,
                                            uint32_t tileHeight);

}  // namespace synth
