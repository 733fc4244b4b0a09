// SPDX-License-Identifier: GPL-3.0-or-later
// Summary rules on hand-built property trees: the kind tests, the text
// forms, each rule's refusals, the worked example, profile precedence and
// the depth at which keys are read.
#include "propsift/summary_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Builds a one-key top-level dictionary whose value is the given sub-dictionary, so a rule key can
// be placed inside a source such as "{TIFF}" or "{MakerNote}".
PropertyDict treeWith(const std::string& dictKey, PropertyDict inner)
{
    return PropertyDict{{dictKey, PropertyValue(std::move(inner))}};
}

// Wraps each integer in its own PropertyValue inside an array. An empty list gives an empty array,
// which the ISO rule refuses.
PropertyValue intArray(std::initializer_list<std::int64_t> values)
{
    PropertyArray array;
    for (auto v : values)
        array.emplace_back(PropertyValue(v));
    return PropertyValue(std::move(array));
}

// asInteger takes a real only if it is whole and fits in int64. -2^63 is the int64 minimum and
// converts, while 2^63 is one past the maximum and is refused. NaN, infinity, text, arrays and
// other kinds are refused too.
TEST(PropsiftValueKinds, IntegerTakesWholeRealsAndRefusesTheRest)
{
    EXPECT_EQ(asInteger(PropertyValue(3.0)), 3);
    EXPECT_EQ(asInteger(PropertyValue(std::int64_t{-7})), -7);
    // -9223372036854775808.0 is exactly -2^63, so the lower bound is inclusive while the upper
    // bound at 2^63 on the next lines is exclusive.
    EXPECT_EQ(asInteger(PropertyValue(-9223372036854775808.0)), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(asInteger(PropertyValue(3.5)));
    EXPECT_FALSE(asInteger(PropertyValue(9223372036854775808.0))); // 2^63
    EXPECT_FALSE(asInteger(PropertyValue(std::nan(""))));
    EXPECT_FALSE(asInteger(PropertyValue(std::numeric_limits<double>::infinity())));
    EXPECT_FALSE(asInteger(PropertyValue("3")));
    EXPECT_FALSE(asInteger(intArray({3})));
    EXPECT_FALSE(asInteger(PropertyValue(PropertyOther{4})));
}

// asReal takes an integer only if a double holds it exactly. 2^53 = 9007199254740992 converts, but
// 2^53 + 1 would round and is refused, as is the int64 maximum. Non-finite reals and text give
// nothing.
TEST(PropsiftValueKinds, RealTakesExactIntegersAndFiniteReals)
{
    EXPECT_EQ(asReal(PropertyValue(std::int64_t{4})), 4.0);
    EXPECT_EQ(asReal(PropertyValue(std::int64_t{9007199254740992})), 9007199254740992.0);
    EXPECT_FALSE(asReal(PropertyValue(std::int64_t{9007199254740993}))); // 2^53 + 1
    EXPECT_FALSE(asReal(PropertyValue(std::numeric_limits<std::int64_t>::max())));
    EXPECT_EQ(asReal(PropertyValue(2.8)), 2.8);
    EXPECT_FALSE(asReal(PropertyValue(std::nan(""))));
    EXPECT_FALSE(asReal(PropertyValue(-std::numeric_limits<double>::infinity())));
    EXPECT_FALSE(asReal(PropertyValue("2.8")));
}

// asIntegerArray needs every element to pass the integer test, so one fraction or one text element
// refuses the whole array. A lone number that is not an array is also refused.
TEST(PropsiftValueKinds, IntegerArrayNeedsEveryElement)
{
    EXPECT_EQ(asIntegerArray(intArray({100, 200})), (std::vector<std::int64_t>{100, 200}));
    EXPECT_EQ(asIntegerArray(PropertyValue(PropertyArray{PropertyValue(200.0)})),
              (std::vector<std::int64_t>{200}));
    EXPECT_FALSE(asIntegerArray(PropertyValue(PropertyArray{PropertyValue(100), PropertyValue(3.5)})));
    EXPECT_FALSE(asIntegerArray(PropertyValue(PropertyArray{PropertyValue("100")})));
    EXPECT_FALSE(asIntegerArray(PropertyValue(100)));
    // An empty array gives an empty vector, not nothing; refusing an empty ISO list is left to the
    // rule itself (see IsoEmpty).
    EXPECT_EQ(asIntegerArray(PropertyValue(PropertyArray{})), std::vector<std::int64_t>{});
}

// Whole values keep a ".0" and negative zero prints as "0.0". Other values print with the shortest
// digits that round-trip, so 1/3 gives sixteen significant digits.
TEST(PropsiftTextForms, RealText)
{
    EXPECT_EQ(realText(2.8), "2.8");
    EXPECT_EQ(realText(4.0), "4.0");
    EXPECT_EQ(realText(0.5), "0.5");
    EXPECT_EQ(realText(0.0), "0.0");
    EXPECT_EQ(realText(-0.0), "0.0");
    EXPECT_EQ(realText(-3.25), "-3.25");
    EXPECT_EQ(realText(0.1), "0.1");
    EXPECT_EQ(realText(1.0 / 3.0), "0.3333333333333333");
    EXPECT_EQ(realText(0.0001), "0.0001");
    EXPECT_EQ(realText(9007199254740992.0), "9007199254740992.0");
    // Outside 1e-4 .. 2^53 the shortest exponent form is used.
    EXPECT_EQ(realText(0.00001), "1e-05");
    EXPECT_EQ(realText(1e20), "1e+20");
}

// Times of one second or more print as real text plus "s". Shorter times print as 1/N, with N the
// rounded reciprocal: 0.4 gives 2.5, which rounds up to "1/3", and 0.8 gives 1.25, which rounds to
// "1/1". 0.0078125/1024/1024 is 2^-27, giving "1/134217728".
TEST(PropsiftTextForms, ExposureText)
{
    struct Case {
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {0.004, "1/250"}, {1.0 / 60.0, "1/60"}, {0.5, "1/2"},  {0.4, "1/3"},
        {0.8, "1/1"},     {1.0, "1.0s"},        {2.5, "2.5s"}, {30.0, "30.0s"},
        {2.0, "2.0s"},    {1.0 / 1024, "1/1024"}, {0.0078125 / 1024 / 1024, "1/134217728"},
    };
    // Streaming c.seconds names the failing case, because the loop shares one test name.
    for (const Case& c : cases)
        EXPECT_EQ(exposureText(c.seconds), std::optional<std::string>(c.text)) << c.seconds;
}

// Zero, negative zero, negative times and tiny times give no text. For 1e-19 the reciprocal is
// 1e19, above 2^63 (about 9.22e18), so it does not fit a 64-bit integer. 2^-62 gives the
// reciprocal 2^62, which still fits.
TEST(PropsiftTextForms, ExposureWithoutA64BitReciprocalGivesNoText)
{
    EXPECT_FALSE(exposureText(0.0));
    EXPECT_FALSE(exposureText(-0.0));
    EXPECT_FALSE(exposureText(1e-19));
    EXPECT_FALSE(exposureText(5e-324));
    EXPECT_FALSE(exposureText(-1e-19));
    // The largest reciprocals below 2^63 still give a text.
    EXPECT_EQ(exposureText(1.0 / 4611686018427387904.0), "1/4611686018427387904");
}

// One tree feeding every source at once. ISO takes the array's first element (200), 0.004 s
// becomes "1/250", the focal length gets " mm" after its real text, and WhiteBalance 0 reads as
// auto.
TEST(PropsiftRules, WorkedExample)
{
    PropertyDict tree{
        {"PixelWidth", PropertyValue(6000)},
        {"PixelHeight", PropertyValue(4000)},
        {"{TIFF}", PropertyValue(PropertyDict{{"Make", PropertyValue("ACME")},
                                              {"Orientation", PropertyValue(1)}})},
        {"{Exif}", PropertyValue(PropertyDict{{"ISOSpeedRatings", intArray({200})},
                                              {"FNumber", PropertyValue(2.8)},
                                              {"ExposureTime", PropertyValue(0.004)},
                                              {"FocalLength", PropertyValue(35.0)},
                                              {"WhiteBalance", PropertyValue(0)},
                                              {"FocalLenIn35mmFilm", PropertyValue(53)}})},
    };
    // EXPECT_EQ on the whole map also proves no extra entries appear, such as pixelW or profile,
    // whose keys are absent here.
    const MetadataSummary expected{
        {"make", "ACME"},         {"iso", "200"},
        {"fNumber", "2.8"},       {"exposureTime", "1/250"},
        {"focalLength", "35.0 mm"}, {"wb", "Auto white balance"},
        {"imgW", "6000"},         {"imgH", "4000"},
        {"orientation", "1"},     {"focalLength35mm", "53"},
    };
    EXPECT_EQ(buildSummary(tree), expected);
}

TEST(PropsiftRules, EmptyTreeGivesEmptySummary)
{
    // No rule adds an entry when its key is missing, so an empty tree gives an empty summary.
    EXPECT_TRUE(buildSummary(PropertyDict{}).empty());
}

// One key in one source, and the entry it gives (or none: nullptr).
struct RuleCase {
    // Used as the generated test name, so each name must be unique and consist only of letters,
    // digits or underscores.
    const char* name;
    const char* source; // "" for the top level
    const char* key;
    PropertyValue value;
    // Ignored when outText is nullptr: the case then expects an empty summary.
    const char* outKey;
    const char* outText;
};

// Found by gtest through argument-dependent lookup to print a parameter in failure messages. Only
// the name is printed, because PropertyValue has no printer.
void PrintTo(const RuleCase& c, std::ostream* os)
{
    *os << c.name;
}

// Value-parameterised fixture; the cases come from the INSTANTIATE_TEST_SUITE_P below.
class PropsiftRuleTable : public ::testing::TestWithParam<RuleCase> {};

// Puts one key into one place, either the top level or a named source, and expects either exactly
// one entry or none.
TEST_P(PropsiftRuleTable, GivesTheEntryOrNone)
{
    const RuleCase& c = GetParam();
    PropertyDict tree;
    // An empty source string means the key goes into the top-level dictionary.
    if (std::string(c.source).empty())
        tree.emplace(c.key, c.value);
    else
        tree = treeWith(c.source, PropertyDict{{c.key, c.value}});
    const MetadataSummary summary = buildSummary(tree);
    if (c.outText == nullptr) {
        // gtest evaluates the streamed message only when the check fails, so begin() is
        // dereferenced only when the summary is non-empty; it then names the unexpected entry.
        EXPECT_TRUE(summary.empty()) << summary.begin()->first;
    } else {
        EXPECT_EQ(summary, (MetadataSummary{{c.outKey, c.outText}}));
    }
}


// Text rules accept only strings, and an empty string is kept. The numeric rules accept integers
// or reals but not text. White balance 0 is auto and any other integer is manual, including -1.
// The 35 mm focal length is read only under the spelling FocalLenIn35mmFilm. The last cases show
// that each key is read only in its own source.
INSTANTIATE_TEST_SUITE_P(
    PropsiftRules, PropsiftRuleTable,
    ::testing::Values(
        RuleCase{"Make", "{TIFF}", "Make", PropertyValue("ACME"), "make", "ACME"},
        RuleCase{"MakeEmpty", "{TIFF}", "Make", PropertyValue(""), "make", ""},
        RuleCase{"MakeNumber", "{TIFF}", "Make", PropertyValue(5), "make", nullptr},
        RuleCase{"Model", "{TIFF}", "Model", PropertyValue("X1"), "model", "X1"},
        RuleCase{"ModelArray", "{TIFF}", "Model", intArray({1}), "model", nullptr},
        RuleCase{"Software", "{TIFF}", "Software", PropertyValue("v1"), "software", "v1"},
        RuleCase{"DateTime", "{TIFF}", "DateTime", PropertyValue("2024:01:02 03:04:05"), "dateTime",
                 "2024:01:02 03:04:05"},
        RuleCase{"DateTimeOther", "{TIFF}", "DateTime", PropertyValue(PropertyOther{20}), "dateTime",
                 nullptr},
        RuleCase{"IsoFirst", "{Exif}", "ISOSpeedRatings", intArray({100, 200}), "iso", "100"},
        RuleCase{"IsoEmpty", "{Exif}", "ISOSpeedRatings", PropertyValue(PropertyArray{}), "iso", nullptr},
        RuleCase{"IsoLoneNumber", "{Exif}", "ISOSpeedRatings", PropertyValue(100), "iso", nullptr},
        RuleCase{"IsoFraction", "{Exif}", "ISOSpeedRatings",
                 PropertyValue(PropertyArray{PropertyValue(100), PropertyValue(3.5)}), "iso", nullptr},
        RuleCase{"FNumberInteger", "{Exif}", "FNumber", PropertyValue(4), "fNumber", "4.0"},
        RuleCase{"FNumberReal", "{Exif}", "FNumber", PropertyValue(2.8), "fNumber", "2.8"},
        RuleCase{"FNumberText", "{Exif}", "FNumber", PropertyValue("2.8"), "fNumber", nullptr},
        RuleCase{"FNumberNaN", "{Exif}", "FNumber", PropertyValue(std::nan("")), "fNumber", nullptr},
        RuleCase{"ExposureOne", "{Exif}", "ExposureTime", PropertyValue(1), "exposureTime", "1.0s"},
        RuleCase{"ExposureHalfUp", "{Exif}", "ExposureTime", PropertyValue(0.4), "exposureTime", "1/3"},
        RuleCase{"ExposureZero", "{Exif}", "ExposureTime", PropertyValue(0.0), "exposureTime", nullptr},
        RuleCase{"ExposureInfinite", "{Exif}", "ExposureTime",
                 PropertyValue(std::numeric_limits<double>::infinity()), "exposureTime", nullptr},
        RuleCase{"ExposureText", "{Exif}", "ExposureTime", PropertyValue("1/250"), "exposureTime", nullptr},
        RuleCase{"FocalLength", "{Exif}", "FocalLength", PropertyValue(35), "focalLength", "35.0 mm"},
        RuleCase{"FocalLengthInfinite", "{Exif}", "FocalLength",
                 PropertyValue(std::numeric_limits<double>::infinity()), "focalLength", nullptr},
        RuleCase{"LensModel", "{Exif}", "LensModel", PropertyValue("50mm F1.8"), "lensModel", "50mm F1.8"},
        RuleCase{"LensModelNumber", "{Exif}", "LensModel", PropertyValue(50), "lensModel", nullptr},
        RuleCase{"DateTimeOriginal", "{Exif}", "DateTimeOriginal", PropertyValue("2020:01:01 00:00:00"),
                 "dateTimeOriginal", "2020:01:01 00:00:00"},
        RuleCase{"PixelX", "{Exif}", "PixelXDimension", PropertyValue(4000), "pixelW", "4000"},
        RuleCase{"PixelXFraction", "{Exif}", "PixelXDimension", PropertyValue(4000.5), "pixelW", nullptr},
        RuleCase{"PixelY", "{Exif}", "PixelYDimension", PropertyValue(3000.0), "pixelH", "3000"},
        RuleCase{"PixelYText", "{Exif}", "PixelYDimension", PropertyValue("3000"), "pixelH", nullptr},
        RuleCase{"WbAuto", "{Exif}", "WhiteBalance", PropertyValue(0), "wb", "Auto white balance"},
        RuleCase{"WbManual", "{Exif}", "WhiteBalance", PropertyValue(1), "wb", "Manual white balance"},
        RuleCase{"WbTwo", "{Exif}", "WhiteBalance", PropertyValue(2), "wb", "Manual white balance"},
        RuleCase{"WbNegative", "{Exif}", "WhiteBalance", PropertyValue(-1), "wb", "Manual white balance"},
        RuleCase{"WbText", "{Exif}", "WhiteBalance", PropertyValue("0"), "wb", nullptr},
        RuleCase{"ImgWReal", "", "PixelWidth", PropertyValue(6000.0), "imgW", "6000"},
        RuleCase{"ImgWFraction", "", "PixelWidth", PropertyValue(6000.5), "imgW", nullptr},
        RuleCase{"ImgH", "", "PixelHeight", PropertyValue(4000), "imgH", "4000"},
        RuleCase{"Orientation", "{TIFF}", "Orientation", PropertyValue(6), "orientation", "6"},
        RuleCase{"OrientationArray", "{TIFF}", "Orientation", intArray({6}), "orientation", nullptr},
        RuleCase{"Focal35", "{Exif}", "FocalLenIn35mmFilm", PropertyValue(50), "focalLength35mm", "50"},
        RuleCase{"Focal35Exiv2Name", "{Exif}", "FocalLengthIn35mmFilm", PropertyValue(50),
                 "focalLength35mm", nullptr},
        RuleCase{"FilmMode", "{MakerNote}", "FilmMode", PropertyValue("Classic Chrome"), "profile",
                 "Classic Chrome"},
        RuleCase{"PhotoStyle", "{MakerNote}", "PhotoStyle", PropertyValue("Cinelike D"), "profile",
                 "Cinelike D"},
        RuleCase{"PhotoStyleNumber", "{MakerNote}", "PhotoStyle", PropertyValue(8), "profile", nullptr},
        // Keys are read only at their own depth.
        RuleCase{"PixelWidthInExif", "{Exif}", "PixelWidth", PropertyValue(6000), "imgW", nullptr},
        RuleCase{"PixelXAtTop", "", "PixelXDimension", PropertyValue(6000), "pixelW", nullptr},
        RuleCase{"MakeAtTop", "", "Make", PropertyValue("ACME"), "make", nullptr},
        RuleCase{"MakeInExif", "{Exif}", "Make", PropertyValue("ACME"), "make", nullptr},
        RuleCase{"FNumberInTiff", "{TIFF}", "FNumber", PropertyValue(2.8), "fNumber", nullptr},
        RuleCase{"FilmModeInExif", "{Exif}", "FilmMode", PropertyValue("Velvia"), "profile", nullptr}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// A source holding anything but a dictionary is treated as empty. Its rules then give nothing,
// while the other sources still contribute their entries.
TEST(PropsiftRules, SubDictionaryOfAnotherKindIsEmpty)
{
    const PropertyDict exifRules{{"FNumber", PropertyValue(2.8)}, {"WhiteBalance", PropertyValue(0)}};
    // The array case wraps a proper Exif dictionary, showing that a dictionary inside an array is
    // not searched.
    for (const PropertyValue& wrong :
         {PropertyValue("text"), PropertyValue(PropertyArray{PropertyValue(exifRules)}), PropertyValue(3),
          PropertyValue(PropertyOther{8})}) {
        PropertyDict tree{{"{Exif}", wrong},
                          {"{TIFF}", PropertyValue(PropertyDict{{"Make", PropertyValue("ACME")}})},
                          {"{MakerNote}", PropertyValue(PropertyDict{{"PhotoStyle", PropertyValue("Vivid")}})},
                          {"PixelWidth", PropertyValue(10)}};
        EXPECT_EQ(buildSummary(tree),
                  (MetadataSummary{{"make", "ACME"}, {"profile", "Vivid"}, {"imgW", "10"}}));
    }
}

// FilmMode text wins over PhotoStyle text. A FilmMode that is not text falls back to PhotoStyle,
// and when neither is text there is no profile. An empty FilmMode string still counts and gives
// "".
TEST(PropsiftRules, ProfilePrecedence)
{
    const auto profileOf = [](PropertyDict maker) {
        const MetadataSummary s = buildSummary(treeWith("{MakerNote}", std::move(maker)));
        const auto found = s.find("profile");
        return found == s.end() ? std::string("<none>") : found->second;
    };
    EXPECT_EQ(profileOf({{"FilmMode", PropertyValue("Velvia/Vivid")}, {"PhotoStyle", PropertyValue("Vivid")}}),
              "Velvia/Vivid");
    EXPECT_EQ(profileOf({{"FilmMode", PropertyValue(0x200)}, {"PhotoStyle", PropertyValue("Vivid")}}), "Vivid");
    EXPECT_EQ(profileOf({{"FilmMode", PropertyValue(0x200)}, {"PhotoStyle", PropertyValue(2)}}), "<none>");
    EXPECT_EQ(profileOf({{"FilmMode", PropertyValue("")}}), "");
}

// This overload also fills the exif, tiff and maker dictionaries passed in, in that order. A
// source that is missing, or holds something other than a dictionary, leaves its output empty.
TEST(PropsiftRules, HandsBackTheSubDictionaries)
{
    PropertyDict exif, tiff, maker;
    const PropertyDict inner{{"Make", PropertyValue("ACME")}};
    buildSummary(PropertyDict{{"{TIFF}", PropertyValue(inner)}, {"{Exif}", PropertyValue("x")}}, exif, tiff,
                 maker);
    // The TIFF output holds the one Make entry of the sub-dictionary that was passed in.
    EXPECT_EQ(tiff.size(), 1u);
    EXPECT_TRUE(exif.empty());
    EXPECT_TRUE(maker.empty());
}

} // namespace
