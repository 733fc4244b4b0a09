// SPDX-License-Identifier: GPL-3.0-or-later
// Bounded walks of TIFF directories, classic (version 42) and BigTIFF
// (version 43: 8-byte counts and offsets):
//  - the bytes of entry values a full TIFF decoder would copy, so that a
//    damaged file whose entries all point at the same megabytes is caught
//    before such a decoder sees it;
//  - a compact rewrite of IFD0 and the Exif IFD as a small classic
//    little-endian TIFF block that the Exif decoder of the property source
//    reads like any other Exif block, with the 64-bit values that a classic
//    block cannot hold handed back beside it.
#pragma once

#include "propsift/byte_reader.h"
#include "propsift/property_value.h"

#include <cstdint>
#include <vector>

// A LONG8, SLONG8 or IFD8 entry whose values do not all fit 32 bits: the
// tag, whether it is in the Exif IFD (else IFD0), and its values as one
// property value (an array when there are several; values of 2^63 and more
// as reals when a double holds them exactly, else of no readable kind).
struct WideTiffEntry {
    bool inExifIfd = false;
    std::uint16_t tag = 0;
    PropertyValue value;
};

struct CompactTiff {
    std::vector<std::uint8_t> block;   // "II*\0", IFD0, the Exif IFD
    std::vector<WideTiffEntry> wide;
};

// IFD0 and the Exif IFD of a classic TIFF or a BigTIFF. Pointers to pixel
// data and to directories that are not copied are left out, and so are
// entries whose values lie outside the file and values beyond fixed sizes.
// False when the bytes are no TIFF or IFD0 does not lie inside them.
bool compactTiff(const ByteReader& file, CompactTiff& out);

// The bytes of the entry values (those that do not fit their entry) of a
// classic TIFF structure, counted over IFD0 and the directories after it,
// its SubIFDs, Exif, GPS and interoperability IFDs and a maker note that
// is an IFD, each directory once, each value as far as the data holds it.
// Directories beyond fixed counts stop the count.
std::uint64_t tiffValueBytes(const ByteReader& tiff);
