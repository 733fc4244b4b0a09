// SPDX-License-Identifier: GPL-3.0-or-later
// The Exiv2 property source on images written by the tests: typed values,
// the sub-dictionaries, pixel sizes, ASCII text made valid UTF-8, maker-note
// profiles where Exiv2 0.27's own labels stop short, and the bounded
// pre-checks of nested CIFF and PGF structures.
#include "propsift/exiv2_property_source.h"
#include "propsift/structure_guards.h"
#include "testkit/fixture_images.h"
#include "propsift/summary_rules.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// Returns a pointer into the dictionary, or null when the key is absent, so callers can test
// presence before dereferencing.
const PropertyValue* find(const PropertyDict& dict, const std::string& key)
{
    const auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

// Falls back to a static empty dictionary when the key is missing or holds no dictionary, so a
// lookup in an absent group yields null from find; the static keeps the returned reference valid
// after the call.
const PropertyDict& sub(const PropertyDict& tree, const std::string& key)
{
    static const PropertyDict empty;
    const PropertyValue* value = find(tree, key);
    return value != nullptr && value->dict() != nullptr ? *value->dict() : empty;
}

// A failed read is a non-fatal expectation reporting path and error; the test goes on with
// whatever tree was filled.
PropertyDict readTree(const std::filesystem::path& path)
{
    PropertyDict tree;
    std::string error;
    EXPECT_TRUE(readPropertyTree(path.string(), tree, error)) << path << ": " << error;
    return tree;
}

// Values are given as Exiv2 takes them, rationals as numerator/denominator, so 28/10 is later
// summarised as 2.8 and 35/1 as 35.0 mm.
const ExifEntries cameraEntries{
    {"Exif.Image.Make", "ACME"},
    {"Exif.Image.Model", "Box 1"},
    {"Exif.Image.Orientation", "6"},
    {"Exif.Photo.ISOSpeedRatings", "400"},
    {"Exif.Photo.FNumber", "28/10"},
    {"Exif.Photo.ExposureTime", "1/250"},
    {"Exif.Photo.FocalLength", "35/1"},
    {"Exif.Photo.FocalLengthIn35mmFilm", "53"},
    {"Exif.Photo.WhiteBalance", "1"},
    {"Exif.Photo.ExposureBiasValue", "-1/3"},
    {"Exif.Photo.LensModel", "Prime 35"},
};

class PropsiftSourceFormats : public ::testing::TestWithParam<std::string> {};

TEST_P(PropsiftSourceFormats, ReadsTypedExifAndPixelSize)
{
    const std::string format = GetParam();
    // Any parameter other than jpg or png gets a TIFF; each format gets a 64 by 48 image.
    const auto bytes = format == "jpg"   ? minimalJpeg(64, 48)
                       : format == "png" ? minimalPng(64, 48)
                                         : minimalTiff(64, 48);
    const auto path = writeScratchFile("typed." + format, bytes);
    ASSERT_TRUE(addExif(path, cameraEntries));

    const PropertyDict tree = readTree(path);
    EXPECT_EQ(asInteger(*find(tree, "PixelWidth")), 64);
    EXPECT_EQ(asInteger(*find(tree, "PixelHeight")), 48);

    // Exif.Image tags land in {TIFF} and Exif.Photo tags in {Exif}; a missing group comes back
    // empty, so the asserts below fail instead of crashing.
    const PropertyDict& tiff = sub(tree, "{TIFF}");
    const PropertyDict& exif = sub(tree, "{Exif}");
    ASSERT_NE(find(tiff, "Make"), nullptr);
    EXPECT_EQ(*find(tiff, "Make")->text(), "ACME");
    ASSERT_NE(find(tiff, "Orientation"), nullptr);
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(find(tiff, "Orientation")->number()->value));

    const PropertyValue* iso = find(exif, "ISOSpeedRatings");
    ASSERT_NE(iso, nullptr);
    // A single ISO value still arrives as a one-element array.
    ASSERT_NE(iso->array(), nullptr) << "ISO is always an array";
    EXPECT_EQ(asIntegerArray(*iso), std::vector<std::int64_t>{400});
    // Rationals are reals, shorts integers; both kinds stay what they are.
    EXPECT_TRUE(std::holds_alternative<double>(find(exif, "FNumber")->number()->value));
    // 1/250 read as a real is 0.004.
    EXPECT_DOUBLE_EQ(*asReal(*find(exif, "ExposureTime")), 0.004);
    EXPECT_DOUBLE_EQ(*asReal(*find(exif, "ExposureBiasValue")), -1.0 / 3.0);
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(find(exif, "WhiteBalance")->number()->value));
    // The 35 mm focal length is keyed FocalLenIn35mmFilm in the dictionary.
    EXPECT_NE(find(exif, "FocalLenIn35mmFilm"), nullptr);
    // Exiv2 adds ExifVersion (UNDEFINED): the other kind.
    if (const PropertyValue* version = find(exif, "ExifVersion")) {
        EXPECT_TRUE(version->isOther());
    }

    // Whole-map equality, so the summary holds exactly these keys: WhiteBalance 1 becomes the
    // label Manual white balance, and ExifVersion adds no entry.
    const MetadataSummary expected{
        {"make", "ACME"},           {"model", "Box 1"},     {"orientation", "6"},
        {"iso", "400"},             {"fNumber", "2.8"},     {"exposureTime", "1/250"},
        {"focalLength", "35.0 mm"}, {"focalLength35mm", "53"}, {"wb", "Manual white balance"},
        {"lensModel", "Prime 35"},  {"imgW", "64"},         {"imgH", "48"},
    };
    EXPECT_EQ(buildSummary(tree), expected);
}

INSTANTIATE_TEST_SUITE_P(PropsiftFormats, PropsiftSourceFormats, ::testing::Values("jpg", "png", "tif"));

// With no metadata the summary still carries the pixel size and nothing else.
TEST(PropsiftSource, ImageWithoutMetadataStillHasItsSize)
{
    const auto path = writeScratchFile("bare.jpg", minimalJpeg(7, 5));
    EXPECT_EQ(buildSummary(readTree(path)), (MetadataSummary{{"imgW", "7"}, {"imgH", "5"}}));
}

TEST(PropsiftSource, MultiValuedTagsAreArraysAndTextStopsAtNul)
{
    const auto path = writeScratchFile("multi.jpg", minimalJpeg(8, 8));
    ASSERT_TRUE(addExif(path, {{"Exif.Photo.ISOSpeedRatings", "100 200"},
                               {"Exif.Image.BitsPerSample", "8 8 8"},
                               {"Exif.Photo.UserComment", "charset=Ascii hello"}}));
    const PropertyDict tree = readTree(path);
    EXPECT_EQ(asIntegerArray(*find(sub(tree, "{Exif}"), "ISOSpeedRatings")),
              (std::vector<std::int64_t>{100, 200}));
    EXPECT_EQ(asIntegerArray(*find(sub(tree, "{TIFF}"), "BitsPerSample")), (std::vector<std::int64_t>{8, 8, 8}));
    EXPECT_TRUE(find(sub(tree, "{Exif}"), "UserComment")->isOther());
    // The summary's iso takes the first of the two values.
    EXPECT_EQ(buildSummary(tree).at("iso"), "100");
}

TEST(PropsiftSource, Latin1TextBecomesValidUtf8)
{
    const auto path = writeScratchFile("latin1.jpg", minimalJpeg(8, 8));
    // The 0xE9 bytes are not valid UTF-8 and each becomes the two-byte form C3 A9; the model is
    // already valid UTF-8 and passes unchanged.
    ASSERT_TRUE(addExif(path, {{"Exif.Image.Make", "Caf\xe9 Cam\xe9ra"},
                               {"Exif.Image.Model", "Gr\xc3\xbcn"}}));
    const MetadataSummary summary = buildSummary(readTree(path));
    EXPECT_EQ(summary.at("make"), "Caf\xc3\xa9 Cam\xc3\xa9ra");
    EXPECT_EQ(summary.at("model"), "Gr\xc3\xbcn"); // already UTF-8: kept
}

TEST(PropsiftSource, AsciiTagText)
{
    const auto text = [](std::string bytes) {
        return asciiTagText(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    };
    // Text ends at the first NUL, so def is dropped.
    EXPECT_EQ(text(std::string("abc\0def", 7)), "abc");
    EXPECT_EQ(text(""), "");
    // Bytes that do not form a valid UTF-8 sequence are each read as Latin-1: 0xff becomes C3 BF,
    // and a cut-off, overlong or surrogate sequence becomes one two-byte character per byte, while
    // a complete three-byte character is kept.
    EXPECT_EQ(text("\xff"), "\xc3\xbf");
    EXPECT_EQ(text("\xe2\x82\xac"), "\xe2\x82\xac");          // euro sign kept
    EXPECT_EQ(text("\xe2\x82"), "\xc3\xa2\xc2\x82");          // truncated sequence
    EXPECT_EQ(text("\xc0\xaf"), "\xc3\x80\xc2\xaf");          // overlong form
    EXPECT_EQ(text("\xed\xa0\x80"), "\xc3\xad\xc2\xa0\xc2\x80"); // surrogate
}

TEST(PropsiftSource, FujifilmAndPanasonicProfilesBeyondExiv2Tables)
{
    struct Case {
        const char* make;
        const char* key;
        const char* code;
        const char* profile;
    };
    // Codes are decimal: 1792 is 0x700, 2816 is 0xb00 and 1280 is 0x500; a null profile means no
    // profile key at all.
    const Case cases[] = {
        {"FUJIFILM", "Exif.Fujifilm.FilmMode", "1792", "Eterna/Cinema"},
        {"FUJIFILM", "Exif.Fujifilm.FilmMode", "2816", "Reala Ace"},
        {"FUJIFILM", "Exif.Fujifilm.Color", "1280", "Acros"},
        {"Panasonic", "Exif.Panasonic.PhotoStyle", "9", "Cinelike V"},
        {"Panasonic", "Exif.Panasonic.PhotoStyle", "7", nullptr},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh 8 by 8 JPEG before its two tags are added.
        const auto path = writeScratchFile("maker.jpg", minimalJpeg(8, 8));
        ASSERT_TRUE(addExif(path, {{"Exif.Image.Make", c.make}, {c.key, c.code}})) << c.key;
        const MetadataSummary summary = buildSummary(readTree(path));
        const auto profile = summary.find("profile");
        if (c.profile == nullptr)
            EXPECT_EQ(profile, summary.end()) << c.key << "=" << c.code;
        else
            EXPECT_EQ(profile != summary.end() ? profile->second : "<none>", c.profile)
                << c.key << "=" << c.code;
    }
}

TEST(PropsiftSource, NotAnImageIsAFailure)
{
    // Plain text, a missing file and a directory must each fail; the first must also give an error
    // message, and none may leave entries in the tree.
    const auto path = writeScratchFile("text.jpg", {'h', 'e', 'l', 'l', 'o', '\n'});
    PropertyDict tree;
    std::string error;
    EXPECT_FALSE(readPropertyTree(path.string(), tree, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(readPropertyTree((path.parent_path() / "missing.jpg").string(), tree, error));
    EXPECT_FALSE(readPropertyTree(path.parent_path().string(), tree, error));
    EXPECT_TRUE(tree.empty());
}

// A CIFF (CRW) file whose root heap holds one subdirectory entry that
// points at the heap itself, `copies` times over: without a bound a reader
// recurses forever (or, with many copies, exponentially).
std::vector<std::uint8_t> selfNestedCiff(std::uint16_t copies)
{
    // Little-endian CIFF header: the four bytes after II give 14, the heap's start, which is
    // exactly where these 14 header bytes end.
    std::vector<std::uint8_t> b{'I', 'I', 14, 0, 0, 0, 'H', 'E', 'A', 'P', 'C', 'C', 'D', 'R'};
    const std::size_t heapStart = b.size();
    // Heap: [count][entries][table offset], table at heap offset 0.
    b.push_back(static_cast<std::uint8_t>(copies));
    b.push_back(static_cast<std::uint8_t>(copies >> 8));
    // Count, ten bytes per entry and the trailing table offset: 16 bytes for one copy, 406 for
    // forty.
    const std::uint32_t heapSize = 2 + copies * 10u + 4;
    for (std::uint16_t i = 0; i < copies; ++i) {
        // Each entry is tag, size and offset; size heapSize at offset 0 spans the whole heap, so
        // the subdirectory is the heap again.
        b.insert(b.end(), {0x0a, 0x30}); // tag 0x300a: a subdirectory
        for (const std::uint32_t v : {heapSize, 0u})
            for (int k = 0; k < 4; ++k)
                b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    }
    b.insert(b.end(), {0, 0, 0, 0});
    // The bytes written must match the size every entry claims.
    EXPECT_EQ(b.size() - heapStart, heapSize);
    return b;
}

TEST(PropsiftSource, SelfNestedCiffIsRefusedQuickly)
{
    for (const std::uint16_t copies : {1, 40}) {
        const auto bytes = selfNestedCiff(copies);
        // The pre-check alone must refuse the bytes, for one copy and for forty.
        EXPECT_FALSE(nestingWithinLimits(bytes));
        const auto path = writeScratchFile("nested.crw", bytes);
        PropertyDict tree;
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(readPropertyTree(path.string(), tree, error));
        // The full read must fail within two seconds, so the refusal comes before any unbounded
        // recursion.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

TEST(PropsiftSource, PgfInsidePgfIsRefused)
{
    const auto pgf = [](const std::vector<std::uint8_t>& embedded) {
        // Wraps a payload as a PGF: the magic, a little-endian header size of 16 plus the payload
        // length, the fixed header bytes, then the payload, which that size covers.
        std::vector<std::uint8_t> b{'P', 'G', 'F', '6'};
        const std::uint32_t headerSize = 16 + static_cast<std::uint32_t>(embedded.size());
        for (int k = 0; k < 4; ++k)
            b.push_back(static_cast<std::uint8_t>(headerSize >> (8 * k)));
        b.insert(b.end(), {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 8, 1, 1, 8, 0, 0}); // 1x1 grey
        b.insert(b.end(), embedded.begin(), embedded.end());
        return b;
    };
    std::vector<std::uint8_t> nested = minimalPng(1, 1);
    // One level, a PNG inside a PGF, is within limits; 200 levels are not.
    EXPECT_TRUE(nestingWithinLimits(pgf(nested)));
    for (int depth = 0; depth < 200; ++depth)
        nested = pgf(nested);
    EXPECT_FALSE(nestingWithinLimits(nested));
    // A self-nested CIFF wrapped in a single PGF is refused too, so the check reaches into the
    // embedded data.
    EXPECT_FALSE(nestingWithinLimits(pgf(selfNestedCiff(1))));
    // The deep nesting is refused by the full read as well.
    const auto path = writeScratchFile("nested.pgf", nested);
    PropertyDict tree;
    std::string error;
    EXPECT_FALSE(readPropertyTree(path.string(), tree, error));
}

} // namespace
