// SPDX-License-Identifier: GPL-3.0-or-later
// The command line of rawkiln and the probe flow, against the fake engine.
#include "testkit/fake_engine.h"
#include "cli/report.h"
#include "testkit/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace rawkiln::testing {
namespace {

using nlohmann::json;

// Runs the top-level command dispatcher and the probe command through runCaptured against a
// FakeEngine. Unknown commands are matched case-sensitively, help flags are not recognised, and
// decode with fewer than two paths all give status 2, a single usage or error line on stderr, and
// no file opened. Probe exits 0 and prints a JSON report either way: 8 keys when it fails and 28
// when it succeeds. The size cases show how float extents and native sizes become whole pixels,
// and the last test shows that the decoder version is chosen before the image is asked for.
TEST(RawkilnDispatch, CommandLinesItCannotUse)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{}, kGeneralUsage},
        {{"PROBE", "x.dng"}, "Unknown command: PROBE\n"},
        {{"Decode", "a", "b"}, "Unknown command: Decode\n"},
        {{"--help"}, "Unknown command: --help\n"},
        {{"-h"}, "Unknown command: -h\n"},
        {{""}, "Unknown command: \n"},
        {{"decode"}, kDecodeUsage},
        {{"decode", "in.dng"}, kDecodeUsage},
    };
    for (const Case& c : cases) {
        FakeEngine engine;
        const Captured r = runCaptured(engine, c.args);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(engine.openedPaths.empty());
    }
}

TEST(RawkilnDispatch, UsageTextsAreSingleLines)
{
    for (const std::string text : {kGeneralUsage, kDecodeUsage}) {
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
        EXPECT_EQ(text.back(), '\n');
    }
}

TEST(RawkilnProbe, MissingOrEmptyPathGivesFailureReportWithoutAskingTheEngine)
{
    // A missing path and an empty path are handled alike, and the engine is never asked to open
    // anything.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"probe"}, std::vector<std::string>{"probe", ""}}) {
        FakeEngine engine;
        const Captured r = runCaptured(engine, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(engine.openedPaths.empty());
        const json report = json::parse(r.out);
        EXPECT_EQ(report.size(), 8u);
        EXPECT_EQ(report["ok"], false);
        EXPECT_EQ(report["error"], "missing RAW path");
        EXPECT_EQ(report["width"], 0);
        EXPECT_EQ(report["supportedDecoderVersions"], json::array());
        EXPECT_EQ(report["selectedDecoderVersion"], "");
        EXPECT_EQ(report["raw9Available"], false);
    }
}

TEST(RawkilnProbe, UnopenableFileGivesFailureReport)
{
    FakeEngine engine;
    engine.opens = false;
    // Extra words after the path are ignored, and the path reaches the engine unchanged.
    const Captured r = runCaptured(engine, {"probe", "no/such/file.nef", "extra", "words"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(json::parse(r.out)["error"], "CIRAWFilter could not open file");
    ASSERT_EQ(engine.openedPaths.size(), 1u);
    EXPECT_EQ(engine.openedPaths[0], "no/such/file.nef");
}

TEST(RawkilnProbe, ReportedSizeComesFromExtentOrNativeSizeNeverMixed)
{
    struct Case {
        bool hasImage;
        RawRect extent;
        RawSize native;
        unsigned width, height;
        bool supported;
    };
    // With an image whose extent rounds to nonzero on both sides, the extent is used (600.5 gives
    // 601, 400.4 gives 400); if either side rounds to 0, both sides come from the native size.
    // Without an image the native size is used: 2.5 gives 3, 3.5 gives 4, -3 and NaN give 0, 5e9
    // clamps to 4294967295 and 2.49 gives 2. supported follows hasImage.
    const std::vector<Case> cases = {
        {true, {0, 0, 600.5, 400.4}, {10, 20}, 601, 400, true},
        {true, {0, 0, 0.4, 4000}, {3000, 2000}, 3000, 2000, true},
        {true, {0, 0, 4000, 0.4}, {3000, 2000}, 3000, 2000, true},
        {false, {0, 0, 600, 400}, {2.5, 3.5}, 3, 4, false},
        {false, {}, {-3.0, 5e9}, 0, 4294967295u, false},
        {false, {}, {std::nan(""), 2.49}, 0, 2, false},
    };
    for (const Case& c : cases) {
        FakeEngine engine;
        engine.script.hasImage = c.hasImage;
        engine.script.extent = c.extent;
        engine.script.native = c.native;
        const Captured r = runCaptured(engine, {"probe", "f.nef"});
        ASSERT_EQ(r.status, 0);
        const json report = json::parse(r.out);
        EXPECT_EQ(report.size(), 28u);
        EXPECT_EQ(report["ok"], true);
        EXPECT_EQ(report["supported"], c.supported);
        EXPECT_EQ(report["width"], c.width) << c.extent.width << " " << c.native.width;
        EXPECT_EQ(report["height"], c.height) << c.extent.height << " " << c.native.height;
    }
}

TEST(RawkilnProbe, NativeSizeReportedByWholePixelRule)
{
    FakeEngine engine;
    engine.script.native = {2.5, 5000000000.0};
    const json report = json::parse(runCaptured(engine, {"probe", "f.nef"}).out);
    EXPECT_EQ(report["nativeWidth"], 3);
    EXPECT_EQ(report["nativeHeight"], 4294967295u);
}

TEST(RawkilnProbe, ChoosesVersionBeforeImageAndSetsNothingElse)
{
    FakeEngine engine;
    // "8" is current and listed first, yet probe selects "9".
    engine.script.versions = std::vector<std::string>{"8", "9"};
    engine.script.version = "8";
    const Captured r = runCaptured(engine, {"probe", "f.nef"});
    EXPECT_EQ(json::parse(r.out)["selectedDecoderVersion"], "9");

    const auto& log = engine.log;
    const auto set = std::find(log.begin(), log.end(), "setDecoderVersion:9");
    const auto image = std::find(log.begin(), log.end(), "outputImage");
    ASSERT_NE(set, log.end());
    ASSERT_NE(image, log.end());
    // The version must be set before outputImage is requested.
    EXPECT_LT(set, image);
    for (const std::string& call : log) {
        // The only set call allowed is the version choice, and probe never renders.
        EXPECT_TRUE(call.rfind("set", 0) != 0 || call == "setDecoderVersion:9") << call;
        EXPECT_EQ(call.rfind("render", 0), std::string::npos) << call;
    }
    EXPECT_NE(std::find(log.begin(), log.end(), "nativeSize"), log.end());
}

}  // namespace
}  // namespace rawkiln::testing
