// SPDX-License-Identifier: GPL-3.0-or-later
// The decode command end to end against the fake engine: refusals, the
// KVT16 file and the final report.
#include "testkit/fake_engine.h"
#include "testkit/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <new>

namespace rawkiln::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RawkilnDecodeFlow : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() /
              ("rawkiln-decode-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears leftovers from an earlier run with the same pid and name; the refusal test counts
        // directory entries and expects exactly one.
        fs::remove_all(dir);
        fs::create_directories(dir);
        output = (dir / "out.kvt16").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    void writeExisting()
    {
        // The old content is the 8 bytes "precious", which failure tests compare against after
        // each run.
        std::FILE* f = std::fopen(output.c_str(), "wb");
        std::fputs("precious", f);
        std::fclose(f);
    }

    fs::path dir;
    std::string output;
};

// Paints pixel p with R = p / (count), G = 0.5, B = -1, alpha 7.
void gradientPaint(float* buffer, std::size_t rowBytes, const RawRect& bounds)
{
    // Rounds the float bounds the same way the size checks expect: lround(10.5) is 11 and
    // lround(20.49) is 20.
    const auto w = static_cast<std::size_t>(std::lround(bounds.width));
    const auto h = static_cast<std::size_t>(std::lround(bounds.height));
    for (std::size_t y = 0; y < h; ++y) {
        // Rows are addressed through rowBytes, not 4 * w floats, so any padding the render asks
        // for is respected.
        float* row = reinterpret_cast<float*>(reinterpret_cast<char*>(buffer) + y * rowBytes);
        for (std::size_t x = 0; x < w; ++x) {
            // R climbs from 0 at the first pixel to (w*h - 1) / (w*h) at the last; for 11x20 that
            // is 219/220.
            row[4 * x + 0] = float(y * w + x) / float(w * h);
            row[4 * x + 1] = 0.5f;
            row[4 * x + 2] = -1.0f;
            row[4 * x + 3] = 7.0f;
        }
    }
}

TEST_F(RawkilnDecodeFlow, SuccessWritesFileThenReportOfDevelopedState)
{
    FakeEngine engine;
    // Fractional extent: the report and the file header must both give 11x20.
    engine.script.extent = {0, 0, 10.5, 20.49};
    engine.script.paint = gradientPaint;
    const Captured r = runCaptured(engine, {"decode", "in.nef", output, "--boost", "0.25"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const json report = json::parse(r.out);
    EXPECT_EQ(report["supported"], true);
    EXPECT_EQ(report["width"], 11);
    EXPECT_EQ(report["height"], 20);
    EXPECT_EQ(report["boostAmount"].get<double>(), 0.25);

    const std::string bytes = readFileBytes(output);
    // A 16-byte header (8-byte magic, then 32-bit width and height) plus three 16-bit samples per
    // pixel: 16 + 6 * 220 = 1336 bytes.
    ASSERT_EQ(bytes.size(), 16u + 6u * 11 * 20);
    EXPECT_EQ(bytes.substr(0, 8), "KVT16RGB");
    std::uint32_t w = 0, h = 0;
    // Width and height are read in host byte order.
    std::memcpy(&w, bytes.data() + 8, 4);
    std::memcpy(&h, bytes.data() + 12, 4);
    EXPECT_EQ(w, 11u);
    EXPECT_EQ(h, 20u);
    std::uint16_t first[3], last[3];
    std::memcpy(first, bytes.data() + 16, 6);
    std::memcpy(last, bytes.data() + bytes.size() - 6, 6);
    // R = 0 gives 0, G = 0.5 gives 32768 (0.5 * 65535 = 32767.5 rounded up) and B = -1 is clamped
    // to 0; alpha is not written.
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(first[1], 32768);
    EXPECT_EQ(first[2], 0);
    EXPECT_EQ(last[0], std::uint16_t(std::lround(219.0f / 220.0f * 65535.0f)));

    // The render got the unrounded bounds and a row of 16 x W bytes.
    EXPECT_NE(std::find(engine.log.begin(), engine.log.end(),
                        "render:rowBytes=176,bounds=10.5x20.4899998"),
              engine.log.end());
}

TEST_F(RawkilnDecodeFlow, RefusalsLeaveTheOutputPathAlone)
{
    struct Case {
        const char* name;
        std::function<void(FakeEngine&)> script;
        std::vector<std::string> input;
        std::string err;
    };
    // Every case must end with status 1, exactly its stderr line and an empty stdout; "render
    // writes nothing" leaves the default paint in place, and that output is refused as all-black.
    const std::vector<Case> cases = {
        {"unopenable", [](FakeEngine& e) { e.opens = false; }, {"in.nef"},
         "CIRAWFilter could not open file\n"},
        {"empty path", [](FakeEngine&) {}, {""}, "missing RAW path\n"},
        {"no image", [](FakeEngine& e) { e.script.hasImage = false; }, {"in.nef"},
         "CIRAWFilter outputImage was nil\n"},
        {"thin extent", [](FakeEngine& e) { e.script.extent = {0, 0, 0.4, 3000}; }, {"in.nef"},
         "Invalid Apple RAW extent 0.40x3000.00\n"},
        {"flat extent", [](FakeEngine& e) { e.script.extent = {0, 0, 3000, 0.2}; }, {"in.nef"},
         "Invalid Apple RAW extent 3000.00x0.20\n"},
        {"render writes nothing", [](FakeEngine&) {}, {"in.nef"},
         "CIRAWFilter outputImage rendered all-black image\n"},
        {"black with alpha",
         [](FakeEngine& e) {
             // Red 7e-6 stays under the threshold that 7.7e-6 clears in the later test; negative
             // green, NaN blue and an alpha of 1 do not count either, so no pixel is non-black.
             e.script.paint = [](float* b, std::size_t, const RawRect& r) {
                 const std::size_t n = std::size_t(r.width * r.height);
                 for (std::size_t p = 0; p < n; ++p) {
                     b[4 * p + 0] = 7e-6f;
                     b[4 * p + 1] = -0.5f;
                     b[4 * p + 2] = std::nanf("");
                     b[4 * p + 3] = 1.0f;
                 }
             };
         },
         {"in.nef"}, "CIRAWFilter outputImage rendered all-black image\n"},
    };
    for (const Case& c : cases) {
        // Rewritten before each case so every case starts from the same old file.
        writeExisting();
        FakeEngine engine;
        c.script(engine);
        std::vector<std::string> args{"decode"};
        args.insert(args.end(), c.input.begin(), c.input.end());
        args.push_back(output);
        const Captured r = runCaptured(engine, args);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(readFileBytes(output), "precious") << c.name;
        // Only out.kvt16 may remain, so a refused decode leaves no extra file behind in the
        // directory.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1)
            << c.name;
    }
}

TEST_F(RawkilnDecodeFlow, ImageTooLargeToAllocateEndsWithOneMessage)
{
    writeExisting();
    FakeEngine engine;
    engine.script.extent = {0, 0, 5e9, 5e9};  // both clamp to 4294967295
    const Captured r = runCaptured(engine, {"decode", "in.nef", output});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Not enough memory for a 4294967295x4294967295 image\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFileBytes(output), "precious");
}

// A render that runs out of memory part way (what it painted is no image)
// and an allocation that fails along the way before the size is known:
// one message each, status 1, the old file untouched.
TEST_F(RawkilnDecodeFlow, MemoryRunningOutEndsWithOneMessage)
{
    writeExisting();
    FakeEngine engine;
    engine.script.extent = {0, 0, 600, 400};
    engine.script.paint = gradientPaint;
    // A render that runs out of memory gives the message that names the rounded size.
    engine.script.renderOutcome = RenderOutcome::OutOfMemory;
    Captured r = runCaptured(engine, {"decode", "in.nef", output});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Not enough memory for a 600x400 image\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFileBytes(output), "precious");

    // The engine is reused, so the outcome is reset and only the throwing paint differs from the
    // first run.
    engine.script.renderOutcome = RenderOutcome::Rendered;
    engine.script.paint = [](float*, std::size_t, const RawRect&) { throw std::bad_alloc(); };
    r = runCaptured(engine, {"decode", "in.nef", output});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Not enough memory to decode the image\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFileBytes(output), "precious");
}

TEST_F(RawkilnDecodeFlow, OneSampleAboveThresholdIsAccepted)
{
    FakeEngine engine;
    engine.script.extent = {0, 0, 0.5, 3000};  // W rounds to 1
    // Only the blue sample of pixel 2999, the last row of the single column, is set; 7.7e-6 is
    // enough to pass the all-black check.
    engine.script.paint = [](float* b, std::size_t, const RawRect&) { b[4 * 2999 + 2] = 7.7e-6f; };
    const Captured r = runCaptured(engine, {"decode", "in.nef", output});
    ASSERT_EQ(r.status, 0) << r.err;
    // 16 header bytes plus 6 bytes for each of the 1 x 3000 pixels.
    EXPECT_EQ(readFileBytes(output).size(), 16u + 6u * 3000);
}

TEST_F(RawkilnDecodeFlow, OptionWordInPlaceOfOutputPathIsThePath)
{
    FakeEngine engine;
    engine.script.extent = {0, 0, 2, 2};
    engine.script.paint = gradientPaint;
    const fs::path cwd = fs::current_path();
    // The relative output path "--luma-nr" has to land inside the test directory; the old
    // directory is restored before the ASSERT, so a failure cannot leave it changed.
    fs::current_path(dir);
    const Captured r = runCaptured(engine, {"decode", "in.nef", "--luma-nr", "0.5"});
    fs::current_path(cwd);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "--luma-nr"));
    // No luminance noise reduction call shows that "--luma-nr" was taken as the path and not as an
    // option.
    for (const std::string& call : engine.log) {
        EXPECT_EQ(call.find("luminanceNoiseReduction"), std::string::npos) << call;
    }
}

TEST_F(RawkilnDecodeFlow, WriteFailureMessageNamesPathAndSystemError)
{
    FakeEngine engine;
    engine.script.extent = {0, 0, 2, 2};
    engine.script.paint = gradientPaint;
    // The parent directories do not exist, so the message carries the system text for a missing
    // entry.
    const std::string missing = (dir / "no" / "such" / "out.kvt16").string();
    const Captured r = runCaptured(engine, {"decode", "in.nef", missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to write " + missing + ": No such file or directory\n");
    EXPECT_EQ(r.out, "");

    // Writing to a directory path gives the "Is a directory" system text.
    const Captured d = runCaptured(engine, {"decode", "in.nef", dir.string()});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.err, "Failed to write " + dir.string() + ": Is a directory\n");
}

}  // namespace
}  // namespace rawkiln::testing
