// Lateral chromatic aberration measured from the image: drawn images and
// generated DNGs whose red and blue are magnified by known factors (the DNGs
// developed by the real engine) give those factors back, a file without any
// gives exactly 1, a lens lensfun profiles without TCA comes out with its
// fringes reduced, and the corpus's camera files that lensfun profiles give
// plausible factors.
#include "lens/ca_estimate.h"
#include "testkit/dng_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

namespace rawkiln::testing {
namespace {

const fs::path kCorpus = RAWKILN_CORPUS;

std::vector<std::string> withLens(const char* state)
{
    std::vector<std::string> options = kColorimetric;
    for (std::size_t i = 0; i + 1 < options.size(); i += 2) {
        if (options[i] == "--lens-correction") {
            options[i + 1] = state;
        }
    }
    return options;
}

std::vector<float> toRgba(const Kvt16& image)
{
    std::vector<float> rgba(4 * std::size_t(image.width) * image.height, 1.0f);
    for (std::size_t i = 0; i < std::size_t(image.width) * image.height; ++i) {
        for (int c = 0; c < 3; ++c) {
            rgba[4 * i + std::size_t(c)] = float(image.samples[3 * i + std::size_t(c)] / 65535.0);
        }
    }
    return rgba;
}

LateralCa estimateOf(const Kvt16& image)
{
    std::vector<float> rgba = toRgba(image);
    return estimateLateralCa(FloatImage{rgba.data(), int(image.width), int(image.height)});
}

// A neutral scene of squares and discs of several sizes, edges in every
// direction, for fringes to show on.
synth::Rgb neutralTargets(double x, double y)
{
    const double cell = 48.0;
    const double cx = cell * (std::floor(x / cell) + 0.5), cy = cell * (std::floor(y / cell) + 0.5);
    const int kind = (int(std::floor(x / cell)) + 2 * int(std::floor(y / cell))) % 3;
    const double dx = x - cx, dy = y - cy;
    bool inside = false;
    if (kind == 0) {
        inside = std::hypot(dx, dy) < 15.0;
    } else if (kind == 1) {
        inside = std::fabs(dx) < 14.0 && std::fabs(dy) < 14.0;
    } else {
        inside = std::fabs(dx + dy) < 13.0 && std::fabs(dx - dy) < 26.0;
    }
    const double v = inside ? 0.7 : 0.08;
    return {v, v, v};
}

// Mean |R - G| + |B - G| over the pixels of the outer half of the radius
// where green changes strongly (the edges): a neutral scene's fringes.
double fringe(const Kvt16& image)
{
    const double cx = 0.5 * (image.width - 1), cy = 0.5 * (image.height - 1), corner = std::hypot(cx, cy);
    double sum = 0;
    int n = 0;
    for (std::uint32_t y = 8; y + 8 < image.height; ++y) {
        for (std::uint32_t x = 8; x + 8 < image.width; ++x) {
            if (std::hypot(x - cx, y - cy) < 0.5 * corner) {
                continue;
            }
            const double gx = image.at(x + 1, y, 1) - image.at(x - 1, y, 1);
            const double gy = image.at(x, y + 1, 1) - image.at(x, y - 1, 1);
            if (std::hypot(gx, gy) < 0.1) {
                continue;
            }
            const double g = image.at(x, y, 1);
            sum += std::fabs(image.at(x, y, 0) - g) + std::fabs(image.at(x, y, 2) - g);
            ++n;
        }
    }
    return n > 0 ? sum / n : 0.0;
}

// Straight from a drawn image (no mosaic): neutral targets, each channel
// drawn at its own magnification, supersampled; the estimate lies within
// 0.02 % of each factor.
TEST(RawkilnLateralCaDrawn, EstimateFindsKnownScales)
{
    const int w = 1200, h = 800;
    struct Case {
        double red, blue;
    };
    for (const Case& c : {Case{1.0005, 0.9995}, Case{1.0, 1.0}, Case{0.999, 1.0012}}) {
        std::vector<float> rgba(4 * std::size_t(w) * h, 1.0f);
        const double cx = 0.5 * w, cy = 0.5 * h;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const double k[3] = {c.red, 1.0, c.blue};
                for (int ch = 0; ch < 3; ++ch) {
                    double sum = 0;
                    for (int sy = 0; sy < 4; ++sy) {
                        for (int sx = 0; sx < 4; ++sx) {
                            const double px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
                            sum += neutralTargets(cx + (px - cx) / k[ch], cy + (py - cy) / k[ch]).g;
                        }
                    }
                    rgba[4 * (std::size_t(y) * w + std::size_t(x)) + std::size_t(ch)] = float(sum / 16);
                }
            }
        }
        const LateralCa ca = estimateLateralCa(FloatImage{rgba.data(), w, h});
        std::cout << "[ ca ] drawn: red " << c.red << " -> " << ca.red << ", blue " << c.blue << " -> " << ca.blue << "\n";
        EXPECT_NEAR(ca.red, c.red, 0.0002);
        EXPECT_NEAR(ca.blue, c.blue, 0.0002);
    }
}

class RawkilnLateralCa : public DngFixture {};

// Neutral targets drawn with known factors, through our demosaic: the
// estimate goes the drawn way, by the part of it the developed image shows,
// and a file without aberration gives exactly 1 (so the image is not
// touched by it), with noise too.
TEST_F(RawkilnLateralCa, EstimateFindsKnownScales)
{
    struct Case {
        double red, blue;
        std::uint32_t width, height;
        double noise;
    };
    const Case cases[] = {
        {1.0, 1.0, 1200, 800, 0.0},          {1.0005, 0.9995, 1200, 800, 0.0},
        {0.9993, 1.0008, 1200, 800, 0.0},    {1.0015, 0.999, 1200, 800, 0.0},
        {1.0005, 0.9995, 1200, 800, 40.0},   {1.0, 1.0, 1200, 800, 40.0},
        {1.0003, 0.9997, 2400, 1600, 20.0},
    };
    for (const Case& c : cases) {
        synth::DngOptions o;
        o.width = c.width;
        o.height = c.height;
        o.caRed = c.red;
        o.caBlue = c.blue;
        o.supersampling = 4;
        o.scene = neutralTargets;
        o.noiseSigma = c.noise;
        o.iso = c.noise > 0 ? 1600 : 100;
        const Kvt16 image = decode(write(o), kColorimetric);
        const LateralCa ca = estimateOf(image);
        std::cout << "[ ca ] " << c.width << " x " << c.height << ", noise " << c.noise << ": red " << c.red
                  << " -> " << ca.red << ", blue " << c.blue << " -> " << ca.blue << "\n";
        // Our demosaic draws part of red's and blue's edges into green
        // (its green at a red site follows red's curvature), so the
        // aberration seen in the developed image, which is what the
        // correction can remove, is a part of the drawn one: the estimate
        // lies between 1 and the drawn factor, at least 35 % of the way.
        const double drawn[2] = {c.red, c.blue}, found[2] = {ca.red, ca.blue};
        for (int ch = 0; ch < 2; ++ch) {
            if (drawn[ch] == 1.0) {
                EXPECT_EQ(found[ch], 1.0) << ch;
                continue;
            }
            const double part = (found[ch] - 1.0) / (drawn[ch] - 1.0);
            EXPECT_GE(part, 0.35) << ch << ": " << found[ch] << " for " << drawn[ch];
            EXPECT_LE(part, 1.0 + 0.0002 / std::fabs(drawn[ch] - 1.0)) << ch << ": " << found[ch] << " for " << drawn[ch];
        }
    }
}

// A body and lens lensfun profiles without TCA: lens correction measures
// the aberration and removes most of the fringes on neutral targets.
TEST_F(RawkilnLateralCa, LensCorrectionReducesFringesWhereTheProfileHasNoTca)
{
    synth::DngOptions o;
    o.width = 1600;
    o.height = 1066;
    o.make = "NIKON CORPORATION";
    o.model = "NIKON D750";
    o.lensMake = "Nikon";
    o.lensModel = "AF-S Nikkor 50mm f/1.8G";
    o.focalLength = 50;
    o.fNumber = 4;
    o.scene = neutralTargets;
    o.supersampling = 4;
    o.caRed = 1.0012;
    o.caBlue = 0.9988;
    const std::string path = write(o);
    const Kvt16 off = decode(path, withLens("off"));
    const Kvt16 on = decode(path, withLens("on"));
    synth::DngOptions clean = o;
    clean.caRed = clean.caBlue = 1.0;
    const std::string cleanPath = write(clean, "clean.dng");
    const Kvt16 cleanOff = decode(cleanPath, withLens("off"));
    const Kvt16 cleanOn = decode(cleanPath, withLens("on"));
    // The fringes the aberration adds to those of the same file drawn
    // without it, each with lens correction off and on (distortion and
    // vignetting alike).
    const double before = fringe(off) - fringe(cleanOff), after = fringe(on) - fringe(cleanOn);
    std::cout << "[ ca ] fringe |R-G|+|B-G| on edges added by the aberration: " << before << " uncorrected, "
              << after << " corrected\n";
    EXPECT_GT(before, 0.01);
    EXPECT_LT(after, 0.7 * before);
}

// The corpus's camera files whose lens lensfun profiles: the factors found
// (printed for the record) stay within a lens's plausible range.
TEST_F(RawkilnLateralCa, CorpusFilesGivePlausibleFactors)
{
    const char* files[] = {"raw/digicam_CanonG2_CRW_0304.CRW", "raw/digicam_CanonG2_CRW_0305.CRW",
                           "raw/digicam_CanonG2_CRW_0313.CRW", "raw/digicam_CanonS40_CRW_0101.CRW",
                           "raw/digicam_CanonS40_CRW_0104.CRW", "raw/digicam_CanonS40_CRW_0119.CRW"};
    for (const char* name : files) {
        const fs::path path = kCorpus / name;
        if (!fs::exists(path)) {
            GTEST_SKIP() << "corpus not found: " << path;
        }
        const Kvt16 image = decode(path.string(), kColorimetric);
        const LateralCa ca = estimateOf(image);
        std::cout << "[ ca ] " << name << ": red " << ca.red << ", blue " << ca.blue << "\n";
        EXPECT_NEAR(ca.red, 1.0, 0.004);
        EXPECT_NEAR(ca.blue, 1.0, 0.004);
    }
}

}  // namespace
}  // namespace rawkiln::testing
