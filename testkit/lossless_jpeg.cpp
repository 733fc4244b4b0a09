// SPDX-License-Identifier: GPL-3.0-or-later
// Lossless JPEG encoder: a histogram pass for the Huffman table (JPEG's
// own construction, code lengths limited to 16 bits), then the coding pass.
#include "testkit/lossless_jpeg.h"

#include <algorithm>
#include <array>

namespace synth {

namespace {

// The Huffman symbols are the difference categories, the number of bits in a difference's
// magnitude; category 16 is coded without any extra bits after it.
constexpr int kSymbols = 17;  // difference categories 0..16

// The sample of component c at column j of tile row r, clamped to the image.
struct TileReader {
    const uint16_t* mosaic;
    uint32_t width, height, x0, y0, components;
    uint16_t at(uint32_t r, uint32_t j, uint32_t c) const
    {
        // Component c of stream column j is mosaic column x0 + components * j + c. With two
        // components, column 3's component 1 reads x0 + 7. The min repeats the last column and row
        // for tiles that run past the image.
        const uint32_t x = std::min(x0 + components * j + c, width - 1);
        const uint32_t y = std::min(y0 + r, height - 1);
        return mosaic[size_t(y) * width + x];
    }
};

// Counts the bits of |diff|. For example, -5 has magnitude 5 and needs 3 bits, so it is category
// 3; 0 is category 0. Differences lie in [-32768, 32767], so the result is at most 16.
int categoryOf(int diff)
{
    int magnitude = diff < 0 ? -diff : diff;
    int bits = 0;
    while (magnitude > 0) {
        ++bits;
        magnitude >>= 1;
    }
    return bits;
}

// Calls each(diff) for every sample of the tile in coding order, with the
// prediction rules of the style's predictor: the first sample of a
// component from 2^(precision - 1), the first row from the left, the first
// column from the row above, the rest by the predictor's formula of the
// left (a), upper (b) and upper-left (c) samples.
template <typename Each>
void forEachDifference(const TileReader& t, uint32_t columns, uint32_t rows, const LosslessJpegStyle& style,
                       Each&& each)
{
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t j = 0; j < columns; ++j) {
            for (uint32_t c = 0; c < t.components; ++c) {
                int predicted;
                if (r == 0 && j == 0) {
                    // At 16-bit precision the first sample of each component is predicted as
                    // 32768.
                    predicted = 1 << (style.precision - 1);
                } else if (r == 0) {
                    predicted = t.at(r, j - 1, c);
                } else if (j == 0) {
                    predicted = t.at(r - 1, 0, c);
                } else {
                    const int a = t.at(r, j - 1, c), b = t.at(r - 1, j, c), d = t.at(r - 1, j - 1, c);
                    switch (style.predictor) {
                    case 2: predicted = b; break;
                    case 3: predicted = d; break;
                    case 4: predicted = a + b - d; break;
                    case 5: predicted = a + ((b - d) >> 1); break;
                    case 6: predicted = b + ((a - d) >> 1); break;
                    case 7: predicted = (a + b) >> 1; break;
                    default: predicted = a; break;
                    }
                }
                // The difference is reduced modulo 2^16 and then mapped into [-32768, 32767]. For
                // example, sample 10 with prediction 65530 gives 16, not -65520.
                int diff = (int(t.at(r, j, c)) - predicted) & 0xffff;
                if (diff >= 0x8000) {
                    diff -= 0x10000;
                }
                each(diff);
            }
        }
    }
}

// Code lengths from symbol counts (JPEG Annex K.2), at most 16 bits.
std::array<int, kSymbols> codeLengths(std::array<long, kSymbols> freq)
{
    std::array<long, kSymbols + 1> f{};
    std::array<int, kSymbols + 1> size{};
    std::array<int, kSymbols + 1> others;
    others.fill(-1);
    for (int i = 0; i < kSymbols; ++i) {
        f[i] = freq[i];
    }
    // The extra symbol at index 17 always has count 1. A lone used symbol therefore still pairs
    // with it and gets a one-bit code.
    f[kSymbols] = 1;  // reserved so that no code is all ones
    for (;;) {
        // v1 is the smallest non-zero count. Because the test is <=, ties go to the higher index.
        // v2 is the next smallest. The loop ends when one tree holds all the counts.
        int v1 = -1, v2 = -1;
        for (int i = 0; i <= kSymbols; ++i) {
            if (f[i] > 0 && (v1 < 0 || f[i] <= f[v1])) {
                v1 = i;
            }
        }
        for (int i = 0; i <= kSymbols; ++i) {
            if (f[i] > 0 && i != v1 && (v2 < 0 || f[i] <= f[v2])) {
                v2 = i;
            }
        }
        if (v2 < 0) {
            break;
        }
        f[v1] += f[v2];
        f[v2] = 0;
        ++size[v1];
        // others chains the symbols of each merged tree, so every symbol in both trees gains one
        // bit of code length.
        while (others[v1] >= 0) {
            v1 = others[v1];
            ++size[v1];
        }
        others[v1] = v2;
        ++size[v2];
        while (others[v2] >= 0) {
            v2 = others[v2];
            ++size[v2];
        }
    }
    std::array<int, 33> bits{};
    for (int i = 0; i <= kSymbols; ++i) {
        if (size[i] > 0) {
            ++bits[size[i]];
        }
    }
    // For each length above 16, two codes at that length are removed. One is moved up to i - 1,
    // and a code of a shorter length j is split into two codes of length j + 1. This keeps the
    // code complete, and it repeats until no length exceeds 16.
    for (int i = 32; i > 16; --i) {
        while (bits[i] > 0) {
            int j = i - 2;
            while (bits[j] == 0) {
                --j;
            }
            bits[i] -= 2;
            ++bits[i - 1];
            bits[j + 1] += 2;
            --bits[j];
        }
    }
    int i = 16;
    while (bits[i] == 0) {
        --i;
    }
    // The reserved symbol, having the smallest count, holds one of the longest codes, so one count
    // is taken from the longest length in use.
    --bits[i];  // drop the reserved symbol
    // Assign the lengths back to the symbols, most frequent first.
    std::array<int, kSymbols> order;
    for (int s = 0; s < kSymbols; ++s) {
        order[s] = s;
    }
    // Lengths go out shortest first to symbols in falling frequency, with ties kept in symbol
    // order. Symbols that never occur sort last and are skipped by the check below.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return freq[a] > freq[b]; });
    std::array<int, kSymbols> lengths{};
    int at = 0;
    for (int len = 1; len <= 16; ++len) {
        for (int n = 0; n < bits[len]; ++n) {
            if (at < kSymbols && freq[order[at]] > 0) {
                lengths[order[at]] = len;
            }
            ++at;
        }
    }
    return lengths;
}

// Writes bits most significant first. A zero byte follows every 0xff so that the data cannot be
// read as a marker. flush pads the last byte with one bits.
struct BitWriter {
    std::vector<uint8_t>& out;
    uint32_t buffer = 0;
    int count = 0;
    void put(uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            buffer = (buffer << 1) | ((value >> i) & 1u);
            if (++count == 8) {
                out.push_back(uint8_t(buffer));
                if (uint8_t(buffer) == 0xff) {
                    out.push_back(0);
                }
                buffer = 0;
                count = 0;
            }
        }
    }
    void flush()
    {
        while (count != 0) {
            put(1, 1);
        }
    }
};

void marker(std::vector<uint8_t>& out, uint8_t code, const std::vector<uint8_t>& body)
{
    out.push_back(0xff);
    out.push_back(code);
    // The big-endian length counts its own two bytes and the body, but not the marker code.
    const size_t length = body.size() + 2;
    out.push_back(uint8_t(length >> 8));
    out.push_back(uint8_t(length));
    out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

std::vector<uint8_t> encodeLosslessJpegTile(const uint16_t* mosaic, uint32_t width, uint32_t height,
                                            uint32_t x0, uint32_t y0, uint32_t tileWidth,
                                            uint32_t tileHeight, const LosslessJpegStyle& style)
{
    const TileReader t{mosaic, width, height, x0, y0, style.components};
    // This is the stream's width. A 256-wide tile with two components is a stream 128 columns
    // wide.
    const uint32_t columns = tileWidth / style.components;
    std::array<long, kSymbols> freq{};
    // The first of two identical passes over the differences: it only counts categories to build
    // the table that the second pass codes with.
    forEachDifference(t, columns, tileHeight, style, [&](int diff) { ++freq[categoryOf(diff)]; });
    const std::array<int, kSymbols> lengths = codeLengths(freq);

    // Canonical codes in order of length, then symbol.
    std::array<uint32_t, kSymbols> codes{};
    // The DHT body: table class and id 0, then sixteen counts of codes per length, then the
    // symbols in code order.
    std::vector<uint8_t> dht = {0x00};
    std::vector<uint8_t> symbols;
    uint32_t code = 0;
    for (int len = 1; len <= 16; ++len) {
        int n = 0;
        for (int s = 0; s < kSymbols; ++s) {
            if (lengths[s] == len) {
                codes[s] = code++;
                symbols.push_back(uint8_t(s));
                ++n;
            }
        }
        dht.push_back(uint8_t(n));
        // Codes of one length are consecutive, and moving to the next length appends a zero bit.
        code <<= 1;
    }
    dht.insert(dht.end(), symbols.begin(), symbols.end());

    std::vector<uint8_t> out = {0xff, 0xd8};
    marker(out, 0xc4, dht);
    std::vector<uint8_t> frame = {uint8_t(style.precision), uint8_t(tileHeight >> 8), uint8_t(tileHeight),
                                  uint8_t(columns >> 8), uint8_t(columns), uint8_t(style.components)};
    std::vector<uint8_t> scan = {uint8_t(style.components)};
    for (uint32_t c = 0; c < style.components; ++c) {
        // Each component gets id c + 1, 1x1 sampling and quantisation table 0.
        frame.insert(frame.end(), {uint8_t(c + 1), 0x11, 0});
        scan.insert(scan.end(), {uint8_t(c + 1), 0x00});
    }
    // The predictor goes in the field for the scan's start, followed by zero end and
    // successive-approximation bytes.
    scan.insert(scan.end(), {uint8_t(style.predictor), 0, 0});
    marker(out, 0xc3, frame);
    marker(out, 0xda, scan);
    BitWriter bits{out};
    forEachDifference(t, columns, tileHeight, style, [&](int diff) {
        const int category = categoryOf(diff);
        bits.put(codes[category], lengths[category]);
        if (category > 0 && category < 16) {
            // A negative difference sends diff + 2^category - 1. For example, -5 in category 3
            // sends 2, the bits 010.
            const int extra = diff >= 0 ? diff : diff + (1 << category) - 1;
            bits.put(uint32_t(extra), category);
        }
    });
    bits.flush();
    out.push_back(0xff);
    out.push_back(0xd9);
    return out;
}

}  // namespace synth
