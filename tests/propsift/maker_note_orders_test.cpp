// SPDX-License-Identifier: GPL-3.0-or-later
// Picture profiles of maker notes that Exiv2 leaves undecoded, in JPEGs
// built byte by byte: Leica film modes (notes that count their offsets from
// themselves, and from the Exif block), and Sony, Panasonic and Pentax
// notes whose byte order differs from their Exif block's. Notes cut short
// or with counts that do not fit give no profile and cost nothing else.
#include "propsift/exiv2_property_source.h"
#include "propsift/summary_rules.h"
#include "testkit/container_fixtures.h"
#include "testkit/fixture_images.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

Bytes asciiValue(const std::string& s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

Bytes text(const char* s, std::size_t n) { return Bytes(s, s + n); }

// Notes in little-endian order, to sit in big-endian Exif blocks (and the
// other way round for the second set).
template <bool Little>
Bytes leicaT(std::uint32_t)
{
    return makerNoteIfd(text("LEICA\0\x06\0", 8), Little,
                        {{0x0300, 3, 1, tiffNumber(1, 2, Little)},
                         {0x0412, 2, 9, asciiValue("Standard")}},
                        0);
}
template <bool Little>
Bytes leicaQ(std::uint32_t origin)
{
    return makerNoteIfd(text("LEICA\0\x08\0", 8), Little, {{0x0412, 2, 7, asciiValue("Vivid ")}}, origin);
}
template <bool Little>
Bytes sony(std::uint32_t origin)
{
    return makerNoteIfd(text("SONY DSC \0\0\0", 12), Little,
                        {{0x0102, 4, 1, tiffNumber(2, 4, Little)},
                         {0xb020, 2, 16, [] {
                              Bytes b = asciiValue("Autumnleaves");
                              b.resize(16, 0);
                              return b;
                          }()}},
                        origin);
}
template <bool Little>
Bytes sonyBare(std::uint32_t origin)
{
    return makerNoteIfd({}, Little, {{0xb020, 2, 9, asciiValue("Standard")}}, origin);
}
template <bool Little>
Bytes panasonic(std::uint32_t)
{
    return makerNoteIfd(text("Panasonic\0\0\0", 12), Little,
                        {{0x0001, 7, 4, text("0121", 4)}, {0x0089, 3, 1, tiffNumber(11, 2, Little)}}, 0);
}
template <bool Little>
Bytes panasonicFilm(std::uint32_t)
{
    return makerNoteIfd(text("Panasonic\0\0\0", 12), Little, {{0x0042, 3, 1, tiffNumber(10, 2, Little)}}, 0);
}
template <bool Little>
Bytes pentaxAoc(std::uint32_t)
{
    return makerNoteIfd(Little ? text("AOC\0II", 6) : text("AOC\0MM", 6), Little,
                        {{0x0000, 1, 4, {3, 0, 0, 0}}, {0x004f, 3, 1, tiffNumber(7, 2, Little)}}, 0);
}
template <bool Little>
Bytes pentaxBlank(std::uint32_t)
{
    return makerNoteIfd(text("AOC\0  ", 6), Little, {{0x004f, 3, 1, tiffNumber(9, 2, Little)}}, 0);
}
template <bool Little>
Bytes pentaxQ(std::uint32_t)
{
    return makerNoteIfd(Little ? text("PENTAX \0II", 10) : text("PENTAX \0MM", 10), Little,
                        {{0x004f, 3, 1, tiffNumber(32768, 2, Little)}}, 0);
}

struct NoteCase {
    const char* name;
    const char* make;
    Bytes (*note)(std::uint32_t);
    Bytes (*otherOrder)(std::uint32_t);
    const char* profile;
};

std::optional<MetadataSummary> summaryOf(const Bytes& bytes)
{
    const auto path = writeScratchFile("note.jpg", bytes);
    PropertyDict tree;
    std::string error;
    if (!readPropertyTree(path.string(), tree, error))
        return std::nullopt;
    return buildSummary(tree);
}

std::string profileOf(const Bytes& tiff)
{
    const auto summary = summaryOf(jpegWithTiffBlock(tiff, 16, 8));
    if (!summary)
        return "<refused>";
    EXPECT_EQ(summary->count("exposureTime") ? summary->at("exposureTime") : "", "1/250");
    const auto it = summary->find("profile");
    return it == summary->end() ? "<none>" : it->second;
}

TEST(PropsiftMakerNoteOrders, ProfilesInEitherByteOrder)
{
    const NoteCase cases[] = {
        {"Leica T", "LEICA CAMERA AG", leicaT<true>, leicaT<false>, "Standard"},
        {"Leica Q", "LEICA CAMERA AG", leicaQ<true>, leicaQ<false>, "Vivid"},
        {"Sony", "SONY", sony<true>, sony<false>, "Autumn Leaves"},
        {"Sony bare IFD", "SONY", sonyBare<true>, sonyBare<false>, "Standard"},
        {"Panasonic", "Panasonic", panasonic<true>, panasonic<false>, "L.Monochrome"},
        {"Panasonic film mode", "Panasonic", panasonicFilm<true>, panasonicFilm<false>, "Nostalgic"},
        {"Pentax AOC", "PENTAX Corporation", pentaxAoc<true>, pentaxAoc<false>, "Reversal Film"},
        {"Pentax AOC blank order", "PENTAX Corporation", pentaxBlank<true>, pentaxBlank<false>, "Radiant"},
        {"Pentax Q", "PENTAX", pentaxQ<true>, pentaxQ<false>, "Auto"},
    };
    for (const NoteCase& c : cases) {
        // Little-endian note in a big-endian block, and the other way round.
        EXPECT_EQ(profileOf(exifWithMakerNote(false, c.make, "Model", c.note)), c.profile) << c.name;
        EXPECT_EQ(profileOf(exifWithMakerNote(true, c.make, "Model", c.otherOrder)), c.profile) << c.name;
        // The same byte order as the block: Exiv2's reading or ours.
        EXPECT_EQ(profileOf(exifWithMakerNote(true, c.make, "Model", c.note)), c.profile) << c.name;
    }
}

// Counts and offsets that do not fit the note give no profile; the rest of
// the summary stays.
template <int Damage>
Bytes damagedSony(std::uint32_t origin)
{
    Bytes b = sony<true>(origin);
    if (Damage == 0)
        b[12] = b[13] = 0xff;        // entry count
    if (Damage == 1)
        b.resize(12 + 2 + 12 + 6);   // cut in the second entry
    if (Damage == 2)
        b[12 + 2 + 12 + 4] = 0xf0;   // text count far past the note
    if (Damage == 3)
        b.back() = 0x07, b[b.size() - 16] = 0x01;  // unprintable text
    return b;
}
template <int Damage>
Bytes damagedLeica(std::uint32_t origin)
{
    Bytes b = leicaT<true>(origin);
    if (Damage == 0)
        b[6] = 0x42;                 // an unknown type
    if (Damage == 1)
        b[8 + 2 + 12 + 8] = 0xff;    // text offset past the note
    if (Damage == 2)
        b.resize(9);
    return b;
}

TEST(PropsiftMakerNoteOrders, DamagedNotesGiveNoProfile)
{
    for (auto note : {damagedSony<0>, damagedSony<1>, damagedSony<2>, damagedSony<3>})
        EXPECT_EQ(profileOf(exifWithMakerNote(false, "SONY", "ILCE-7M3", note)), "<none>");
    for (auto note : {damagedLeica<0>, damagedLeica<1>, damagedLeica<2>})
        EXPECT_EQ(profileOf(exifWithMakerNote(false, "LEICA CAMERA AG", "LEICA T (Typ 701)", note)), "<none>");
}

} // namespace
