// SPDX-License-Identifier: GPL-3.0-or-later
// The parallel lossless-JPEG loader against LibRaw's own: the same raw
// buffer, bit for bit, and the same data-error count, for generated DNGs in
// every coding style the decoder takes (components, predictors, precision,
// tiles that do and do not divide the frame, noise), for files it must
// leave to LibRaw, and for files cut short inside their tile data; the
// parallel copy of uncompressed rows against LibRaw's packed loader.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <libraw/libraw.h>
#include <unistd.h>

#include "dng/lossless_jpeg.h"
#include "engine/libraw/parallel_unpack.h"
#include "testkit/synthetic_dng.h"

namespace {

namespace fs = std::filesystem;
using rawkiln::ParallelLibRaw;

struct Unpacked {
    bool opened = false;
    int unpackStatus = -1;
    int dataErrors = 0;
    bool parallel = false;
    std::vector<std::uint16_t> raw;
};

template <typename Raw>
void unpackWith(Raw& raw, const std::string& path, bool parallel, Unpacked& out)
{
    raw.set_dataerror_handler([](void*, const char*, int) {}, nullptr);
    out.opened = raw.open_file(path.c_str()) == LIBRAW_SUCCESS;
    if (!out.opened) {
        return;
    }
    if constexpr (std::is_same_v<Raw, ParallelLibRaw>) {
        if (parallel) {
            raw.prepareUnpack(path);
        }
    }
    out.unpackStatus = raw.unpack();
    out.dataErrors = raw.error_count();
    if constexpr (std::is_same_v<Raw, ParallelLibRaw>) {
        out.parallel = raw.decodedInParallel();
    }
    const libraw_rawdata_t& d = raw.imgdata.rawdata;
    if (out.unpackStatus == LIBRAW_SUCCESS && d.raw_image != nullptr) {
        const std::size_t n = std::size_t(raw.imgdata.sizes.raw_pitch / 2) * raw.imgdata.sizes.raw_height;
        out.raw.assign(d.raw_image, d.raw_image + n);
    }
}

Unpacked libRaws(const std::string& path)
{
    LibRaw raw(LIBRAW_OPTIONS_NONE);
    Unpacked out;
    unpackWith(raw, path, false, out);
    return out;
}

Unpacked ours(const std::string& path)
{
    ParallelLibRaw raw(LIBRAW_OPTIONS_NONE);
    Unpacked out;
    unpackWith(raw, path, true, out);
    return out;
}

class ParallelUnpack : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("rawkiln-unpack-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string write(const synth::DngOptions& o, const std::string& name)
    {
        const std::string path = (dir / name).string();
        EXPECT_TRUE(synth::writeDng(path, o));
        return path;
    }
    fs::path dir;
};

TEST_F(ParallelUnpack, SameRawDataAsLibRawInEveryCodingStyle)
{
    const struct {
        const char* name;
        std::uint32_t width, height, tile, components;
        int predictor, precision;
        std::uint16_t white;
        double noise;
        const char* cfa;
        bool parallel;  // false: a file LibRaw reads as one stream, left to it
    } cases[] = {
        {"camera style", 600, 400, 256, 2, 1, 16, 16383, 60, "RGGB", true},
        {"14-bit precision", 600, 400, 256, 2, 1, 14, 16383, 60, "BGGR", true},
        {"12-bit precision", 512, 384, 128, 2, 1, 12, 4095, 20, "GRBG", true},
        {"one component", 400, 320, 64, 1, 1, 16, 16383, 60, "GBRG", true},
        {"four components", 640, 256, 128, 4, 1, 16, 16383, 60, "RGGB", true},
        {"predictor 2", 320, 240, 64, 2, 2, 16, 16383, 60, "RGGB", true},
        {"predictor 3", 320, 240, 64, 2, 3, 16, 16383, 60, "RGGB", true},
        {"predictor 4", 320, 240, 64, 2, 4, 16, 16383, 60, "RGGB", true},
        {"predictor 5", 320, 240, 64, 2, 5, 16, 16383, 60, "RGGB", true},
        {"predictor 6", 320, 240, 64, 2, 6, 16, 16383, 60, "RGGB", true},
        {"predictor 7", 320, 240, 64, 2, 7, 16, 16383, 60, "RGGB", true},
        {"tiles larger than the frame", 200, 136, 256, 2, 1, 16, 16383, 0, "RGGB", false},
        {"clean scene", 384, 256, 128, 2, 1, 16, 16383, 0, "RGGB", true},
    };
    int index = 0;
    for (const auto& c : cases) {
        synth::DngOptions o;
        o.width = c.width;
        o.height = c.height;
        o.cfa = c.cfa;
        o.white = c.white;
        o.black = c.white > 4095 ? 512 : 128;
        o.noiseSigma = c.noise;
        o.iso = c.noise > 0 ? 1600 : 100;
        o.losslessJpeg = true;
        o.losslessJpegTile = c.tile;
        o.losslessJpegStyle = {c.components, c.predictor, c.precision};
        const std::string path = write(o, "style" + std::to_string(index++) + ".dng");
        const Unpacked theirs = libRaws(path), mine = ours(path);
        ASSERT_TRUE(theirs.opened && mine.opened) << c.name;
        ASSERT_EQ(theirs.unpackStatus, LIBRAW_SUCCESS) << c.name;
        EXPECT_EQ(mine.unpackStatus, LIBRAW_SUCCESS) << c.name;
        EXPECT_EQ(theirs.dataErrors, 0) << c.name;
        EXPECT_EQ(mine.dataErrors, 0) << c.name;
        EXPECT_EQ(mine.parallel, c.parallel) << c.name;
        EXPECT_TRUE(mine.raw == theirs.raw) << c.name;
    }
}

TEST_F(ParallelUnpack, FilesCutShortGiveWhatLibRawGives)
{
    synth::DngOptions o;
    o.width = 600;
    o.height = 400;
    o.noiseSigma = 60;
    o.losslessJpeg = true;
    const std::string whole = write(o, "whole.dng");
    const auto size = fs::file_size(whole);
    // Cuts inside the last tiles' data, inside a tile's markers, and just
    // short of the end.
    for (const double keep : {0.55, 0.8, 0.97, 0.999}) {
        const std::string path = (dir / ("cut" + std::to_string(int(keep * 1000)) + ".dng")).string();
        fs::copy_file(whole, path, fs::copy_options::overwrite_existing);
        fs::resize_file(path, std::uintmax_t(double(size) * keep));
        const Unpacked theirs = libRaws(path), mine = ours(path);
        EXPECT_EQ(mine.opened, theirs.opened) << keep;
        EXPECT_EQ(mine.unpackStatus, theirs.unpackStatus) << keep;
        EXPECT_EQ(mine.dataErrors > 0, theirs.dataErrors > 0) << keep;
        EXPECT_TRUE(mine.raw == theirs.raw) << keep;
    }
}

// Streams whose header promises far more samples than their data hold
// (found by fuzzing: a few dozen bytes claiming 65535 x 65535 samples read
// on as zero-length codes for seconds): refused at once, so the file goes to
// LibRaw's loader, which gives the same result without our decoder's time.
TEST(LosslessJpegDecoder, StreamsThatRunOutOrHoldNoCodesAreRefusedAtOnce)
{
    std::vector<std::uint16_t> mosaic(64 * 64, 1000);
    const std::vector<std::uint8_t> tile = synth::encodeLosslessJpegTile(mosaic.data(), 64, 64, 0, 0, 64, 64);
    // The frame header's height and width (SOF3: after the marker, length
    // and precision) raised to 65535.
    auto huge = tile;
    std::size_t sof = 0;
    while (sof + 1 < huge.size() && !(huge[sof] == 0xff && huge[sof + 1] == 0xc3)) {
        ++sof;
    }
    ASSERT_LT(sof + 9, huge.size());
    for (std::size_t i = sof + 5; i < sof + 9; ++i) {
        huge[i] = 0xff;
    }
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"frame larger than the data, end marker reached", huge},
        {"frame larger than the data, file ends", std::vector<std::uint8_t>(huge.begin(), huge.end() - 2)},
        {"cut inside the data", std::vector<std::uint8_t>(tile.begin(), tile.begin() + std::ptrdiff_t(tile.size() / 2))},
    };
    for (const auto& c : cases) {
        int rows = 0;
        EXPECT_FALSE(rawkiln::decodeLosslessJpeg(c.bytes.data(), c.bytes.size(), true,
                                                 [&](int, const std::uint16_t*) { ++rows; }))
            << c.name;
        EXPECT_LE(rows, 64) << c.name;  // refused within the rows the data hold
    }
    int rows = 0;
    EXPECT_TRUE(rawkiln::decodeLosslessJpeg(tile.data(), tile.size(), true,
                                            [&](int, const std::uint16_t*) { ++rows; }));
    EXPECT_EQ(rows, 64);
}

// Uncompressed strips are copied on every core: the same raw buffer as
// LibRaw's packed loader gives, for every filter pattern and an odd width;
// a file whose rows run past its end goes to LibRaw's loader whole.
TEST_F(ParallelUnpack, UncompressedRowsCopiedAsLibRawReadsThem)
{
    const struct {
        const char* name;
        std::uint32_t width, height;
        const char* cfa;
        double keep;    // the share of the file kept
        bool parallel;
    } cases[] = {
        {"camera style", 600, 400, "RGGB", 1.0, true},
        {"other pattern, narrow frame", 202, 96, "GBRG", 1.0, true},
        {"cut inside the rows", 600, 400, "RGGB", 0.7, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        synth::DngOptions o;
        o.width = c.width;
        o.height = c.height;
        o.cfa = c.cfa;
        o.noiseSigma = 20;
        const std::string path = write(o, "plain" + std::to_string(index++) + ".dng");
        if (c.keep < 1.0) {
            fs::resize_file(path, std::uintmax_t(double(fs::file_size(path)) * c.keep));
        }
        const Unpacked theirs = libRaws(path), mine = ours(path);
        ASSERT_TRUE(theirs.opened && mine.opened) << c.name;
        EXPECT_EQ(mine.unpackStatus, theirs.unpackStatus) << c.name;
        EXPECT_EQ(mine.dataErrors > 0, theirs.dataErrors > 0) << c.name;
        EXPECT_EQ(mine.parallel, c.parallel) << c.name;
        EXPECT_EQ(theirs.raw.empty(), c.keep < 1.0) << c.name;
        EXPECT_TRUE(mine.raw == theirs.raw) << c.name;
    }
}

TEST_F(ParallelUnpack, CorpusFilesUnpackAsLibRawUnpacksThem)
{
    const fs::path corpus = fs::path(RAWKILN_CORPUS) / "raw";
    if (!fs::is_directory(corpus)) {
        GTEST_SKIP() << "no corpus at " << corpus;
    }
    for (const auto& entry : fs::directory_iterator(corpus)) {
        const std::string path = entry.path().string();
        const Unpacked theirs = libRaws(path), mine = ours(path);
        EXPECT_EQ(mine.unpackStatus, theirs.unpackStatus) << path;
        EXPECT_TRUE(mine.raw == theirs.raw) << path;
    }
}

}  // namespace
