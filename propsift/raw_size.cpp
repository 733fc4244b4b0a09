// SPDX-License-Identifier: GPL-3.0-or-later
// The full size of a camera RAW as LibRaw identifies it: the only part of
// propsift that sees LibRaw.
#include "propsift/raw_size.h"

#include "common/libraw_bounded_open.h"

#include <libraw/libraw.h>

#include <memory>
#include <utility>

namespace {

void ignoreDataError(void*, const char*, int) {}
void ignoreMemoryError(void*, const char*, const char*) {}

} // namespace

// The full developed size before orientation, when LibRaw identifies the
// file as a camera RAW. Headers only: no pixel data is decoded.
bool rawFullSize(const std::string& path, std::int64_t& width, std::int64_t& height)
{
    std::unique_ptr<LibRaw_abstract_datastream> stream;  // outlives `raw`
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    raw->set_dataerror_handler(ignoreDataError, nullptr);
    raw->set_memerror_handler(ignoreMemoryError, nullptr);
    if (rawkiln::openRawBounded(*raw, path, stream) != LIBRAW_SUCCESS)
        return false;
    if (raw->adjust_sizes_info_only() != LIBRAW_SUCCESS)
        return false;
    const auto& sizes = raw->imgdata.sizes;
    std::int64_t w = sizes.iwidth;
    std::int64_t h = sizes.iheight;
    if (sizes.flip & 4) // adjust_sizes_info_only applied a quarter turn
        std::swap(w, h);
    if (w <= 0 || h <= 0)
        return false;
    width = w;
    height = h;
    return true;
}
