// SPDX-License-Identifier: GPL-3.0-or-later
// Bounded ISO-BMFF box walk of a HEIF, HEIC or AVIF still image: the bytes
// of its Exif item and the size of its primary image, read from the `meta`
// box alone, so a file cut short in its media data still gives them.
#pragma once

#include "propsift/byte_reader.h"

#include <cstdint>
#include <optional>
#include <vector>

struct HeifMetadata {
    // The TIFF structure of the Exif item (after the item's 4-byte offset
    // field and whatever it skips), when the item lies wholly in the file.
    std::optional<std::vector<std::uint8_t>> exif;
    // The primary item's `ispe` (image spatial extents) property.
    std::optional<std::uint32_t> width, height;
};

// False when the file holds no `meta` box that can be read (missing, cut
// short, or with sizes that do not fit the file or their enclosing box).
bool readHeifMetadata(const ByteReader& file, HeifMetadata& found);

// The TIFF blocks of a Canon CR3's metadata: CMT1 (IFD0) and CMT2 (the
// Exif IFD, as the first IFD of its own TIFF structure), children of the
// `uuid` box 85c0b687-820f-11e0-8111-f4ce462b6a48 inside `moov`.
struct Cr3Metadata {
    std::optional<ByteReader> ifd0, exif;
};

// False when no such `uuid` box can be read.
bool readCr3Metadata(const ByteReader& file, Cr3Metadata& found);

// A box as in ISO-BMFF (also the boxes of a JPEG 2000 file).
struct Box {
    std::uint64_t payload = 0;  // offset of the payload in the enclosing view
    std::uint64_t size = 0;     // payload size
    std::uint64_t end = 0;      // offset just past the box
};

// The box at `at` inside `view`. Size 0 runs to the end of the view, size 1
// takes the 64-bit size that follows the type. False when the header or the
// box does not fit the view.
bool boxAt(const ByteReader& view, std::uint64_t at, Box& box);
