// Bounded walk of a BigTIFF file (version 43: 8-byte counts and offsets)
// that rewrites its IFD0 and Exif IFD as a classic little-endian TIFF
// structure, which the Exif decoder of the property source reads like any
// other Exif block.
#pragma once

#include "propsift/byte_reader.h"

#include <cstdint>
#include <vector>

// False when the file is not a BigTIFF or its IFD0 does not lie inside it.
// Entries whose values lie outside the file, and 64-bit values that do not
// fit 32 bits, are left out.
bool bigTiffAsClassicTiff(const ByteReader& file, std::vector<std::uint8_t>& tiff);
