// SPDX-License-Identifier: GPL-3.0-or-later
// Lateral chromatic aberration measured from the image: drawn images and
// the raw mosaics of generated DNGs whose red and blue are magnified by
// known factors give those factors back, a file without any gives exactly
// 1, a lens lensfun profiles without TCA comes out with its fringes reduced
// (whatever the orientation), and the corpus's camera files that lensfun
// profiles give plausible factors.
#include "engine/libraw/mosaic.h"
#include "lens/ca_estimate.h"
#include "lens/ca_mosaic.h"
#include "testkit/dng_fixture.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>
#include <functional>
#include <utility>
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

// A file's raw mosaic as the engine reads it (LibRaw unpacks, the engine's
// mapping gives the mosaic), with the LibRaw object that holds its samples.
struct Unpacked {
    std::unique_ptr<LibRaw> raw;
    BayerMosaic mosaic;
    CaMosaic levelled;
    std::uint16_t* samples = nullptr;  // the visible pixel (0, 0), writable
};

// False when the file is not a mosaic the engine demosaics itself.
bool unpack(const std::string& path, Unpacked& u)
{
    u.raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    if (u.raw->open_file(path.c_str()) != LIBRAW_SUCCESS || u.raw->unpack() != LIBRAW_SUCCESS) {
        return false;
    }
    float matrix[3][3];
    int flip = 0;
    if (bayerMosaicFrom(*u.raw, u.mosaic, matrix, flip) != nullptr) {
        return false;
    }
    u.levelled = caMosaicOf(u.mosaic);
    u.samples = u.raw->imgdata.rawdata.raw_image + (u.levelled.raw - u.mosaic.raw);
    return true;
}

// The estimate on a file's raw mosaic. With `residual`, the mosaic is then
// corrected by that estimate as the engine corrects it, and estimated
// again.
bool mosaicEstimateOf(const std::string& path, LateralCa& ca, LateralCa* residual = nullptr, int* width = nullptr,
                      int* height = nullptr)
{
    Unpacked u;
    if (!unpack(path, u)) {
        return false;
    }
    if (width != nullptr && height != nullptr) {
        *width = u.levelled.width;
        *height = u.levelled.height;
    }
    ca = estimateLateralCaOnMosaic(u.levelled);
    if (residual != nullptr) {
        correctLateralCaOnMosaic(u.levelled, ca, u.samples);
        *residual = estimateLateralCaOnMosaic(u.levelled);
    }
    return true;
}

std::string modelText(const LateralCa& ca)
{
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "red %.6f %+.6f %+.6f, blue %.6f %+.6f %+.6f", ca.red, ca.redTerms[0],
                  ca.redTerms[1], ca.blue, ca.blueTerms[0], ca.blueTerms[1]);
    return buffer;
}

// The largest shift (pixels) colour c's model makes anywhere out to the
// corner of a width x height image, over the corner's radius: a pure scale's
// |scale - 1|.
double largestOffset(const LateralCa& ca, int c, int width, int height)
{
    const double corner = std::hypot(0.5 * (width - 1), 0.5 * (height - 1));
    double largest = 0;
    for (int k = 1; k <= 64; ++k) {
        const double r = corner * k / 64.0;
        largest = std::max(largest, std::fabs(double(lateralCaScale(ca, c, float(r), width, height)) - 1.0) * r);
    }
    return largest / corner;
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

// Cells of thin lines beside neutral discs (a third of the cells, edges
// for the estimate to measure on) on a dark ground: in each other cell four
// parallel lines, 1, 2, 1 and 2 pixels wide and 9 apart, dark ones on a
// light square or light ones on the ground, at an angle that changes from
// cell to cell; everything blurred by a lens's point spread of 0.5 pixels.
synth::Rgb thinLines(double x, double y)
{
    const double cell = 48.0, sigma = 0.5, root2 = std::sqrt(2.0);
    const auto edge = [&](double outside) { return 0.5 * std::erfc(outside / (sigma * root2)); };
    const int ci = int(std::floor(x / cell)), cj = int(std::floor(y / cell));
    const double dx = x - cell * (ci + 0.5), dy = y - cell * (cj + 0.5);
    const int kind = (ci + 2 * cj) % 3;
    if (kind == 0) {
        const double v = 0.08 + 0.62 * edge(std::hypot(dx, dy) - 15.0);
        return {v, v, v};
    }
    const double angle = ((ci * 7 + cj * 5) % 12) * M_PI / 12.0;
    const double across = dx * std::cos(angle) + dy * std::sin(angle);
    const double along = -dx * std::sin(angle) + dy * std::cos(angle);
    const double offsets[4] = {-13.5, -4.5, 4.5, 13.5}, widths[4] = {1.0, 2.0, 1.0, 2.0};
    double cover = 0;
    for (int i = 0; i < 4; ++i) {
        const double t = std::fabs(across - offsets[i]);
        cover += edge(t - 0.5 * widths[i]) - edge(t + 0.5 * widths[i]);
    }
    cover *= edge(std::fabs(along) - 14.0);
    const double v = kind == 1 ? 0.08 + 0.62 * edge(std::max(std::fabs(dx), std::fabs(dy)) - 22.0) * (1.0 - cover)
                               : 0.08 + 0.62 * cover;
    return {v, v, v};
}

// Where `image` has a thin line: pixels within 3 of one whose green lies
// 0.1 beyond both its neighbours two pixels away along a row, a column or
// a diagonal (a ridge or a valley, which edges have not); in the outer
// half of the radius.
std::vector<char> nearLines(const Kvt16& image)
{
    const int w = int(image.width), h = int(image.height);
    const double cx = 0.5 * (w - 1), cy = 0.5 * (h - 1), corner = std::hypot(cx, cy);
    std::vector<char> line(std::size_t(w) * h, 0), near(std::size_t(w) * h, 0);
    const int steps[4][2] = {{2, 0}, {0, 2}, {2, 2}, {2, -2}};
    for (int y = 2; y < h - 2; ++y) {
        for (int x = 2; x < w - 2; ++x) {
            const double g = image.at(x, y, 1);
            for (const auto& s : steps) {
                const double a = image.at(x - s[0], y - s[1], 1), b = image.at(x + s[0], y + s[1], 1);
                if (g < std::min(a, b) - 0.1 || g > std::max(a, b) + 0.1) {
                    line[std::size_t(y) * w + x] = 1;
                }
            }
        }
    }
    for (int y = 8; y < h - 8; ++y) {
        for (int x = 8; x < w - 8; ++x) {
            if (std::hypot(x - cx, y - cy) < 0.5 * corner) {
                continue;
            }
            for (int v = -3; v <= 3 && !near[std::size_t(y) * w + x]; ++v) {
                for (int u = -3; u <= 3; ++u) {
                    if (line[std::size_t(y + v) * w + std::size_t(x + u)]) {
                        near[std::size_t(y) * w + x] = 1;
                        break;
                    }
                }
            }
        }
    }
    return near;
}

// |R - G| + |B - G| over the pixels of a mask, against green there (so
// that a vignetting correction's gain does not count): a neutral scene's
// colour error.
double colourError(const Kvt16& image, const std::vector<char>& mask)
{
    double sum = 0, green = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            if (mask[std::size_t(y) * image.width + x]) {
                const double g = image.at(x, y, 1);
                sum += std::fabs(image.at(x, y, 0) - g) + std::fabs(image.at(x, y, 2) - g);
                green += g;
            }
        }
    }
    return green > 0 ? sum / green : 0.0;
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
// without aberration gives exactly 1 (so the image is not touched by it);
// the mosaic corrected by the estimate measures 1 within 0.01 %.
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
        LateralCa ca, residual;
        ASSERT_TRUE(mosaicEstimateOf(write(o), ca, &residual));
        std::cout << "[ ca ] " << c.width << " x " << c.height << " " << c.cfa << " orientation " << c.orientation
                  << (c.sharp ? " sharp" : " soft") << ", noise " << c.noise << ": red " << c.red << " -> "
                  << ca.red << ", blue " << c.blue << " -> " << ca.blue << "; corrected: red " << residual.red
                  << ", blue " << residual.blue << "\n";
        const double drawn[2] = {c.red, c.blue}, found[2] = {ca.red, ca.blue}, left[2] = {residual.red, residual.blue};
        for (int ch = 0; ch < 2; ++ch) {
            if (drawn[ch] == 1.0) {
                EXPECT_EQ(found[ch], 1.0) << ch;
            } else {
                EXPECT_NEAR(found[ch], drawn[ch], 0.0002) << ch;
            }
            EXPECT_NEAR(left[ch], 1.0, 0.0001) << ch;
        }
    }
}

// Mosaics the estimate cannot read give exactly 1, and the correction
// leaves them as they are; so it does any mosaic at scales of 1 or beyond a
// lens's.
TEST(RawkilnLateralCaMosaic, UnreadableMosaicsGiveOneAndStayAsTheyAre)
{
    std::vector<std::uint16_t> raw(128 * 128);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        raw[i] = std::uint16_t(1000 + (i * 7919) % 3000);
    }
    CaMosaic m;
    m.raw = raw.data();
    m.stride = 128;
    m.width = m.height = 128;
    m.gain[0] = m.gain[1] = m.gain[2] = 1.0f / 4095.0f;
    struct Case {
        int cfa[2][2];
        int width;
        LateralCa scale;
        bool unreadable;  // by the estimate too
    };
    const Case cases[] = {
        {{{0, 1}, {1, 1}}, 128, {1.001f, 0.999f}, true}, {{{0, 3}, {1, 2}}, 128, {1.001f, 0.999f}, true},
        {{{0, 1}, {1, 2}}, 60, {1.001f, 0.999f}, true},  {{{0, 1}, {2, 1}}, 128, {1.001f, 0.999f}, false},
        {{{0, 1}, {1, 2}}, 128, {1.0f, 1.0f}, false},    {{{0, 1}, {1, 2}}, 128, {1.02f, 1.0f}, false},
        {{{0, 1}, {1, 2}}, 128, {1.0f, NAN}, false},
    };
    for (const Case& c : cases) {
        CaMosaic bad = m;
        bad.width = c.width;
        for (int r = 0; r < 2; ++r) {
            for (int k = 0; k < 2; ++k) {
                bad.cfa[r][k] = c.cfa[r][k];
            }
        }
        if (c.unreadable) {
            const LateralCa ca = estimateLateralCaOnMosaic(bad);
            EXPECT_EQ(ca.red, 1.0f);
            EXPECT_EQ(ca.blue, 1.0f);
        }
        std::vector<std::uint16_t> copy = raw;
        EXPECT_FALSE(correctLateralCaOnMosaic(bad, c.scale, copy.data()));
        EXPECT_EQ(copy, raw);
    }
}

// In place, the rows a band's neighbours still read are written only after
// they have read them: the mosaic corrected in place is the one corrected
// into a copy from the untouched samples, red and blue sites changed and
// green ones not.
TEST_F(RawkilnLateralCa, CorrectionInPlaceMatchesACopy)
{
    synth::DngOptions o;
    o.width = 1600;
    o.height = 1066;
    o.make = "Canon";
    o.model = "Canon EOS 5D Mark II";
    o.scene = softTargets(0.6);
    o.supersampling = 2;
    o.caRed = 1.0012;
    o.caBlue = 0.9988;
    o.cfa = "GRBG";
    o.noiseSigma = 60.0;
    o.iso = 1600;
    o.losslessJpeg = true;
    const std::string path = write(o);
    Unpacked inPlace, copied;
    ASSERT_TRUE(unpack(path, inPlace));
    ASSERT_TRUE(unpack(path, copied));
    const LateralCa ca = estimateLateralCaOnMosaic(inPlace.levelled);
    ASSERT_NE(ca.red, 1.0f);
    const CaMosaic& m = copied.levelled;
    std::vector<std::uint16_t> copy(std::size_t(m.height) * m.stride);
    std::copy(m.raw, m.raw + copy.size(), copy.begin());
    ASSERT_TRUE(correctLateralCaOnMosaic(inPlace.levelled, ca, inPlace.samples));
    ASSERT_TRUE(correctLateralCaOnMosaic(m, ca, copy.data()));
    std::size_t differ = 0, changed = 0, greenChanged = 0;
    for (int y = 0; y < m.height; ++y) {
        for (int x = 0; x < m.width; ++x) {
            const std::size_t i = std::size_t(y) * m.stride + std::size_t(x);
            differ += inPlace.samples[i] != copy[i];
            const bool green = m.cfa[y & 1][x & 1] == 1;
            (green ? greenChanged : changed) += copy[i] != m.raw[i];
        }
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(greenChanged, 0u);
    EXPECT_GT(changed, std::size_t(m.width) * m.height / 8);
}

// A D750 with the AF-S 50mm f/1.8G (a profile without lateral aberration)
// at 50 mm, f/4, 1600 x 1066, the scene supersampled twice and drawn with
// red magnified by 1.0012 and blue by 0.9988.
synth::DngOptions d750With50mmPrime(std::function<synth::Rgb(double, double)> scene)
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
    o.scene = std::move(scene);
    o.supersampling = 2;
    o.caRed = 1.0012;
    o.caBlue = 0.9988;
    return o;
}

// The generated DNG's default chart drawn without aberration, in colour
// and turned grey (each point's luminance in all three channels): its
// squares' and bars' edges are pixel-sharp and sit at fixed parities of
// the red and blue sites' lattices, where red and blue interpolated
// between their own sites place each edge up to half a pixel off its
// green. The mosaic estimate gives exactly 1 at every size, supersampling
// and Bayer pattern, clean and at ISO 1600 from lossless-JPEG data, through
// a body and a lens lensfun profiles without TCA (so lens correction would
// measure this file). Red and blue measured against green from all its
// sites read up to 0.3 % off 1 here, 16 of the 18 files beyond 0.02 %.
TEST_F(RawkilnLateralCa, MosaicEstimateReadsNoAberrationOnTheDefaultChart)
{
    struct Case {
        std::uint32_t width, height, supersampling;
        bool grey;
        const char* cfa;
        bool noisy;
    };
    const Case cases[] = {
        {600, 400, 1, false, "RGGB", false},   {600, 400, 1, true, "GBRG", true},
        {600, 400, 2, false, "BGGR", true},    {600, 400, 2, true, "GRBG", false},
        {600, 400, 4, false, "GRBG", true},    {600, 400, 4, true, "RGGB", false},
        {1200, 800, 1, false, "GRBG", true},   {1200, 800, 1, true, "BGGR", false},
        {1200, 800, 2, false, "RGGB", false},  {1200, 800, 2, true, "GBRG", true},
        {1200, 800, 4, false, "BGGR", false},  {1200, 800, 4, true, "GRBG", true},
        {2400, 1600, 1, false, "GBRG", false}, {2400, 1600, 1, true, "RGGB", true},
        {2400, 1600, 2, false, "GRBG", true},  {2400, 1600, 2, true, "BGGR", false},
        {2400, 1600, 4, false, "RGGB", true},  {2400, 1600, 4, true, "GBRG", false},
    };
    for (const Case& c : cases) {
        synth::DngOptions o = d750With50mmPrime(nullptr);
        o.caRed = o.caBlue = 1.0;
        o.width = c.width;
        o.height = c.height;
        o.supersampling = c.supersampling;
        o.cfa = c.cfa;
        o.noiseSigma = c.noisy ? 60.0 : 0.0;
        o.iso = c.noisy ? 1600 : 100;
        o.losslessJpeg = c.noisy;
        if (c.grey) {
            const synth::DngOptions chart = o;
            o.scene = [chart](double x, double y) {
                const synth::Rgb v = synth::defaultScene(chart, x, y);
                const double grey = 0.2126 * v.r + 0.7152 * v.g + 0.0722 * v.b;
                return synth::Rgb{grey, grey, grey};
            };
        }
        LateralCa ca;
        ASSERT_TRUE(mosaicEstimateOf(write(o), ca));
        std::cout << "[ ca ] default chart " << (c.grey ? "grey " : "colour ") << c.width << " x " << c.height
                  << " supersampled " << c.supersampling << " " << c.cfa << (c.noisy ? " ISO 1600" : " clean")
                  << ": red " << ca.red << ", blue " << ca.blue << "\n";
        EXPECT_EQ(ca.red, 1.0f) << c.width << " " << c.supersampling << " " << c.cfa;
        EXPECT_EQ(ca.blue, 1.0f) << c.width << " " << c.supersampling << " " << c.cfa;
    }
}

// A body and lens lensfun profiles without TCA: lens correction measures
// and corrects the aberration on the mosaic and removes over nine tenths of
// the fringes on neutral targets, upright and rotated, clean and at ISO
// 1600 from lossless-JPEG data.
TEST_F(RawkilnLateralCa, LensCorrectionReducesFringesWhereTheProfileHasNoTca)
{
    struct Case {
        std::uint16_t orientation;
        double noise;
        bool losslessJpeg;
    };
    for (const Case& c : {Case{1, 0.0, false}, Case{6, 60.0, true}}) {
        synth::DngOptions o = d750With50mmPrime(softTargets(0.6));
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
        EXPECT_LT(after, 0.1 * before);
    }
}

// Thin lines, dark on light and light on dark, through the same body and
// lens: correcting on the mosaic takes most of the aberration's colour off
// them and adds no halo of its own. The colour error around the lines of a
// file with aberration falls with correction to under a third, near that of
// the same file drawn without it; on the file without aberration the
// estimate is 1, so the mosaic is not touched.
TEST_F(RawkilnLateralCa, ThinLinesGetNoHalosFromTheCorrection)
{
    struct Case {
        std::uint16_t orientation;
        double noise;
    };
    for (const Case& c : {Case{1, 0.0}, Case{6, 60.0}}) {
        synth::DngOptions o = d750With50mmPrime(thinLines);
        o.orientation = c.orientation;
        o.noiseSigma = c.noise;
        o.iso = c.noise > 0 ? 1600 : 100;
        o.losslessJpeg = c.noise > 0;
        synth::DngOptions clean = o;
        clean.caRed = clean.caBlue = 1.0;
        const std::string path = write(o), cleanPath = write(clean, "clean.dng");
        double error[2][2];  // [aberration][lens correction]
        for (int on = 0; on < 2; ++on) {
            const std::vector<std::string> options = withLens(on ? "on" : "off");
            const Kvt16 reference = decode(cleanPath, options);
            const std::vector<char> mask = nearLines(reference);
            error[0][on] = colourError(reference, mask);
            error[1][on] = colourError(decode(path, options), mask);
        }
        std::cout << "[ ca ] thin lines, orientation " << c.orientation << ", noise " << c.noise
                  << ": |R-G|+|B-G| near lines without aberration " << error[0][0] << " uncorrected, " << error[0][1]
                  << " corrected; with aberration " << error[1][0] << " uncorrected, " << error[1][1]
                  << " corrected\n";
        EXPECT_GT(error[1][0], 4.0 * error[0][0]);
        EXPECT_LT(error[1][1], 0.35 * error[1][0]);
        EXPECT_LT(error[1][1], 1.8 * error[0][1]);
        // Without aberration the estimate is 1 and the mosaic is left as it
        // is: the lens stage's resampling alone.
        LateralCa none;
        ASSERT_TRUE(mosaicEstimateOf(cleanPath, none));
        EXPECT_EQ(none.red, 1.0f);
        EXPECT_EQ(none.blue, 1.0f);
        EXPECT_LT(error[0][1], 1.2 * error[0][0]);
    }
}

// Saturated red, green and blue discs on a dark ground, between neutral
// discs for the estimate, all blurred by a lens's point spread of 0.5
// pixels.
synth::Rgb colourDiscs(double x, double y)
{
    const double cell = 48.0, sigma = 0.5;
    const int ci = int(std::floor(x / cell)), cj = int(std::floor(y / cell));
    const double dx = x - cell * (ci + 0.5), dy = y - cell * (cj + 0.5);
    const double inside = 0.5 * std::erfc((std::hypot(dx, dy) - 15.0) / (sigma * std::sqrt(2.0)));
    const synth::Rgb colours[4] = {{0.7, 0.7, 0.7}, {0.6, 0.03, 0.03}, {0.03, 0.5, 0.03}, {0.03, 0.05, 0.6}};
    const synth::Rgb& c = colours[(ci + 2 * cj) % 4];
    const double ground = 0.04;
    return {ground + (c.r - ground) * inside, ground + (c.g - ground) * inside, ground + (c.b - ground) * inside};
}

// Where `image` has a coloured edge: pixels whose 5 x 5 neighbourhood
// holds a saturated pixel (a channel 0.2 from another) and a range of 0.1
// in some channel; in the outer half of the radius.
std::vector<char> nearColourEdges(const Kvt16& image)
{
    const int w = int(image.width), h = int(image.height);
    const double cx = 0.5 * (w - 1), cy = 0.5 * (h - 1), corner = std::hypot(cx, cy);
    std::vector<char> mask(std::size_t(w) * h, 0);
    for (int y = 8; y < h - 8; ++y) {
        for (int x = 8; x < w - 8; ++x) {
            if (std::hypot(x - cx, y - cy) < 0.5 * corner) {
                continue;
            }
            bool saturated = false;
            double lo[3] = {9, 9, 9}, hi[3] = {-9, -9, -9};
            for (int v = -2; v <= 2; ++v) {
                for (int u = -2; u <= 2; ++u) {
                    double p[3];
                    for (int c = 0; c < 3; ++c) {
                        p[c] = image.at(x + u, y + v, c);
                        lo[c] = std::min(lo[c], p[c]);
                        hi[c] = std::max(hi[c], p[c]);
                    }
                    saturated = saturated || std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 0.2;
                }
            }
            const double range = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
            mask[std::size_t(y) * w + x] = saturated && range > 0.1;
        }
    }
    return mask;
}

// Mean |a - b| over the channels and the pixels of a mask.
double meanDifference(const Kvt16& a, const Kvt16& b, const std::vector<char>& mask)
{
    double sum = 0;
    std::size_t n = 0;
    for (std::uint32_t y = 0; y < a.height; ++y) {
        for (std::uint32_t x = 0; x < a.width; ++x) {
            if (mask[std::size_t(y) * a.width + x]) {
                for (int c = 0; c < 3; ++c) {
                    sum += std::fabs(a.at(x, y, c) - b.at(x, y, c));
                }
                ++n;
            }
        }
    }
    return n > 0 ? sum / double(3 * n) : 0.0;
}

// Saturated colour edges, where red and blue do not follow green one to
// one: corrected on the mosaic they come out near those of the same file
// drawn without aberration (0.34 of the uncorrected difference; plain
// colour differences, without the fit of red or blue on green, left 0.59).
TEST_F(RawkilnLateralCa, SaturatedColourEdgesComeOutAsDrawnWithoutAberration)
{
    synth::DngOptions o = d750With50mmPrime(colourDiscs);
    synth::DngOptions clean = o;
    clean.caRed = clean.caBlue = 1.0;
    const std::string path = write(o), cleanPath = write(clean, "clean.dng");
    double error[2];
    for (int on = 0; on < 2; ++on) {
        const std::vector<std::string> options = withLens(on ? "on" : "off");
        const Kvt16 reference = decode(cleanPath, options);
        error[on] = meanDifference(decode(path, options), reference, nearColourEdges(reference));
    }
    std::cout << "[ ca ] colour discs: mean |difference| to the file without aberration near coloured edges "
              << error[0] << " uncorrected, " << error[1] << " corrected\n";
    EXPECT_LT(error[1], 0.45 * error[0]);
}

// Aberrations that change with the radius, drawn into the mosaic with
// lensfun's poly3 model: red's shift flattening off towards the corners (as
// the Canon PowerShot G2's lens's does; a single scale cannot follow it),
// blue's growing with the cube. On targets a lens's blur softens and on
// pixel-sharp ones, clean and at ISO 1600, two Bayer patterns, the estimate
// gives each colour's shift at radii from a third to nine tenths of the
// corner's within `within` pixels of the drawn one (0.03 px on soft
// targets; on the pixel-sharp ones, whose edges all sit at one phase of the
// red and blue sites' lattice, 0.0002 of the corner's radius, the bound
// pure scales have there). Through a body and lens lensfun profiles without
// TCA, lens correction then leaves less of the fringes the aberration adds
// on neutral targets than the 0.01 a pure scale's correction leaves of its
// own (LensCorrectionReducesFringesWhereTheProfileHasNoTca: 0.0097).
TEST_F(RawkilnLateralCa, MosaicEstimateFollowsAShiftThatChangesWithTheRadius)
{
    struct Case {
        bool sharp;
        double noise;
        const char* cfa;
        double within;
    };
    const Case cases[] = {
        {false, 0.0, "RGGB", 0.03}, {false, 60.0, "GBRG", 0.03},
        {true, 0.0, "BGGR", 0.144}, {true, 60.0, "GRBG", 0.144},
    };
    const double red[3] = {1.0016, -0.00055, 0.0}, blue[3] = {0.9997, 0.0, -0.0002};
    for (const Case& c : cases) {
        synth::DngOptions o = d750With50mmPrime(c.sharp ? std::function<synth::Rgb(double, double)>(neutralTargets)
                                                        : softTargets(0.6));
        o.width = 1200;
        o.height = 800;
        o.supersampling = c.sharp ? 4 : 2;
        o.caRed = red[0];
        o.caRedTerms[0] = red[1];
        o.caRedTerms[1] = red[2];
        o.caBlue = blue[0];
        o.caBlueTerms[0] = blue[1];
        o.caBlueTerms[1] = blue[2];
        o.cfa = c.cfa;
        o.noiseSigma = c.noise;
        o.iso = c.noise > 0 ? 1600 : 100;
        o.losslessJpeg = c.noise > 0;
        const std::string path = write(o);
        LateralCa ca;
        ASSERT_TRUE(mosaicEstimateOf(path, ca));
        std::cout << "[ ca ] radial " << (c.sharp ? "sharp " : "soft ") << c.cfa << ", noise " << c.noise << ": "
                  << modelText(ca) << "\n";
        const double norm = 400.0, corner = std::hypot(599.5, 399.5);
        for (int ch = 0; ch < 2; ++ch) {
            const double* drawn = ch == 0 ? red : blue;
            std::string line;
            for (const double f : {0.3, 0.45, 0.6, 0.75, 0.9}) {
                const double r = f * corner, n = r / norm;
                const double want = r * (drawn[0] - 1.0 + (drawn[1] + drawn[2] * n) * n);
                const double got = r * (double(lateralCaScale(ca, ch, float(r), 1200, 800)) - 1.0);
                char buffer[64];
                std::snprintf(buffer, sizeof buffer, " %.0f:%+.3f/%+.3f", r, want, got);
                line += buffer;
                EXPECT_NEAR(got, want, c.within) << (ch == 0 ? "red" : "blue") << " at " << r << " px";
            }
            std::cout << "[ ca ]   " << (ch == 0 ? "red" : "blue") << " drawn/found shift (px):" << line << "\n";
        }
        if (!c.sharp) {
            const Kvt16 off = decode(path, withLens("off"));
            const Kvt16 on = decode(path, withLens("on"));
            synth::DngOptions clean = o;
            clean.caRed = clean.caBlue = 1.0;
            clean.caRedTerms[0] = clean.caRedTerms[1] = clean.caBlueTerms[0] = clean.caBlueTerms[1] = 0.0;
            const std::string cleanPath = write(clean, "clean.dng");
            const double before = fringe(off) - fringe(decode(cleanPath, withLens("off")));
            const double after = fringe(on) - fringe(decode(cleanPath, withLens("on")));
            std::cout << "[ ca ]   fringe added by the aberration: " << before << " uncorrected, " << after
                      << " corrected\n";
            EXPECT_GT(before, 0.05);
            EXPECT_LT(after, 0.01);
        }
    }
}

// The median shift of red and blue against green (pixels, outwards
// positive) of the edges lateralCaEdgesOnMosaic() measures, in rings of
// `width` pixels of radius (NaN for a ring with fewer than `fewest` edges
// of the colour).
struct ShiftRings {
    double width;
    std::vector<double> shift[2];
    std::vector<int> count[2];
};

ShiftRings shiftRings(const std::vector<LateralCaEdge>& edges, double width, int rings, int fewest)
{
    ShiftRings out{width, {}, {}};
    for (int c = 0; c < 2; ++c) {
        std::vector<std::vector<double>> by(static_cast<std::size_t>(rings));
        for (const LateralCaEdge& e : edges) {
            const int ring = int(e.radius / width);
            if (ring < rings && e.shift[c] == e.shift[c]) {
                by[std::size_t(ring)].push_back(e.shift[c]);
            }
        }
        for (std::vector<double>& v : by) {
            out.count[c].push_back(int(v.size()));
            if (int(v.size()) < fewest) {
                out.shift[c].push_back(NAN);
                continue;
            }
            std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
            out.shift[c].push_back(v[v.size() / 2]);
        }
    }
    return out;
}

std::string ringsText(const ShiftRings& rings, int c)
{
    std::string text;
    char buffer[64];
    for (std::size_t i = 0; i < rings.shift[c].size(); ++i) {
        if (rings.shift[c][i] == rings.shift[c][i]) {
            std::snprintf(buffer, sizeof buffer, " %.0f:%+.2f(%d)", (double(i) + 0.5) * rings.width, rings.shift[c][i],
                          rings.count[c][i]);
            text += buffer;
        }
    }
    return text;
}


// The Canon PowerShot G2's lens: red's shift on the mosaic hardly grows
// with the radius. Measured edge by edge in rings of 100 pixels of radius,
// before and after the correction, the median shift left in every ring with
// 20 edges or more stays within 0.15 px for red and blue (a single scale
// fitted to red took it 0.35-0.5 px past green at the card's lower edge,
// about 1135 px out).
TEST_F(RawkilnLateralCa, CorrectionLeavesNoShiftAtAnyRadiusOnTheG2)
{
    const fs::path path = kCorpus / "raw/digicam_CanonG2_CRW_0304.CRW";
    if (!fs::exists(path)) {
        GTEST_SKIP() << "corpus not found: " << path;
    }
    Unpacked u;
    ASSERT_TRUE(unpack(path.string(), u));
    const ShiftRings before = shiftRings(lateralCaEdgesOnMosaic(u.levelled), 100.0, 15, 20);
    const LateralCa ca = estimateLateralCaOnMosaic(u.levelled);
    ASSERT_TRUE(correctLateralCaOnMosaic(u.levelled, ca, u.samples));
    const ShiftRings after = shiftRings(lateralCaEdgesOnMosaic(u.levelled), 100.0, 15, 20);
    std::cout << "[ ca ] G2 0304: " << modelText(ca) << "\n";
    for (int c = 0; c < 2; ++c) {
        std::cout << "[ ca ] " << (c == 0 ? "red" : "blue") << " shift by radius (px: median(edges)) before:"
                  << ringsText(before, c) << "\n[ ca ]   after:" << ringsText(after, c) << "\n";
        int rings = 0;
        for (std::size_t i = 0; i < after.shift[c].size(); ++i) {
            if (after.shift[c][i] == after.shift[c][i]) {
                ++rings;
                EXPECT_LT(std::fabs(after.shift[c][i]), 0.15) << c << " ring " << i;
            }
        }
        EXPECT_GE(rings, 6) << c;
    }
}

// The corpus's camera files whose lens lensfun profiles: the factors found
// on the mosaic (printed for the record, beside those the developed image
// shows, and those both show after correction) stay within a lens's
// plausible range, and the mosaic corrected by them measures a model that
// moves no point by 0.01 % of the corner's radius.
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
        LateralCa ca, residual;
        int width = 0, height = 0;
        ASSERT_TRUE(mosaicEstimateOf(path.string(), ca, &residual, &width, &height)) << name;
        const LateralCa developed = estimateOf(decode(path.string(), kColorimetric));
        const LateralCa corrected = estimateOf(decode(path.string(), withLens("on")));
        std::cout << "[ ca ] " << name << ": mosaic " << modelText(ca) << "; developed " << modelText(developed)
                  << "; after correction mosaic " << modelText(residual) << ", developed " << modelText(corrected) << "\n";
        EXPECT_NEAR(ca.red, 1.0, 0.004);
        EXPECT_NEAR(ca.blue, 1.0, 0.004);
        EXPECT_LT(largestOffset(residual, 0, width, height), 0.0001);
        EXPECT_LT(largestOffset(residual, 1, width, height), 0.0001);
    }
}

}  // namespace
}  // namespace rawkiln::testing

