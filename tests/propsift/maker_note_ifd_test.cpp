// SPDX-License-Identifier: GPL-3.0-or-later
// Profile records read from maker-note bytes that Exiv2 leaves undecoded:
// the Canon processing-information record in either byte order, found
// through the note's footer or its present offset, and the Olympus
// camera-settings IFD; notes whose counts and offsets do not fit give
// nothing.
#include "propsift/maker_note_ifd.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void put(Bytes& b, std::uint64_t v, unsigned width, bool little)
{
    for (unsigned i = 0; i < width; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * (little ? i : width - 1 - i))));
}

// A Canon note: one entry, tag 0x00a0 SHORT[14], values after the IFD;
// value offsets count from `origin` (the note's place when written). With
// `footer`, the note ends in "II*\0" and `origin`.
Bytes canonNote(bool little, std::uint32_t origin, std::uint16_t style, bool footer)
{
    Bytes b;
    put(b, 1, 2, little);
    put(b, 0x00a0, 2, little);
    put(b, 3, 2, little);
    put(b, 14, 4, little);
    put(b, origin + 18, 4, little);  // values right after the IFD
    put(b, 0, 4, little);
    for (std::uint16_t i = 0; i < 14; ++i)
        put(b, i == 10 ? style : 0, 2, little);
    if (footer) {
        b.insert(b.end(), {'I', 'I', '*', 0});
        put(b, origin, 4, true);
    }
    return b;
}

TEST(PropsiftMakerNoteIfd, CanonPictureStyleInEitherByteOrder)
{
    for (const bool little : {true, false}) {
        // Footer says where the note was written; it now lies elsewhere.
        EXPECT_EQ(canonPictureStyleCode(ByteReader(canonNote(little, 898, 0x87, true)), 734), 0x87)
            << little;
        // Without a footer the note's present offset counts.
        EXPECT_EQ(canonPictureStyleCode(ByteReader(canonNote(little, 734, 0x81, false)), 734), 0x81)
            << little;
        // The wrong origin puts the record outside the note.
        EXPECT_EQ(canonPictureStyleCode(ByteReader(canonNote(little, 900, 0x81, false)), 734), std::nullopt);
    }
    Bytes shortRecord = canonNote(true, 0, 0x87, false);
    shortRecord[6] = 10;  // 10 values: entry 10 is missing
    EXPECT_EQ(canonPictureStyleCode(ByteReader(shortRecord), 0), std::nullopt);
    Bytes hugeCount = canonNote(true, 0, 0x87, false);
    hugeCount[0] = hugeCount[1] = 0xff;
    EXPECT_EQ(canonPictureStyleCode(ByteReader(hugeCount), 0), std::nullopt);
    EXPECT_EQ(canonPictureStyleCode(ByteReader(Bytes{}), 0), std::nullopt);
}

// An Olympus note: header, byte order, root IFD with 0x2020 -> settings IFD
// with 0x0520 SHORT[2].
Bytes olympusNote(bool little, std::uint16_t mode, std::uint16_t settingsType = 13)
{
    Bytes b = {'O', 'L', 'Y', 'M', 'P', 'U', 'S', 0};
    b.push_back(little ? 'I' : 'M');
    b.push_back(little ? 'I' : 'M');
    put(b, 3, 2, little);
    put(b, 1, 2, little);  // root IFD at 12
    put(b, 0x2020, 2, little);
    put(b, settingsType, 2, little);
    put(b, 1, 4, little);
    put(b, 12 + 18, 4, little);  // settings IFD right after
    put(b, 0, 4, little);
    put(b, 1, 2, little);
    put(b, 0x0520, 2, little);
    put(b, 3, 2, little);
    put(b, 2, 4, little);
    put(b, mode, 2, little);
    put(b, 2, 2, little);
    put(b, 0, 4, little);
    return b;
}

TEST(PropsiftMakerNoteIfd, OlympusPictureMode)
{
    EXPECT_EQ(olympusPictureModeCode(ByteReader(olympusNote(true, 1))), 1);
    EXPECT_EQ(olympusPictureModeCode(ByteReader(olympusNote(false, 257))), 257);
    EXPECT_EQ(olympusPictureModeCode(ByteReader(olympusNote(true, 2, 4))), 2);  // settings as LONG
    EXPECT_EQ(olympusPictureModeCode(ByteReader(olympusNote(true, 2, 7))), std::nullopt);
    Bytes loop = olympusNote(true, 1);
    loop[22] = 12;  // settings IFD is the root again: no 0x0520 there
    EXPECT_EQ(olympusPictureModeCode(ByteReader(loop)), std::nullopt);
    Bytes cut = olympusNote(true, 1);
    cut.resize(cut.size() - 12);
    EXPECT_EQ(olympusPictureModeCode(ByteReader(cut)), std::nullopt);
    EXPECT_EQ(olympusPictureModeCode(ByteReader(canonNote(true, 0, 1, false))), std::nullopt);
}

} // namespace
