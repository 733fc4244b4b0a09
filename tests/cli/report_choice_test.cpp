// SPDX-License-Identifier: GPL-3.0-or-later
// Decoder choice, the filter state report and the JSON line.
#include "testkit/fake_engine.h"
#include "cli/raw_open.h"
#include "cli/report.h"
#include "testkit/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace rawkiln::testing {
namespace {

using nlohmann::json;
using Versions = std::optional<std::vector<std::string>>;

// Prints the report into a temporary stream and returns the exact text written, newline included.
std::string printed(const Report& report)
{
    std::FILE* f = std::tmpfile();
    printJson(report, f);
    std::fflush(f);
    std::string text = readAll(f);
    std::fclose(f);
    return text;
}

TEST(RawkilnDecoderChoice, RequestThenPreferenceThenUnchanged)
{
    struct Case {
        Versions list;
        const char* request;
        std::optional<std::string> expected;
    };
    // Read from the cases: a listed request wins; otherwise "9" is preferred, then "9.dng"; an
    // unlisted request is ignored; names compare case-sensitively, so "9.DNG" does not select
    // "9.dng"; with neither preferred name listed, or no list, the engine's own version stays.
    const std::vector<Case> cases = {
        {std::vector<std::string>{"9", "9.dng"}, "9.dng", "9.dng"},
        {std::vector<std::string>{"9", "9.dng"}, nullptr, "9"},
        {std::vector<std::string>{"9", "9.dng"}, "", "9"},
        {std::vector<std::string>{"9.dng"}, "8", "9.dng"},
        {std::vector<std::string>{"9.dng", "9"}, "9.DNG", "9"},
        {std::vector<std::string>{"7", "8"}, nullptr, "engine"},
        {std::vector<std::string>{"7", "8"}, "8", "8"},
        {std::vector<std::string>{}, "9", "engine"},
        {std::nullopt, nullptr, "engine"},
    };
    for (const Case& c : cases) {
        FakeEngine engine;
        engine.script.versions = c.list;
        engine.script.version = "engine";
        FakeFilter filter(engine.script, engine.log);
        EXPECT_EQ(selectDecoderVersion(filter, c.request), c.expected);
        // The fake's version must also change, so the choice is set on the filter and not only
        // returned.
        EXPECT_EQ(engine.script.version, c.expected);
        // The list is asked once, and a name is only set when it is listed.
        EXPECT_EQ(std::count(engine.log.begin(), engine.log.end(), "supportedDecoderVersions"), 1);
        if (c.expected == "engine") {
            for (const std::string& call : engine.log) {
                // rfind from position 0 is a prefix test: no setter call of any kind happens when
                // the version stays.
                EXPECT_EQ(call.rfind("setDecoderVersion", 0), std::string::npos);
            }
        }
    }
}

TEST(RawkilnDecoderChoice, AbsentVersionStaysAbsent)
{
    FakeEngine engine;
    engine.script.versions = std::nullopt;
    engine.script.version = std::nullopt;
    FakeFilter filter(engine.script, engine.log);
    // With no list and no current version the result stays empty instead of becoming the request.
    EXPECT_EQ(selectDecoderVersion(filter, "9"), std::nullopt);
}

TEST(RawkilnOpening, ErrorTextsAndUntouchedErrorOnSuccess)
{
    FakeEngine engine;
    const char* error = nullptr;
    // A null path and an empty path both give the same message and never reach the engine.
    EXPECT_EQ(makeRawFilter(engine, nullptr, &error), nullptr);
    EXPECT_STREQ(error, "missing RAW path");
    error = nullptr;
    EXPECT_EQ(makeRawFilter(engine, "", &error), nullptr);
    EXPECT_STREQ(error, "missing RAW path");
    EXPECT_TRUE(engine.openedPaths.empty());

    error = nullptr;
    // A relative path is passed on exactly as given.
    EXPECT_NE(makeRawFilter(engine, "relative/file.cr2", &error), nullptr);
    // On success the error pointer is left as the caller set it.
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(engine.openedPaths.back(), "relative/file.cr2");

    engine.opens = false;
    EXPECT_EQ(makeRawFilter(engine, "file.cr2", &error), nullptr);
    EXPECT_STREQ(error, "CIRAWFilter could not open file");
}

TEST(RawkilnReport, FilterStateHasAllKeysOfTheirKinds)
{
    FakeEngine engine;
    engine.script.versions = std::vector<std::string>{"9", "8", "9"};
    engine.script.version = std::nullopt;
    engine.script.amounts["sharpnessAmount"] = 0.5f;
    engine.script.amounts["detailAmount"] = 0.1f;
    engine.script.supported["isContrastSupported"] = false;
    FakeFilter filter(engine.script, engine.log);
    // The second argument is printed as "supported", and the last two as the size; 601 shows an
    // odd width passes unchanged.
    const std::string line = printed(rawFilterState(filter, false, 601, 400));

    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // The line is compact JSON: no spaces, and the only newline is the final one.
    EXPECT_EQ(line.find(' '), std::string::npos);
    const json report = json::parse(line);
    EXPECT_EQ(report.size(), 28u);
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["supported"], false);
    EXPECT_EQ(report["width"], 601);
    // The list is printed as the engine gives it, order and duplicates kept.
    EXPECT_EQ(report["supportedDecoderVersions"], json({"9", "8", "9"}));
    // With no version set on the engine the key is still present, as an empty string.
    EXPECT_EQ(report["selectedDecoderVersion"], "");
    EXPECT_EQ(report["raw9Available"], true);
    EXPECT_EQ(report["contrastSupported"], false);
    EXPECT_EQ(report["sharpnessSupported"], true);
    EXPECT_TRUE(report["sharpnessAmount"].is_number());
    EXPECT_EQ(report["sharpnessAmount"].get<double>(), 0.5);
    // 32-bit amounts are written with the float's own shortest digits.
    EXPECT_NE(line.find("\"detailAmount\":0.1,"), std::string::npos) << line;
    EXPECT_FALSE(report.contains("error"));
}

TEST(RawkilnReport, Raw9AvailableLooksOnlyForExactNames)
{
    // Only the exact names "9" and "9.dng" count; variants with spaces, case changes or an extra
    // ".0" do not.
    const std::vector<std::pair<Versions, bool>> cases = {
        {std::vector<std::string>{"9.dng"}, true},
        {std::vector<std::string>{"8", "9"}, true},
        {std::vector<std::string>{"9.0", " 9", "9.DNG", "9.dng "}, false},
        {std::vector<std::string>{}, false},
        {std::nullopt, false},
    };
    for (const auto& [list, expected] : cases) {
        FakeEngine engine;
        engine.script.versions = list;
        engine.script.version = "8";
        FakeFilter filter(engine.script, engine.log);
        const json report = json::parse(printed(rawFilterState(filter, true, 1, 1)));
        EXPECT_EQ(report["raw9Available"], expected);
        EXPECT_EQ(report["selectedDecoderVersion"], "8");
        if (!list) {
            // A missing list prints as an empty array, never as null.
            EXPECT_EQ(report["supportedDecoderVersions"], json::array());
        }
    }
}

TEST(RawkilnReport, QueriesOnlyAndInOrder)
{
    FakeEngine engine;
    FakeFilter filter(engine.script, engine.log);
    rawFilterState(filter, true, 1, 1);
    const std::vector<std::string> expectedStart = {
        "nativeSize", "supportedDecoderVersions", "decoderVersion", "supportedDecoderVersions",
        "isLuminanceNoiseReductionSupported", "isColorNoiseReductionSupported",
        "isSharpnessSupported", "isContrastSupported", "isDetailSupported",
        "isMoireReductionSupported", "isLocalToneMapSupported", "isLensCorrectionSupported",
        "isLensCorrectionEnabled", "isGamutMappingEnabled"};
    // The whole log must match, so the report only reads properties, in this order, asking for the
    // version list twice and setting nothing.
    EXPECT_EQ(engine.log, expectedStart);
}

TEST(RawkilnJsonLine, UnserialisableReportsGiveTheFallbackLine)
{
    const std::string fallback =
        "{\"ok\":false,\"supported\":false,\"error\":\"JSON serialization failed\"}\n";
    // The fallback is a fixed 67-byte line, checked in full below.
    ASSERT_EQ(fallback.size(), 67u);

    for (const float bad : {std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::nanf("")}) {
        FakeEngine engine;
        engine.script.amounts["boostAmount"] = bad;
        FakeFilter filter(engine.script, engine.log);
        // Infinite and NaN amounts cannot be written as JSON numbers, so the whole report is
        // replaced by the fallback line.
        EXPECT_EQ(printed(rawFilterState(filter, true, 1, 1)), fallback);
    }
    FakeEngine engine;
    // A version name that is not valid UTF-8 makes the report unserialisable too.
    engine.script.versions = std::vector<std::string>{"9", "\xff\xfe"};
    FakeFilter filter(engine.script, engine.log);
    EXPECT_EQ(printed(rawFilterState(filter, true, 1, 1)), fallback);

    // A truncated multi-byte sequence in the failure text likewise gives the fallback.
    EXPECT_EQ(printed(probeFailureReport("bad \xc3 text")), fallback);
}

TEST(RawkilnJsonLine, FailureReportWithoutText)
{
    // A failure report without text has 8 keys, "unknown error" as its error and none of the size
    // keys.
    const json report = json::parse(printed(probeFailureReport(nullptr)));
    EXPECT_EQ(report.size(), 8u);
    EXPECT_EQ(report["error"], "unknown error");
    EXPECT_FALSE(report.contains("nativeWidth"));
}

TEST(RawkilnJsonLine, TextIsEscapedNotMangled)
{
    FakeEngine engine;
    engine.script.version = std::string("quote\" slash\\ nl\n \xc3\xa9");
    FakeFilter filter(engine.script, engine.log);
    const std::string line = printed(rawFilterState(filter, true, 1, 1));
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // Quotes, backslashes, the newline and non-ASCII bytes must be escaped on output and come back
    // unchanged after parsing.
    EXPECT_EQ(json::parse(line)["selectedDecoderVersion"], "quote\" slash\\ nl\n \xc3\xa9");
}

}  // namespace
}  // namespace rawkiln::testing
