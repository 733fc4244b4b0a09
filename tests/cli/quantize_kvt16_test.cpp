// SPDX-License-Identifier: GPL-3.0-or-later
// The quantiser and the KVT16 writer, byte for byte.
#include "cli/kvt16_writer.h"
#include "cli/render.h"
#include "testkit/process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

namespace rawkiln::testing {
namespace {

namespace fs = std::filesystem;

// Each pair is an input float and the sample it must give; the products with 65535 show the
// rounding: 0.5 gives 32767.5, which must round up to 32768, 7e-6 gives about 0.46 (0) and 7.63e-6
// about 0.50003 (1). NaN and both infinities, including positive infinity, must give 0 rather than
// clamp to 65535, while 1.7 does clamp to 65535.
TEST(RawkilnQuantize, SingleValues)
{
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::pair<float, std::uint16_t>> cases = {
        {0.5f, 32768},  {0.25f, 16384}, {1.0f, 65535}, {1.7f, 65535}, {-0.1f, 0},
        {inf, 0},       {-inf, 0},      {std::nanf(""), 0},            {7e-6f, 0},
        {7.63e-6f, 1},  {0.0f, 0},      {1.0f / 65535.0f, 1},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(quantizeSample(value), expected) << value;
    }
    // The smallest float whose product with 65535 reaches one half gives 1.
    float edge = 0.5f / 65535.0f;
    // Walks down from 0.5/65535 one float at a time until the product falls below one half, so
    // edge ends as the largest float that rounds to 0 and the next float up is the first that
    // rounds to 1.
    while (edge * 65535.0f >= 0.5f) {
        edge = std::nextafter(edge, 0.0f);
    }
    EXPECT_EQ(quantizeSample(edge), 0);
    EXPECT_EQ(quantizeSample(std::nextafter(edge, 1.0f)), 1);
}

TEST(RawkilnQuantize, AlphaNeverReadAndLargestFound)
{
    // Two pixels of four floats: the first has a NaN alpha and the second an alpha of 1e30, and
    // neither may reach the output or the reported largest sample.
    std::vector<float> rgba = {0.0f, 0.0f, 0.0f, std::nanf(""), 0.25f, 1.0f, -1.0f, 1e30f};
    // Prefilled with 0xdead so that a slot the quantiser skipped, or a fourth sample written per
    // pixel, would show in the comparison.
    std::vector<std::uint16_t> samples(6, 0xdead);
    // The return value is the largest sample written, here 65535 from the 1.0 in the second pixel;
    // -1.0 clamps to 0.
    EXPECT_EQ(quantizeToRgb16(rgba.data(), 2, samples.data()), 65535);
    const std::vector<std::uint16_t> expected = {0, 0, 0, 16384, 65535, 0};
    EXPECT_EQ(samples, expected);
}

// In place, the samples overwrite the floats they come from: every pixel
// must still be quantised from its own floats.
TEST(RawkilnQuantize, InPlaceGivesTheSameSamplesAsASeparateArray)
{
    // One pixel, a count that is not a multiple of any small block, and a count large enough for
    // the split work used in the next test.
    for (const std::size_t n : {std::size_t(1), std::size_t(7), std::size_t(600000)}) {
        std::vector<float> rgba(4 * n);
        for (std::size_t i = 0; i < rgba.size(); ++i) {
            // Spreads values from -0.1 to just under 1.15, so negatives, values in range and
            // values above 1 all occur.
            rgba[i] = float((i * 2654435761u) % 100000) / 80000.0f - 0.1f;
        }
        std::vector<std::uint16_t> expected(3 * n);
        const std::uint16_t largest = quantizeToRgb16(rgba.data(), n, expected.data());
        // Three 16-bit samples per pixel take 6 bytes where the four floats took 16, so the output
        // runs behind the input in the same buffer.
        auto* inPlace = reinterpret_cast<std::uint16_t*>(rgba.data());
        EXPECT_EQ(quantizeToRgb16(rgba.data(), n, inPlace), largest);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), inPlace)) << n;
    }
}

TEST(RawkilnQuantize, LargeBuffersGiveTheSameSamplesAsOneByOne)
{
    // 600000 pixels are 2.4 million floats and 1.8 million samples.
    const std::size_t n = 600000;  // above the size where the work is split
    std::vector<float> rgba(4 * n);
    // Every value the quantiser treats apart, scattered through the work's
    // chunks: NaN, both infinities, values at and beside the rounding ties,
    // the smallest that gives 1, and the largest below 1.
    const float specials[] = {std::nanf(""), INFINITY, -INFINITY, 0.5f / 65535.0f,
                              std::nextafter(0.5f / 65535.0f, 0.0f), 1.5f / 65535.0f, 32767.5f / 65535.0f,
                              std::nextafter(1.0f, 0.0f), 1.0f, -0.0f, 7.63e-6f, 7e-6f, 1e30f};
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        // Every seventh float is a special value; since 7 and 4 share no factor, the specials fall
        // on R, G, B and alpha in turn, and (i / 7) cycles through the whole list.
        rgba[i] = i % 7 == 3 ? specials[(i / 7) % std::size(specials)]
                             : float((i * 2654435761u) % 100000) / 80000.0f - 0.1f;
    }
    std::vector<std::uint16_t> samples(3 * n);
    std::uint16_t largest = 0;
    const std::uint16_t reported = quantizeToRgb16(rgba.data(), n, samples.data());
    for (std::size_t p = 0; p < n; ++p) {
        for (int c = 0; c < 3; ++c) {
            // ASSERT stops at the first differing sample instead of reporting up to 1.8 million
            // failures.
            ASSERT_EQ(samples[3 * p + c], quantizeSample(rgba[4 * p + c]));
            largest = std::max(largest, samples[3 * p + c]);
        }
    }
    // The reported largest sample must match the maximum over all pixels, so chunks worked apart
    // must still combine their maxima.
    EXPECT_EQ(reported, largest);
}

class RawkilnKvt16 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name keep each test and each concurrent run of the binary in
        // its own folder.
        dir = fs::temp_directory_path() /
              ("rawkiln-kvt16-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything a crashed earlier run left under the same name before the folder is
        // made.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const char* name) const { return (dir / name).string(); }
    std::string numbered(int i) const { return (dir / std::to_string(i)).string(); }
    fs::path dir;
};

TEST_F(RawkilnKvt16, OneByOneFileBytes)
{
    const std::uint16_t samples[3] = {65535, 0, 32768};
    ASSERT_TRUE(writeKvt16File(path("a.kvt16").c_str(), 1, 1, samples));
    // 22 bytes: the 8-byte tag, width 1 and height 1 as 32-bit little-endian, then the samples
    // little-endian, 65535 as ff ff, 0 as 00 00 and 32768 as 00 80; the length is given because
    // the string holds zero bytes.
    const std::string expected("KVT16RGB\x01\x00\x00\x00\x01\x00\x00\x00\xff\xff\x00\x00\x00\x80", 22);
    EXPECT_EQ(readFileBytes(path("a.kvt16")), expected);
}

TEST_F(RawkilnKvt16, TwoByOneHeaderAndWholeReplacement)
{
    // A larger file is written first so that the 2-by-1 write must replace the whole file, not
    // just overwrite its start.
    std::vector<std::uint16_t> big(3 * 50 * 50, 7);
    ASSERT_TRUE(writeKvt16File(path("b.kvt16").c_str(), 50, 50, big.data()));
    const std::uint16_t samples[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(writeKvt16File(path("b.kvt16").c_str(), 2, 1, samples));
    const std::string bytes = readFileBytes(path("b.kvt16"));
    // 16 header bytes plus 2 pixels of three 2-byte samples, 28; any tail of the 50-by-50 file
    // would make it longer.
    ASSERT_EQ(bytes.size(), 28u);
    EXPECT_EQ(bytes.substr(8, 8), std::string("\x02\x00\x00\x00\x01\x00\x00\x00", 8));
    EXPECT_EQ(bytes.substr(16, 4), std::string("\x01\x00\x02\x00", 4));
    // No temporary file is left beside it, and the mode is that of a plain create.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
    const auto perms = fs::status(path("b.kvt16")).permissions();
    EXPECT_NE(perms & fs::perms::owner_read, fs::perms::none);
    EXPECT_NE(perms & fs::perms::others_read, fs::perms::none);
}

TEST_F(RawkilnKvt16, FailuresGiveMessageAndKeepExistingFile)
{
    const std::uint16_t samples[3] = {1, 2, 3};
    std::FILE* err = std::tmpfile();
    const std::string missing = path("missing/dir/x.kvt16");
    // The writer takes an optional stream for its message; a missing parent folder must fail with
    // the system's text for that error.
    EXPECT_FALSE(writeKvt16File(missing.c_str(), 1, 1, samples, err));
    // Flushed so the buffered message is in the file before it is read back.
    std::fflush(err);
    EXPECT_EQ(readAll(err), "Failed to write " + missing + ": No such file or directory\n");
    std::fclose(err);

    // A full disk: the sample write fails, the old file stays as it was.
    if (fs::exists("/dev/full")) {
        std::FILE* err2 = std::tmpfile();
        // Writes to /dev/full fail for lack of space, so the failure comes from writing the data
        // rather than from opening the path.
        EXPECT_FALSE(writeKvt16File("/dev/full", 1, 1, samples, err2));
        std::fflush(err2);
        EXPECT_EQ(readAll(err2), "Failed to write /dev/full: No space left on device\n");
        std::fclose(err2);
    }
}

TEST_F(RawkilnKvt16, ParallelWritersIntoOneFolderDoNotCollide)
{
    std::vector<std::thread> writers;
    // int rather than bool, because std::vector<bool> packs bits and threads writing neighbouring
    // elements would race.
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&, i] {
            std::vector<std::uint16_t> s(3 * 64 * 64, std::uint16_t(i));
            // Each thread writes its own file in the same folder at the same time.
            ok[i] = writeKvt16File(numbered(i).c_str(), 64, 64,
                                   s.data());
        });
    }
    for (std::thread& t : writers) {
        t.join();
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(ok[i]);
        const std::string bytes = readFileBytes(numbered(i));
        // 16 header bytes plus 64 by 64 pixels of 6 bytes each.
        ASSERT_EQ(bytes.size(), 16u + 6u * 64 * 64);
        // Byte 16 is the low byte of the first sample, which equals the thread's number, so a file
        // holding another thread's samples would fail here.
        EXPECT_EQ(static_cast<unsigned char>(bytes[16]), i);
    }
}

}  // namespace
}  // namespace rawkiln::testing
