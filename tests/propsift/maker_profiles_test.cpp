// SPDX-License-Identifier: GPL-3.0-or-later
// Picture-profile label tables: the codes where Exiv2 0.27's own tables
// stop short, Nikon picture-control records of both layouts, and the
// refusal of unknown codes and garbled names.
#include "propsift/maker_profiles.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Builds a Nikon picture-control record of nameOffset + 40 zero bytes, with the four version
// characters first and the name at nameOffset: offset 4 gives a 44-byte record, offset 8 a 48-byte
// one.
std::vector<std::uint8_t> nikonRecord(const char* version, std::size_t nameOffset, const char* name)
{
    std::vector<std::uint8_t> record(nameOffset + 40, 0);
    std::memcpy(record.data(), version, 4);
    // Only the name's characters are copied; the zeroed buffer ends the name, and an empty name
    // leaves the field all zeros.
    std::memcpy(record.data() + nameOffset, name, std::strlen(name));
    return record;
}

// Film-simulation codes step by 0x100 up to 0xb00, and 0xc00, one past them, must give no label.
// Monochrome labels come from a separate code whose plain colour-saturation values, such as 0x000
// and 0x100, give none.
TEST(PropsiftMakerProfiles, FujifilmFilmSimulations)
{
    EXPECT_EQ(fujifilmFilmModeLabel(0x000), "Provia/Standard");
    EXPECT_EQ(fujifilmFilmModeLabel(0x600), "Classic Chrome");
    EXPECT_EQ(fujifilmFilmModeLabel(0x700), "Eterna/Cinema");
    EXPECT_EQ(fujifilmFilmModeLabel(0x800), "Classic Neg.");
    EXPECT_EQ(fujifilmFilmModeLabel(0x900), "Eterna Bleach Bypass");
    EXPECT_EQ(fujifilmFilmModeLabel(0xa00), "Nostalgic Neg.");
    EXPECT_EQ(fujifilmFilmModeLabel(0xb00), "Reala Ace");
    EXPECT_FALSE(fujifilmFilmModeLabel(0xc00));
    EXPECT_EQ(fujifilmMonochromeLabel(0x500), "Acros");
    EXPECT_EQ(fujifilmMonochromeLabel(0x502), "Acros+Ye Filter");
    EXPECT_EQ(fujifilmMonochromeLabel(0x300), "Monochrome");
    EXPECT_EQ(fujifilmMonochromeLabel(0x310), "Sepia");
    EXPECT_FALSE(fujifilmMonochromeLabel(0x000)); // normal colour saturation
    EXPECT_FALSE(fujifilmMonochromeLabel(0x100));
}

// Styles 8 and above carry labels; 7 sits in a gap and 1000 lies past the end, and both give none.
TEST(PropsiftMakerProfiles, PanasonicPhotoStylesBeyondSix)
{
    EXPECT_EQ(panasonicPhotoStyleLabel(2), "Vivid");
    EXPECT_EQ(panasonicPhotoStyleLabel(8), "Cinelike D");
    EXPECT_EQ(panasonicPhotoStyleLabel(9), "Cinelike V");
    EXPECT_EQ(panasonicPhotoStyleLabel(11), "L.Monochrome");
    EXPECT_EQ(panasonicPhotoStyleLabel(17), "V-Log");
    EXPECT_FALSE(panasonicPhotoStyleLabel(7));
    EXPECT_FALSE(panasonicPhotoStyleLabel(1000));
    EXPECT_EQ(panasonicFilmModeLabel(1), "Standard (color)");
    EXPECT_FALSE(panasonicFilmModeLabel(0)); // n/a
}

TEST(PropsiftMakerProfiles, OtherMakers)
{
    EXPECT_EQ(canonPictureStyleLabel(0x81), "Standard");
    EXPECT_EQ(canonPictureStyleLabel(0x87), "Auto");
    EXPECT_EQ(canonPictureStyleLabel(0x22), "User Def. 2");
    // Codes with no style behind them, here 0x00 and 0xff, give no label rather than a
    // placeholder.
    EXPECT_FALSE(canonPictureStyleLabel(0x00)); // none: the body has no styles
    EXPECT_FALSE(canonPictureStyleLabel(0xff));
    EXPECT_EQ(sonyCreativeStyleLabel("Standard"), "Standard");
    // Sony styles arrive as text: the stored spelling maps to a display label, while "None" and
    // control bytes are refused.
    EXPECT_EQ(sonyCreativeStyleLabel("Autumnleaves"), "Autumn Leaves");
    EXPECT_EQ(sonyCreativeStyleLabel("BW"), "B&W");
    EXPECT_FALSE(sonyCreativeStyleLabel("None"));
    EXPECT_FALSE(sonyCreativeStyleLabel("\x01\x02"));
    EXPECT_EQ(sonyCreativeStyleCodeLabel(15), "Autumn Leaves");
    EXPECT_EQ(olympusPictureModeLabel(2), "Natural");
    EXPECT_EQ(olympusPictureModeLabel(256), "Monotone");
    EXPECT_FALSE(olympusPictureModeLabel(0));
    EXPECT_EQ(pentaxImageToneLabel(8), "Bleach Bypass");
    EXPECT_EQ(pentaxImageToneLabel(32768), "Auto");
    EXPECT_FALSE(pentaxImageToneLabel(65535));
}

TEST(PropsiftMakerProfiles, NikonPictureControlRecords)
{
    // Built-in names come back in title case with trailing spaces dropped; the version picks where
    // the name sits, offset 4 for 0100 and 0200, offset 8 for 0300 and 0310.
    EXPECT_EQ(nikonPictureControlLabel(nikonRecord("0100", 4, "PORTRAIT")), "Portrait");
    EXPECT_EQ(nikonPictureControlLabel(nikonRecord("0200", 4, "STANDARD   ")), "Standard");
    // Z bodies keep the name four bytes later.
    EXPECT_EQ(nikonPictureControlLabel(nikonRecord("0310", 8, "MONOCHROME")), "Monochrome");
    EXPECT_EQ(nikonPictureControlLabel(nikonRecord("0300", 8, "FLAT")), "Flat");
    // A custom picture control keeps its owner's name.
    EXPECT_EQ(nikonPictureControlLabel(nikonRecord("0100", 4, "MY LOOK-2")), "MY LOOK-2");
    // Read at the old offset, a Z record gives no text: nothing, not garbage.
    auto zRecordAtOldOffset = nikonRecord("0100", 4, "");
    // The version says offset 4, where only zeros lie, so the name placed at offset 8 must not be
    // found.
    std::memcpy(zRecordAtOldOffset.data() + 8, "MONOCHROME", 10);
    EXPECT_FALSE(nikonPictureControlLabel(zRecordAtOldOffset));
    EXPECT_FALSE(nikonPictureControlLabel(nikonRecord("0100", 4, "\x01\x80garbled")));
    // An unknown version, a version with letters and a record too short for any name field all
    // give nothing.
    EXPECT_FALSE(nikonPictureControlLabel(nikonRecord("0900", 4, "STANDARD")));
    EXPECT_FALSE(nikonPictureControlLabel(nikonRecord("AB00", 4, "STANDARD")));
    EXPECT_FALSE(nikonPictureControlLabel({'0', '1', '0', '0', 'S'}));
}

} // namespace
