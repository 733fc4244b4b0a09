// SPDX-License-Identifier: GPL-3.0-or-later
// Lossless JPEG decoding as LibRaw reads it (see lossless_jpeg.h).
#include "dng/lossless_jpeg.h"

#include <array>
#include <climits>
#include <vector>

namespace rawkiln {

namespace {

// A Huffman decoder in LibRaw's layout: entry 0 is the longest code's
// length; entry 1 + code (that many bits) holds length << 8 | value.
using Decoder = std::vector<std::uint16_t>;

struct Stream {
    LosslessJpegInfo info;
    std::array<Decoder, 20> tables;
    std::array<const Decoder*, 20> huff{};
    std::size_t dataStart = 0;  // first byte after the start-of-scan segment
};

// LibRaw's table from a DHT entry: 16 counts, then the values. False when
// the entry runs past `end`.
bool makeDecoder(const std::uint8_t*& at, const std::uint8_t* end, Decoder& out)
{
    if (end - at < 16) {
        return false;
    }
    const std::uint8_t* count = at - 1;  // count[len], len 1..16
    at += 16;
    int max = 16;
    while (max > 0 && count[max] == 0) {
        --max;
    }
    int symbols = 0;
    for (int len = 1; len <= max; ++len) {
        symbols += count[len];
    }
    if (end - at < symbols) {
        return false;
    }
    out.assign(std::size_t(1) + (std::size_t(1) << max), 0);
    out[0] = std::uint16_t(max);
    std::size_t h = 1;
    for (int len = 1; len <= max; ++len) {
        for (int i = 0; i < count[len]; ++i, ++at) {
            for (int j = 0; j < 1 << (max - len); ++j) {
                if (h <= std::size_t(1) << max) {
                    out[h++] = std::uint16_t(len << 8 | *at);
                }
            }
        }
    }
    return true;
}

bool parse(const std::uint8_t* data, std::size_t size, Stream& s)
{
    if (size < 2 || data[1] != 0xd8) {
        return false;
    }
    std::size_t pos = 2;
    int sraw = 0;
    bool frame = false;
    for (int segments = 0;; ++segments) {
        if (segments > 1024 || size - pos < 4) {
            return false;
        }
        const unsigned tag = unsigned(data[pos]) << 8 | data[pos + 1];
        const unsigned length = unsigned(data[pos + 2]) << 8 | data[pos + 3];
        pos += 4;
        if (tag <= 0xff00 || length < 2 || size - pos < length - 2) {
            return false;
        }
        const std::uint8_t* seg = data + pos;
        const std::size_t len = length - 2;
        pos += len;
        switch (tag) {
        case 0xffc3:
            if (len < 8) {
                return false;
            }
            sraw = (((seg[7] >> 4) * (seg[7] & 15)) - 1) & 3;
            s.info.bits = seg[0];
            s.info.height = seg[1] << 8 | seg[2];
            s.info.width = seg[3] << 8 | seg[4];
            s.info.components = seg[5] + sraw;
            frame = true;
            break;
        case 0xffc0:
        case 0xffc1:
        case 0xffdd:  // restart intervals: LibRaw's resynchronisation is not reproduced
            return false;
        case 0xffc4:
            for (const std::uint8_t* dp = seg; dp < seg + len;) {
                const unsigned c = *dp++;
                if ((c & ~19u) != 0 || (c & 12u) != 0) {
                    break;  // LibRaw stops at a class or index it does not take
                }
                if (!makeDecoder(dp, seg + len, s.tables[c])) {
                    return false;
                }
                s.huff[c] = &s.tables[c];
            }
            break;
        case 0xffda: {
            if (len < 1 || len < std::size_t(4) + std::size_t(seg[0]) * 2) {
                return false;
            }
            s.info.predictor = seg[1 + seg[0] * 2];
            s.info.bits -= seg[3 + seg[0] * 2] & 15;
            s.dataStart = pos;
            break;
        }
        default:
            break;
        }
        if (tag == 0xffda) {
            break;
        }
    }
    const LosslessJpegInfo& i = s.info;
    if (!frame || sraw != 0 || i.bits > 16 || i.bits < 1 || i.components > 6 || i.components < 1 ||
        i.height == 0 || i.width == 0 || std::int64_t(i.height) * i.width > INT_MAX ||
        s.huff[0] == nullptr) {
        return false;
    }
    for (int c = 0; c < 19; ++c) {
        if (s.huff[c + 1] == nullptr) {
            s.huff[c + 1] = s.huff[c];
        }
    }
    return true;
}

// LibRaw's bit reader over the stream's bytes (getbithuff with
// zero_after_ff): bytes are taken only as bits are needed; 0xFF 0x00 is the
// byte 0xFF, 0xFF and anything else ends the data, after which zeros are
// read. `failed` is set where LibRaw would count a data error.
struct BitReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
    std::uint32_t bitbuf = 0;
    int vbits = 0;
    bool reset = false;
    bool failed = false;
    // Reads once the data's end (a marker) is reached: the bits already
    // held serve the last few samples of a real stream, never more than
    // this many reads.
    static constexpr int kMostAfterEnd = 64;
    int afterEnd = 0;

    unsigned get(int nbits, const std::uint16_t* huff)
    {
        if (nbits == 0 || vbits < 0) {
            return 0;
        }
        if (reset && ++afterEnd > kMostAfterEnd) {
            failed = true;  // reading on past the data's end: no real stream does
            return 0;
        }
        if (!reset && vbits < nbits && pos >= size) {
            failed = true;  // the file ends inside the stream
            return 0;
        }
        while (!reset && vbits < nbits && pos < size) {
            const unsigned c = data[pos++];
            if (c == 0xff) {
                const bool zero = pos < size && data[pos] == 0;
                ++pos;
                if (!zero) {
                    reset = true;
                    break;
                }
            }
            bitbuf = (bitbuf << 8) + c;
            vbits += 8;
        }
        unsigned c = vbits == 0 ? 0 : bitbuf << (32 - vbits) >> (32 - nbits);
        if (huff != nullptr) {
            if ((huff[c] >> 8) == 0) {
                failed = true;  // a bit pattern that is no code of the table
            }
            vbits -= huff[c] >> 8;
            c = huff[c] & 0xff;
        } else {
            vbits -= nbits;
        }
        if (vbits < 0) {
            failed = true;
        }
        return c;
    }

    int difference(const Decoder& table, bool sixteenBitDiff)
    {
        const int len = int(get(table[0], table.data() + 1));
        if (len == 16 && sixteenBitDiff) {
            return -32768;
        }
        if (len == 0) {
            return 0;
        }
        if (len > 16) {
            failed = true;  // LibRaw's reading of such a code is not defined
            return 0;
        }
        int diff = int(get(len, nullptr));
        if ((diff & (1 << (len - 1))) == 0) {
            diff -= (1 << len) - 1;
        }
        return diff;
    }
};

}  // namespace

bool readLosslessJpegHeader(const std::uint8_t* data, std::size_t size, LosslessJpegInfo& info)
{
    Stream s;
    if (!parse(data, size, s)) {
        return false;
    }
    info = s.info;
    return true;
}

bool decodeLosslessJpeg(const std::uint8_t* data, std::size_t size, bool sixteenBitDiff,
                        const std::function<void(int row, const std::uint16_t* samples)>& row)
{
    Stream s;
    if (!parse(data, size, s)) {
        return false;
    }
    const int w = s.info.width, clrs = s.info.components, bits = s.info.bits, psv = s.info.predictor;
    const std::size_t rowLength = std::size_t(w) * std::size_t(clrs);
    std::vector<std::uint16_t> rows(2 * rowLength);
    BitReader in{data, size, s.dataStart};
    int vpred[6];
    for (int& v : vpred) {
        v = 1 << (bits - 1);
    }
    const Decoder* tables[6];
    for (int c = 0; c < clrs; ++c) {
        tables[c] = s.huff[std::size_t(c)];
    }
    for (int jrow = 0; jrow < s.info.height; ++jrow) {
        std::uint16_t* cur = rows.data() + rowLength * std::size_t(jrow & 1);
        const std::uint16_t* prev = rows.data() + rowLength * std::size_t((jrow + 1) & 1);
        for (int col = 0; col < w; ++col) {
            for (int c = 0; c < clrs; ++c) {
                const std::size_t at = std::size_t(col) * std::size_t(clrs) + std::size_t(c);
                const int diff = in.difference(*tables[c], sixteenBitDiff);
                int pred;
                if (col != 0) {
                    pred = cur[at - std::size_t(clrs)];
                } else {
                    pred = (vpred[c] += diff) - diff;
                }
                if (jrow != 0 && col != 0) {
                    const int up = prev[at], upLeft = prev[at - std::size_t(clrs)];
                    switch (psv) {
                    case 1: break;
                    case 2: pred = up; break;
                    case 3: pred = upLeft; break;
                    case 4: pred = pred + up - upLeft; break;
                    case 5: pred = pred + ((up - upLeft) >> 1); break;
                    case 6: pred = up + ((pred - upLeft) >> 1); break;
                    case 7: pred = (pred + up) >> 1; break;
                    default: pred = 0; break;
                    }
                }
                const std::uint16_t v = std::uint16_t(pred + diff);
                cur[at] = v;
                if ((v >> bits) != 0) {
                    in.failed = true;
                }
            }
            if (in.failed) {
                return false;
            }
        }
        if (in.failed) {
            return false;
        }
        row(jrow, cur);
    }
    return true;
}

}  // namespace rawkiln
