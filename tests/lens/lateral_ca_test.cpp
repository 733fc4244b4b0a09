// Lateral chromatic aberration measured from the image: drawn images and
// the raw mosaics of generated DNGs whose red and blue are magnified by
// known factors give those factors back, a file without any gives exactly
// 1, a lens lensfun profiles without TCA comes out with its fringes reduced
// (whatever the orientation), and the corpus's camera files that lensfun
// profiles give plausible factors.
#include "engine/libraw/mosaic.h"
#include "lens/ca_estimate.h"
#include "testkit/dng_fixture.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <memory>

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

// The estimate on a file's raw mosaic, as the engine makes it: LibRaw
// unpacks, the engine's mapping gives the mosaic. False when the file is not
// a mosaic the engine demosaics itself.
bool mosaicEstimateOf(const std::string& path, LateralCa& ca)
{
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    if (raw->open_file(path.c_str()) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS) {
        return false;
    }
    BayerMosaic mosaic;
    float matrix[3][3];
    int flip = 0;
    if (bayerMosaicFrom(*raw, mosaic, matrix, flip) != nullptr) {
        return false;
    }
    ca = estimateLateralCaOnMosaic(caMosaicOf(mosaic));
    return true;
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

// The same targets as a lens draws them: every edge blurred by a Gaussian
// point spread of `sigma` pixels (across a straight edge, a Gaussian edge
// profile; near the squares' corners the distance is the larger of the two
// sides').
std::function<synth::Rgb(double, double)> softTargets(double sigma)
{
    return [sigma](double x, double y) {
        const double cell = 48.0;
        const double cx = cell * (std::floor(x / cell) + 0.5), cy = cell * (std::floor(y / cell) + 0.5);
        const int kind = (int(std::floor(x / cell)) + 2 * int(std::floor(y / cell))) % 3;
        const double dx = x - cx, dy = y - cy;
        double outside = 0;  // signed distance to the shape's boundary, negative inside
        if (kind == 0) {
            outside = std::hypot(dx, dy) - 15.0;
        } else if (kind == 1) {
            outside = std::max(std::fabs(dx), std::fabs(dy)) - 14.0;
        } else {
            const double u = std::fabs(dx + dy) / std::sqrt(2.0), v = std::fabs(dx - dy) / std::sqrt(2.0);
            outside = std::max(u - 13.0 / std::sqrt(2.0), v - 26.0 / std::sqrt(2.0));
        }
        const double inside = 0.5 * std::erfc(outside / (sigma * std::sqrt(2.0)));
        const double v = 0.08 + 0.62 * inside;
        return synth::Rgb{v, v, v};
    };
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

// Neutral targets drawn with known factors into the mosaic: the estimate on
// the mosaic finds each within 0.02 %, with noise up to ISO 6400's, for
// every Bayer pattern, rotated and lossless-JPEG files too, and a file
// without aberration gives exactly 1 (so the image is not touched by it).
// Most scenes are blurred as a lens draws them (a point spread of 0.6
// pixels); two are pixel-sharp, the squares' edges all at one phase of the
// red and blue sites' lattice, where each edge's red position is known
// only to within its sites' spacing: the worst case.
TEST_F(RawkilnLateralCa, MosaicEstimateFindsKnownScales)
{
    struct Case {
        double red, blue;
        std::uint32_t width, height;
        double noise;
        std::uint32_t iso;
        const char* cfa;
        std::uint16_t orientation;
        bool losslessJpeg;
        bool sharp;
    };
    const Case cases[] = {
        {1.0, 1.0, 1200, 800, 0.0, 100, "RGGB", 1, false, false},
        {1.0005, 0.9995, 1200, 800, 0.0, 100, "RGGB", 1, false, false},
        {0.9993, 1.0008, 1200, 800, 0.0, 100, "BGGR", 1, false, false},
        {1.0015, 0.999, 1200, 800, 0.0, 100, "GRBG", 6, false, false},
        {1.0005, 0.9995, 1200, 800, 0.0, 100, "GBRG", 3, true, false},
        {1.0005, 0.9995, 1200, 800, 60.0, 1600, "RGGB", 1, true, false},
        {1.0, 1.0, 1200, 800, 60.0, 1600, "RGGB", 1, true, false},
        {1.0005, 0.9995, 1200, 800, 120.0, 6400, "GRBG", 8, true, false},
        {1.0, 1.0, 1200, 800, 120.0, 6400, "BGGR", 1, true, false},
        {1.0003, 0.9997, 2400, 1600, 20.0, 400, "RGGB", 1, false, false},
        {1.0005, 0.9995, 1200, 800, 0.0, 100, "RGGB", 1, false, true},
        {1.0005, 0.9995, 1200, 800, 60.0, 1600, "GBRG", 3, true, true},
    };
    for (const Case& c : cases) {
        synth::DngOptions o;
        o.width = c.width;
        o.height = c.height;
        o.make = "Canon";
        o.model = "Canon EOS 5D Mark II";
        o.caRed = c.red;
        o.caBlue = c.blue;
        o.supersampling = c.sharp ? 4 : 2;
        o.scene = c.sharp ? std::function<synth::Rgb(double, double)>(neutralTargets) : softTargets(0.6);
        o.noiseSigma = c.noise;
        o.iso = c.iso;
        o.cfa = c.cfa;
        o.orientation = c.orientation;
        o.losslessJpeg = c.losslessJpeg;
        LateralCa ca;
        ASSERT_TRUE(mosaicEstimateOf(write(o), ca));
        std::cout << "[ ca ] " << c.width << " x " << c.height << " " << c.cfa << " orientation " << c.orientation
                  << (c.sharp ? " sharp" : " soft") << ", noise " << c.noise << ": red " << c.red << " -> "
                  << ca.red << ", blue " << c.blue << " -> " << ca.blue << "\n";
        const double drawn[2] = {c.red, c.blue}, found[2] = {ca.red, ca.blue};
        for (int ch = 0; ch < 2; ++ch) {
            if (drawn[ch] == 1.0) {
                EXPECT_EQ(found[ch], 1.0) << ch;
            } else {
                EXPECT_NEAR(found[ch], drawn[ch], 0.0002) << ch;
            }
        }
    }
}

// Mosaics the estimate cannot read give exactly 1.
TEST(RawkilnLateralCaMosaic, UnreadableMosaicsGiveOne)
{
    std::vector<std::uint16_t> raw(128 * 128, 1000);
    CaMosaic m;
    m.raw = raw.data();
    m.stride = 128;
    m.width = m.height = 128;
    struct Case {
        int cfa[2][2];
        int width;
    };
    const Case cases[] = {{{{0, 1}, {1, 1}}, 128}, {{{0, 3}, {1, 2}}, 128}, {{{0, 1}, {1, 2}}, 60}};
    for (const Case& c : cases) {
        CaMosaic bad = m;
        bad.width = c.width;
        for (int r = 0; r < 2; ++r) {
            for (int k = 0; k < 2; ++k) {
                bad.cfa[r][k] = c.cfa[r][k];
            }
        }
        const LateralCa ca = estimateLateralCaOnMosaic(bad);
        EXPECT_EQ(ca.red, 1.0f);
        EXPECT_EQ(ca.blue, 1.0f);
    }
}

// A body and lens lensfun profiles without TCA: lens correction measures
// the aberration on the mosaic and removes most of the fringes on neutral
// targets, upright and rotated, clean and at ISO 1600 from lossless-JPEG
// data.
TEST_F(RawkilnLateralCa, LensCorrectionReducesFringesWhereTheProfileHasNoTca)
{
    struct Case {
        std::uint16_t orientation;
        double noise;
        bool losslessJpeg;
    };
    for (const Case& c : {Case{1, 0.0, false}, Case{6, 60.0, true}}) {
        synth::DngOptions o;
        o.width = 1600;
        o.height = 1066;
        o.make = "NIKON CORPORATION";
        o.model = "NIKON D750";
        o.lensMake = "Nikon";
        o.lensModel = "AF-S Nikkor 50mm f/1.8G";
        o.focalLength = 50;
        o.fNumber = 4;
        o.scene = softTargets(0.6);
        o.supersampling = 2;
        o.caRed = 1.0012;
        o.caBlue = 0.9988;
        o.orientation = c.orientation;
        o.noiseSigma = c.noise;
        o.iso = c.noise > 0 ? 1600 : 100;
        o.losslessJpeg = c.losslessJpeg;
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
        std::cout << "[ ca ] orientation " << c.orientation << ", noise " << c.noise
                  << ": fringe |R-G|+|B-G| on edges added by the aberration: " << before << " uncorrected, " << after
                  << " corrected\n";
        EXPECT_GT(before, 0.01);
        EXPECT_LT(after, 0.6 * before);
    }
}

// The corpus's camera files whose lens lensfun profiles: the factors found
// on the mosaic (printed for the record, beside those the developed image
// shows) stay within a lens's plausible range.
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
        LateralCa ca;
        ASSERT_TRUE(mosaicEstimateOf(path.string(), ca)) << name;
        const LateralCa developed = estimateOf(decode(path.string(), kColorimetric));
        std::cout << "[ ca ] " << name << ": mosaic red " << ca.red << ", blue " << ca.blue << "; developed red "
                  << developed.red << ", blue " << developed.blue << "\n";
        EXPECT_NEAR(ca.red, 1.0, 0.004);
        EXPECT_NEAR(ca.blue, 1.0, 0.004);
    }
}

}  // namespace
}  // namespace rawkiln::testing
