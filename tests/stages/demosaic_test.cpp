// SPDX-License-Identifier: GPL-3.0-or-later
// The Bayer demosaic stage: flat colours and ramps come back for every
// colour layout and margin, levels (black, white, white balance, highlight
// clip), the eight orientations against the colour-matrix stage, no dots
// along saturated colour edges, thread-count independence, the frame edges,
// refused input, and the quality against the
// known scene compared with LibRaw's own AHD and DHT demosaics of the same
// generated DNG (LibRaw is driven here exactly as the engine would drive it).
#include "stages/color_matrix.h"
#include "engine/libraw/mosaic.h"
#include "stages/demosaic.h"
#include "testkit/synthetic_dng.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace rawkiln {
namespace {

constexpr float kIdentity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

struct Layout {
    const char* name;
    int cfa[2][2];
};
const Layout kLayouts[] = {{"RGGB", {{0, 1}, {1, 2}}},
                           {"BGGR", {{2, 1}, {1, 0}}},
                           {"GRBG", {{1, 0}, {2, 1}}},
                           {"GBRG", {{1, 2}, {0, 1}}}};

// A float RGBA image, 16 bytes a pixel, rows packed.
struct Image {
    int width = 0, height = 0;
    std::vector<float> px;
    const float* at(int x, int y) const { return &px[(std::size_t(y) * width + x) * 4]; }
};

// A raw frame with a visible area inside it; samples outside the visible
// area are the largest value, so reading them shows in the result.
struct Frame {
    std::vector<std::uint16_t> samples;
    BayerMosaic mosaic;
};

using CameraScene = std::function<synth::Rgb(double x, double y)>;

// `scene` gives the white-balanced camera value (0..1 = black..white) at the
// centre of visible pixel (x, y); the raw sample is that value divided by
// the white balance, over the black of its position.
Frame makeFrame(int width, int height, const int cfa[2][2], const CameraScene& scene, int left = 0,
                int top = 0, int rawWidth = 0, int rawHeight = 0, std::size_t stride = 0,
                const float black[2][2] = nullptr, float white = 4095.0f,
                const float wb[3] = nullptr)
{
    Frame f;
    BayerMosaic& m = f.mosaic;
    m.rawWidth = rawWidth > 0 ? rawWidth : width + left;
    m.rawHeight = rawHeight > 0 ? rawHeight : height + top;
    m.rawStride = stride;
    const std::size_t pitch = stride > 0 ? stride : std::size_t(m.rawWidth);
    m.left = left;
    m.top = top;
    m.width = width;
    m.height = height;
    m.white = white;
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            m.cfa[r][c] = cfa[r][c];
            m.blackAt[r][c] = black ? black[r][c] : 0.0f;
        }
    }
    for (int c = 0; c < 3; ++c) {
        m.wbMultiplier[c] = wb ? wb[c] : 1.0f;
    }
    float minBlack = m.blackAt[0][0];
    for (const auto& row : m.blackAt) {
        minBlack = std::min({minBlack, row[0], row[1]});
    }
    const float minMul = std::min({m.wbMultiplier[0], m.wbMultiplier[1], m.wbMultiplier[2]});
    f.samples.assign(pitch * std::size_t(m.rawHeight), 0xFFFF);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const synth::Rgb rgb = scene(x + 0.5, y + 0.5);
            const int c = cfa[y & 1][x & 1];
            const double v = c == 0 ? rgb.r : c == 1 ? rgb.g : rgb.b;
            const double raw = m.blackAt[y & 1][x & 1] +
                               v * (white - minBlack) * minMul / m.wbMultiplier[c];
            f.samples[std::size_t(y + top) * pitch + std::size_t(x + left)] =
                std::uint16_t(std::clamp(std::lround(raw), 0l, 65535l));
        }
    }
    m.raw = f.samples.data();
    return f;
}

Image develop(const BayerMosaic& m, int orientation = 0, const float (*matrix)[3] = kIdentity,
              int threads = 0, bool* ok = nullptr)
{
    Image img;
    img.width = demosaicOutputWidth(m, orientation);
    img.height = demosaicOutputHeight(m, orientation);
    img.px.assign(std::size_t(img.width) * img.height * 4, -7.0f);
    const bool done =
        demosaicBayerToSrgb(m, matrix, orientation, img.px.data(), std::size_t(img.width) * 16, threads);
    if (ok) {
        *ok = done;
    } else {
        EXPECT_TRUE(done);
    }
    return img;
}

// A smooth, coloured, textured scene: low-frequency colour fields, value
// noise over several octaves down to a few pixels, and hard-edged discs.
double hash01(int ix, int iy, unsigned seed)
{
    std::uint64_t h = std::uint64_t(std::uint32_t(ix)) * 0x9E3779B97F4A7C15ull ^
                      std::uint64_t(std::uint32_t(iy)) * 0xC2B2AE3D27D4EB4Full ^
                      std::uint64_t(seed) * 0x165667B19E3779F9ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return double(h >> 11) / double(1ull << 53);
}

double valueNoise(double x, double y, unsigned seed)
{
    const double fx = std::floor(x), fy = std::floor(y);
    const int ix = int(fx), iy = int(fy);
    const double tx = x - fx, ty = y - fy;
    const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
    const double a = hash01(ix, iy, seed), b = hash01(ix + 1, iy, seed);
    const double c = hash01(ix, iy + 1, seed), d = hash01(ix + 1, iy + 1, seed);
    return (a + (b - a) * sx) * (1 - sy) + (c + (d - c) * sx) * sy;
}

synth::Rgb naturalScene(double x, double y)
{
    double texture = 0, weight = 0, amp = 1;
    for (int octave = 0; octave < 6; ++octave) {
        const double period = 96.0 / double(1 << octave);  // 96 .. 3 pixels
        texture += amp * valueNoise(x / period, y / period, 11u + unsigned(octave));
        weight += amp;
        amp *= 0.6;
    }
    texture /= weight;
    const double hue1 = valueNoise(x / 150, y / 150, 3), hue2 = valueNoise(x / 130, y / 170, 5);
    synth::Rgb base{0.25 + 0.6 * hue1, 0.3 + 0.4 * hue2, 0.2 + 0.6 * (1 - hue1)};
    for (int i = 0; i < 14; ++i) {
        const double cx = 600 * hash01(i, 1, 77), cy = 400 * hash01(i, 2, 77);
        const double radius = 12 + 50 * hash01(i, 3, 77);
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < radius * radius) {
            base = {0.05 + 0.85 * hash01(i, 4, 77), 0.05 + 0.85 * hash01(i, 5, 77),
                    0.05 + 0.85 * hash01(i, 6, 77)};
        }
    }
    const double l = 0.35 + 0.9 * texture;
    return {std::min(0.95, base.r * l), std::min(0.95, base.g * l), std::min(0.95, base.b * l)};
}

// --- Flat colour, ramps ------------------------------------------------------

TEST(RawkilnDemosaicFlat, PatchesComeBackForEveryLayoutAndMargin)
{
    const float black[2][2] = {{64, 66}, {65, 70}};
    const float wb[3] = {2.0f, 1.0f, 1.5f};
    const float matrix[3][3] = {{1.7f, -0.5f, -0.2f}, {-0.3f, 1.5f, -0.2f}, {0.0f, -0.6f, 1.6f}};
    const synth::Rgb colours[] = {{0.2, 0.5, 0.3}, {0.9, 0.05, 0.6}, {0.01, 0.02, 0.03}, {1, 1, 1}};
    for (const Layout& layout : kLayouts) {
        for (int offset = 0; offset < 2; ++offset) {
            for (const synth::Rgb& colour : colours) {
                SCOPED_TRACE(std::string(layout.name) + " offset " + std::to_string(offset) +
                             " colour " + std::to_string(colour.r));
                // Odd margins shift the phase: `cfa` describes the visible area.
                const Frame f = makeFrame(
                    41, 27, layout.cfa, [&](double, double) { return colour; }, 3 * offset,
                    offset, 0, 0, 0, black, 4095.0f, wb);
                // What the samples hold exactly, after levels and white balance.
                double cam[3];
                for (int c = 0; c < 3; ++c) {
                    const double v = c == 0 ? colour.r : c == 1 ? colour.g : colour.b;
                    int r = 0, col = 0;
                    for (int i = 0; i < 4; ++i) {
                        if (layout.cfa[i / 2][i % 2] == c) {
                            r = i / 2;
                            col = i % 2;
                        }
                    }
                    const double range = 4095.0 - 64.0;
                    const double raw = std::lround(black[r][col] + v * range / wb[c]);
                    cam[c] = std::min(1.0, (raw - black[r][col]) * wb[c] / range);
                }
                // Per-position black must agree within the colour too: the
                // second green uses another black, so its value is close.
                const Image img = develop(f.mosaic, 0, matrix);
                double worst = 0;
                for (int y = 0; y < img.height; ++y) {
                    for (int x = 0; x < img.width; ++x) {
                        for (int i = 0; i < 3; ++i) {
                            const double want =
                                matrix[i][0] * cam[0] + matrix[i][1] * cam[1] + matrix[i][2] * cam[2];
                            worst = std::max(worst, std::fabs(img.at(x, y)[i] - want));
                        }
                        ASSERT_EQ(img.at(x, y)[3], 1.0f);
                    }
                }
                // The two greens differ by the rounding of their own raw
                // samples (half a raw unit), nothing more.
                EXPECT_LT(worst, 3.0 / 4031.0);
            }
        }
    }
}

TEST(RawkilnDemosaicFlat, ExactWhenTheSamplesAreExact)
{
    // With one black and multipliers of 1 every sample of a colour is the
    // same number, so the result is that number to float rounding.
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        const Frame f = makeFrame(19, 13, layout.cfa, [](double, double) {
            return synth::Rgb{1000.0 / 4095, 3000.0 / 4095, 2000.0 / 4095};
        });
        const Image img = develop(f.mosaic);
        for (int y = 0; y < img.height; ++y) {
            for (int x = 0; x < img.width; ++x) {
                EXPECT_NEAR(img.at(x, y)[0], 1000.0 / 4095, 1e-7);
                EXPECT_NEAR(img.at(x, y)[1], 3000.0 / 4095, 1e-7);
                EXPECT_NEAR(img.at(x, y)[2], 2000.0 / 4095, 1e-7);
            }
        }
    }
}

TEST(RawkilnDemosaicRamp, GreyRampsAreSmoothAndMonotonic)
{
    for (int vertical = 0; vertical < 2; ++vertical) {
        SCOPED_TRACE(vertical ? "vertical" : "horizontal");
        const int w = 160, h = 120;
        const auto ramp = [&](double x, double y) {
            const double t = vertical ? y / h : x / w;
            const double v = 0.02 + 0.9 * t;
            return synth::Rgb{v, v, v};
        };
        const Frame f = makeFrame(w, h, kLayouts[0].cfa, ramp, 0, 0, 0, 0, 0, nullptr, 16383.0f);
        const Image img = develop(f.mosaic);
        double worst = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const double want = ramp(x + 0.5, y + 0.5).r;
                for (int c = 0; c < 3; ++c) {
                    worst = std::max(worst, std::fabs(img.at(x, y)[c] - want));
                    if ((vertical ? y : x) > 0) {
                        const float before = vertical ? img.at(x, y - 1)[c] : img.at(x - 1, y)[c];
                        EXPECT_GE(img.at(x, y)[c], before - 1e-6f) << x << "," << y;
                    }
                }
            }
        }
        // Within the raw quantisation (one unit in 16383).
        EXPECT_LT(worst, 1.0 / 16383);
    }
}

// --- Levels ------------------------------------------------------------------

TEST(RawkilnDemosaicLevels, WhiteIsOneAfterWhiteBalanceAndHighlightsClip)
{
    const float black[2][2] = {{128, 128}, {128, 128}};
    const float wb[3] = {2.0f, 1.0f, 1.5f};
    Frame f = makeFrame(20, 20, kLayouts[0].cfa, [](double, double) { return synth::Rgb{}; }, 0, 0,
                        0, 0, 0, black, 4000.0f, wb);
    // Raw white in every sample: each white-balanced channel is clipped at 1.
    std::fill(f.samples.begin(), f.samples.end(), 4000);
    Image img = develop(f.mosaic);
    for (std::size_t i = 0; i < img.px.size(); ++i) {
        ASSERT_EQ(img.px[i], 1.0f) << i;
    }
    // Blacks that differ by position: the range is white minus the smallest
    // black (as LibRaw scales), so a green over a higher black stays below 1.
    const float uneven[2][2] = {{120, 128}, {128, 136}};
    f.mosaic.blackAt[0][0] = 120;
    f.mosaic.blackAt[1][1] = 136;
    f.mosaic.wbMultiplier[0] = f.mosaic.wbMultiplier[2] = 1.0f;
    img = develop(f.mosaic);
    EXPECT_FLOAT_EQ(img.at(6, 6)[0], 1.0f);
    EXPECT_FLOAT_EQ(img.at(6, 6)[1], (4000.0f - uneven[0][1]) / (4000.0f - 120.0f));
    EXPECT_FLOAT_EQ(img.at(6, 6)[2], (4000.0f - uneven[1][1]) / (4000.0f - 120.0f));
    f.mosaic.blackAt[0][0] = f.mosaic.blackAt[1][1] = 128;
    f.mosaic.wbMultiplier[0] = 2.0f;
    f.mosaic.wbMultiplier[2] = 1.5f;
    // Below black the levels stay negative (noise about a dark level keeps
    // both its halves, so averaging it gives the level and not a lift), the
    // white balance applied as to any other level.
    std::fill(f.samples.begin(), f.samples.end(), 20);
    img = develop(f.mosaic);
    for (std::size_t i = 0; i < img.px.size(); ++i) {
        const float expected = (i % 4 == 3) ? 1.0f : (20.0f - 128.0f) * wb[i % 4] / (4000.0f - 128.0f);
        ASSERT_NEAR(img.px[i], expected, 1e-6f) << i;
    }
    // Green at white over the smallest black is exactly 1.0; red half way up
    // the range with a multiplier of 2 is 1.0 too.
    const float plain[2][2] = {{128, 128}, {128, 128}};
    f = makeFrame(20, 20, kLayouts[0].cfa, [](double, double) { return synth::Rgb{1, 1, 0.3}; }, 0,
                  0, 0, 0, 0, plain, 4000.0f, wb);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 20; ++x) {
            if (kLayouts[0].cfa[y & 1][x & 1] == 0) {
                f.samples[std::size_t(y) * 20 + x] = 128 + (4000 - 128) / 2;
            }
        }
    }
    img = develop(f.mosaic);
    EXPECT_FLOAT_EQ(img.at(10, 10)[0], 1.0f);
    EXPECT_FLOAT_EQ(img.at(10, 10)[1], 1.0f);
    EXPECT_NEAR(img.at(10, 10)[2], 0.3f, 1e-3f);
}

TEST(RawkilnDemosaicLevels, MultipliersAreTakenRelativeToTheSmallest)
{
    const float wbA[3] = {2.0f, 1.0f, 1.5f};
    const Frame f = makeFrame(64, 48, kLayouts[2].cfa, naturalScene, 0, 0, 0, 0, 0, nullptr,
                              4095.0f, wbA);
    const Image a = develop(f.mosaic);
    BayerMosaic scaled = f.mosaic;
    for (float& m : scaled.wbMultiplier) {
        m *= 2.0f;
    }
    const Image b = develop(scaled);
    EXPECT_EQ(0, std::memcmp(a.px.data(), b.px.data(), a.px.size() * sizeof(float)));
}

// --- Orientation -------------------------------------------------------------

TEST(RawkilnDemosaicOrientation, AllEightAgreeWithTheColourMatrixStage)
{
    const int w = 9, h = 6;
    const Frame f = makeFrame(w, h, kLayouts[1].cfa, naturalScene);
    const Image stored = develop(f.mosaic, 0);
    // Which stored pixel the colour-matrix stage shows at each output
    // position: stored pixel i carries i as its red sample.
    std::vector<std::uint16_t> index(std::size_t(w) * h * 4, 0);
    for (int i = 0; i < w * h; ++i) {
        index[std::size_t(i) * 4] = std::uint16_t(i);
    }
    for (int bits = 0; bits < 8; ++bits) {
        SCOPED_TRACE("orientation bits " + std::to_string(bits));
        CameraRgb cam;
        cam.pixels = index.data();
        cam.width = w;
        cam.height = h;
        cam.rgbFromCamera[0][0] = 1.0f;
        cam.orientationBits = bits;
        const int ow = orientedWidth(cam), oh = orientedHeight(cam);
        std::vector<float> where(std::size_t(ow) * oh * 4, 0.0f);
        convertCameraToSrgb(cam, where.data(), std::size_t(ow) * 16, ow, oh);
        const Image img = develop(f.mosaic, bits);
        ASSERT_EQ(img.width, ow);
        ASSERT_EQ(img.height, oh);
        for (int y = 0; y < oh; ++y) {
            for (int x = 0; x < ow; ++x) {
                const int i = int(std::lround(where[(std::size_t(y) * ow + x) * 4] * 65535.0f));
                ASSERT_EQ(0, std::memcmp(img.at(x, y), stored.at(i % w, i / w), 16))
                    << "output " << x << "," << y;
            }
        }
    }
}

TEST(RawkilnDemosaicOrientation, CornerMarkerLandsWhereAViewerShowsIt)
{
    // A red block in the stored top-left corner of a grey frame.
    const int w = 40, h = 24;
    const Frame f = makeFrame(w, h, kLayouts[0].cfa, [](double x, double y) {
        return (x < 6 && y < 6) ? synth::Rgb{0.8, 0.05, 0.05} : synth::Rgb{0.3, 0.3, 0.3};
    });
    struct Case {
        int bits;
        bool right, bottom;
    };
    const Case cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true},
                          {4, false, false}, {5, false, true}, {6, true, false}, {7, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("orientation bits " + std::to_string(c.bits));
        const Image img = develop(f.mosaic, c.bits);
        EXPECT_EQ(img.width, (c.bits & 4) ? h : w);
        const int x = c.right ? img.width - 2 : 1, y = c.bottom ? img.height - 2 : 1;
        EXPECT_NEAR(img.at(x, y)[0], 0.8f, 0.01f);
        EXPECT_NEAR(img.at(x, y)[1], 0.05f, 0.01f);
        // The opposite corner is grey.
        const float* far = img.at(img.width - 1 - x, img.height - 1 - y);
        EXPECT_NEAR(far[0], 0.3f, 0.01f);
        EXPECT_NEAR(far[1], 0.3f, 0.01f);
    }
}

// --- Saturated colour edges -------------------------------------------------

// A saturated colour on a background: a disc, or vertical or horizontal
// stripes 7 pixels wide, each pixel the mean over 4 x 4 points of it
// (an edge as a lens draws it, not a staircase).
struct ColourEdge {
    const char* name;
    synth::Rgb colour, background;
    int shape;  // 0 disc, 1 vertical stripes, 2 horizontal stripes
};

const ColourEdge kColourEdges[] = {
    {"red disc on dark", {1.0, 0.02, 0.01}, {0.02, 0.02, 0.02}, 0},
    {"blue disc on dark", {0.02, 0.03, 1.0}, {0.02, 0.02, 0.02}, 0},
    {"red stripes on dark", {0.9, 0.03, 0.02}, {0.03, 0.03, 0.03}, 1},
    {"blue stripes on dark", {0.02, 0.03, 1.0}, {0.02, 0.02, 0.02}, 2},
};

constexpr int kEdgeSize = 120;

// Share of the pixel centred on (x, y) inside the shape.
double coverage(const ColourEdge& e, double x, double y)
{
    int inside = 0;
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            const double px = x - 0.5 + (i + 0.5) / 4, py = y - 0.5 + (j + 0.5) / 4;
            const double dx = px - 60.3, dy = py - 59.6;
            inside += e.shape == 0   ? dx * dx + dy * dy < 37.0 * 37.0
                      : e.shape == 1 ? std::fmod(px + 0.4, 14.0) < 7.0
                                     : std::fmod(py + 0.4, 14.0) < 7.0;
        }
    }
    return inside / 16.0;
}

synth::Rgb edgeColour(const ColourEdge& e, double x, double y)
{
    const double a = coverage(e, x, y);
    return {e.background.r + a * (e.colour.r - e.background.r), e.background.g + a * (e.colour.g - e.background.g),
            e.background.b + a * (e.colour.b - e.background.b)};
}

// Checker and zipper dots along a colour edge. On a dark background only
// red (blue) changes across the edge; green stays flat, so any change of
// green there is the demosaic's own (a colour difference smoothed across
// the edge lifts green at some sites of the rim and not at others: light
// and dark dots that alternate along it). Beside the edge, 2 to 6 pixels
// either side, the scene is flat in every colour, so the colour
// difference (red - green or blue - green) must be too (an estimate of
// green that is a little off, multiplied up by a steep fit of the colour on
// it, makes a checker of red there). The measure: the larger of the RMS of
// how far green's error at a pixel within 2 pixels of the edge stands out
// from the mean error of its 3 x 3 neighbours, and the same for the colour
// difference's error beside the edge.
double rimDotEnergy(const Image& img, const ColourEdge& e)
{
    const int colour = e.colour.r > e.colour.b ? 0 : 2;
    auto error = [&](int x, int y, int c) {
        const synth::Rgb t = edgeColour(e, x + 0.5, y + 0.5);
        const float* p = img.at(x, y);
        return c == 1 ? p[1] - t.g : (p[colour] - p[1]) - ((colour == 0 ? t.r : t.b) - t.g);
    };
    // Distance (in pixels, up to 7) to the nearest pixel the edge passes.
    auto distance = [&](int x, int y) {
        for (int d = 0; d < 7; ++d) {
            for (int j = -d; j <= d; ++j) {
                for (int i = -d; i <= d; ++i) {
                    const double a = coverage(e, x + i + 0.5, y + j + 0.5);
                    if ((std::abs(i) == d || std::abs(j) == d) && a > 0.02 && a < 0.98) {
                        return d;
                    }
                }
            }
        }
        return 7;
    };
    double sum[2] = {0, 0};
    int count[2] = {0, 0};
    for (int y = 12; y < img.height - 12; ++y) {
        for (int x = 12; x < img.width - 12; ++x) {
            const int d = distance(x, y);
            const int k = d <= 2 ? 0 : d <= 6 ? 1 : -1;  // 0: green at the rim, 1: colour beside it
            if (k < 0) {
                continue;
            }
            const int c = k == 0 ? 1 : 0;
            double mean = 0;
            for (int j = -1; j <= 1; ++j) {
                for (int i = -1; i <= 1; ++i) {
                    mean += error(x + i, y + j, c);
                }
            }
            const double hf = error(x, y, c) - mean / 9;
            sum[k] += hf * hf;
            ++count[k];
        }
    }
    return std::max(std::sqrt(sum[0] / std::max(1, count[0])), std::sqrt(sum[1] / std::max(1, count[1])));
}

TEST(RawkilnDemosaicColourEdges, SaturatedRimsHaveNoCheckerOrZipper)
{
    // The demosaic before this one (colour differences smoothed across the
    // edge for green, colour differences for red and blue) left dots of an
    // RMS of 0.029 to 0.033 on the discs (it passed on the stripes, whose
    // straight rims it followed); this one 0.002 at most.
    constexpr double kMaxDots = 0.0035;
    const char* dump = std::getenv("RAWKILN_RIM_PNG_DIR");
    for (const ColourEdge& e : kColourEdges) {
        for (const Layout& layout : kLayouts) {
            const Frame f = makeFrame(kEdgeSize, kEdgeSize, layout.cfa,
                                      [&e](double x, double y) { return edgeColour(e, x, y); });
            const Image img = develop(f.mosaic);
            const double dots = rimDotEnergy(img, e);
            EXPECT_LT(dots, kMaxDots) << e.name << ", " << layout.name;
            if (dump && &layout == &kLayouts[0]) {
                // An 8-bit sRGB-encoded PNG of the result, to look at.
                std::vector<std::uint8_t> rgb(std::size_t(img.width) * img.height * 3);
                for (std::size_t i = 0; i < rgb.size(); ++i) {
                    const double v = std::clamp<double>(img.px[i / 3 * 4 + i % 3], 0.0, 1.0);
                    rgb[i] = std::uint8_t(std::lround(255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055)));
                }
                const std::string path = std::string(dump) + "/" + e.name + ".ppm";
                if (FILE* out = std::fopen(path.c_str(), "wb")) {
                    std::fprintf(out, "P6 %d %d 255\n", img.width, img.height);
                    std::fwrite(rgb.data(), 1, rgb.size(), out);
                    std::fclose(out);
                }
            }
        }
    }
}

// --- Threads, edges, odd frames ---------------------------------------------

TEST(RawkilnDemosaicThreads, SameBytesForAnyThreadCount)
{
    // Taller than several tile rows and wider than one tile column.
    const Frame f = makeFrame(600, 330, kLayouts[3].cfa, naturalScene);
    const float matrix[3][3] = {{1.7f, -0.5f, -0.2f}, {-0.3f, 1.5f, -0.2f}, {0.0f, -0.6f, 1.6f}};
    for (int bits : {0, 5}) {
        const Image one = develop(f.mosaic, bits, matrix, 1);
        for (int threads : {0, 2, 3, 7, 40}) {
            const Image many = develop(f.mosaic, bits, matrix, threads);
            EXPECT_EQ(0, std::memcmp(one.px.data(), many.px.data(), one.px.size() * sizeof(float)))
                << threads << " threads, orientation " << bits;
        }
    }
}

TEST(RawkilnDemosaicBorders, EdgesStayFiniteAndClose)
{
    // Noise of full amplitude: finite everywhere, bounded.
    const Frame noise = makeFrame(67, 41, kLayouts[0].cfa, [](double x, double y) {
        const double v = hash01(int(x), int(y), 9);
        return synth::Rgb{v, 1 - v, hash01(int(x), int(y), 10)};
    });
    const Image n = develop(noise.mosaic);
    for (std::size_t i = 0; i < n.px.size(); ++i) {
        ASSERT_TRUE(std::isfinite(n.px[i])) << i;
        ASSERT_GT(n.px[i], -2.0f) << i;
        ASSERT_LT(n.px[i], 3.0f) << i;
    }
    // A smooth colour gradient, a different slope in each channel: exact
    // (to the raw rounding) away from the edges; within the local fits'
    // reach of the edges (10 pixels) the mirrored frame bends the gradient,
    // which costs about one pixel of slope there.
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        const auto smooth = [](double x, double y) {
            return synth::Rgb{0.2 + 0.01 * x, 0.5 - 0.005 * y, 0.3 + 0.003 * (x + y)};
        };
        const Frame f = makeFrame(51, 37, layout.cfa, smooth, 1, 1, 0, 0, 0, nullptr, 65535.0f);
        const Image img = develop(f.mosaic);
        double edge = 0, middle = 0;
        for (int y = 0; y < img.height; ++y) {
            for (int x = 0; x < img.width; ++x) {
                const synth::Rgb t = smooth(x + 0.5, y + 0.5);
                const double e = std::max({std::fabs(img.at(x, y)[0] - t.r),
                                           std::fabs(img.at(x, y)[1] - t.g),
                                           std::fabs(img.at(x, y)[2] - t.b)});
                const bool atEdge = x < 10 || y < 10 || x >= img.width - 10 || y >= img.height - 10;
                (atEdge ? edge : middle) = std::max(atEdge ? edge : middle, e);
            }
        }
        EXPECT_LT(middle, 5e-5);
        EXPECT_LT(edge, 0.025);
    }
}

TEST(RawkilnDemosaicFrames, MarginsAndStrideGiveTheSameResultAsAPackedFrame)
{
    const int w = 37, h = 23;
    const auto scene = [](double x, double y) { return naturalScene(x * 7, y * 7); };
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        const Frame packed = makeFrame(w, h, layout.cfa, scene);
        const Image want = develop(packed.mosaic, 3);
        for (int left : {1, 2, 3}) {
            for (int top : {1, 2}) {
                const Frame framed = makeFrame(w, h, layout.cfa, scene, left, top, w + left + 3,
                                               h + top + 2, std::size_t(w + left + 8));
                const Image got = develop(framed.mosaic, 3);
                EXPECT_EQ(0, std::memcmp(want.px.data(), got.px.data(), want.px.size() * 4))
                    << "left " << left << " top " << top;
            }
        }
    }
    // The smallest frame, 2 x 2, and 3 x 2.
    for (int width : {2, 3}) {
        const Frame tiny = makeFrame(width, 2, kLayouts[0].cfa,
                                     [](double, double) { return synth::Rgb{0.25, 0.5, 0.75}; });
        const Image t = develop(tiny.mosaic);
        for (int x = 0; x < width; ++x) {
            EXPECT_NEAR(t.at(x, 1)[0], 0.25f, 1e-3f);
            EXPECT_NEAR(t.at(x, 1)[2], 0.75f, 1e-3f);
        }
    }
}

TEST(RawkilnDemosaicInput, InconsistentInputIsRefusedAndNothingWritten)
{
    const Frame f = makeFrame(16, 12, kLayouts[0].cfa, naturalScene, 2, 2, 20, 16);
    const struct {
        const char* what;
        std::function<void(BayerMosaic&)> change;
    } cases[] = {
        {"no samples", [](BayerMosaic& m) { m.raw = nullptr; }},
        {"visible area past the right edge", [](BayerMosaic& m) { m.left = 5; }},
        {"visible area past the bottom", [](BayerMosaic& m) { m.height = 15; }},
        {"negative margin", [](BayerMosaic& m) { m.top = -1; }},
        {"one pixel wide", [](BayerMosaic& m) { m.width = 1; }},
        {"stride below the width", [](BayerMosaic& m) { m.rawStride = 10; }},
        {"two reds", [](BayerMosaic& m) { m.cfa[1][1] = 0; }},
        {"greens side by side", [](BayerMosaic& m) { m.cfa[0][0] = 1; m.cfa[0][1] = 1; m.cfa[1][0] = 0; }},
        {"colour index 3", [](BayerMosaic& m) { m.cfa[0][1] = 3; }},
        {"white at black", [](BayerMosaic& m) { m.white = 100; m.blackAt[1][0] = 100; }},
        {"black not a number", [](BayerMosaic& m) { m.blackAt[0][0] = std::nanf(""); }},
        {"zero multiplier", [](BayerMosaic& m) { m.wbMultiplier[2] = 0; }},
        {"infinite multiplier", [](BayerMosaic& m) { m.wbMultiplier[0] = INFINITY; }},
    };
    for (const auto& c : cases) {
        BayerMosaic m = f.mosaic;
        c.change(m);
        bool ok = true;
        const Image img = develop(m, 0, kIdentity, 0, &ok);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_TRUE(std::all_of(img.px.begin(), img.px.end(), [](float v) { return v == -7.0f; }))
            << c.what;
    }
    // Output rows too short for the oriented width, and a bad orientation.
    std::vector<float> out(16 * 16 * 4, -7.0f);
    EXPECT_FALSE(demosaicBayerToSrgb(f.mosaic, kIdentity, 4, out.data(), 11 * 16));
    EXPECT_FALSE(demosaicBayerToSrgb(f.mosaic, kIdentity, 8, out.data(), 16 * 16));
    EXPECT_TRUE(demosaicBayerToSrgb(f.mosaic, kIdentity, 4, out.data(), 12 * 16));
}

// --- Quality against LibRaw -------------------------------------------------

// LibRaw's unpacked Bayer data as the stage's input, as the engine maps it.
// False for what the stage does not handle.
bool mosaicFromLibRaw(LibRaw& raw, BayerMosaic& m, float rgbFromCamera[3][3], int& flip)
{
    return bayerMosaicFrom(raw, m, rgbFromCamera, flip) == nullptr;
}

std::unique_ptr<LibRaw> openDng(const std::vector<std::uint8_t>& dng, int quality)
{
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    libraw_output_params_t& p = raw->imgdata.params;
    p.output_bps = 16;
    p.gamm[0] = p.gamm[1] = 1.0;
    p.no_auto_bright = 1;
    // Camera RGB out of LibRaw: sRGB output with an identity matrix (see
    // keepCameraRgb); output_color 0 crashes LibRaw 0.20's convert_to_rgb,
    // which reads the colour-space name table at index -1.
    p.output_color = 1;
    p.use_camera_wb = 1;
    p.use_camera_matrix = 1;
    p.user_qual = quality;
    p.adjust_maximum_thr = 0.0f;
    p.highlight = 0;
    if (raw->open_buffer(const_cast<std::uint8_t*>(dng.data()), dng.size()) != LIBRAW_SUCCESS ||
        raw->unpack() != LIBRAW_SUCCESS) {
        return nullptr;
    }
    return raw;
}

// LibRaw's own demosaic (quality 3 AHD, 11 DHT), then the colour-matrix stage.
Image developWithLibRaw(const std::vector<std::uint8_t>& dng, int quality)
{
    Image img;
    auto raw = openDng(dng, quality);
    float matrix[3][4];
    if (raw) {
        keepCameraRgb(*raw, matrix);
    }
    if (!raw || raw->dcraw_process() != LIBRAW_SUCCESS) {
        ADD_FAILURE() << "LibRaw could not develop the file";
        return img;
    }
    const libraw_data_t& d = raw->imgdata;
    CameraRgb cam;
    cam.pixels = &d.image[0][0];
    cam.width = d.sizes.width;
    cam.height = d.sizes.height;
    cam.orientationBits = d.sizes.flip & 7;
    for (int i = 0; i < 3; ++i) {
        for (int c = 0; c < 4; ++c) {
            cam.rgbFromCamera[i][c] = matrix[i][c];
        }
    }
    img.width = orientedWidth(cam);
    img.height = orientedHeight(cam);
    img.px.assign(std::size_t(img.width) * img.height * 4, 0.0f);
    convertCameraToSrgb(cam, img.px.data(), std::size_t(img.width) * 16, img.width, img.height);
    return img;
}

Image developWithStage(const std::vector<std::uint8_t>& dng)
{
    auto raw = openDng(dng, 3);
    BayerMosaic m;
    float matrix[3][3];
    int flip = 0;
    if (!raw || !mosaicFromLibRaw(*raw, m, matrix, flip)) {
        ADD_FAILURE() << "no Bayer mosaic";
        return Image{};
    }
    return develop(m, flip, matrix);
}

struct Scores {
    double psnr = 0;          // dB against the scene, all channels, border of 8 left out
    double meanAbs = 0;       // mean absolute error
    double barChroma = 0;     // mean |R-G| + |B-G| in the neutral line pairs
};

// PSNR of the pixels of `rect` (the whole image less 8 pixels when null).
double regionPsnr(const Image& img, const std::function<synth::Rgb(double, double)>& truth,
                  const synth::PixelRect* rect)
{
    const int x0 = rect ? int(rect->x0) : 8, y0 = rect ? int(rect->y0) : 8;
    const int x1 = rect ? int(rect->x1) : img.width - 8, y1 = rect ? int(rect->y1) : img.height - 8;
    double sq = 0;
    long n = 0;
    for (int y = std::max(y0, 8); y < std::min(y1, img.height - 8); ++y) {
        for (int x = std::max(x0, 8); x < std::min(x1, img.width - 8); ++x) {
            const synth::Rgb t = truth(x + 0.5, y + 0.5);
            const double e[3] = {img.at(x, y)[0] - t.r, img.at(x, y)[1] - t.g, img.at(x, y)[2] - t.b};
            for (double v : e) {
                sq += v * v;
                ++n;
            }
        }
    }
    return 10 * std::log10(1.0 / (sq / double(n)));
}

Scores score(const Image& img, const std::function<synth::Rgb(double, double)>& truth,
             const synth::PixelRect* bars)
{
    Scores s;
    s.psnr = regionPsnr(img, truth, nullptr);
    double abs = 0;
    long n = 0;
    for (int y = 8; y < img.height - 8; ++y) {
        for (int x = 8; x < img.width - 8; ++x) {
            const synth::Rgb t = truth(x + 0.5, y + 0.5);
            abs += std::fabs(img.at(x, y)[0] - t.r) + std::fabs(img.at(x, y)[1] - t.g) +
                   std::fabs(img.at(x, y)[2] - t.b);
            n += 3;
        }
    }
    s.meanAbs = abs / double(n);
    if (bars) {
        double chroma = 0;
        long count = 0;
        for (unsigned y = bars->y0 + 4; y + 4 < bars->y1; ++y) {
            for (unsigned x = bars->x0 + 4; x + 4 < bars->x1; ++x) {
                const float* p = img.at(int(x), int(y));
                chroma += std::fabs(p[0] - p[1]) + std::fabs(p[2] - p[1]);
                ++count;
            }
        }
        s.barChroma = chroma / double(count);
    }
    return s;
}

void compareWithLibRaw(const synth::DngOptions& options, const char* name,
                       const synth::PixelRect* bars)
{
    const std::vector<std::uint8_t> dng = synth::makeDng(options);
    ASSERT_FALSE(dng.empty());
    const auto truth = [&](double x, double y) {
        return options.scene ? options.scene(x, y) : synth::defaultScene(options, x, y);
    };
    const Image ours = developWithStage(dng);
    const Image ahd = developWithLibRaw(dng, 3);
    const Image dht = developWithLibRaw(dng, 11);
    ASSERT_EQ(ours.width, ahd.width);
    ASSERT_EQ(ours.height, ahd.height);
    const Scores o = score(ours, truth, bars), a = score(ahd, truth, bars),
                 h = score(dht, truth, bars);
    std::printf("[%s %ux%u] PSNR dB / mean abs / line-pair chroma:\n"
                "  stage %.2f / %.5f / %.5f\n  AHD   %.2f / %.5f / %.5f\n  DHT   %.2f / %.5f / %.5f\n",
                name, options.width, options.height, o.psnr, o.meanAbs, o.barChroma, a.psnr,
                a.meanAbs, a.barChroma, h.psnr, h.meanAbs, h.barChroma);
    if (bars) {
        const synth::SceneLayout& l = synth::defaultLayout();
        const struct {
            const char* name;
            synth::RelRect rect;
        } regions[] = {{"patches", l.patchGrid}, {"ramp", l.gradient}, {"line pairs", l.bars},
                       {"zone plate", l.zonePlate}};
        for (const auto& r : regions) {
            const synth::PixelRect px = synth::toPixels(r.rect, options.width, options.height);
            std::printf("  PSNR %-10s stage %.2f  AHD %.2f  DHT %.2f\n", r.name,
                        regionPsnr(ours, truth, &px), regionPsnr(ahd, truth, &px),
                        regionPsnr(dht, truth, &px));
        }
    }
    EXPECT_GE(o.psnr, a.psnr) << name;
    EXPECT_LE(o.meanAbs, a.meanAbs) << name;
    if (bars) {
        EXPECT_LE(o.barChroma, a.barChroma) << name;
    }
}

TEST(RawkilnDemosaicQuality, AtLeastLibRawsAhdOnTheDefaultScene)
{
    for (const char* cfa : {"RGGB", "GBRG"}) {
        synth::DngOptions options;
        options.width = 900;
        options.height = 600;
        options.cfa = cfa;
        const synth::PixelRect bars =
            synth::toPixels(synth::defaultLayout().bars, options.width, options.height);
        compareWithLibRaw(options, cfa, &bars);
    }
}

TEST(RawkilnDemosaicQuality, AtLeastLibRawsAhdOnNaturalTexture)
{
    synth::DngOptions options;
    options.width = 600;
    options.height = 400;
    options.cfa = "GRBG";
    options.scene = naturalScene;
    compareWithLibRaw(options, "natural", nullptr);
    options.noiseSigma = 20.0;  // and with sensor noise
    compareWithLibRaw(options, "natural, noisy", nullptr);
}

// --- Bright saturated markings on white ------------------------------------

// Orange and blue blobs and lines of 1 to 4 pixels on a white ground at 0.7
// to 0.95 of raw white, lines crossing blobs of the other colour: where red
// (blue) leaps while green barely moves, a demosaic that multiplies green's
// small errors by a steep local fit draws the lines as dots and a maze.
// Drawn with 4 x 4 samples a pixel, as a lens would soften it.
struct Markings {
    int width = 0, height = 0;
    std::vector<synth::Rgb> px;
};

double segmentDistance(double x, double y, const double s[4])
{
    const double dx = s[2] - s[0], dy = s[3] - s[1];
    const double t = std::clamp(((x - s[0]) * dx + (y - s[1]) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(x - s[0] - t * dx, y - s[1] - t * dy);
}

Markings saturatedMarkings(int width, int height)
{
    const synth::Rgb orange{0.92, 0.30, 0.03}, blue{0.03, 0.18, 0.80};
    struct Shape {
        double seg[4];  // a line's ends, or a blob's centre twice
        double radius;  // half a line's width, or the blob's radius
        bool blueColour;
    };
    std::vector<Shape> shapes;  // lines first: they lie over the blobs
    for (int i = 0; i < 24; ++i) {
        const double x = width * hash01(i, 1, 7), y = height * hash01(i, 2, 7);
        const double a = 3.14159 * hash01(i, 3, 7), l = 20 + 120 * hash01(i, 4, 7);
        shapes.push_back({{x, y, x + l * std::cos(a), y + l * std::sin(a)}, 0.5 + 1.5 * hash01(i, 5, 7), i % 2 == 0});
    }
    for (int i = 0; i < 48; ++i) {
        const double x = width * hash01(i, 1, 8), y = height * hash01(i, 2, 8);
        const double size = hash01(i, 3, 8);
        shapes.push_back({{x, y, x, y}, 1.0 + 19.0 * size * size, i % 2 == 1});
    }
    Markings m;
    m.width = width;
    m.height = height;
    m.px.resize(std::size_t(width) * std::size_t(height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            synth::Rgb sum;
            for (int j = 0; j < 4; ++j) {
                for (int i = 0; i < 4; ++i) {
                    const double sx = x + (i + 0.5) / 4, sy = y + (j + 0.5) / 4;
                    const double ground = 0.7 + 0.25 * sx / width;
                    synth::Rgb c{ground, ground, ground};
                    for (const Shape& s : shapes) {
                        if (segmentDistance(sx, sy, s.seg) <= s.radius) {
                            const synth::Rgb& k = s.blueColour ? blue : orange;
                            c = {k.r * ground / 0.95, k.g * ground / 0.95, k.b * ground / 0.95};
                            break;
                        }
                    }
                    sum.r += c.r / 16;
                    sum.g += c.g / 16;
                    sum.b += c.b / 16;
                }
            }
            m.px[std::size_t(y) * std::size_t(width) + std::size_t(x)] = sum;
        }
    }
    return m;
}

double encodedSrgb(double v)
{
    v = std::clamp(v, 0.0, 1.0);
    return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

// Energy of the finest detail, near two pixels a period: the fourth
// difference (-1 4 -6 4 -1) of each sRGB-encoded channel along rows and
// columns, squared and summed, 8 pixels at each side left out.
double fineBandEnergy(int width, int height, const std::function<double(int, int, int)>& encoded)
{
    double sum = 0;
    for (int y = 8; y < height - 8; ++y) {
        for (int x = 8; x < width - 8; ++x) {
            for (int c = 0; c < 3; ++c) {
                const double p = encoded(x, y, c);
                const double h = 6 * p - 4 * (encoded(x - 1, y, c) + encoded(x + 1, y, c)) +
                                 encoded(x - 2, y, c) + encoded(x + 2, y, c);
                const double v = 6 * p - 4 * (encoded(x, y - 1, c) + encoded(x, y + 1, c)) +
                                 encoded(x, y - 2, c) + encoded(x, y + 2, c);
                sum += (h * h + v * v) / 256;
            }
        }
    }
    return sum;
}

TEST(RawkilnDemosaicQuality, SaturatedMarkingsOnWhiteWithoutDots)
{
    // LibRaw on this fixture, developed as this file develops LibRaw's
    // results: DHT (its best here) 32.91 to 33.53 dB sRGB in the four
    // phases, 33.27 on their mean; AAHD 33.05, AHD 32.21. The demosaic
    // before this one gave 32.84 to 32.97, the lines over blobs of the other
    // colour drawn as a maze of dots; this one 33.24 to 33.42. Every
    // developer's fine band here lies below the scene's (0.64 to 0.77: the
    // markings' edges are sharper than any demosaic draws them), so the
    // bound on it catches a pattern added over the whole frame, and the
    // floors catch the dots on the lines.
    constexpr double kMinMeanEncodedPsnr = 33.27;
    constexpr double kMinEncodedPsnr = 33.15;
    constexpr double kMaxFineBand = 1.2;
    const Markings scene = saturatedMarkings(320, 224);
    const auto truth = [&scene](int x, int y) -> const synth::Rgb& {
        return scene.px[std::size_t(y) * std::size_t(scene.width) + std::size_t(x)];
    };
    const double sceneFine = fineBandEnergy(scene.width, scene.height, [&](int x, int y, int c) {
        const synth::Rgb& t = truth(x, y);
        return encodedSrgb(c == 0 ? t.r : c == 1 ? t.g : t.b);
    });
    double meanPsnr = 0;
    for (const char* cfa : {"RGGB", "BGGR", "GRBG", "GBRG"}) {
        synth::DngOptions options;
        options.width = std::uint32_t(scene.width);
        options.height = std::uint32_t(scene.height);
        options.cfa = cfa;
        options.scene = [&](double x, double y) {
            return truth(std::clamp(int(x), 0, scene.width - 1), std::clamp(int(y), 0, scene.height - 1));
        };
        const Image ours = developWithStage(synth::makeDng(options));
        ASSERT_EQ(ours.width, scene.width);
        ASSERT_EQ(ours.height, scene.height);
        double sq = 0;
        long n = 0;
        for (int y = 8; y < scene.height - 8; ++y) {
            for (int x = 8; x < scene.width - 8; ++x) {
                const synth::Rgb& t = truth(x, y);
                const double want[3] = {t.r, t.g, t.b};
                for (int c = 0; c < 3; ++c) {
                    const double d = encodedSrgb(ours.at(x, y)[c]) - encodedSrgb(want[c]);
                    sq += d * d;
                    ++n;
                }
            }
        }
        const double psnr = 10 * std::log10(double(n) / sq);
        const double fine =
            fineBandEnergy(scene.width, scene.height, [&](int x, int y, int c) { return encodedSrgb(ours.at(x, y)[c]); }) /
            sceneFine;
        std::printf("[markings %s] sRGB PSNR %.2f dB, fine band %.2f of the scene's\n", cfa, psnr, fine);
        EXPECT_GE(psnr, kMinEncodedPsnr) << cfa;
        EXPECT_LE(fine, kMaxFineBand) << cfa;
        meanPsnr += psnr / 4;
    }
    EXPECT_GE(meanPsnr, kMinMeanEncodedPsnr);
}

}  // namespace
}  // namespace rawkiln
