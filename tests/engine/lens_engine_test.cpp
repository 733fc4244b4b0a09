// SPDX-License-Identifier: GPL-3.0-or-later
// Lens correction through the real engine, on generated DNGs: a barrel-
// distorted grid corrected by the file's own WarpRectilinear opcode comes
// out straight, a vignetted flat field corrected by FixVignetteRadial comes
// out flat, a corrupt opcode list is left out without harm, and a camera and
// lens in lensfun's database are found and corrected.
#include "testkit/dng_fixture.h"
#include "testkit/opcode_bytes.h"

#include <gtest/gtest.h>

#include <cmath>

namespace rawkiln::testing {
namespace {

constexpr double kBarrel = -0.08;  // kr1 of the warp that undoes the distortion
constexpr double kSpacing = 40.0;

std::vector<std::string> lensOn()
{
    std::vector<std::string> options = kColorimetric;
    for (std::size_t i = 0; i + 1 < options.size(); i += 2) {
        if (options[i] == "--lens-correction") {
            options[i + 1] = "on";
        }
    }
    return options;
}

// The grid a barrel lens records: the straight grid seen through the
// inverse of the warp p = c + m d (1 + kBarrel r^2).
synth::Rgb distortedGrid(double x, double y, double w, double h)
{
    const double cx = w / 2, cy = h / 2, m = std::hypot(cx, cy);
    const double dx = (x - cx) / m, dy = (y - cy) / m, rd = std::hypot(dx, dy);
    double ru = rd;
    for (int i = 0; i < 30; ++i) {
        ru -= (ru * (1 + kBarrel * ru * ru) - rd) / (1 + 3 * kBarrel * ru * ru);
    }
    const double s = rd > 0 ? ru / rd : 1.0;
    const double ux = cx + m * dx * s, uy = cy + m * dy * s;
    auto line = [](double v) {
        const double d = v - kSpacing * std::round(v / kSpacing);
        return std::exp(-d * d / (2.0 * 1.5 * 1.5));
    };
    const double v = 0.1 + 0.6 * std::max(line(ux), line(uy));
    return {v, v, v};
}

// For each horizontal grid line near the image's middle rows, the spread
// (max - min) of its centroid row over columns between the vertical lines.
double worstLineBend(const Kvt16& image)
{
    double worst = 0;
    for (double row = 80; row <= 320; row += kSpacing) {
        double low = 1e9, high = -1e9;
        for (std::uint32_t x = 80; x <= 520; x += std::uint32_t(kSpacing)) {
            // Find the line near `row` at this column: centroid over +-14 rows.
            double sum = 0, weighted = 0;
            for (int y = int(row) - 14; y <= int(row) + 14; ++y) {
                const double v = std::max(0.0, image.at(x + 20, std::uint32_t(y), 1) - 0.1);
                sum += v;
                weighted += v * (y + 0.5);
            }
            if (sum > 0) {
                const double centre = weighted / sum;
                low = std::min(low, centre);
                high = std::max(high, centre);
            }
        }
        worst = std::max(worst, high - low);
    }
    return worst;
}

class RawkilnLensEngine : public DngFixture {};

TEST_F(RawkilnLensEngine, WarpOpcodeStraightensABarrelDistortedGrid)
{
    synth::DngOptions options;
    options.scene = [](double x, double y) { return distortedGrid(x, y, 600, 400); };
    options.opcodeList3 = list({warpOp({{{1.0, kBarrel, 0, 0}, {0, 0}}})});
    const std::string path = write(options);

    const Captured probe = runProgram(kRawkiln, {"probe", path});
    const json report = json::parse(probe.out);
    EXPECT_EQ(report["lensCorrectionSupported"], true);
    EXPECT_EQ(report["lensCorrectionEnabled"], true);

    const double bent = worstLineBend(decode(path, kColorimetric));
    const double straight = worstLineBend(decode(path, lensOn()));
    RecordProperty("bendBeforePx", std::to_string(bent));
    RecordProperty("bendAfterPx", std::to_string(straight));
    EXPECT_GT(bent, 3.0);
    EXPECT_LT(straight, 0.3);
}

TEST_F(RawkilnLensEngine, VignetteOpcodeFlattensAFlatField)
{
    // Gain g(r) = 1 + 0.6 r^2 + 0.2 r^4 undoes the fall-off; r is relative to
    // the farthest corner.
    synth::DngOptions options;
    options.scene = [](double x, double y) {
        const double dx = (x - 300) / 360.555, dy = (y - 200) / 360.555;
        const double r2 = dx * dx + dy * dy;
        const double v = 0.4 / (1 + 0.6 * r2 + 0.2 * r2 * r2);
        return synth::Rgb{v, v, v};
    };
    const double k[5] = {0.6, 0.2, 0, 0, 0};
    options.opcodeList3 = list({vignetteOp(k)});
    const std::string path = write(options);
    const Kvt16 before = decode(path, kColorimetric);
    const Kvt16 after = decode(path, lensOn());
    const double centreBefore = before.mean(290, 190, 310, 210, 1);
    const double cornerBefore = before.mean(10, 10, 30, 30, 1);
    const double centre = after.mean(290, 190, 310, 210, 1);
    const double corner = after.mean(10, 10, 30, 30, 1);
    RecordProperty("cornerToCentreBefore", std::to_string(cornerBefore / centreBefore));
    RecordProperty("cornerToCentreAfter", std::to_string(corner / centre));
    EXPECT_LT(cornerBefore / centreBefore, 0.65);
    EXPECT_NEAR(corner / centre, 1.0, 0.01);
    EXPECT_NEAR(centre, 0.4, 0.01);
}

TEST_F(RawkilnLensEngine, CorruptOpcodeListIsLeftOut)
{
    synth::DngOptions plainOptions;
    const Kvt16 plain = decode(write(plainOptions, "plain.dng"), kColorimetric);
    for (const std::vector<std::uint8_t>& bad :
         {std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1, 1, 3},
          std::vector<std::uint8_t>(64, 0xab),
          [] {
              // A warp list cut short inside its coefficients.
              const auto bytes = list({warpOp({{{1.0, kBarrel, 0, 0}, {0, 0}}})});
              return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 40);
          }()}) {
        synth::DngOptions options;
        options.opcodeList3 = bad;
        const std::string path = write(options);
        const json report = json::parse(runProgram(kRawkiln, {"probe", path}).out);
        EXPECT_EQ(report["lensCorrectionSupported"], false);
        const Kvt16 image = decode(path, lensOn());
        EXPECT_EQ(image.samples, plain.samples);
    }
}

TEST_F(RawkilnLensEngine, LensfunProfileIsFoundForAKnownCameraAndLens)
{
    synth::DngOptions options;
    options.make = "NIKON CORPORATION";
    options.model = "NIKON D750";
    options.lensMake = "Nikon";
    options.lensModel = "AF-S Nikkor 24-120mm f/4G ED VR";
    options.focalLength = 24;
    options.fNumber = 4;
    const std::string path = write(options);
    const json report = json::parse(runProgram(kRawkiln, {"probe", path}).out);
    EXPECT_EQ(report["lensCorrectionSupported"], true);
    EXPECT_EQ(report["lensCorrectionEnabled"], true);
    const Kvt16 off = decode(path, kColorimetric);
    const Kvt16 on = decode(path, lensOn());
    // Vignetting correction brightens the corners more than the centre.
    const double centreGain = on.mean(290, 190, 310, 210, 1) / off.mean(290, 190, 310, 210, 1);
    const double cornerGain = on.mean(4, 4, 24, 24, 1) / off.mean(4, 4, 24, 24, 1);
    EXPECT_GT(cornerGain, centreGain * 1.05);

    synth::DngOptions unknown = options;
    unknown.lensModel = "Kilnworks Imaginary 12-400mm f/1.0";
    const json none = json::parse(runProgram(kRawkiln, {"probe", write(unknown, "u.dng")}).out);
    EXPECT_EQ(none["lensCorrectionSupported"], false);
    EXPECT_EQ(none["lensCorrectionEnabled"], false);
}

// Real bodies and lenses as cameras write them (maker and model strings as
// in their files, lossless-JPEG tiles, high-ISO noise): probe and decode
// find the same lens correction, and where there is one it changes the
// picture. The lookup reads only the database entries the file needs, so
// each row crosses a different set of database files and entries.
TEST_F(RawkilnLensEngine, ProbeAndDecodeAgreeOnRealBodiesAndLenses)
{
    const struct {
        const char* make;
        const char* model;
        const char* lensMake;
        const char* lensModel;
        double focal, fNumber;
        bool profiled;
    } cases[] = {
        {"NIKON CORPORATION", "NIKON D750", "Nikon", "AF-S Nikkor 24-120mm f/4G ED VR", 35, 5.6, true},
        {"NIKON CORPORATION", "NIKON D850", "Nikon", "AF-S Nikkor 50mm f/1.8G", 50, 4, true},
        {"SONY", "ILCE-7M3", "", "FE 24-105mm F4 G OSS", 50, 8, true},
        {"Canon", "Canon EOS 5D Mark III", "Canon", "EF50mm f/1.8 STM", 50, 2.8, true},
        {"Canon", "Canon EOS 5D Mark II", "Canon", "EF24-105mm f/4L IS USM", 24, 8, true},
        {"NIKON CORPORATION", "NIKON D750", "Nikon", "Kilnworks Imaginary 12-400mm f/1.0", 35, 5.6, false},
        {"Kilnworks", "Synthetic One", "", "AF-S Nikkor 24-120mm f/4G ED VR", 35, 5.6, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        synth::DngOptions options;
        options.make = c.make;
        options.model = c.model;
        options.lensMake = c.lensMake;
        options.lensModel = c.lensModel;
        options.focalLength = c.focal;
        options.fNumber = c.fNumber;
        options.iso = 1600;
        options.noiseSigma = 60;
        options.losslessJpeg = true;
        const std::string path = write(options, "real" + std::to_string(index++) + ".dng");
        const json probe = json::parse(runProgram(kRawkiln, {"probe", path}).out);
        const Captured r = runProgram(kRawkiln, {"decode", path, (dir / "out.kvt16").string()});
        ASSERT_EQ(r.status, 0) << c.model << " " << c.lensModel << r.err;
        const json decoded = json::parse(r.out);
        EXPECT_EQ(probe["lensCorrectionSupported"], c.profiled) << c.model << " " << c.lensModel;
        EXPECT_EQ(decoded["lensCorrectionSupported"], probe["lensCorrectionSupported"]) << c.lensModel;
        EXPECT_EQ(decoded["lensCorrectionEnabled"], probe["lensCorrectionEnabled"]) << c.lensModel;
        if (c.profiled) {
            EXPECT_NE(decode(path, lensOn()).samples, decode(path, kColorimetric).samples) << c.lensModel;
        }
    }
}

}  // namespace
}  // namespace rawkiln::testing
