// SPDX-License-Identifier: GPL-3.0-or-later
// Lens correction tests: the opcode list parser (valid lists, a table of
// malformed ones, byte-level mutations), the opcodes applied to float images
// built here (a barrel-distorted grid with lateral colour fringes, vignetted
// flat fields, gain maps, oriented images, bad pixels), and the lensfun
// adapter (a lens that is in the system database, lenses that are not, and
// the metadata of a generated DNG as LibRaw reads it).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <libraw/libraw.h>

#include "dng/opcodes.h"
#include "testkit/opcode_bytes.h"
#include "lens/lensfun_profile.h"
#include "lens/opcode_corrections.h"
#include "lens/resample.h"
#include "testkit/synthetic_dng.h"

namespace {

using namespace rawkiln;
using namespace rawkiln::testing;

OpcodeList parsed(const std::vector<std::uint8_t>& bytes)
{
    OpcodeList out;
    std::string why;
    EXPECT_TRUE(parseOpcodeList(bytes.data(), bytes.size(), out, &why)) << why;
    return out;
}

// ---------------------------------------------------------------- images

struct Image {
    int width = 0, height = 0;
    std::vector<float> px;
    Image(int w, int h, float value = 0.0f) : width(w), height(h), px(std::size_t(4) * w * h, value)
    {
        for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 1.0f;
    }
    FloatImage view() { return {px.data(), width, height}; }
    float& at(int x, int y, int c) { return px[(std::size_t(y) * width + x) * 4 + c]; }
    float at(int x, int y, int c) const { return px[(std::size_t(y) * width + x) * 4 + c]; }
};

// The stored image shown with orientation bits applied (as the colour
// matrix stage does: transpose, then flip rows, then flip columns).
Image orient(const Image& stored, int bits)
{
    const bool t = bits & 4;
    Image out(t ? stored.height : stored.width, t ? stored.width : stored.height);
    for (int row = 0; row < out.height; ++row) {
        for (int col = 0; col < out.width; ++col) {
            int r = row, c = col;
            if (t) std::swap(r, c);
            if (bits & 2) r = stored.height - 1 - r;
            if (bits & 1) c = stored.width - 1 - c;
            for (int k = 0; k < 4; ++k) out.at(col, row, k) = stored.at(c, r, k);
        }
    }
    return out;
}

// A grid of thin bright lines (Gaussian profile, sigma 1.5 px) on a grey
// ground, seen through a radial distortion: the colour of channel c at
// stored position p is the grid at the undistorted position q whose warp
// W_c(q) = p, with W_c(q) = centre + m d (kr0_c + kr1 r^2) (d, r relative
// to m, the distance from the centre to the farthest corner).
constexpr double kGround = 0.2, kLine = 0.6, kSpacing = 40.0, kLineSigma = 1.5;

double gridValue(double x, double y)
{
    auto line = [](double v) {
        const double d = v - kSpacing * std::round(v / kSpacing);
        return std::exp(-d * d / (2.0 * kLineSigma * kLineSigma));
    };
    return kGround + kLine * std::max(line(x), line(y));
}

Image distortedGrid(int w, int h, const double kr0[3], double kr1)
{
    Image img(w, h);
    const double cx = w / 2.0, cy = h / 2.0, m = std::hypot(cx, cy);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double dx = (x + 0.5 - cx) / m, dy = (y + 0.5 - cy) / m;
            const double rd = std::hypot(dx, dy);
            for (int c = 0; c < 3; ++c) {
                double ru = rd;  // solve ru (kr0 + kr1 ru^2) = rd
                for (int i = 0; i < 30; ++i) {
                    ru -= (ru * (kr0[c] + kr1 * ru * ru) - rd) / (kr0[c] + 3 * kr1 * ru * ru);
                }
                const double s = rd > 0 ? ru / rd : 1.0 / kr0[c];
                img.at(x, y, c) = float(gridValue(cx + m * dx * s, cy + m * dy * s));
            }
        }
    }
    return img;
}

// Straightness of the horizontal lines of a corrected grid: for each line
// near its expected row, the intensity centroid of each column in a window
// around it, then the largest distance of those centroids from their
// least-squares straight line. Columns within `margin` of an edge are left out.
struct LineFit {
    double worstResidual = 0;  // px
    double worstX = 0, worstY = 0;  // where
    std::vector<double> rows;  // fitted row of each line at the middle column
};

LineFit horizontalLines(const Image& img, int channel, int margin)
{
    LineFit fit;
    const int w = img.width, h = img.height;
    // Lines: local maxima of the middle column's profile, well inside.
    std::vector<int> peaks;
    const int mid = w / 2 + 7;  // off the vertical grid line at the centre
    for (int y = margin; y < h - margin; ++y) {
        const float v = img.at(mid, y, channel);
        if (v > kGround + 0.5 * kLine && v >= img.at(mid, y - 1, channel) &&
            v > img.at(mid, y + 1, channel)) {
            peaks.push_back(y);
        }
    }
    for (int peak : peaks) {
        std::vector<double> xs, ys;
        // Follow the line outwards from the middle, both ways.
        for (int dir : {1, -1}) {
            double y0 = peak;
            for (int x = mid; x >= margin && x < w - margin; x += dir) {
                double sum = 0, sumY = 0;
                const int yc = int(std::lround(y0));
                if (yc - 6 < 0 || yc + 6 >= h) break;
                for (int y = yc - 6; y <= yc + 6; ++y) {
                    const double v = std::max(0.0, double(img.at(x, y, channel)) - kGround);
                    sum += v;
                    sumY += v * (y + 0.5);
                }
                if (sum <= 0) break;
                const double c = sumY / sum - 0.5;
                // Skip columns on or near a vertical line, where the window
                // is brighter throughout.
                const float cross = img.at(x, std::clamp(yc + 12, 0, h - 1), channel);
                if (cross < kGround + 0.005 * kLine) {
                    xs.push_back(x);
                    ys.push_back(c);
                }
                y0 = c;
            }
        }
        if (xs.size() < 10) continue;
        double mx = 0, my = 0;
        for (std::size_t i = 0; i < xs.size(); ++i) mx += xs[i], my += ys[i];
        mx /= xs.size();
        my /= ys.size();
        double sxx = 0, sxy = 0;
        for (std::size_t i = 0; i < xs.size(); ++i) {
            sxx += (xs[i] - mx) * (xs[i] - mx);
            sxy += (xs[i] - mx) * (ys[i] - my);
        }
        const double slope = sxy / sxx;
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const double r = std::abs(ys[i] - (my + slope * (xs[i] - mx)));
            if (r > fit.worstResidual) {
                fit.worstResidual = r;
                fit.worstX = xs[i];
                fit.worstY = ys[i];
            }
        }
        fit.rows.push_back(my + slope * (mid - mx));
    }
    return fit;
}

// ---------------------------------------------------------------- parser

TEST(RawkilnLensOpcodes, ParsesKnownOpcodesAndSkipsUnknownOptionalOnes)
{
    GainMapSpec g;
    g.bottom = 400;
    g.right = 600;
    g.pointsV = 2;
    g.pointsH = 3;
    g.gains = {1, 1.5f, 2, 1, 1.25f, 3};
    Blob trim;
    trim.u32(2).u32(4).u32(398).u32(596);
    Blob bad;
    bad.u32(65535).u32(1);
    const auto bytes = list({
        warpOp({{{1.0, -0.1, 0.01, 0}, {0.001, -0.002}},
                {{1.001, -0.1, 0, 0}, {0, 0}},
                {{0.999, -0.1, 0, 0}, {0, 0}}},
               0.45, 0.55),
        {99, kOpcodeFlagOptional, {1, 2, 3}},
        vignetteOp({0.3, 0.1, 0, 0, 0.01}),
        gainMapOp(g),
        {kOpTrimBounds, 0, trim.bytes},
        {kOpFixBadPixelsConstant, 0, bad.bytes},
    });
    const OpcodeList l = parsed(bytes);
    ASSERT_EQ(l.opcodes.size(), 5u);
    EXPECT_EQ(l.skippedOptional, 1u);
    const auto& w = std::get<WarpRectilinear>(l.opcodes[0].params);
    ASSERT_EQ(w.planes.size(), 3u);
    EXPECT_DOUBLE_EQ(w.planes[0].kr[2], 0.01);
    EXPECT_DOUBLE_EQ(w.planes[0].kt[1], -0.002);
    EXPECT_DOUBLE_EQ(w.planes[1].kr[0], 1.001);
    EXPECT_DOUBLE_EQ(w.centreX, 0.45);
    EXPECT_DOUBLE_EQ(w.centreY, 0.55);
    EXPECT_DOUBLE_EQ(std::get<FixVignetteRadial>(l.opcodes[1].params).k[4], 0.01);
    const auto& gm = std::get<GainMap>(l.opcodes[2].params);
    EXPECT_EQ(gm.pointsH, 3u);
    EXPECT_FLOAT_EQ(gm.at(1, 2, 0), 3.0f);
    EXPECT_EQ(std::get<TrimBounds>(l.opcodes[3].params).right, 596u);
    EXPECT_EQ(std::get<FixBadPixelsConstant>(l.opcodes[4].params).constant, 65535u);
    EXPECT_EQ(opcodeName(kOpGainMap), "GainMap");
}

TEST(RawkilnLensOpcodes, RejectsMalformedLists)
{
    const auto goodWarp = warpOp({{{1, -0.05, 0, 0}, {0, 0}}});
    auto withParams = [](RawOpcode op, std::function<void(std::vector<std::uint8_t>&)> edit) {
        edit(op.params);
        return list({op});
    };
    auto patchF64 = [](std::vector<std::uint8_t>& p, std::size_t at, double v) {
        Blob b;
        b.f64(v);
        std::copy(b.bytes.begin(), b.bytes.end(), p.begin() + at);
    };
    GainMapSpec g;
    g.bottom = 10;
    g.right = 10;
    auto gainWith = [&](std::function<void(GainMapSpec&)> edit) {
        GainMapSpec s = g;
        edit(s);
        return list({gainMapOp(s)});
    };
    const double nan = std::nan(""), inf = INFINITY;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"three bytes", {0, 0, 0}},
        {"zero count", Blob().u32(0).bytes},
        {"count beyond the buffer", Blob().u32(0xFFFFFFFF).raw(list({goodWarp})).bytes},
        {"second opcode missing", [&] { auto b = list({goodWarp}); b[3] = 2; return b; }()},
        {"header truncated", [&] { auto b = list({goodWarp}); b.resize(12); return b; }()},
        {"byte count beyond the buffer", [&] { auto b = list({goodWarp}); b[16] = 0x7F; return b; }()},
        {"byte count 2^32-1", [&] { auto b = list({goodWarp}); std::fill(b.begin() + 16, b.begin() + 20, 0xFF); return b; }()},
        {"parameters truncated", [&] { auto b = list({goodWarp}); b.resize(b.size() - 1); return b; }()},
        {"unknown required opcode", list({{77, 0, {0, 0, 0, 0}}, goodWarp})},
        {"known id without a parser, required", list({{8, 0, std::vector<std::uint8_t>(36)}})},
        {"warp with 0 planes", withParams(goodWarp, [](auto& p) { p[3] = 0; })},
        {"warp with 5 planes", withParams(goodWarp, [](auto& p) { p[3] = 5; })},
        {"warp byte count off by 8", withParams(goodWarp, [](auto& p) { p.resize(p.size() + 8); })},
        {"warp NaN coefficient", withParams(goodWarp, [&](auto& p) { patchF64(p, 12, nan); })},
        {"warp infinite coefficient", withParams(goodWarp, [&](auto& p) { patchF64(p, 4, inf); })},
        {"warp coefficient 1e6", withParams(goodWarp, [&](auto& p) { patchF64(p, 20, 1e6); })},
        {"warp kr0 zero", withParams(goodWarp, [&](auto& p) { patchF64(p, 4, 0.0); })},
        {"warp centre NaN", withParams(goodWarp, [&](auto& p) { patchF64(p, 52, nan); })},
        {"warp centre far outside", withParams(goodWarp, [&](auto& p) { patchF64(p, 60, 1e9); })},
        {"vignette NaN", withParams(vignetteOp({0.1, 0, 0, 0, 0}), [&](auto& p) { patchF64(p, 8, nan); })},
        {"vignette coefficient 1e300", withParams(vignetteOp({0.1, 0, 0, 0, 0}), [&](auto& p) { patchF64(p, 32, 1e300); })},
        {"vignette short", withParams(vignetteOp({0.1, 0, 0, 0, 0}), [](auto& p) { p.resize(48); })},
        {"gain map with no points", gainWith([](GainMapSpec& s) { s.pointsV = 0; s.gains = {}; })},
        {"gain map 65536 x 65536 points", gainWith([](GainMapSpec& s) { s.pointsV = s.pointsH = 65536; s.gains = {1, 1, 1, 1}; })},
        {"gain map 2^32-1 points", gainWith([](GainMapSpec& s) { s.pointsV = 0xFFFFFFFF; s.gains = {1, 1, 1, 1}; })},
        {"gain map points not matching its bytes", gainWith([](GainMapSpec& s) { s.gains = {1, 1, 1}; })},
        {"gain map NaN gain", gainWith([&](GainMapSpec& s) { s.gains = {1, float(nan), 1, 1}; })},
        {"gain map negative gain", gainWith([](GainMapSpec& s) { s.gains = {1, -2, 1, 1}; })},
        {"gain map infinite spacing", gainWith([&](GainMapSpec& s) { s.spacingH = inf; })},
        {"gain map zero spacing", gainWith([](GainMapSpec& s) { s.spacingV = 0; })},
        {"gain map empty area", gainWith([](GainMapSpec& s) { s.bottom = 0; })},
        {"gain map absurd area", gainWith([](GainMapSpec& s) { s.right = 0xFFFFFFF0; })},
        {"gain map more map planes than planes", gainWith([](GainMapSpec& s) { s.mapPlanes = 2; s.gains.assign(8, 1.0f); })},
        {"gain map plane 9", gainWith([](GainMapSpec& s) { s.plane = 9; })},
        {"gain map zero pitch", gainWith([](GainMapSpec& s) { s.rowPitch = 0; })},
        {"bad pixels phase 7", list({{kOpFixBadPixelsConstant, 0, Blob().u32(0).u32(7).bytes}})},
        {"trim empty", list({{kOpTrimBounds, 0, Blob().u32(5).u32(0).u32(5).u32(10).bytes}})},
    };
    for (const Case& c : cases) {
        OpcodeList out;
        out.skippedOptional = 7;
        std::string why;
        EXPECT_FALSE(parseOpcodeList(c.bytes.data(), c.bytes.size(), out, &why)) << c.name;
        EXPECT_TRUE(out.opcodes.empty()) << c.name;
        EXPECT_EQ(out.skippedOptional, 0u) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
    // A required opcode of an unknown kind anywhere spoils the whole list,
    // an optional one does not.
    OpcodeList out;
    auto optionalUnknown = list({goodWarp, {77, kOpcodeFlagOptional, {0, 0}}});
    EXPECT_TRUE(parseOpcodeList(optionalUnknown.data(), optionalUnknown.size(), out));
    EXPECT_EQ(out.opcodes.size(), 1u);
}

// Every truncation and many single-byte changes of a valid list: the parser
// answers without a crash (the sanitizer build checks memory), and whatever
// parses can be applied to an image.
TEST(RawkilnLensOpcodes, MutatedListsNeverCrash)
{
    GainMapSpec g;
    g.bottom = 24;
    g.right = 32;
    g.rowPitch = g.colPitch = 2;
    const auto valid = list({warpOp({{{1, -0.05, 0, 0}, {0.001, 0}}}), vignetteOp({0.2, 0, 0, 0, 0}),
                             gainMapOp(g)});
    OpcodeImageInfo mosaic;
    mosaic.mosaic = true;
    mosaic.cfa[0][0] = 0;
    mosaic.cfa[0][1] = mosaic.cfa[1][0] = 1;
    mosaic.cfa[1][1] = 2;
    int accepted = 0;
    auto tryBytes = [&](const std::vector<std::uint8_t>& bytes) {
        OpcodeList out;
        if (parseOpcodeList(bytes.data(), bytes.size(), out)) {
            ++accepted;
            Image img(32, 24, 0.5f);
            applyOpcodesToDeveloped(out, 3, img.view(), mosaic);
            for (float v : img.px) {
                ASSERT_TRUE(std::isfinite(v));
            }
        }
    };
    for (std::size_t n = 0; n <= valid.size(); ++n) {
        tryBytes(std::vector<std::uint8_t>(valid.begin(), valid.begin() + n));
    }
    for (std::size_t i = 0; i < valid.size(); ++i) {
        for (std::uint8_t v : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
            auto bytes = valid;
            bytes[i] = v;
            tryBytes(bytes);
        }
    }
    EXPECT_GT(accepted, 0);
}

// ---------------------------------------------------------------- applying

constexpr int kGridW = 600, kGridH = 400;
constexpr double kBarrel = -0.08;                   // kr1 of a barrel distortion
constexpr double kFringe[3] = {1.003, 1.0, 0.997};  // kr0 per channel: lateral colour

RawOpcode gridWarp(double kr1 = kBarrel)
{
    std::vector<WarpPlane> planes;
    for (double k0 : kFringe) planes.push_back({{k0, kr1, 0, 0}, {0, 0}});
    return warpOp(planes);
}

// The corrected grid must be straight in every channel, the channels must
// lie on each other (the fringes are gone), and no empty border appears.
// Correcting the barrel pulls the corners in, so nothing is scaled (the
// lines stay 40 px apart); correcting a pincushion would leave empty
// corners, so the result is zoomed in (the lines lie farther apart).
TEST(RawkilnLensWarp, DistortedGridWithColourFringesComesOutStraight)
{
    struct Case {
        const char* name;
        double kr1;
        bool zooms;
    };
    for (const Case& k : {Case{"barrel", kBarrel, false}, Case{"pincushion", 0.06, true}}) {
        SCOPED_TRACE(k.name);
        Image img = distortedGrid(kGridW, kGridH, kFringe, k.kr1);
        const LineFit before = horizontalLines(img, 1, 12);
        const OpcodeList l = parsed(list({gridWarp(k.kr1)}));
        OpcodeApplyReport report;
        ASSERT_TRUE(applyOpcodesToDeveloped(l, 3, img.view(), {}, &report));
        EXPECT_EQ(report.applied, 1);

        const LineFit fits[3] = {horizontalLines(img, 0, 12), horizontalLines(img, 1, 12),
                                 horizontalLines(img, 2, 12)};
        double worst = 0, misregistration = 0;
        for (int c = 0; c < 3; ++c) {
            ASSERT_GE(fits[c].rows.size(), 6u) << c;
            worst = std::max(worst, fits[c].worstResidual);
            ASSERT_EQ(fits[c].rows.size(), fits[1].rows.size());
            for (std::size_t i = 0; i < fits[c].rows.size(); ++i) {
                misregistration =
                    std::max(misregistration, std::abs(fits[c].rows[i] - fits[1].rows[i]));
            }
        }
        const double spacing =
            (fits[1].rows.back() - fits[1].rows.front()) / double(fits[1].rows.size() - 1);
        std::cout << "[ residual ] " << k.name << " grid: " << before.worstResidual
                  << " px off straight; corrected: " << worst
                  << " px; channels apart by at most " << misregistration
                  << " px; line spacing " << spacing << " px\n";
        EXPECT_GT(before.worstResidual, 3.0);  // the test grid really is bent
        EXPECT_LT(worst, 0.05);
        EXPECT_LT(misregistration, 0.05);
        if (k.zooms) {
            EXPECT_GT(spacing, kSpacing + 0.5);
        } else {
            EXPECT_NEAR(spacing, kSpacing, 0.05);
        }
        for (int x = 0; x < kGridW; ++x) {
            for (int y : {0, kGridH - 1}) {
                ASSERT_GT(img.at(x, y, 1), 0.9 * kGround) << x << "," << y;
            }
        }
        for (int y = 0; y < kGridH; ++y) {
            for (int x : {0, kGridW - 1}) {
                ASSERT_GT(img.at(x, y, 1), 0.9 * kGround) << x << "," << y;
            }
        }
    }
}

// Opcodes are defined on the stored image; on an image already oriented
// for display they must give that same result, oriented.
TEST(RawkilnLensWarp, OrientedImageGetsTheSameCorrection)
{
    const OpcodeList l = parsed(list({warpOp({{{1.0, kBarrel, 0, 0}, {0.002, -0.001}}}, 0.4, 0.6),
                                      vignetteOp({0.3, 0.05, 0, 0, 0}, 0.55, 0.45)}));
    Image stored = distortedGrid(240, 160, kFringe, kBarrel);
    Image reference = stored;
    ASSERT_TRUE(applyOpcodesToDeveloped(l, 3, reference.view(), {}));
    for (int bits = 1; bits < 8; ++bits) {
        Image shown = orient(stored, bits);
        OpcodeImageInfo info;
        info.orientationBits = bits;
        ASSERT_TRUE(applyOpcodesToDeveloped(l, 3, shown.view(), info));
        const Image expected = orient(reference, bits);
        float worst = 0;
        for (std::size_t i = 0; i < shown.px.size(); ++i) {
            worst = std::max(worst, std::abs(shown.px[i] - expected.px[i]));
        }
        EXPECT_LT(worst, 1e-4f) << "orientation bits " << bits;
    }
}

// Gain 1 + k0 r^2 + ... of a vignetting opcode, as a test-side formula.
double vignetteGain(const double (&k)[5], double r2)
{
    return 1 + r2 * (k[0] + r2 * (k[1] + r2 * (k[2] + r2 * (k[3] + r2 * k[4]))));
}

TEST(RawkilnLensVignette, VignettedFlatFieldComesOutFlat)
{
    const double k[5] = {0.45, 0.2, 0.05, 0, 0};
    const double cx = 0.45, cy = 0.55;
    const int w = 300, h = 200;
    const double m = std::hypot(std::max(cx, 1 - cx) * w, std::max(cy, 1 - cy) * h);
    Image img(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double dx = x + 0.5 - cx * w, dy = y + 0.5 - cy * h;
            for (int c = 0; c < 3; ++c) {
                img.at(x, y, c) = float(0.8 / vignetteGain(k, (dx * dx + dy * dy) / (m * m)));
            }
        }
    }
    const float cornerBefore = img.at(w - 1, 0, 1);
    const OpcodeList l = parsed(list({vignetteOp(k, cx, cy)}));
    ASSERT_TRUE(applyOpcodesToDeveloped(l, 2, img.view(), {}));
    float worst = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(img.at(x, y, c) - 0.8f));
            ASSERT_EQ(img.at(x, y, 3), 1.0f);
        }
    }
    std::cout << "[ residual ] vignetted flat field: corner was " << cornerBefore
              << ", after correction at most " << worst << " from 0.8\n";
    EXPECT_LT(cornerBefore, 0.55f);
    EXPECT_LT(worst, 1e-5f);
}

// A vignetting opcode after a warp in the same list keeps its own
// coordinates, through the zoom that hides the warp's empty corners.
TEST(RawkilnLensVignette, VignetteAfterWarpStaysInItsOwnCoordinates)
{
    const double k[5] = {0.5, 0, 0, 0, 0};
    const int w = 300, h = 200;
    const double cx = w / 2.0, cy = h / 2.0, m = std::hypot(cx, cy);
    // Stored image: I(W(q)) = 0.8 / g(q), with W the barrel warp below.
    Image img(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double rd = std::hypot(x + 0.5 - cx, y + 0.5 - cy) / m;
            double ru = rd;
            for (int i = 0; i < 30; ++i) ru -= (ru * (1 + kBarrel * ru * ru) - rd) / (1 + 3 * kBarrel * ru * ru);
            for (int c = 0; c < 3; ++c) img.at(x, y, c) = float(0.8 / vignetteGain(k, ru * ru));
        }
    }
    const OpcodeList l = parsed(list({warpOp({{{1, kBarrel, 0, 0}, {0, 0}}}), vignetteOp(k)}));
    OpcodeApplyReport report;
    ASSERT_TRUE(applyOpcodesToDeveloped(l, 3, img.view(), {}, &report));
    EXPECT_EQ(report.applied, 2);
    float worst = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(img.at(x, y, c) - 0.8f));
        }
    }
    std::cout << "[ residual ] vignette after warp: at most " << worst << " from 0.8\n";
    EXPECT_LT(worst, 2e-3f);
}

TEST(RawkilnLensGainMap, MosaicSiteMapsGainTheirColoursAndGreensAverage)
{
    const int w = 64, h = 48;
    auto site = [&](std::uint32_t top, std::uint32_t left, float gain) {
        GainMapSpec g;
        g.top = top;
        g.left = left;
        g.bottom = h;
        g.right = w;
        g.rowPitch = g.colPitch = 2;
        g.gains.assign(4, gain);
        return gainMapOp(g);
    };
    // RGGB: R at (0,0), greens at (0,1) and (1,0), B at (1,1).
    const OpcodeList l = parsed(list({site(0, 0, 2.0f), site(0, 1, 1.2f), site(1, 0, 1.4f), site(1, 1, 3.0f)}));
    OpcodeImageInfo info;
    info.mosaic = true;
    info.cfa[0][0] = 0;
    info.cfa[0][1] = info.cfa[1][0] = 1;
    info.cfa[1][1] = 2;
    Image img(w, h, 0.25f);
    OpcodeApplyReport report;
    ASSERT_TRUE(applyOpcodesToDeveloped(l, 2, img.view(), info, &report));
    EXPECT_EQ(report.applied, 4);
    EXPECT_FLOAT_EQ(img.at(10, 20, 0), 0.5f);
    EXPECT_FLOAT_EQ(img.at(10, 20, 1), 0.25f * 1.3f);
    EXPECT_FLOAT_EQ(img.at(10, 20, 2), 0.75f);
    EXPECT_EQ(img.at(10, 20, 3), 1.0f);

    // Without a Bayer mosaic to place them on (a linear image, or a mosaic
    // of unknown layout), site maps are left out.
    OpcodeImageInfo unknownLayout;
    unknownLayout.mosaic = true;
    for (const OpcodeImageInfo& other : {OpcodeImageInfo{}, unknownLayout}) {
        Image linear(w, h, 0.25f);
        EXPECT_FALSE(applyOpcodesToDeveloped(l, 2, linear.view(), other, &report));
        EXPECT_EQ(report.skipped, 4);
        EXPECT_EQ(linear.at(10, 20, 0), 0.25f);
    }
    // One map over the whole mosaic gains all three channels.
    GainMapSpec whole;
    whole.bottom = h;
    whole.right = w;
    whole.gains.assign(4, 1.5f);
    Image all(w, h, 0.25f);
    ASSERT_TRUE(applyOpcodesToDeveloped(parsed(list({gainMapOp(whole)})), 2, all.view(), unknownLayout));
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(all.at(5, 5, c), 0.375f) << c;
}

TEST(RawkilnLensGainMap, PlaneMapsInterpolateAcrossTheImage)
{
    const int w = 100, h = 50;
    // Planes 0..2 of a linear image, two map planes (the last serves blue);
    // gain 1 at the left edge rising to 2 (plane 0) or 3 (plane 1) at the right.
    GainMapSpec g;
    g.bottom = h;
    g.right = w;
    g.planes = 3;
    g.mapPlanes = 2;
    g.pointsV = 1;
    g.pointsH = 2;
    g.gains = {1, 1, 2, 3};
    const OpcodeList l = parsed(list({gainMapOp(g)}));
    Image img(w, h, 1.0f);
    ASSERT_TRUE(applyOpcodesToDeveloped(l, 3, img.view(), {}));
    const double rel = 74.5 / w;
    EXPECT_NEAR(img.at(74, 10, 0), 1 + rel, 1e-5);
    EXPECT_NEAR(img.at(74, 10, 1), 1 + 2 * rel, 1e-5);
    EXPECT_NEAR(img.at(74, 10, 2), 1 + 2 * rel, 1e-5);
    EXPECT_TRUE(opcodeListCorrectsLens(l, 2));
    EXPECT_FALSE(opcodeListCorrectsLens(l, 1));
}

TEST(RawkilnLensMosaic, FixBadPixelsConstantRepairsFlaggedPixels)
{
    Blob params;
    params.u32(0).u32(0);
    const OpcodeList l = parsed(list({{kOpFixBadPixelsConstant, 0, params.bytes}}));
    EXPECT_FALSE(opcodeListCorrectsLens(l, 1));
    const int w = 8, h = 6, pitch = 10;
    std::vector<std::uint16_t> mosaic(std::size_t(pitch) * h, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) mosaic[y * pitch + x] = std::uint16_t(1000 + 100 * (x % 2) + 10 * (y % 2));
    }
    mosaic[3 * pitch + 3] = 0;  // a blue site in the middle
    mosaic[0] = 0;              // a red corner
    EXPECT_EQ(fixBadPixelsOnMosaic(l, mosaic.data(), w, h, pitch), 2u);
    EXPECT_EQ(mosaic[3 * pitch + 3], 1110);
    EXPECT_EQ(mosaic[0], 1000);
    EXPECT_EQ(mosaic[8], 0);  // beyond the width: row padding untouched
}

// ---------------------------------------------------------------- lensfun

LensQuery nikonQuery()
{
    LensQuery q;
    q.make = "NIKON CORPORATION";
    q.model = "NIKON D750";
    q.lensMake = "Nikon";
    q.lensModel = "AF-S Nikkor 24-120mm f/4G ED VR";
    q.focalLength = 24.0f;
    q.aperture = 4.0f;
    return q;
}

// A straight grid (no distortion in it) through a barrel lens's correction
// bends like a pincushion: a horizontal line above the centre has its middle
// nearer the centre than its ends. Vignetting brightens the corners, values
// above 1 are not clipped, and no empty border appears.
TEST(RawkilnLensfun, KnownLensCorrectsAndBendsTheRightWay)
{
    const auto t0 = std::chrono::steady_clock::now();
    auto lens = findLensCorrection(nikonQuery());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_NE(lens, nullptr);
    std::cout << "[ timing ] first lensfun query (database load for its makers): " << ms << " ms\n";
    const LensCorrectionInfo info = lensCorrectionInfo(*lens);
    EXPECT_NE(info.lensName.find("24-120mm"), std::string::npos) << info.lensName;
    EXPECT_NE(info.cameraName.find("D750"), std::string::npos) << info.cameraName;
    EXPECT_FLOAT_EQ(info.cropFactor, 1.0f);
    EXPECT_TRUE(info.distortion);
    EXPECT_TRUE(info.tca);
    EXPECT_TRUE(info.vignetting);

    // Horizontal lines only, 40 px apart, the top one at row 20.
    const int w = 600, h = 400;
    Image grid(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) grid.at(x, y, c) = float(gridValue(5.0, y + 0.5 - 20.0));
        }
    }
    ASSERT_TRUE(applyLensCorrection(*lens, grid.view()));
    // The top line (the next one is below row 40 nowhere): its row at the
    // middle and near both ends.
    auto lineRow = [&](int x) {
        double sum = 0, sumY = 0;
        for (int y = 0; y < 40; ++y) {
            const double v = std::max(0.0, double(grid.at(x, y, 1)) - 0.3);
            sum += v;
            sumY += v * y;
        }
        return sum > 0 ? sumY / sum : -1.0;
    };
    const double middle = lineRow(w / 2), left = lineRow(20), right = lineRow(w - 21);
    std::cout << "[ lensfun ] top line at row " << middle << " in the middle, " << left << " and "
              << right << " near the ends (row 20 before)\n";
    ASSERT_GT(middle, 0);
    EXPECT_GT(middle - left, 0.5);
    EXPECT_GT(middle - right, 0.5);
    for (int x = 0; x < w; ++x) {
        ASSERT_GT(grid.at(x, 0, 1), 0.15f) << x;
        ASSERT_GT(grid.at(x, h - 1, 1), 0.15f) << x;
    }

    Image flat(w, h, 2.0f);
    ASSERT_TRUE(applyLensCorrection(*lens, flat.view()));
    const float centre = flat.at(w / 2, h / 2, 1), corner = flat.at(2, 2, 1);
    std::cout << "[ lensfun ] flat 2.0 field: centre " << centre << ", corner " << corner << "\n";
    EXPECT_NEAR(centre, 2.0f, 0.05f);
    EXPECT_GT(corner, centre * 1.1f);
    EXPECT_EQ(flat.at(2, 2, 3), 1.0f);  // alpha untouched
}

TEST(RawkilnLensfun, UnknownOrIncompleteQueriesGiveNone)
{
    struct Case {
        const char* name;
        std::function<void(LensQuery&)> edit;
    };
    const std::vector<Case> cases = {
        {"lens not in the database", [](LensQuery& q) { q.lensModel = "Zork 50mm f/1.0 Mystery"; }},
        {"no lens name", [](LensQuery& q) { q.lensModel.clear(); }},
        {"no focal length", [](LensQuery& q) { q.focalLength = 0; }},
        {"NaN focal length", [](LensQuery& q) { q.focalLength = std::nanf(""); }},
        {"unknown maker, unknown lens",
         [](LensQuery& q) { q.make = "Kilnworks"; q.model = "Synthetic One"; q.lensMake = "Kilnworks"; q.lensModel = "Kiln 35mm"; }},
        {"camera unknown and no crop factor",
         [](LensQuery& q) { q.make = "Kilnworks"; q.model = "Synthetic One"; q.cropFactor = 0; }},
    };
    for (const Case& c : cases) {
        LensQuery q = nikonQuery();
        c.edit(q);
        EXPECT_EQ(findLensCorrection(q), nullptr) << c.name;
    }
    // The lens alone is enough when the crop factor is given.
    LensQuery q = nikonQuery();
    q.make = "Kilnworks";
    q.model = "Synthetic One";
    q.cropFactor = 1.0f;
    EXPECT_NE(findLensCorrection(q), nullptr);
}

// What the engine will pass: the metadata of a generated DNG as LibRaw 0.20
// reads it.
TEST(RawkilnLensfun, GeneratedDngMetadataFindsTheLens)
{
    synth::DngOptions o;
    o.width = 64;
    o.height = 48;
    o.make = "NIKON CORPORATION";
    o.model = "NIKON D750";
    o.lensMake = "Nikon";
    o.lensModel = "AF-S Nikkor 24-120mm f/4G ED VR";
    o.focalLength = 35;
    o.fNumber = 5.6;
    const std::vector<std::uint8_t> dng = synth::makeDng(o);
    ASSERT_FALSE(dng.empty());
    LibRaw raw;
    ASSERT_EQ(raw.open_buffer(const_cast<std::uint8_t*>(dng.data()), dng.size()), LIBRAW_SUCCESS);
    const libraw_data_t& d = raw.imgdata;
    LensQuery q;
    q.make = d.idata.make;
    q.model = d.idata.model;
    q.lensMake = d.lens.LensMake;
    q.lensModel = d.lens.Lens[0] ? d.lens.Lens : d.lens.makernotes.Lens;
    q.focalLength = d.other.focal_len;
    q.aperture = d.other.aperture;
    std::cout << "[ libraw ] make '" << q.make << "' model '" << q.model << "' lens make '"
              << q.lensMake << "' lens '" << q.lensModel << "' " << q.focalLength << " mm f/"
              << q.aperture << "\n";
    EXPECT_FLOAT_EQ(q.focalLength, 35.0f);
    EXPECT_NEAR(q.aperture, 5.6f, 0.01f);
    auto lens = findLensCorrection(q);
    ASSERT_NE(lens, nullptr);
    EXPECT_NE(lensCorrectionInfo(*lens).lensName.find("24-120mm"), std::string::npos);
}

// Speed on 24 MP; run by hand:
//   rawkiln_lens_tests --gtest_also_run_disabled_tests --gtest_filter='*Speed*'
// The resampler works in place, a band of rows at a time, keeping only the
// source rows within the map's reach. Its result must be what resampling
// from an untouched copy of the whole image gives: a plain eight-tap
// reference over a copy, with the same positions (between map rows, the
// same linear mix), on maps that reach far (whole bands away), barely, or
// to nowhere (positions that are not finite), directly and with a row step.
namespace {

// The resampler's eight-tap interpolation and its hold against ringing,
// written out plainly over a whole plane, in the resampler's order of
// operations.
// The positions lens correction interpolates from its coarse grid stay
// within 0.01 pixel of lensfun's own, on every fifth pixel of every fifth row, at
// the zoom's ends (distortion and TCA) and on a compact's 8 MP frame.
TEST(RawkilnLensfun, GridPositionsStayWithinAHundredthOfAPixel)
{
    struct Case {
        float focal;
        int width, height;
    };
    for (const Case& c : {Case{24.0f, 3464, 2309}, Case{120.0f, 3464, 2309}, Case{24.0f, 600, 400},
                          Case{24.0f, 6000, 4000}}) {
        LensQuery q = nikonQuery();
        q.focalLength = c.focal;
        auto lens = findLensCorrection(q);
        ASSERT_NE(lens, nullptr);
        const float error = lensGridError(*lens, c.width, c.height, 5);
        std::cout << "[ lensfun ] grid error at " << c.focal << " mm, " << c.width << " x " << c.height << ": "
                  << error << " px\n";
        EXPECT_GE(error, 0.0f);
        EXPECT_LT(error, 0.01f) << c.focal << " mm, " << c.width << " x " << c.height;
    }
}

float eightTapReference(const std::vector<float>& plane, int w, int h, float x, float y)
{
    const ResampleTaps tx = resampleTaps(x, w), ty = resampleTaps(y, h);
    float r[8][8];
    for (int ky = 0; ky < 8; ++ky) {
        for (int kx = 0; kx < 8; ++kx) {
            r[ky][kx] = plane[std::size_t(std::clamp(ty.first + ky, 0, h - 1)) * w + std::clamp(tx.first + kx, 0, w - 1)];
        }
    }
    const float* wx = tx.weight;
    const auto dot = [wx](const float* v) {
        return ((v[0] * wx[0] + v[1] * wx[1]) + (v[2] * wx[2] + v[3] * wx[3])) +
               ((v[4] * wx[4] + v[5] * wx[5]) + (v[6] * wx[6] + v[7] * wx[7]));
    };
    // Down each column, the rows' products summed pairwise in the same
    // order as across.
    const float* wy = ty.weight;
    float along[8];
    for (int kx = 0; kx < 8; ++kx) {
        const float c[8] = {r[0][kx], r[1][kx], r[2][kx], r[3][kx], r[4][kx], r[5][kx], r[6][kx], r[7][kx]};
        along[kx] = ((c[0] * wy[0] + c[1] * wy[1]) + (c[2] * wy[2] + c[3] * wy[3])) +
                    ((c[4] * wy[4] + c[5] * wy[5]) + (c[6] * wy[6] + c[7] * wy[7]));
    }
    float v = dot(along);
    const float lo = std::min({r[3][3], r[3][4], r[4][3], r[4][4]});
    const float hi = std::max({r[3][3], r[3][4], r[4][3], r[4][4]});
    if ((v >= lo && v <= hi) || std::isnan(v)) {
        return v;
    }
    // Each axis: sums of the nearest two rows (columns) in the four middle
    // columns (rows); a crest (trough) along either keeps the result.
    const float axes[2][4] = {{r[3][2] + r[4][2], r[3][3] + r[4][3], r[3][4] + r[4][4], r[3][5] + r[4][5]},
                              {r[2][3] + r[2][4], r[3][3] + r[3][4], r[4][3] + r[4][4], r[5][3] + r[5][4]}};
    const bool above = v > hi;
    for (const auto& a : axes) {
        const float top = std::max(a[1], a[2]), bottom = std::min(a[1], a[2]);
        if (above ? a[0] < top && a[3] < top : a[0] > bottom && a[3] > bottom) {
            return v;
        }
    }
    v = above ? hi : lo;
    return v;
}

// The grid of a map every `step` pixels (the last node of a side at the
// last pixel), from the map's 6 floats at a pixel.
SourceGrid gridOf(int w, int h, int step, const std::function<void(int row, int x, float* xy)>& at)
{
    SourceGrid g;
    g.step = step;
    const int columns = sourceGridNodes(w, step), rows = sourceGridNodes(h, step);
    g.xy.resize(6 * std::size_t(columns) * std::size_t(rows));
    for (int j = 0; j < rows; ++j) {
        for (int i = 0; i < columns; ++i) {
            at(std::min(j * step, h - 1), std::min(i * step, w - 1), g.xy.data() + 6 * (std::size_t(j) * columns + i));
        }
    }
    return g;
}

// Resamples through a grid, in two passes (`twoPass`, which the grid must
// allow) or with the 8 x 8 taps.
void resampleThrough(const SourceGrid& grid, std::vector<float>& rgba, int w, int h, bool twoPass)
{
    Resampler r;
    ASSERT_TRUE(r.prepare(w, h, grid, twoPass));
    ASSERT_EQ(r.twoPass(), twoPass);
    r.run(FloatImage{rgba.data(), w, h});
}

}  // namespace

TEST(RawkilnLensResample, BandedInPlaceEqualsResamplingFromACopy)
{
    struct Case {
        const char* name;
        int width, height, step;
        std::function<void(int row, int x, float* xy)> map;  // one pixel's 6 floats
    };
    const auto shift = [](float dy) {
        return [dy](int row, int x, float* xy) {
            for (int c = 0; c < 3; ++c) {
                xy[2 * c] = float(x) + 0.25f * float(c);
                xy[2 * c + 1] = float(row) + dy - 0.5f * float(c);
            }
        };
    };
    const Case cases[] = {
        {"far up, direct", 48, 700, 1, shift(-300.5f)},
        {"far down, row step 4, rows of several runs", 1100, 2100, 4, shift(350.25f)},
        {"barrel with fringes, row step 3", 64, 1500, 3,
         [](int row, int x, float* xy) {
             const float cx = 31.5f, cy = 749.5f;
             for (int c = 0; c < 3; ++c) {
                 const float dx = (float(x) - cx) / 750.0f, dy = (float(row) - cy) / 750.0f;
                 const float k = 1.0f - (0.05f + 0.002f * float(c)) * (dx * dx + dy * dy);
                 xy[2 * c] = cx + (float(x) - cx) * k;
                 xy[2 * c + 1] = cy + (float(row) - cy) * k;
             }
         }},
        {"not finite", 32, 400, 1,
         [](int row, int x, float* xy) {
             for (int c = 0; c < 6; ++c) {
                 xy[c] = (row + x) % 7 == 0 ? std::nanf("") : float(c % 2 ? row : x);
             }
         }},
    };
    for (const Case& c : cases) {
        const std::size_t n = std::size_t(c.width) * std::size_t(c.height);
        std::vector<float> rgba(4 * n);
        for (std::size_t i = 0; i < rgba.size(); ++i) {
            rgba[i] = float((i * 2654435761u) % 1000) / 1000.0f;
        }
        std::vector<float> planes[3];
        for (int k = 0; k < 3; ++k) {
            planes[k].resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                planes[k][i] = rgba[4 * i + std::size_t(k)];
            }
        }
        const SourceRowMap map = [&](int row, int x0, int count, float* xy) {
            for (int i = 0; i < count; ++i) {
                c.map(row, x0 + i, xy + 6 * i);
            }
        };
        std::vector<float> out = rgba;
        ASSERT_TRUE(resampleImage(FloatImage{out.data(), c.width, c.height}, map, c.step)) << c.name;
        int mismatches = 0;
        for (int row = 0; row < c.height; ++row) {
            const int g0 = row / c.step * c.step, g1 = std::min(g0 + c.step, c.height - 1);
            for (int x = 0; x < c.width; ++x) {
                float p[6];
                if (c.step == 1 || row == g0 || g1 <= g0) {
                    c.map(row, x, p);
                } else {
                    float a[6], b[6];
                    c.map(g0, x, a);
                    c.map(g1, x, b);
                    const float t = float(row - g0) / float(g1 - g0);
                    for (int k = 0; k < 6; ++k) {
                        p[k] = a[k] + t * (b[k] - a[k]);
                    }
                }
                for (int k = 0; k < 3; ++k) {
                    const float expected = eightTapReference(planes[k], c.width, c.height, p[2 * k], p[2 * k + 1]);
                    const float got = out[4 * (std::size_t(row) * c.width + x) + std::size_t(k)];
                    mismatches += got == expected ? 0 : 1;
                }
                // Alpha is never touched.
                ASSERT_EQ(out[4 * (std::size_t(row) * c.width + x) + 3], rgba[4 * (std::size_t(row) * c.width + x) + 3]);
            }
        }
        EXPECT_EQ(mismatches, 0) << c.name;
    }
}

// Contrast the resampler keeps: a sine grating (across or down the image)
// resampled half-way between pixels, and through a slight magnification
// whose positions pass through every phase; the amplitude of the best-fitting
// sine at the positions asked for, against the grating's own. Bicubic kept
// 88 % at 0.25 and 63 % at 0.35 cycles a pixel half-way between pixels.
TEST(RawkilnLensResample, KeepsTheContrastOfFineDetail)
{
    struct Case {
        double frequency;  // cycles a pixel
        bool down;         // grating varies down the image rather than across
        float scale, shift;
    };
    const Case cases[] = {
        {0.25, false, 1.0f, 0.5f},   {0.35, false, 1.0f, 0.5f},   {0.25, true, 1.0f, 0.5f},
        {0.35, true, 1.0f, 0.5f},    {0.25, false, 1.003f, 0.3f}, {0.35, false, 1.003f, 0.3f},
        {0.35, true, 0.997f, 0.7f},  {0.25, true, 1.002f, 0.1f},  {0.10, false, 1.0f, 0.5f},
    };
    const int w = 240, h = 240;
    for (const Case& c : cases) {
        // The 8 x 8 taps through a map, then the two passes through a grid.
        for (const bool twoPass : {false, true}) {
            const auto wave = [&](double pos) { return 0.5 + 0.3 * std::cos(2.0 * M_PI * c.frequency * pos); };
            std::vector<float> rgba(4 * std::size_t(w) * h);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    for (int k = 0; k < 4; ++k) {
                        rgba[4 * (std::size_t(y) * w + x) + std::size_t(k)] = float(wave(c.down ? y : x));
                    }
                }
            }
            const auto position = [&](int i) { return c.scale * float(i) + c.shift; };
            const auto at = [&](int row, int x, float* xy) {
                for (int k = 0; k < 3; ++k) {
                    xy[2 * k] = position(x);
                    xy[2 * k + 1] = position(row);
                }
            };
            const SourceRowMap map = [&](int row, int x0, int count, float* xy) {
                for (int i = 0; i < count; ++i) {
                    at(row, x0 + i, xy + 6 * i);
                }
            };
            if (twoPass) {
                resampleThrough(gridOf(w, h, 16, at), rgba, w, h, true);
            } else {
                ASSERT_TRUE(resampleImage(FloatImage{rgba.data(), w, h}, map));
            }
            for (int k = 0; k < 3; ++k) {
                // Least-squares fit of mean + a cos + b sin along the grating.
                double m[3][4] = {};
                for (int y = 10; y < h - 10; ++y) {
                    for (int x = 10; x < w - 10; ++x) {
                        const double p = position(c.down ? y : x);
                        const double f[3] = {1.0, std::cos(2.0 * M_PI * c.frequency * p), std::sin(2.0 * M_PI * c.frequency * p)};
                        const double v = rgba[4 * (std::size_t(y) * w + x) + std::size_t(k)];
                        for (int i = 0; i < 3; ++i) {
                            for (int j = 0; j < 3; ++j) {
                                m[i][j] += f[i] * f[j];
                            }
                            m[i][3] += f[i] * v;
                        }
                    }
                }
                for (int col = 0; col < 3; ++col) {
                    for (int row = 0; row < 3; ++row) {
                        if (row != col) {
                            const double f = m[row][col] / m[col][col];
                            for (int j = 0; j < 4; ++j) {
                                m[row][j] -= f * m[col][j];
                            }
                        }
                    }
                }
                const double kept = std::hypot(m[1][3] / m[1][1], m[2][3] / m[2][2]) / 0.3;
                EXPECT_GE(kept, 0.97) << c.frequency << " cycles/px, " << (c.down ? "down" : "across") << ", scale "
                                      << c.scale << (twoPass ? ", two passes" : "");
                EXPECT_LE(kept, 1.03) << c.frequency << " cycles/px, " << (c.down ? "down" : "across") << ", scale "
                                      << c.scale << (twoPass ? ", two passes" : "");
            }
        }
    }
}

// No ringing: beside a step edge (across, down and diagonal), a one-pixel
// line and a dot, at every phase a slight magnification passes through,
// every result stays within the levels of the image (to float rounding);
// a two-pixel bar keeps its crest (a sampled wave's crest lies above its
// samples) but has no dark fringe beside it. Whole-pixel shifts copy pixels
// exactly.
TEST(RawkilnLensResample, NoRingingBesideEdgesAndWholePixelsCopied)
{
    struct Shape {
        const char* name;
        std::function<bool(int x, int y)> bright;
        float most;  // the highest result allowed
    };
    const Shape shapes[] = {
        {"step across", [](int x, int) { return x >= 60; }, 0.8f},
        {"step down", [](int, int y) { return y >= 61; }, 0.8f},
        {"diagonal step", [](int x, int y) { return x + y >= 120; }, 0.8f},
        {"one-pixel line", [](int x, int) { return x == 57; }, 0.8f},
        {"dot", [](int x, int y) { return x == 60 && y == 60; }, 0.8f},
        {"two-pixel bar, down", [](int, int y) { return y == 60 || y == 61; }, 0.95f},
    };
    const int w = 120, h = 120;
    const float low = 0.2f, high = 0.8f, rounding = 1e-6f;
    for (const Shape& s : shapes) {
        std::vector<float> image(4 * std::size_t(w) * h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                for (int k = 0; k < 4; ++k) {
                    image[4 * (std::size_t(y) * w + x) + std::size_t(k)] = s.bright(x, y) ? high : low;
                }
            }
        }
        struct Warp {
            float scale, shift;
        };
        for (const Warp& warp : {Warp{1.013f, -0.4f}, Warp{0.987f, 0.9f}, Warp{1.0f, 0.5f}}) {
            // The 8 x 8 taps through a map, then the two passes through a
            // grid of every pixel.
            for (const bool twoPass : {false, true}) {
                std::vector<float> out = image;
                const auto at = [&](int row, int x, float* xy) {
                    for (int k = 0; k < 3; ++k) {
                        xy[2 * k] = warp.scale * float(x) + warp.shift + 0.1f * float(k);
                        xy[2 * k + 1] = warp.scale * float(row) + warp.shift - 0.1f * float(k);
                    }
                };
                const SourceRowMap map = [&](int row, int x0, int count, float* xy) {
                    for (int i = 0; i < count; ++i) {
                        at(row, x0 + i, xy + 6 * i);
                    }
                };
                if (twoPass) {
                    resampleThrough(gridOf(w, h, 1, at), out, w, h, true);
                } else {
                    ASSERT_TRUE(resampleImage(FloatImage{out.data(), w, h}, map));
                }
                float least = 1, most = 0;
                for (std::size_t i = 0; i < out.size(); ++i) {
                    if (i % 4 != 3) {
                        least = std::min(least, out[i]);
                        most = std::max(most, out[i]);
                    }
                }
                const char* way = twoPass ? ", two passes" : "";
                EXPECT_GE(least, low - rounding) << s.name << ", scale " << warp.scale << way;
                EXPECT_LE(most, s.most + rounding) << s.name << ", scale " << warp.scale << way;
                EXPECT_GT(most - least, 0.5f * (high - low)) << s.name << ", scale " << warp.scale << way;
            }
        }
        for (const bool twoPass : {false, true}) {
            std::vector<float> out = image;
            const auto shiftAt = [](int row, int x, float* xy) {
                for (int k = 0; k < 3; ++k) {
                    xy[2 * k] = float(x + 3);
                    xy[2 * k + 1] = float(row - 2);
                }
            };
            const SourceRowMap shift = [&](int row, int x0, int count, float* xy) {
                for (int i = 0; i < count; ++i) {
                    shiftAt(row, x0 + i, xy + 6 * i);
                }
            };
            if (twoPass) {
                resampleThrough(gridOf(w, h, 1, shiftAt), out, w, h, true);
            } else {
                ASSERT_TRUE(resampleImage(FloatImage{out.data(), w, h}, shift));
            }
            int differing = 0;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const int sx = std::min(x + 3, w - 1), sy = std::max(y - 2, 0);
                    for (int k = 0; k < 3; ++k) {
                        differing += out[4 * (std::size_t(y) * w + x) + std::size_t(k)] != image[4 * (std::size_t(sy) * w + sx) + std::size_t(k)];
                    }
                }
            }
            EXPECT_EQ(differing, 0) << s.name << (twoPass ? ", two passes" : "");
        }
    }
}

// The two passes against the 8 x 8 taps through the grids of a real
// zoom's profile (barrel at 24 mm, pincushion at 120 mm, with its TCA and
// vignetting), on fine detail in every direction and sharp edges: they
// differ by little more than rounding where the map shears least, and the
// most anywhere is a small fraction of the image's contrast. A grid far
// from the identity (upside down) is refused the two passes.
TEST(RawkilnLensResample, TwoPassesMatchTheEightByEightTapsOnLensMaps)
{
    const int w = 900, h = 600;
    struct Scene {
        const char* name;
        bool squares;  // sharp-edged squares over the gratings
        double most, rms;  // the differences allowed
    };
    for (const Scene& sc : {Scene{"gratings", false, 0.015, 0.0002}, Scene{"gratings and squares", true, 0.05, 0.001}}) {
        std::vector<float> scene(4 * std::size_t(w) * h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const double a = 0.3 * x + 0.05 * y, b = 0.07 * x - 0.27 * y, c = 0.2 * (x + y);
                double v = 0.45 + 0.1 * std::cos(2 * M_PI * a * 0.8) + 0.08 * std::cos(2 * M_PI * b) +
                           0.06 * std::cos(2 * M_PI * c * 0.7);
                v += sc.squares && (x / 37 + y / 29) % 2 == 0 ? 0.2 : 0.0;
                for (int k = 0; k < 3; ++k) {
                    scene[4 * (std::size_t(y) * w + x) + std::size_t(k)] = float(v * (0.9 + 0.05 * k));
                }
                scene[4 * (std::size_t(y) * w + x) + 3] = 1.0f;
            }
        }
        for (const float focal : {24.0f, 120.0f}) {
            LensQuery q = nikonQuery();
            q.focalLength = focal;
            auto lens = findLensCorrection(q);
            ASSERT_NE(lens, nullptr);
            SourceGrid grid;
            ASSERT_TRUE(lensSourceGrid(*lens, w, h, grid));
            std::vector<float> direct = scene, passes = scene;
            resampleThrough(grid, direct, w, h, false);
            resampleThrough(grid, passes, w, h, true);
            double most = 0, squares = 0;
            std::size_t n = 0;
            for (int y = 8; y < h - 8; ++y) {
                for (int x = 8; x < w - 8; ++x) {
                    for (int k = 0; k < 3; ++k) {
                        const std::size_t i = 4 * (std::size_t(y) * w + x) + std::size_t(k);
                        const double d = double(passes[i]) - double(direct[i]);
                        most = std::max(most, std::fabs(d));
                        squares += d * d;
                        ++n;
                    }
                }
            }
            const double rms = std::sqrt(squares / double(n));
            std::cout << "[ two passes ] " << sc.name << ", " << focal << " mm: most " << most << ", rms " << rms
                      << " (scene range about 0.8)\n";
            EXPECT_LT(most, sc.most) << sc.name << ", " << focal << " mm";
            EXPECT_LT(rms, sc.rms) << sc.name << ", " << focal << " mm";

            // Upside down: the 8 x 8 taps, the same as asked for directly.
            SourceGrid flipped = grid;
            for (std::size_t i = 1; i < flipped.xy.size(); i += 2) {
                flipped.xy[i] = float(h - 1) - flipped.xy[i];
            }
            std::vector<float> refused = scene, asked = scene;
            Resampler r;
            ASSERT_TRUE(r.prepare(w, h, flipped));
            EXPECT_FALSE(r.twoPass());
            r.run(FloatImage{refused.data(), w, h});
            resampleThrough(flipped, asked, w, h, false);
            EXPECT_TRUE(refused == asked) << sc.name << ", " << focal << " mm";
        }
    }
}

// In place through a ring of rows: whole-pixel shifts, each channel its own
// (far down, up, across), on an image of several bands and row chunks, come
// out as the image shifted, edge pixels repeated, through the two passes,
// on one worker and on several (the rows are taken in a fixed order, each
// waiting for the rows it needs).
TEST(RawkilnLensResample, TwoPassesInBandsCopyWholePixelShifts)
{
    const int w = 16 * 69 + 1, h = 16 * 44 + 1;  // spans of 16 pixels: exact grid positions
    const int dx[3] = {3, -40, 0}, dy[3] = {150, -2, -131};
    std::vector<float> rgba(4 * std::size_t(w) * h);
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        rgba[i] = float((i * 2654435761u) % 1000) / 1000.0f;
    }
    const SourceGrid grid = gridOf(w, h, 16, [&](int row, int x, float* xy) {
        for (int c = 0; c < 3; ++c) {
            xy[2 * c] = float(x + dx[c]);
            xy[2 * c + 1] = float(row + dy[c]);
        }
    });
    for (const int workers : {1, 3, 8}) {
        std::vector<float> out = rgba;
        Resampler r;
        ASSERT_TRUE(r.prepare(w, h, grid));
        ASSERT_TRUE(r.twoPass());
        r.run(FloatImage{out.data(), w, h}, workers);
        int differing = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                for (int c = 0; c < 3; ++c) {
                    const int sx = std::clamp(x + dx[c], 0, w - 1), sy = std::clamp(y + dy[c], 0, h - 1);
                    differing += out[4 * (std::size_t(y) * w + x) + std::size_t(c)] !=
                                 rgba[4 * (std::size_t(sy) * w + sx) + std::size_t(c)];
                }
                ASSERT_EQ(out[4 * (std::size_t(y) * w + x) + 3], rgba[4 * (std::size_t(y) * w + x) + 3]);
            }
        }
        EXPECT_EQ(differing, 0) << workers << " workers";
    }
}

// The two passes through a real zoom's grids give the same bytes on any
// number of workers, for heights that are not a multiple of the band
// (a ring smaller than the image, and one that holds it whole) and widths
// that are not a multiple of the eight pixels done at once.
TEST(RawkilnLensResample, TwoPassesGiveTheSameBytesOnAnyNumberOfWorkers)
{
    struct Case {
        int width, height;
        float focal;
    };
    for (const Case& c : {Case{1203, 801, 24.0f}, Case{517, 301, 120.0f}, Case{333, 130, 24.0f}}) {
        LensQuery q = nikonQuery();
        q.focalLength = c.focal;
        auto lens = findLensCorrection(q);
        ASSERT_NE(lens, nullptr);
        SourceGrid grid;
        ASSERT_TRUE(lensSourceGrid(*lens, c.width, c.height, grid));
        std::vector<float> scene(4 * std::size_t(c.width) * std::size_t(c.height));
        for (std::size_t i = 0; i < scene.size(); ++i) {
            scene[i] = float((i * 2654435761u) % 1000) / 1000.0f;
        }
        std::vector<float> first;
        for (const int workers : {1, 2, 3, 8}) {
            std::vector<float> out = scene;
            Resampler r;
            ASSERT_TRUE(r.prepare(c.width, c.height, grid));
            ASSERT_TRUE(r.twoPass());
            r.run(FloatImage{out.data(), c.width, c.height}, workers);
            if (first.empty()) {
                first = out;
                EXPECT_NE(out, scene);
            } else {
                EXPECT_TRUE(std::memcmp(out.data(), first.data(), out.size() * sizeof(float)) == 0)
                    << c.width << " x " << c.height << ", " << workers << " workers";
            }
        }
    }
}

TEST(RawkilnLensSpeed, DISABLED_TwentyFourMegapixels)
{
    const int w = 6000, h = 4000;
    Image img(w, h, 0.5f);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) img.at(x, y, 0) = float((x ^ y) & 255) / 255.0f;
    }
    auto cpuMs = [] {
        timespec t;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
    };
    auto time = [&](const char* what, const std::function<bool()>& run) {
        const double c0 = cpuMs();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(run()) << what;
        std::cout << "[ speed ] " << what << ": "
                  << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()
                  << " ms wall, " << cpuMs() - c0 << " ms CPU (all threads)\n";
    };
    auto lens = findLensCorrection(nikonQuery());
    ASSERT_NE(lens, nullptr);
    time("lensfun vignetting + distortion + TCA", [&] { return applyLensCorrection(*lens, img.view()); });
    const OpcodeList one = parsed(list({warpOp({{{1, kBarrel, 0, 0}, {0, 0}}}), vignetteOp({0.3, 0, 0, 0, 0})}));
    time("opcodes: warp (one plane) + vignette", [&] { return applyOpcodesToDeveloped(one, 3, img.view(), {}); });
    const OpcodeList three = parsed(list({gridWarp()}));
    time("opcodes: warp (three planes)", [&] { return applyOpcodesToDeveloped(three, 3, img.view(), {}); });
}

}  // namespace
