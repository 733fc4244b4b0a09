// SPDX-License-Identifier: GPL-3.0-or-later
// rawkiln on the real camera files of the corpus (skipped when the corpus
// is absent): every RAW file probes to its full developed size and decodes
// to LibRaw's own linear sRGB development; every other file gives a report
// and status 0 without a word on standard error.
#include "testkit/kvt16_reader.h"
#include "testkit/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace rawkiln::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kRawkiln = RAWKILN_BINARY;
const fs::path kCorpus = RAWKILN_CORPUS;

std::vector<fs::path> filesIn(const char* folder)
{
    std::vector<fs::path> files;
    if (fs::is_directory(kCorpus / folder)) {
        for (const auto& entry : fs::directory_iterator(kCorpus / folder)) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The developed size LibRaw's dcraw_emu wrote for a corpus RAW file.
bool expectedSize(const fs::path& raw, unsigned& width, unsigned& height)
{
    std::ifstream in(kCorpus / "expected" / (raw.filename().string() + ".dcraw_emu.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (std::sscanf(line.c_str(), "tiff: %u %u", &width, &height) == 2) {
            return true;
        }
    }
    return false;
}

// Whether LibRaw's identification of a corpus file lists an as-shot white
// balance.
bool hasAsShotBalance(const fs::path& raw)
{
    std::ifstream in(kCorpus / "expected" / (raw.filename().string() + ".raw-identify.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("As shot") != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string findProgram(const char* name)
{
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const fs::path p = fs::path(folder) / name;
        if (fs::exists(p)) {
            return p.string();
        }
    }
    return "";
}

// Mean absolute difference as a share of full scale between a KVT16 image
// and a 16-bit binary PPM.
double meanDifference(const Kvt16& a, const std::string& ppm)
{
    std::istringstream in(ppm);
    std::string magic;
    unsigned w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    in.get();
    if (magic != "P6" || w != a.width || h != a.height || maxval != 65535) {
        return 1.0;
    }
    const std::size_t offset = std::size_t(in.tellg());
    const std::size_t count = a.samples.size();
    if (ppm.size() < offset + 2 * count) {
        return 1.0;
    }
    // Highlights are left out: LibRaw's tool clips them to white, ours
    // rebuilds the clipped channels.
    double sum = 0;
    std::size_t kept = 0;
    const double bright = 0.95 * 65535.0;
    for (std::size_t p = 0; p + 3 <= count; p += 3) {
        double ref[3];
        bool highlight = false;
        for (std::size_t c = 0; c < 3; ++c) {
            const auto hi = static_cast<unsigned char>(ppm[offset + 2 * (p + c)]);
            const auto lo = static_cast<unsigned char>(ppm[offset + 2 * (p + c) + 1]);
            ref[c] = double(hi << 8 | lo);
            highlight |= ref[c] >= bright || double(a.samples[p + c]) >= bright;
        }
        if (highlight) {
            continue;
        }
        for (std::size_t c = 0; c < 3; ++c) {
            sum += std::abs(ref[c] - double(a.samples[p + c]));
        }
        kept += 3;
    }
    return kept == 0 ? 1.0 : sum / double(kept) / 65535.0;
}

TEST(RawkilnCorpus, RawFilesProbeToTheirDevelopedSize)
{
    const auto files = filesIn("raw");
    if (files.empty()) {
        GTEST_SKIP() << "no corpus at " << kCorpus;
    }
    for (const fs::path& file : files) {
        const Captured r = runProgram(kRawkiln, {"probe", file.string()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const json report = json::parse(r.out);
        EXPECT_EQ(report.size(), 28u) << file;
        EXPECT_EQ(report["ok"], true) << file;
        EXPECT_EQ(report["supported"], true) << file;
        unsigned width = 0, height = 0;
        ASSERT_TRUE(expectedSize(file, width, height)) << file;
        EXPECT_EQ(report["width"], width) << file;
        EXPECT_EQ(report["height"], height) << file;
    }
}

TEST(RawkilnCorpus, OtherFilesGiveAReportAndNothingOnStandardError)
{
    std::vector<fs::path> files = filesIn("bad");
    const auto meta = filesIn("meta");
    files.insert(files.end(), meta.begin(), meta.end());
    if (files.empty()) {
        GTEST_SKIP() << "no corpus at " << kCorpus;
    }
    for (const fs::path& file : files) {
        const Captured r = runProgram(kRawkiln, {"probe", file.string()});
        EXPECT_EQ(r.status, 0) << file;
        EXPECT_EQ(r.err, "") << file;
        ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << file;
        const json report = json::parse(r.out);
        if (report["ok"] == false) {
            EXPECT_EQ(report.size(), 8u) << file;
            EXPECT_EQ(report["error"], "CIRAWFilter could not open file") << file;
            continue;
        }
        EXPECT_EQ(report.size(), 28u) << file;
        // Camera files whose pixel data was stripped are identified but open
        // without an output image. (Among the images, LibRaw identifies a
        // thermal camera's 16-bit TIFF as raw sensor data, and develops it.)
        if (file.parent_path().filename() == "bad") {
            EXPECT_EQ(report["supported"], false) << file;
        }
    }
}

TEST(RawkilnCorpus, DecodesAgreeWithLibRawsLinearDevelopment)
{
    const auto files = filesIn("raw");
    const std::string dcrawEmu = findProgram("dcraw_emu");
    if (files.empty() || dcrawEmu.empty()) {
        GTEST_SKIP() << "needs the corpus and dcraw_emu";
    }
    const fs::path dir = fs::temp_directory_path() / ("rawkiln-corpus-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const fs::path& file : files) {
        const std::string out = (dir / "out.kvt16").string();
        const Captured r = runProgram(
            kRawkiln, {"decode", file.string(), out, "--boost", "0", "--gamut", "off",
                       "--lens-correction", "off", "--luma-nr", "0", "--color-nr", "0",
                       "--sharpness", "0", "--contrast", "0", "--detail", "0", "--moire", "0",
                       "--local-tone", "0"});
        ASSERT_EQ(r.status, 0) << file << r.err;
        Kvt16 image;
        ASSERT_TRUE(parseKvt16(readFileBytes(out), image)) << file;
        const json report = json::parse(r.out);
        EXPECT_EQ(report["width"], image.width);
        EXPECT_EQ(report["height"], image.height);

        // Linear 16-bit sRGB with no rescaling to the image's maximum (-c 0),
        // and the as-shot white balance (-w) where the file records one;
        // without one, both fall back to daylight.
        const std::string ppm = (dir / "ref.ppm").string();
        std::vector<std::string> args{"-4", "-o", "1", "-c", "0", "-Z", ppm, file.string()};
        if (hasAsShotBalance(file)) {
            args.insert(args.begin(), "-w");
        }
        const Captured ref = runProgram(dcrawEmu, args);
        ASSERT_EQ(ref.status, 0) << ref.err;
        const double difference = meanDifference(image, readFileBytes(ppm));
        // Bayer files go through our own demosaic, LibRaw's tool through its
        // AHD: the two differ at edges and in fine detail, not in flat areas
        // (up to 0.63 % on the corpus's small old sensors, whose fine detail
        // our residual interpolation keeps and AHD blurs).
        EXPECT_LT(difference, 0.0075) << file;
        RecordProperty(file.filename().string(), std::to_string(100.0 * difference) + "%");
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace rawkiln::testing

namespace rawkiln::testing {
namespace {

// Compacts whose built-in lens lensfun profiles, found from the camera
// alone since the files name no lens: the PowerShot S40 (the S30 family's
// profile) and the PowerShot G2, whose mount also holds the same lens with
// a wide-angle converter (the plain lens is taken).
TEST(RawkilnCorpus, BuiltInLensOfAProfiledCompactIsCorrected)
{
    for (const char* name : {"digicam_CanonS40_CRW_0101.CRW", "digicam_CanonG2_CRW_0304.CRW"}) {
        const fs::path file = kCorpus / "raw" / name;
        if (!fs::exists(file)) {
            GTEST_SKIP() << "no corpus at " << kCorpus;
        }
        const json report = json::parse(runProgram(kRawkiln, {"probe", file.string()}).out);
        EXPECT_EQ(report["lensCorrectionSupported"], true) << name;
        EXPECT_EQ(report["lensCorrectionEnabled"], true) << name;

        const fs::path dir = fs::temp_directory_path() / ("rawkiln-compact-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        Kvt16 on, off;
        for (auto [value, image] : {std::pair{"on", &on}, std::pair{"off", &off}}) {
            const std::string out = (dir / "out.kvt16").string();
            const Captured r =
                runProgram(kRawkiln, {"decode", file.string(), out, "--lens-correction", value});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(json::parse(r.out)["lensCorrectionEnabled"], std::string(value) == "on");
            ASSERT_TRUE(parseKvt16(readFileBytes(out), *image));
        }
        EXPECT_EQ(on.width, off.width) << name;
        EXPECT_NE(on.samples, off.samples) << name;
        fs::remove_all(dir);
    }
}

// Probe and decode find the same lens correction for every corpus RAW: the
// lookup that probe makes is the one the development uses.
TEST(RawkilnCorpus, ProbeAndDecodeAgreeOnLensCorrection)
{
    const auto files = filesIn("raw");
    if (files.empty()) {
        GTEST_SKIP() << "no corpus at " << kCorpus;
    }
    const fs::path dir = fs::temp_directory_path() / ("rawkiln-agree-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const fs::path& file : files) {
        const json probe = json::parse(runProgram(kRawkiln, {"probe", file.string()}).out);
        const Captured r = runProgram(kRawkiln, {"decode", file.string(), (dir / "out.kvt16").string()});
        if (r.status != 0) {
            continue;  // files the engine cannot develop are the other tests' business
        }
        const json decoded = json::parse(r.out);
        EXPECT_EQ(probe["lensCorrectionSupported"], decoded["lensCorrectionSupported"]) << file;
        EXPECT_EQ(probe["lensCorrectionEnabled"], decoded["lensCorrectionEnabled"]) << file;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace rawkiln::testing

namespace rawkiln::testing {
namespace {

TEST(RawkilnCorpus, EveryAdjustmentAtItsMaximumDecodes)
{
    const auto files = filesIn("raw");
    if (files.empty()) {
        GTEST_SKIP() << "no corpus at " << kCorpus;
    }
    const fs::path dir = fs::temp_directory_path() / ("rawkiln-max-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string out = (dir / "out.kvt16").string();
    for (const fs::path& file : files) {
        const Captured r = runProgram(
            kRawkiln, {"decode", file.string(), out, "--luma-nr", "1", "--color-nr", "1",
                       "--sharpness", "1", "--contrast", "1", "--detail", "3", "--moire", "3",
                       "--local-tone", "1", "--boost", "1", "--boost-shadow", "2", "--gamut", "on",
                       "--lens-correction", "on"});
        ASSERT_EQ(r.status, 0) << file << r.err;
        const json report = json::parse(r.out);
        Kvt16 image;
        ASSERT_TRUE(parseKvt16(readFileBytes(out), image)) << file;
        EXPECT_EQ(report["width"], image.width);
        EXPECT_EQ(report["height"], image.height);
        EXPECT_EQ(report["luminanceNoiseReductionAmount"], 1.0) << file;
        EXPECT_EQ(report["detailAmount"], 3.0) << file;
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace rawkiln::testing
