// SPDX-License-Identifier: GPL-3.0-or-later
// The parallel lossless DNG loader (see parallel_unpack.h).
#include "engine/libraw/parallel_unpack.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>


#include "base/huge_pages.h"
#include "base/mapped_file.h"
#include "base/parallel_rows.h"
#include "dng/lossless_jpeg.h"

namespace rawkiln {

namespace {

std::uint32_t read4(const std::uint8_t* p, bool bigEndian)
{
    return bigEndian ? std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3]
                     : std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

}  // namespace

void ParallelLibRaw::prepareUnpack(const std::string& path)
{
    // Only LibRaw's lossless and packed DNG loaders are replaced: LibRaw
    // tells loaders apart by their address in places, and for every other
    // one it must see its own.
    const char* name = unpack_function_name();
    if (load_raw == nullptr || original_ != nullptr || name == nullptr) {
        return;
    }
    const bool lossless = std::strncmp(name, "lossless_dng_load_raw", 21) == 0;
    const bool packed = std::strncmp(name, "packed_dng_load_raw", 19) == 0;
    if (!lossless && !packed) {
        return;
    }
    path_ = path;
    packed_ = packed;
    original_ = load_raw;
    load_raw = static_cast<void (LibRaw::*)()>(&ParallelLibRaw::parallelLoad);
}

void ParallelLibRaw::parallelLoad()
{
    // LibRaw's own loader is in its place again for anything that follows.
    load_raw = original_;
    if (imgdata.rawdata.raw_image != nullptr) {
        const std::size_t bytes = std::size_t(imgdata.sizes.raw_pitch) * imgdata.sizes.raw_height;
        adviseHugePages(imgdata.rawdata.raw_image, bytes);
        prefaultPages(imgdata.rawdata.raw_image, bytes);
    }
    decodedInParallel_ = packed_ ? copyRows() : decodeTiles();
    if (!decodedInParallel_) {
        (this->*original_)();
    }
}

// The tiles in LibRaw's order (left to right, then down), each decoded into
// the raw buffer as LibRaw's loader places it: samples taken row by row of
// the stream, wrapping at the tile's width, through the curve, clipped to
// the raw frame. False, with nothing to undo (LibRaw's loader then writes
// every pixel), when the file is not one this loader reproduces exactly.
bool ParallelLibRaw::decodeTiles()
{
    const unpacker_data_t& u = libraw_internal_data.unpacker_data;
    std::uint16_t* raw = imgdata.rawdata.raw_image;
    const unsigned rawWidth = imgdata.sizes.raw_width, rawHeight = imgdata.sizes.raw_height;
    const unsigned tileWidth = u.tile_width, tileLength = u.tile_length;
    if (raw == nullptr || imgdata.idata.filters == 0 || u.tiff_samples != 1 || tileLength >= INT_MAX ||
        tileWidth == 0 || tileLength == 0 || rawWidth == 0 || rawHeight == 0 ||
        imgdata.sizes.raw_pitch != rawWidth * 2 || u.data_offset < 0) {
        return false;
    }
    // The file LibRaw opened, mapped for the tile decoders.
    MappedFile file;
    if (!file.open(path_, SIZE_MAX, false)) {
        return false;
    }
    const std::size_t across = (rawWidth + tileWidth - 1) / tileWidth;
    const std::size_t down = (rawHeight + tileLength - 1) / tileLength;
    const std::size_t tiles = across * down;
    const std::uint64_t table = std::uint64_t(u.data_offset);
    if (table > file.size() || (file.size() - table) / 4 < tiles) {
        return false;
    }
    // Every tile's header first, so that a file LibRaw's loader would stop
    // in goes to that loader before anything is written.
    const bool bigEndian = u.order == 0x4d4d;
    std::vector<std::uint32_t> offsets(tiles);
    std::vector<LosslessJpegInfo> infos(tiles);
    for (std::size_t t = 0; t < tiles; ++t) {
        offsets[t] = read4(file.data() + table + 4 * t, bigEndian);
        LosslessJpegInfo& info = infos[t];
        if (offsets[t] >= file.size() ||
            !readLosslessJpegHeader(file.data() + offsets[t], file.size() - offsets[t], info)) {
            return false;
        }
        const std::uint64_t samples = std::uint64_t(info.width) * std::uint64_t(info.components);
        // LibRaw takes width x components samples a row for colour filter
        // arrays; a stream longer than its tile would write into the next
        // tile's rows (and the special case of LibRaw's for streams twice
        // the frame's width is left to LibRaw).
        if (samples * std::uint64_t(info.height) > std::uint64_t(tileWidth) * tileLength ||
            (info.components > 1 && samples * std::uint64_t(info.components) == rawWidth)) {
            return false;
        }
    }
    const unsigned dngVersion = imgdata.idata.dng_version;
    const bool sixteenBitDiff = dngVersion == 0 || dngVersion >= 0x1010000;
    const std::uint16_t* curve = imgdata.color.curve;
    std::atomic<bool> failed{false};
    parallelRows(int(tiles), [&](int begin, int end) {
        for (int t = begin; t < end && !failed.load(std::memory_order_relaxed); ++t) {
            const std::size_t tile = std::size_t(t);
            const unsigned trow = unsigned(tile / across) * tileLength;
            const unsigned tcol = unsigned(tile % across) * tileWidth;
            const unsigned jwide = unsigned(infos[tile].width) * unsigned(infos[tile].components);
            unsigned row = 0, col = 0;
            const bool ok = decodeLosslessJpeg(
                file.data() + offsets[tile], file.size() - offsets[tile], sixteenBitDiff,
                [&](int, const std::uint16_t* samples) {
                    for (unsigned j = 0; j < jwide; ++j) {
                        const unsigned r = trow + row, c = tcol + col;
                        if (r < rawHeight && c < rawWidth) {
                            raw[std::size_t(r) * rawWidth + c] = curve[samples[j]];
                        }
                        if (++col >= tileWidth || col >= rawWidth) {
                            row += 1;
                            col = 0;
                        }
                    }
                });
            if (!ok) {
                failed.store(true);
            }
        }
    });
    return !failed.load();
}

}  // namespace rawkiln

namespace rawkiln {

static_assert(std::endian::native == std::endian::little,
              "little-endian samples are copied as this machine stores them");

// LibRaw's packed loader for 16-bit samples reads raw_height rows of
// raw_width samples from the data offset, each through the curve. The rows
// are copied here in bands on every core. False, with nothing written,
// when the file is not one this copy reproduces exactly.
bool ParallelLibRaw::copyRows()
{
    const unpacker_data_t& u = libraw_internal_data.unpacker_data;
    std::uint16_t* raw = imgdata.rawdata.raw_image;
    const unsigned rawWidth = imgdata.sizes.raw_width, rawHeight = imgdata.sizes.raw_height;
    // Strips only (tiles go to LibRaw's tiled loader), little-endian
    // samples as this machine stores them, one sample a pixel.
    if (raw == nullptr || imgdata.idata.filters == 0 || u.tiff_samples != 1 || u.tiff_bps != 16 ||
        u.tile_length < INT_MAX || u.order != 0x4949 || rawWidth == 0 || rawHeight == 0 ||
        imgdata.sizes.raw_pitch != rawWidth * 2 || u.data_offset < 0) {
        return false;
    }
    MappedFile file;
    if (!file.open(path_, SIZE_MAX, false)) {
        return false;
    }
    const std::uint64_t first = std::uint64_t(u.data_offset);
    const std::uint64_t bytes = std::uint64_t(rawWidth) * rawHeight * 2;
    if (first > file.size() || file.size() - first < bytes) {
        return false;
    }
    const std::uint8_t* data = file.data() + first;
    const std::uint16_t* curve = imgdata.color.curve;
    parallelRows(int(rawHeight), [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            const std::uint8_t* in = data + std::size_t(row) * rawWidth * 2;
            std::uint16_t* out = raw + std::size_t(row) * rawWidth;
            for (unsigned col = 0; col < rawWidth; ++col) {
                std::uint16_t sample;
                std::memcpy(&sample, in + 2 * std::size_t(col), sizeof sample);
                out[col] = curve[sample];
            }
        }
    });
    return true;
}

}  // namespace rawkiln
