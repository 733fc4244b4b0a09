// SPDX-License-Identifier: GPL-3.0-or-later
// LibRaw with the decoding of tiled lossless-JPEG DNG data spread over
// every core.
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
    // LibRaw chose its lossless DNG loader for it.
    void prepareUnpack(const std::string& path);

    // Whether the last unpack() decoded the tiles itself (false when it
    // left them to LibRaw's loader).
    bool decodedInParallel() const { return decodedInParallel_; }

private:
    void parallelLoad();
    bool decodeTiles();

    void (LibRaw::*original_)() = nullptr;
    std::string path_;
    bool decodedInParallel_ = false;
};

}  // namespace rawkiln
