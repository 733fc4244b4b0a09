// SPDX-License-Identifier: GPL-3.0-or-later
// Bounded walk of a JPEG's marker segments up to the first scan: where its
// Exif block is and what size its frame header gives. Works on files cut
// short anywhere, since it needs nothing past the segments it reads.
#pragma once

#include "propsift/byte_reader.h"

#include <cstdint>
#include <optional>

struct JpegSegments {
    // The TIFF structure of the first APP1 "Exif\0\0" segment (the bytes
    // after the six-byte identifier), cut at the end of the file when the
    // segment is cut short.
    std::optional<ByteReader> exif;
    // The frame size of the first SOFn segment, when one lies wholly inside
    // the file.
    std::optional<std::uint32_t> width, height;
};

// False when the bytes do not start as a JPEG (FF D8 FF).
bool walkJpegSegments(const ByteReader& file, JpegSegments& found);
