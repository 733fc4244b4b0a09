// SPDX-License-Identifier: GPL-3.0-or-later
// Label tables for maker-note picture profiles. The codes are those the
// cameras store; the labels are the names on the cameras' menus. Codes that
// mean "none", "n/a" or that no table lists give no label.
#include "propsift/maker_profiles.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace {

// One row of a label table: the code a camera stores and the menu name it maps to. Labels are
// string literals, so the tables hold no owned memory.
struct CodeLabel {
    std::int64_t code;
    const char* label;
};

// Scans the table in order and copies the first matching label. N comes from the array reference,
// so only a real array (not a pointer) can be passed. A code the table lacks gives nothing: for
// example, Panasonic code 7 falls in a gap in panasonicPhotoStyles and has no label.
template <std::size_t N>
std::optional<std::string> findLabel(const CodeLabel (&table)[N], std::int64_t code)
{
    for (const CodeLabel& entry : table)
        if (entry.code == code)
            return std::string(entry.label);
    return std::nullopt;
}

// Several of these codes (0x300, 0x500, 0x501) also appear in fujifilmMonochromes with other
// labels. The two tables are looked up separately, so the tag a code came from decides its name.
const CodeLabel fujifilmFilmModes[] = {
    {0x000, "Provia/Standard"},
    {0x100, "F1/Studio Portrait"},
    {0x110, "F1a/Studio Portrait Enhanced Saturation"},
    {0x120, "Astia/Soft"},
    {0x130, "F1c/Studio Portrait Increased Sharpness"},
    {0x200, "Velvia/Vivid"},
    {0x300, "F3/Studio Portrait Ex"},
    {0x400, "F4/Velvia"},
    {0x500, "Pro Neg. Std"},
    {0x501, "Pro Neg. Hi"},
    {0x600, "Classic Chrome"},
    {0x700, "Eterna/Cinema"},
    {0x800, "Classic Neg."},
    {0x900, "Eterna Bleach Bypass"},
    {0xa00, "Nostalgic Neg."},
    {0xb00, "Reala Ace"},
};

// Only these codes give a label. Any other value of the Color/Saturation tag, such as a saturation
// step, gives nothing.
const CodeLabel fujifilmMonochromes[] = {
    {0x300, "Monochrome"},
    {0x301, "Monochrome+R Filter"},
    {0x302, "Monochrome+Ye Filter"},
    {0x303, "Monochrome+G Filter"},
    {0x310, "Sepia"},
    {0x500, "Acros"},
    {0x501, "Acros+R Filter"},
    {0x502, "Acros+Ye Filter"},
    {0x503, "Acros+G Filter"},
};

// Gaps such as 7, 10 and 13 are left out on purpose, so those codes give no label rather than a
// guessed one.
const CodeLabel panasonicPhotoStyles[] = {
    {0, "Auto"},
    {1, "Standard"},
    {2, "Vivid"},
    {3, "Natural"},
    {4, "Monochrome"},
    {5, "Scenery"},
    {6, "Portrait"},
    {8, "Cinelike D"},
    {9, "Cinelike V"},
    {11, "L.Monochrome"},
    {12, "Like709"},
    {15, "L.Monochrome D"},
    {17, "V-Log"},
    {18, "Cinelike D2"},
};

const CodeLabel panasonicFilmModes[] = {
    {1, "Standard (color)"},
    {2, "Dynamic (color)"},
    {3, "Nature (color)"},
    {4, "Smooth (color)"},
    {5, "Standard (B&W)"},
    {6, "Dynamic (B&W)"},
    {7, "Smooth (B&W)"},
    {10, "Nostalgic"},
    {11, "Vibrant"},
};

// Two ranges share some names: 0x01 and 0x81 both read "Standard". Each code is still distinct, so
// findLabel never sees two rows with the same code.
const CodeLabel canonPictureStyles[] = {
    {0x01, "Standard"},
    {0x02, "Portrait"},
    {0x03, "High Saturation"},
    {0x04, "Adobe RGB"},
    {0x05, "Low Saturation"},
    {0x06, "CM Set 1"},
    {0x07, "CM Set 2"},
    {0x21, "User Def. 1"},
    {0x22, "User Def. 2"},
    {0x23, "User Def. 3"},
    {0x41, "PC 1"},
    {0x42, "PC 2"},
    {0x43, "PC 3"},
    {0x81, "Standard"},
    {0x82, "Portrait"},
    {0x83, "Landscape"},
    {0x84, "Neutral"},
    {0x85, "Faithful"},
    {0x86, "Monochrome"},
    {0x87, "Auto"},
    {0x88, "Fine Detail"},
};

// Numeric counterpart of the sonyCreativeStyles word table, used when the camera-settings record
// stores a number instead of text.
const CodeLabel sonyCreativeStyleCodes[] = {
    {1, "Standard"},
    {2, "Vivid"},
    {3, "Portrait"},
    {4, "Landscape"},
    {5, "Sunset"},
    {6, "Night View/Portrait"},
    {8, "B&W"},
    {9, "Adobe RGB"},
    {11, "Neutral"},
    {12, "Clear"},
    {13, "Deep"},
    {14, "Light"},
    {15, "Autumn Leaves"},
    {16, "Sepia"},
};

const CodeLabel olympusPictureModes[] = {
    {1, "Vivid"},
    {2, "Natural"},
    {3, "Muted"},
    {4, "Portrait"},
    {5, "i-Enhance"},
    {6, "e-Portrait"},
    {7, "Color Creator"},
    {8, "Underwater"},
    {9, "Color Profile 1"},
    {10, "Color Profile 2"},
    {11, "Color Profile 3"},
    {12, "Monochrome Profile 1"},
    {13, "Monochrome Profile 2"},
    {14, "Monochrome Profile 3"},
    {17, "Art Mode"},
    {18, "Monochrome Profile 4"},
    {256, "Monotone"},
    {512, "Sepia"},
};

// 256 and 32768 lie outside the run from 0 to 11 but are plain rows; findLabel compares whole
// 64-bit codes.
const CodeLabel pentaxImageTones[] = {
    {0, "Natural"},
    {1, "Bright"},
    {2, "Portrait"},
    {3, "Landscape"},
    {4, "Vibrant"},
    {5, "Monochrome"},
    {6, "Muted"},
    {7, "Reversal Film"},
    {8, "Bleach Bypass"},
    {9, "Radiant"},
    {10, "Cross Processing"},
    {11, "Flat"},
    {256, "Standard"},
    {32768, "Auto"},
};

// Names that Nikon bodies store in capitals, with their menu spelling.
const std::pair<const char*, const char*> nikonPictureControls[] = {
    {"STANDARD", "Standard"},     {"NEUTRAL", "Neutral"},       {"VIVID", "Vivid"},
    {"MONOCHROME", "Monochrome"}, {"PORTRAIT", "Portrait"},     {"LANDSCAPE", "Landscape"},
    {"FLAT", "Flat"},             {"AUTO", "Auto"},             {"FLAT MONOCHROME", "Flat Monochrome"},
    {"DEEP TONE MONOCHROME", "Deep Tone Monochrome"},           {"RICH TONE PORTRAIT", "Rich Tone Portrait"},
    {"DREAM", "Dream"},           {"MORNING", "Morning"},       {"POP", "Pop"},
    {"SUNDAY", "Sunday"},         {"SOMBER", "Somber"},         {"DRAMATIC", "Dramatic"},
    {"SILENCE", "Silence"},       {"BLEACHED", "Bleached"},     {"MELANCHOLIC", "Melancholic"},
    {"PURE", "Pure"},             {"DENIM", "Denim"},           {"TOY", "Toy"},
    {"SEPIA", "Sepia"},           {"BLUE", "Blue"},             {"RED", "Red"},
    {"PINK", "Pink"},             {"CHARCOAL", "Charcoal"},     {"GRAPHITE", "Graphite"},
    {"BINARY", "Binary"},         {"CARBON", "Carbon"},
};

// Sony's stored creative-style words and their menu names.
const std::pair<const char*, const char*> sonyCreativeStyles[] = {
    {"Standard", "Standard"},   {"Vivid", "Vivid"},         {"Portrait", "Portrait"},
    {"Landscape", "Landscape"}, {"Sunset", "Sunset"},       {"Nightview", "Night View/Portrait"},
    {"BW", "B&W"},              {"AdobeRGB", "Adobe RGB"},  {"Neutral", "Neutral"},
    {"Clear", "Clear"},         {"Deep", "Deep"},           {"Light", "Light"},
    {"Autumnleaves", "Autumn Leaves"}, {"Sepia", "Sepia"},  {"Real", "Real"},
    {"VV2", "Vivid 2"},         {"FL", "Film"},             {"IN", "Instant"},
    {"SH", "Soft High-key"},    {"ST", "Standard"},         {"PT", "Portrait"},
    {"NT", "Neutral"},          {"VV", "Vivid"},            {"SE", "Sepia"},
};

// Trailing spaces removed; nothing when the text is empty or holds a byte
// outside printable ASCII (a sign of reading the wrong bytes).
std::optional<std::string> cleanAscii(std::string text)
{
    // Only trailing spaces are removed; leading spaces stay. For example, "VIVID   " becomes
    // "VIVID", and a text of spaces alone becomes empty and so gives nothing.
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    if (text.empty())
        return std::nullopt;
    // Checked after trimming: one tab, NUL or byte above 0x7e anywhere refuses the whole text, not
    // just that byte.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e)
            return std::nullopt;
    }
    return text;
}

} // namespace

std::optional<std::string> fujifilmFilmModeLabel(std::int64_t code)
{
    return findLabel(fujifilmFilmModes, code);
}

std::optional<std::string> fujifilmMonochromeLabel(std::int64_t code)
{
    return findLabel(fujifilmMonochromes, code);
}

std::optional<std::string> panasonicPhotoStyleLabel(std::int64_t code)
{
    return findLabel(panasonicPhotoStyles, code);
}

std::optional<std::string> panasonicFilmModeLabel(std::int64_t code)
{
    return findLabel(panasonicFilmModes, code);
}

std::optional<std::string> canonPictureStyleLabel(std::int64_t code)
{
    return findLabel(canonPictureStyles, code);
}

std::optional<std::string> nikonPictureControlLabel(const std::vector<std::uint8_t>& record)
{
    // Fixed width of the name field in every record version handled below.
    constexpr std::size_t nameLength = 20;
    if (record.size() < 4)
        return std::nullopt;
    // All four version characters must be digits before the first two choose the layout. The casts
    // from uint8_t keep isdigit within its defined argument range.
    for (std::size_t i = 0; i < 4; ++i)
        if (!std::isdigit(record[i]))
            return std::nullopt;
    std::size_t offset = 0;
    // For example, version "0310" puts the name at offset 8, so the record needs at least 28
    // bytes; "0200" needs 24; "0410" or "1000" is refused.
    if (record[0] == '0' && (record[1] == '1' || record[1] == '2'))
        offset = 4;
    else if (record[0] == '0' && record[1] == '3')
        offset = 8;
    else
        return std::nullopt;
    if (record.size() < offset + nameLength)
        return std::nullopt;

    const auto* first = record.data() + offset;
    const auto* last = first + nameLength;
    // The name ends at the first NUL within the 20 bytes. With no NUL, all 20 bytes are taken, so
    // a name that fills the field is kept whole.
    const auto* nul = std::find(first, last, std::uint8_t{0});
    const auto name = cleanAscii(std::string(first, nul));
    if (!name)
        return std::nullopt;
    // The comparison is exact and case-sensitive. A stored "Standard" matches no row and is
    // returned as it stands, like a custom name.
    for (const auto& [stored, label] : nikonPictureControls)
        if (*name == stored)
            return std::string(label);
    return name; // a custom picture control: the name its owner gave it
}

std::optional<std::string> sonyCreativeStyleLabel(const std::string& stored)
{
    const auto text = cleanAscii(stored);
    // "None" is refused before lookup. Unlike Nikon, an unlisted word gives nothing here instead
    // of being passed through.
    if (!text || *text == "None")
        return std::nullopt;
    for (const auto& [word, label] : sonyCreativeStyles)
        if (*text == word)
            return std::string(label);
    return std::nullopt;
}

std::optional<std::string> sonyCreativeStyleCodeLabel(std::int64_t code)
{
    return findLabel(sonyCreativeStyleCodes, code);
}

std::optional<std::string> olympusPictureModeLabel(std::int64_t code)
{
    return findLabel(olympusPictureModes, code);
}

// There is no table: any non-empty printable text, after trailing spaces are trimmed, is its own
// label.
std::optional<std::string> leicaFilmModeLabel(const std::string& stored)
{
    return cleanAscii(stored);
}

std::optional<std::string> pentaxImageToneLabel(std::int64_t code)
{
    return findLabel(pentaxImageTones, code);
}
