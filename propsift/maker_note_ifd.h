// SPDX-License-Identifier: GPL-3.0-or-later
// Bounded reads of the maker-note records that Exiv2 leaves undecoded: when
// a maker note's byte order differs from the Exif block's (files edited by
// other software), and Leica's notes, which it does not decode at all. The
// profile entries are read straight from the maker note's bytes, in the
// byte order the note's own header names or, where it names none, the one
// whose entry count fits the note.
#pragma once

#include "propsift/byte_reader.h"

#include <cstdint>
#include <optional>
#include <string>

// Canon: entry 10 of the processing-information record (tag 0x00a0). The
// note is a bare IFD in either byte order; its value offsets count from the
// Exif block's TIFF header at the place the camera wrote the note, which
// the note's "II*\0" footer records (else `noteOffset`, where it is now).
std::optional<std::int64_t> canonPictureStyleCode(const ByteReader& note, std::uint32_t noteOffset);

// Olympus and OM: the first value of PictureMode (tag 0x0520) in the
// camera-settings IFD (tag 0x2020) of a note that starts "OLYMPUS\0" or
// "OM SYSTEM\0", whose offsets count from the start of the note.
std::optional<std::int64_t> olympusPictureModeCode(const ByteReader& note);

// Leica: FilmMode (0x0412, text) of the notes that start "LEICA\0" and a
// type byte: types 1, 4 to 7, 0x10 and 0x1a (X1, X2, X Vario, T, X) count
// their offsets from the note, types 8 and 9 (Q, SL, CL) from the Exif
// block's TIFF header, as Sony's do.
std::optional<std::string> leicaFilmModeText(const ByteReader& note, std::uint32_t noteOffset);

// Sony: CreativeStyle (0xb020, text) of a note that starts "SONY DSC ",
// "SONY CAM " or "SONY MOBILE" (IFD at 12) or is a bare IFD. Its offsets
// count from the Exif block's TIFF header: from `noteOffset` (the note's
// place now) when the text found there is printable, else from where the
// note's own layout says it lay when written.
std::optional<std::string> sonyCreativeStyleText(const ByteReader& note, std::uint32_t noteOffset);

// Panasonic: PhotoStyle (0x0089) and FilmMode (0x0042) of a note that
// starts "Panasonic\0" (IFD at 12).
struct PanasonicProfileCodes {
    std::optional<std::int64_t> photoStyle, filmMode;
};
PanasonicProfileCodes panasonicProfileCodes(const ByteReader& note);

// Pentax: ImageTone (0x004f) of a note that starts "AOC\0" (byte order
// "MM", "II" or blank, IFD at 6) or "PENTAX \0" (byte order, IFD at 10).
std::optional<std::int64_t> pentaxImageToneCode(const ByteReader& note);
