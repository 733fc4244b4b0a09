// SPDX-License-Identifier: GPL-3.0-or-later
// LibRaw with the decoding of tiled lossless-JPEG DNG data, and the copy of
// uncompressed 16-bit DNG strips, spread over every core.
//
// LibRaw decodes a DNG's lossless-JPEG tiles one after another on one core,
// a fifth of a default development's instructions. The tiles are
// independent streams: when LibRaw has chosen its lossless DNG loader for a
// file, this LibRaw puts its own loader in that place, which decodes the
// tiles with dng/lossless_jpeg on every core straight into LibRaw's raw
// buffer, through the file's linearisation curve as LibRaw does. A file it
// does not take whole (strips rather than tiles, several samples a pixel,
// a tile stream the decoder refuses, a tile reaching into its neighbours)
// goes to LibRaw's own loader, which then writes every pixel itself, so the
// raw data are the same bytes either way.
//
// LibRaw reads an uncompressed DNG's rows one after another from one
// stream on one core too. When it has chosen its packed DNG loader for a
// little-endian file of 16-bit samples, one a pixel, in strips (LibRaw reads
// them as one run of rows from the first strip's offset), this LibRaw copies
// the rows on every core from the mapped file through the linearisation
// curve instead; a file whose rows do not all lie within it (LibRaw's loader
// would stop at a data error) goes to LibRaw's loader.
//
// For such a file LibRaw's raw buffer (2 bytes a pixel) is also advised for
// huge pages, or mapped in one call where the process cannot have them,
// before the first write (see base/huge_pages.h). Other loaders are left
// alone: LibRaw tells them apart by their address in places.
//
// Example:
//   ParallelLibRaw raw(LIBRAW_OPTIONS_NONE);
//   raw.open_datastream(...);
//   raw.prepareUnpack(path);  // before unpack()
//   raw.unpack();
#pragma once

#include <string>

#include <libraw/libraw.h>

namespace rawkiln {

class ParallelLibRaw final : public LibRaw {
public:
    explicit ParallelLibRaw(unsigned flags) : LibRaw(flags) {}

    // Call after opening and before unpack(): the next unpack() decodes the
    // file at `path` (the file LibRaw opened) with the parallel loader when
    // LibRaw chose its lossless or its packed DNG loader for it.
    void prepareUnpack(const std::string& path);

    // Whether the last unpack() decoded the tiles (or copied the rows)
    // itself; false when it left them to LibRaw's loader.
    bool decodedInParallel() const { return decodedInParallel_; }

private:
    void parallelLoad();
    bool decodeTiles();
    bool copyRows();

    void (LibRaw::*original_)() = nullptr;
    std::string path_;
    bool packed_ = false;  // the loader replaced is the packed one
    bool decodedInParallel_ = false;
};

}  // namespace rawkiln
