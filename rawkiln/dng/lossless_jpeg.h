// SPDX-License-Identifier: GPL-3.0-or-later
// Lossless JPEG (Huffman-coded predictive JPEG, the compression most
// cameras' DNG files use for their raw tiles), decoded from memory.
//
// A DNG's tiles are independent streams, so they can be decoded on every
// core at once, where LibRaw decodes them one after another. This decoder
// reproduces LibRaw's own reading bit for bit for the streams it accepts:
// the same marker parsing, the same Huffman tables (a lookup of the longest
// code's width, codes beyond the table reading as length 0), the same bit
// reader (a byte 0xFF followed by 0x00 is data, followed by anything else
// ends the data and zeros follow), the same predictors 1 to 7 and the same
// handling of 16-bit differences. Every stream it cannot reproduce exactly
// -- restart intervals, subsampled components, the lossy DCT variant, a
// marker segment that runs past its end, a sample that overflows its bit
// depth, a bit pattern that is no code, data that end early or that are
// read on long past their end marker -- is refused (false), and the caller then
// lets LibRaw decode the file itself, so the result is the same bytes in
// every case.
//
// Example:
//   LosslessJpegInfo info;
//   if (readLosslessJpegHeader(bytes, size, info))
//       decodeLosslessJpeg(bytes, size, true, [&](int row, const uint16_t* v) { ... });
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace rawkiln {

struct LosslessJpegInfo {
    int bits = 0;        // sample precision, less the point transform
    int height = 0;      // rows of the stream
    int width = 0;       // samples a row, per component
    int components = 0;  // interleaved components
    int predictor = 0;   // 1..7 (others predict 0, as LibRaw does)
};

// Reads the markers up to the start of scan. False for a stream this
// decoder does not take (see above).
bool readLosslessJpegHeader(const std::uint8_t* data, std::size_t size, LosslessJpegInfo& info);

// Decodes the whole stream: `row` is called once a row, in order, with
// width * components samples (components interleaved). `sixteenBitDiff`:
// a difference code of length 16 means -32768 without further bits (DNG
// 1.1 and later; LibRaw's rule). False when the stream is refused or its
// data do not decode cleanly; rows already handed out are then to be
// thrown away.
bool decodeLosslessJpeg(const std::uint8_t* data, std::size_t size, bool sixteenBitDiff,
                        const std::function<void(int row, const std::uint16_t* samples)>& row);

}  // namespace rawkiln
