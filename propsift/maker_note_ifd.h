// Bounded reads of the maker-note records that Exiv2 leaves undecoded when
// a maker note's byte order differs from the Exif block's (files edited by
// other software): the Canon picture style and the Olympus picture mode,
// read straight from the maker note's bytes.
#pragma once

#include "propsift/byte_reader.h"

#include <cstdint>
#include <optional>

// Canon: entry 10 of the processing-information record (tag 0x00a0). The
// note is a bare IFD in either byte order; its value offsets count from the
// Exif block's TIFF header at the place the camera wrote the note, which
// the note's "II*\0" footer records (else `noteOffset`, where it is now).
std::optional<std::int64_t> canonPictureStyleCode(const ByteReader& note, std::uint32_t noteOffset);

// Olympus and OM: the first value of PictureMode (tag 0x0520) in the
// camera-settings IFD (tag 0x2020) of a note that starts "OLYMPUS\0" or
// "OM SYSTEM\0", whose offsets count from the start of the note.
std::optional<std::int64_t> olympusPictureModeCode(const ByteReader& note);
