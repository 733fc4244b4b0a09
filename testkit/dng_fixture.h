// SPDX-License-Identifier: GPL-3.0-or-later
// A test fixture for the real engine through the rawkiln binary: writes
// generated DNGs into a private folder, decodes them and reads the KVT16
// result back, with colour-difference helpers.
#pragma once

#include "testkit/kvt16_reader.h"
#include "testkit/synthetic_dng.h"
#include "testkit/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace rawkiln::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// RAWKILN_BINARY has to be defined as a string when this header is compiled. Its value is the
// program that every decode in the fixture runs.
inline const std::string kRawkiln = RAWKILN_BINARY;

struct Lab {
    double l, a, b;
};

// Treats the input as linear sRGB with no gamma decoding. It goes to XYZ through the sRGB matrix
// and then to CIE Lab with the D65 white. White (1, 1, 1) gives x ≈ 0.95047, y ≈ 1 and z ≈ 1.0888,
// so fx, fy and fz are all about 1 and the result is L 100, a 0, b 0.
inline Lab toLab(const synth::Rgb& c)
{
    const double x = 0.4124564 * c.r + 0.3575761 * c.g + 0.1804375 * c.b;
    const double y = 0.2126729 * c.r + 0.7151522 * c.g + 0.0721750 * c.b;
    const double z = 0.0193339 * c.r + 0.1191920 * c.g + 0.9503041 * c.b;
    auto f = [](double t) {
        return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0;
    };
    const double fx = f(x / 0.95047), fy = f(y), fz = f(z / 1.08883);
    return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

// Plain Euclidean distance in Lab (CIE76), with no weighting of lightness, chroma or hue.
inline double deltaE(const synth::Rgb& p, const synth::Rgb& q)
{
    const Lab a = toLab(p), b = toLab(q);
    return std::sqrt((a.l - b.l) * (a.l - b.l) + (a.a - b.a) * (a.a - b.a) +
                     (a.b - b.b) * (a.b - b.b));
}

class DngFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder name holds the process id and the test name, so parallel test processes and
        // the tests of one run each get their own folder.
        dir = fs::temp_directory_path() /
              ("rawkiln-dng-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears whatever a crashed earlier run with the same pid and test name may have left.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const synth::DngOptions& options, const std::string& name = "in.dng")
    {
        const std::string path = (dir / name).string();
        // EXPECT rather than ASSERT: a failed write marks the test failed but still returns the
        // path, so the later decode fails too.
        EXPECT_TRUE(synth::writeDng(path, options));
        return path;
    }

    // Decodes and reads the result back; fails the test on any error.
    Kvt16 decode(const std::string& input, const std::vector<std::string>& options,
                 json* report = nullptr)
    {
        // Every decode writes the same out.kvt16, so each call replaces the previous result.
        const std::string output = (dir / "out.kvt16").string();
        std::vector<std::string> args{"decode", input, output};
        args.insert(args.end(), options.begin(), options.end());
        const Captured r = runProgram(kRawkiln, args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Any text on stderr fails the test, even when the exit status is 0.
        EXPECT_EQ(r.err, "");
        Kvt16 image;
        EXPECT_TRUE(parseKvt16(readFileBytes(output), image));
        // The report is stdout parsed as JSON, and json::parse throws when stdout is not JSON.
        if (report != nullptr) {
            *report = json::parse(r.out);
        }
        return image;
    }

    synth::Rgb patchMean(const Kvt16& image, const synth::Patch& patch)
    {
        // Averages each channel over the patch's central rectangle in image pixels, not over the
        // whole patch.
        const synth::PixelRect r = synth::patchCentre(patch, image.width, image.height);
        return {image.mean(r.x0, r.y0, r.x1, r.y1, 0), image.mean(r.x0, r.y0, r.x1, r.y1, 1),
                image.mean(r.x0, r.y0, r.x1, r.y1, 2)};
    }

    fs::path dir;
};

// Boost 0, every other amount 0, gamut mapping and lens correction off: the
// plain linear development.
inline const std::vector<std::string> kColorimetric = {
    "--boost", "0", "--gamut", "off", "--lens-correction", "off", "--luma-nr", "0",
    "--color-nr", "0", "--sharpness", "0", "--contrast", "0", "--detail", "0",
    "--moire", "0", "--local-tone", "0"};


}  // namespace rawkiln::testing
