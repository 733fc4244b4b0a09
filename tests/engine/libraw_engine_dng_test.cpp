// SPDX-License-Identifier: GPL-3.0-or-later
// The real engine through the rawkiln binary, on DNGs generated with a known
// scene: sizes and orientation, the colorimetric development, the base curve
// and gamut mapping, determinism, and damaged files.
#include "testkit/dng_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace rawkiln::testing {
namespace {

// Empty subclass of DngFixture, so these tests share its write, decode and dir helpers under their
// own suite name.
class RawkilnEngineDng : public DngFixture {};

TEST_F(RawkilnEngineDng, ProbeReportsTheFileAsWritten)
{
    synth::DngOptions options;
    options.width = 640;
    options.height = 420;
    const Captured r = runProgram(kRawkiln, {"probe", write(options)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const json report = json::parse(r.out);
    // The probe report has exactly 28 keys, so adding or removing any field of it fails here
    // before the individual checks run.
    EXPECT_EQ(report.size(), 28u);
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["supported"], true);
    EXPECT_EQ(report["width"], 640);
    EXPECT_EQ(report["height"], 420);
    EXPECT_EQ(report["nativeWidth"], 640);
    // A generated DNG offers a single decoder version, "9.dng", and the probe both lists and
    // selects it.
    EXPECT_EQ(report["supportedDecoderVersions"], json({"9.dng"}));
    EXPECT_EQ(report["selectedDecoderVersion"], "9.dng");
    EXPECT_EQ(report["raw9Available"], true);
    EXPECT_EQ(report["boostAmount"], 1.0);
    EXPECT_EQ(report["gamutMappingEnabled"], true);
}

TEST_F(RawkilnEngineDng, ColorimetricDevelopmentGivesBackTheScene)
{
    synth::DngOptions options;
    const Kvt16 image = decode(write(options), kColorimetric);
    ASSERT_EQ(image.width, options.width);
    double sum = 0, worst = 0;
    for (const synth::Patch& patch : synth::defaultPatches()) {
        // Mean and worst error are kept apart, so one badly developed patch fails the test even
        // when the average stays small.
        const double e = deltaE(patchMean(image, patch), patch.value);
        sum += e;
        worst = std::max(worst, e);
    }
    const double mean = sum / double(synth::defaultPatches().size());
    RecordProperty("meanDeltaE76", std::to_string(mean));
    EXPECT_LT(mean, 0.2);
    EXPECT_LT(worst, 0.5);
}

TEST_F(RawkilnEngineDng, EveryCfaLayoutDevelopsTheSameColours)
{
    // Each layout is compared with the same patch values, and the layout and patch name go into
    // any failure message.
    for (const char* cfa : {"BGGR", "GRBG", "GBRG"}) {
        synth::DngOptions options;
        options.cfa = cfa;
        const Kvt16 image = decode(write(options), kColorimetric);
        for (const synth::Patch& patch : synth::defaultPatches()) {
            EXPECT_LT(deltaE(patchMean(image, patch), patch.value), 0.5) << cfa << " " << patch.name;
        }
    }
}

TEST_F(RawkilnEngineDng, OrientationIsAppliedWithRowZeroAtTheTop)
{
    synth::DngOptions base;
    base.width = 320;
    base.height = 200;
    // A bright marker near the sensor's top-left corner, dark elsewhere.
    base.scene = [](double x, double y) {
        return (x < 40 && y < 30) ? synth::Rgb{0.8, 0.8, 0.8} : synth::Rgb{0.05, 0.05, 0.05};
    };
    // Orientation values 1 to 8 are all tried; 5 to 8 transpose the image, so orientation 6 gives
    // a 200-wide, 320-high result.
    for (std::uint16_t orientation = 1; orientation <= 8; ++orientation) {
        synth::DngOptions options = base;
        options.orientation = orientation;
        json report;
        const Kvt16 image = decode(write(options), kColorimetric, &report);
        const bool swapped = orientation >= 5;
        ASSERT_EQ(image.width, swapped ? 200u : 320u) << orientation;
        // The reported size must be the oriented one, not the sensor's.
        EXPECT_EQ(report["width"], image.width);
        EXPECT_EQ(report["height"], image.height);
        std::uint32_t x = 0, y = 0;
        // The sensor point (20, 15), inside the 40 by 30 marker, is mapped to where it should land
        // after orientation; (300, 180), far from it, must stay dark.
        synth::orientedPosition(orientation, 320, 200, 20, 15, x, y);
        EXPECT_GT(image.at(x, y, 1), 0.7) << "orientation " << orientation;
        synth::orientedPosition(orientation, 320, 200, 300, 180, x, y);
        EXPECT_LT(image.at(x, y, 1), 0.1) << "orientation " << orientation;
    }
}

TEST_F(RawkilnEngineDng, ExtendedValuesSurviveUntilTheQuantiser)
{
    // A saturated colour whose sRGB form has a negative channel: with gamut
    // mapping off it is clipped channel by channel; with it on, it is brought
    // inside with its luminance and hue kept.
    synth::DngOptions options;
    // Green is the largest channel, red next, and blue is negative, so the colour lies outside the
    // sRGB range.
    const synth::Rgb outside{0.02, 0.35, -0.04};
    options.scene = [outside](double, double) { return outside; };
    const std::string path = write(options);
    const Kvt16 off = decode(path, kColorimetric);
    std::vector<std::string> withGamut = kColorimetric;
    // Index 3 is taken to be the value of the gamut switch in kColorimetric, so that list's order
    // matters to this test.
    withGamut[3] = "on";
    const Kvt16 on = decode(path, withGamut);
    const std::uint32_t x0 = 200, y0 = 150, x1 = 400, y1 = 250;
    EXPECT_NEAR(off.mean(x0, y0, x1, y1, 1), 0.35, 0.01);
    EXPECT_LT(off.mean(x0, y0, x1, y1, 2), 0.001);  // clipped at 0
    const double r = on.mean(x0, y0, x1, y1, 0), g = on.mean(x0, y0, x1, y1, 1),
                 b = on.mean(x0, y0, x1, y1, 2);
    const Lab before = toLab(outside), after = toLab({r, g, b});
    // Hue is the angle in the Lab a-b plane; the difference is taken in degrees.
    const double turn = std::fabs(std::atan2(after.b, after.a) - std::atan2(before.b, before.a)) * 180.0 / M_PI;
    EXPECT_LT(turn, 5.0) << "hue kept";
    // Rec. 709 luminance of the original: 0.2126 * 0.02 + 0.7152 * 0.35 + 0.0722 * -0.04 is about
    // 0.2517, which the mapped colour must keep within 0.01.
    const double yOriginal = 0.2126 * 0.02 + 0.7152 * 0.35 + 0.0722 * -0.04;
    EXPECT_NEAR(0.2126 * r + 0.7152 * g + 0.0722 * b, yOriginal, 0.01);
    // The original's channel order g > r > b must survive the mapping.
    EXPECT_GT(g, r);
    EXPECT_GT(r, b);
}

TEST_F(RawkilnEngineDng, BoostAndShadowGrowWithTheirAmounts)
{
    synth::DngOptions options;
    const std::string path = write(options);
    // Patch 3 is asserted to be near 18% grey before it is used; patch 5 is used as the dark patch
    // without such a check.
    const synth::Patch& grey = synth::defaultPatches()[3];
    ASSERT_NEAR(grey.value.g, 0.18, 0.03) << grey.name;
    const synth::Patch& dark = synth::defaultPatches()[5];

    double previous = -1;
    // Gamut mapping is off so that only the curve changes the grey; each larger boost must
    // brighten it strictly.
    for (const char* boost : {"0", "0.5", "1"}) {
        const Kvt16 image = decode(path, {"--boost", boost, "--gamut", "off"});
        const double g = patchMean(image, grey).g;
        EXPECT_GT(g, previous) << boost;
        previous = g;
    }
    double shadow = -1;
    for (const char* amount : {"0", "1", "2"}) {
        json report;
        const Kvt16 image = decode(path, {"--boost-shadow", amount}, &report);
        const double g = patchMean(image, dark).g;
        EXPECT_GT(g, shadow) << amount;
        shadow = g;
        // The report echoes the shadow amount as a number, so "2" is reported as 2.0.
        EXPECT_EQ(report["boostShadowAmount"], std::atof(amount));
    }
    // No effect of the shadow amount without the curve.
    const Kvt16 a = decode(path, {"--boost", "0", "--boost-shadow", "0", "--gamut", "off"});
    // With boost 0 the shadow amount must leave every sample unchanged.
    const Kvt16 b = decode(path, {"--boost", "0", "--boost-shadow", "2", "--gamut", "off"});
    EXPECT_EQ(a.samples, b.samples);
}

TEST_F(RawkilnEngineDng, SameFileAndOptionsGiveIdenticalBytes)
{
    synth::DngOptions options;
    options.noiseSigma = 30;
    const std::string path = write(options);
    const Kvt16 first = decode(path, {});
    const Kvt16 second = decode(path, {});
    EXPECT_EQ(first.samples, second.samples);
    // LibRaw's OpenMP threads may change the speed, never the bytes.
    ::setenv("OMP_NUM_THREADS", "1", 1);
    const Kvt16 single = decode(path, {});
    ::unsetenv("OMP_NUM_THREADS");
    EXPECT_EQ(first.samples, single.samples);
}

TEST_F(RawkilnEngineDng, DamagedFilesEndWithAMessageAndLeaveTheOutputAlone)
{
    synth::DngOptions options;
    const std::vector<std::uint8_t> bytes = synth::makeDng(options);
    const std::string output = (dir / "keep.kvt16").string();
    // From a cut just short of the end down to a file holding only its first 1%.
    for (const double keep : {0.999, 0.7, 0.1, 0.01}) {
        const std::string path = (dir / "cut.dng").string();
        // The temporary stream writes the truncated prefix and is closed at the end of the
        // statement, before the program reads the file.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   std::streamsize(double(bytes.size()) * keep));
        // The output file is filled beforehand so the test can tell whether a failed decode wrote,
        // truncated or deleted it.
        std::ofstream(output) << "precious";

        const Captured probe = runProgram(kRawkiln, {"probe", path});
        // A damaged file still gives a probe that exits 0 with nothing on stderr and valid JSON.
        EXPECT_EQ(probe.status, 0);
        EXPECT_EQ(probe.err, "");
        EXPECT_NO_THROW(json::parse(probe.out));

        const Captured r = runProgram(kRawkiln, {"decode", path, output});
        EXPECT_EQ(r.status, 1) << keep;
        EXPECT_EQ(r.out, "");
        // Which message appears depends on how much of the file is left, so any of the three is
        // accepted.
        EXPECT_TRUE(r.err == "CIRAWFilter outputImage was nil\n" ||
                    r.err == "CIRAWFilter outputImage rendered all-black image\n" ||
                    r.err == "CIRAWFilter could not open file\n")
            << keep << ": " << r.err;
        EXPECT_EQ(readFileBytes(output), "precious");
    }
}

TEST_F(RawkilnEngineDng, PathsThatAreNoRawFile)
{
    const std::string text = (dir / "notes.txt").string();
    std::ofstream(text) << "not an image";
    const std::string empty = (dir / "empty.dng").string();
    // Opening and closing the stream leaves a zero-byte file.
    std::ofstream(empty).close();
    // A text file, an empty file, a directory and a path that does not exist.
    for (const std::string& path : {text, empty, dir.string(), (dir / "missing.nef").string()}) {
        const Captured r = runProgram(kRawkiln, {"probe", path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The probe reports the failure inside its JSON and still exits 0, while decode prints the
        // same message and exits 1.
        EXPECT_EQ(json::parse(r.out)["error"], "CIRAWFilter could not open file") << path;
        const Captured d = runProgram(kRawkiln, {"decode", path, (dir / "o.kvt16").string()});
        EXPECT_EQ(d.status, 1);
        EXPECT_EQ(d.err, "CIRAWFilter could not open file\n");
        // A decode that fails must create no output file at all.
        EXPECT_FALSE(fs::exists(dir / "o.kvt16"));
    }
}

}  // namespace
}  // namespace rawkiln::testing
