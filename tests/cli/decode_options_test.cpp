// SPDX-License-Identifier: GPL-3.0-or-later
// Reading the decode options and configuring the filter from them.
#include "cli/decode_options.h"
#include "testkit/fake_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace rawkiln::testing {
namespace {

// Checks how decode option words are read into a DecodeOptions record and then applied to a
// filter. parse builds a null-terminated argv from the words and calls parseDecodeOptions; applied
// runs applyDecodeOptions on a FakeFilter that shares a FakeEngine's script and call log, with
// decoder versions "9" and "8" offered, and returns the log; setters drops the fixed draft mode,
// scale and decoder steps. The cases pin down several rules: amounts are read with atof and
// clamped only when applied, on/off words go through parseBoolArg, the last repeat of an option
// wins, unknown words are skipped, and setters run in a fixed order.
DecodeOptions parse(std::vector<std::string> words)
{
    std::vector<char*> argv;
    // DecodeOptions keeps a char pointer for the decoder, so the words live in a static vector
    // that outlasts the call; each parse replaces the words of the one before.
    static std::vector<std::string> keep;
    keep = std::move(words);
    for (std::string& w : keep) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    return parseDecodeOptions(static_cast<int>(keep.size()), argv.data(), 0);
}

// The setter calls that applying `words` makes on a filter that supports
// everything (or what `supported` says), after the three fixed steps.
std::vector<std::string> applied(const std::vector<std::string>& words, bool allSupported = true)
{
    FakeEngine engine;
    // With allSupported false, every support query the filter answers says no.
    engine.script.allSupported = allSupported;
    engine.script.versions = std::vector<std::string>{"9", "8"};
    FakeFilter filter(engine.script, engine.log);
    applyDecodeOptions(filter, parse(words));
    return engine.log;
}

std::vector<std::string> setters(const std::vector<std::string>& log)
{
    std::vector<std::string> out;
    for (const std::string& call : log) {
        // Keeps only set calls, leaving out the three fixed setters, so each case sees just what
        // its own words caused.
        if (call.rfind("set", 0) == 0 && call.rfind("setDraft", 0) != 0 &&
            call.rfind("setScale", 0) != 0 && call.rfind("setDecoder", 0) != 0) {
            out.push_back(call);
        }
    }
    return out;
}

TEST(RawkilnDecodeOptions, NoWordsAppliesOnlyTheFixedSteps)
{
    const std::vector<std::string> log = applied({});
    const std::vector<std::string> expected = {"setDraftModeEnabled:0", "setScaleFactor:1",
                                               "supportedDecoderVersions",
                                               "setDecoderVersion:9"};
    EXPECT_EQ(log, expected);
}

TEST(RawkilnDecodeOptions, AmountsAreReadWithAtofAndClampedWhenApplied)
{
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> expectedSetters;
    };
    // Worked cases: a trailing option with no value sets nothing; "abc" reads as 0; detail 5
    // clamps to 3 and -1 to 0; boost shadow 2.5 clamps to 2; nan, inf and 1e39 (which overflows
    // float) all become 0, while 1e30 clamps to 1; leading spaces and trailing junk are ignored.
    // "--gamut" swallows "--boost" as its value, which turns gamut on and leaves "0.5" as a stray
    // word. The last case shows setters in a fixed order whatever the order of the words.
    const std::vector<Case> cases = {
        {{"--luma-nr"}, {}},
        {{"--luma-nr", "abc"}, {"set:luminanceNoiseReductionAmount=0"}},
        {{"--detail", "5"}, {"set:detailAmount=3"}},
        {{"--detail", "-1"}, {"set:detailAmount=0"}},
        {{"--boost-shadow", "2.5"}, {"set:boostShadowAmount=2"}},
        {{"--contrast", "0.25"}, {"set:contrastAmount=0.25"}},
        {{"--sharpness", "nan"}, {"set:sharpnessAmount=0"}},
        {{"--sharpness", "inf"}, {"set:sharpnessAmount=0"}},
        {{"--sharpness", "1e39"}, {"set:sharpnessAmount=0"}},
        {{"--sharpness", "1e30"}, {"set:sharpnessAmount=1"}},
        {{"--sharpness", "  0.5xyz"}, {"set:sharpnessAmount=0.5"}},
        {{"--luma-nr", "0.2", "--luma-nr", "0.7"}, {"set:luminanceNoiseReductionAmount=0.699999988"}},
        {{"--moire", "2", "--local-tone", "0.3", "--color-nr", "1"},
         {"set:colorNoiseReductionAmount=1", "set:moireReductionAmount=2",
          "set:localToneMapAmount=0.300000012"}},
        {{"--gamut", "--boost", "0.5"}, {"setGamutMappingEnabled:1"}},
        {{"--frobnicate", "3", "--boost", "0.5"}, {"set:boostAmount=0.5"}},
        {{"--gamut", "no"}, {"setGamutMappingEnabled:0"}},
        {{"--gamut", "0"}, {"setGamutMappingEnabled:0"}},
        {{"--gamut", "OFF"}, {"setGamutMappingEnabled:1"}},
        {{"--gamut", "2"}, {"setGamutMappingEnabled:1"}},
        {{"--gamut", ""}, {"setGamutMappingEnabled:1"}},
        {{"--lens-correction", "off"}, {"setLensCorrectionEnabled:0"}},
        {{"--boost", "0.5", "--lens-correction", "on", "--luma-nr", "0.1", "--gamut", "off"},
         {"set:luminanceNoiseReductionAmount=0.100000001", "set:boostAmount=0.5",
          "setGamutMappingEnabled:0", "setLensCorrectionEnabled:1"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(setters(applied(c.words)), c.expectedSetters)
            << ::testing::PrintToString(c.words);
    }
}

TEST(RawkilnDecodeOptions, SupportQueriesOnlyForGivenOptions)
{
    // An unsupported adjustment makes its query and no setter call; boost,
    // boost shadow and gamut are applied without a query.
    const std::vector<std::string> log =
        applied({"--contrast", "0.5", "--boost", "0.5", "--gamut", "off"}, false);
    EXPECT_EQ(std::count(log.begin(), log.end(), "isContrastSupported"), 1);
    for (const char* other : {"isLuminanceNoiseReductionSupported", "isSharpnessSupported",
                              "isLensCorrectionSupported", "isDetailSupported"}) {
        EXPECT_EQ(std::count(log.begin(), log.end(), other), 0) << other;
    }
    const std::vector<std::string> expected = {"set:boostAmount=0.5", "setGamutMappingEnabled:0"};
    EXPECT_EQ(setters(log), expected);
}

TEST(RawkilnDecodeOptions, DecoderTextGoesToTheChoice)
{
    // Returns the version the fake filter was left set to once the options are applied.
    auto chosen = [](const std::vector<std::string>& words) {
        FakeEngine engine;
        engine.script.versions = std::vector<std::string>{"9", "8"};
        FakeFilter filter(engine.script, engine.log);
        applyDecodeOptions(filter, parse(words));
        return engine.script.version;
    };
    EXPECT_EQ(chosen({"--decoder", "8"}), "8");
    EXPECT_EQ(chosen({"--decoder", "8", "--decoder", "9"}), "9");
    // Empty or unknown decoder text falls back to "9", the same choice as when no decoder is
    // given.
    EXPECT_EQ(chosen({"--decoder", ""}), "9");
    EXPECT_EQ(chosen({"--decoder", "nine"}), "9");
}

TEST(RawkilnDecodeOptions, RecordKeepsValuesAsRead)
{
    const DecodeOptions o = parse({"--detail", "7", "--boost-shadow", "-2", "--lens-correction",
                                   "maybe"});
    EXPECT_FLOAT_EQ(o.value(Adjustment::Detail), 7.0f);
    EXPECT_TRUE(o.isGiven(Adjustment::Detail));
    EXPECT_FLOAT_EQ(o.value(Adjustment::BoostShadow), -2.0f);
    // "maybe" is not a recognised bool word, yet it is stored as 1 and still counts as given.
    EXPECT_EQ(o.value(Adjustment::LensCorrection), 1.0f);
    EXPECT_TRUE(o.isGiven(Adjustment::LensCorrection));
    EXPECT_FALSE(o.isGiven(Adjustment::Boost));
    // An absent boost reads as 1; an overflowing value stays infinite in the record, since
    // clamping happens only when applying.
    EXPECT_FLOAT_EQ(o.value(Adjustment::Boost), 1.0f);
    EXPECT_EQ(o.decoder, nullptr);
    EXPECT_TRUE(std::isinf(parse({"--boost", "1e39"}).value(Adjustment::Boost)));
}

TEST(RawkilnDecodeOptions, ParseBoolArgTable)
{
    // Only these exact lowercase words are recognised; changes of case, spaces, empty text, other
    // digits and null all return the fallback.
    for (const char* yes : {"1", "true", "on", "yes"}) {
        EXPECT_TRUE(parseBoolArg(yes, false)) << yes;
    }
    for (const char* no : {"0", "false", "off", "no"}) {
        EXPECT_FALSE(parseBoolArg(no, true)) << no;
    }
    for (const char* other : {"ON", "Off", "", "2", " on", "yes "}) {
        EXPECT_TRUE(parseBoolArg(other, true)) << other;
        EXPECT_FALSE(parseBoolArg(other, false)) << other;
    }
    EXPECT_TRUE(parseBoolArg(nullptr, true));
}

}  // namespace
}  // namespace rawkiln::testing
