// SPDX-License-Identifier: GPL-3.0-or-later
// The finishing stages one pixel at a time on colours of known value: the
// base curve's shape and measured exposure, and gamut mapping inside, at and
// beyond the sRGB boundary (dark and bright), judged in CIELAB.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "stages/base_curve.h"
#include "stages/gamut_map.h"
#include "testkit/colour_difference.h"

namespace {

using rawkiln::testing::deltaE2000;
using rawkiln::testing::hueDifference;
using rawkiln::testing::LabColour;
using rawkiln::testing::labOfLinearSrgb;

LabColour labOf(const std::array<float, 3>& c)
{
    return labOfLinearSrgb(c[0], c[1], c[2]);
}

std::array<float, 3> mapped(std::array<float, 3> c)
{
    rawkiln::gamutMapPixel(c.data());
    return c;
}

bool inGamut(const std::array<float, 3>& c)
{
    return std::all_of(c.begin(), c.end(), [](float v) { return v >= 0.0f && v <= 1.0f; });
}

std::array<float, 3> clipped(const std::array<float, 3>& c)
{
    return {std::clamp(c[0], 0.0f, 1.0f), std::clamp(c[1], 0.0f, 1.0f), std::clamp(c[2], 0.0f, 1.0f)};
}

// Over a fine 16-bit-like ramp up to twice raw white, for each boost and
// shadow: rising everywhere, its slope changing by little from step to step
// (no kink or plateau that would band a gradient), raw white kept at 1,
// the deep shadows not lifted at shadow 1, and shadow ordering the shadows.
TEST(RawkilnBaseCurve, MonotoneSmoothWhiteKeptBlacksNotLifted)
{
    for (const float boost : {0.5f, 1.0f}) {
        for (const float shadow : {0.0f, 1.0f, 2.0f}) {
            const rawkiln::BaseCurve curve{boost, shadow, 1.0f};
            float previous = rawkiln::baseCurveValue(curve, 1.0f / 65535.0f);
            for (int i = 2; i <= 2 * 65535; ++i) {
                const float v = rawkiln::baseCurveValue(curve, float(i) / 65535.0f);
                ASSERT_GT(v, previous) << "boost " << boost << " shadow " << shadow << " at " << i;
                previous = v;
            }
            // The slope over steps of 1/1024 (each hundreds of float steps
            // wide, so rounding stays under 1 %): a kink or a flat stretch
            // shows as a jump in its ratio from step to step.
            double previousSlope = -1.0, worstSlopeChange = 0.0;
            for (int i = 16; i < 2 * 1024; ++i) {
                const double x0 = double(i) / 1024.0, x1 = double(i + 1) / 1024.0;
                const double slope = double(rawkiln::baseCurveValue(curve, float(x1))) -
                                     double(rawkiln::baseCurveValue(curve, float(x0)));
                if (previousSlope > 0.0) {
                    worstSlopeChange = std::max(worstSlopeChange, std::fabs(slope / previousSlope - 1.0));
                }
                previousSlope = slope;
            }
            EXPECT_LT(worstSlopeChange, 0.04) << "boost " << boost << " shadow " << shadow;
        }
    }
    const rawkiln::BaseCurve full{1.0f, 1.0f, 1.0f};
    EXPECT_FLOAT_EQ(rawkiln::baseCurveValue(full, 1.0f), 1.0f);
    for (const float x : {0.001f, 0.005f, 0.02f, 0.05f}) {
        EXPECT_LT(rawkiln::baseCurveValue(full, x), x) << "shadow at " << x << " lifted";
        const float deep = rawkiln::baseCurveValue(rawkiln::BaseCurve{1.0f, 0.0f, 1.0f}, x);
        const float lifted = rawkiln::baseCurveValue(rawkiln::BaseCurve{1.0f, 2.0f, 1.0f}, x);
        EXPECT_LT(deep, rawkiln::baseCurveValue(full, x));
        EXPECT_GT(lifted, rawkiln::baseCurveValue(full, x));
    }
    // Mid-grey rises, highlights above white stay below the ceiling.
    EXPECT_GT(rawkiln::baseCurveValue(full, 0.18f), 0.2f);
    EXPECT_LT(rawkiln::baseCurveValue(full, 8.0f), 1.45f);
    // Boost 0 is the identity.
    EXPECT_EQ(rawkiln::baseCurveValue(rawkiln::BaseCurve{0.0f, 2.0f, 3.0f}, 0.3f), 0.3f);
}

// The exposure gain: 1 when the picture's bright end reaches 0.5 of raw
// white or beyond, 0.5 over it below, at most 4; a few bright specks
// (under 1 %) do not hold an under-exposed picture down.
TEST(RawkilnBaseCurve, ExposureFollowsTheBrightEndOfThePicture)
{
    struct Case {
        float level;
        float expected;
    };
    const Case cases[] = {{0.9f, 1.0f}, {0.5f, 1.0f}, {0.25f, 2.0f}, {0.125f, 4.0f}, {0.03f, 4.0f}, {0.0f, 4.0f}};
    for (const Case& c : cases) {
        std::vector<float> rgba(4 * 10000, 0.0f);
        for (std::size_t p = 0; p < 10000; ++p) {
            // A ramp up to the level, so the 99th percentile is near it.
            const float v = c.level * float(p % 100 + 1) / 100.0f;
            rgba[4 * p] = rgba[4 * p + 1] = rgba[4 * p + 2] = v;
            if (p % 997 == 0) {
                rgba[4 * p + 1] = 1.0f;  // specks at raw white
            }
        }
        EXPECT_NEAR(rawkiln::measureBaseCurveExposure(rgba.data(), 10000), c.expected, 0.05f * c.expected)
            << "level " << c.level;
    }
}

// Colours inside sRGB: a grid over the whole cube, dark colours included.
TEST(RawkilnGamutMap, ColoursInsideHardlyChange)
{
    double sum = 0.0, worst = 0.0;
    int count = 0, unchanged = 0;
    for (int r = 0; r <= 20; ++r) {
        for (int g = 0; g <= 20; ++g) {
            for (int b = 0; b <= 20; ++b) {
                const std::array<float, 3> c{float(r * r) / 400.0f, float(g * g) / 400.0f, float(b * b) / 400.0f};
                const std::array<float, 3> m = mapped(c);
                const double d = deltaE2000(labOf(c), labOf(m));
                sum += d;
                worst = std::max(worst, d);
                unchanged += int(m == c);
                ++count;
            }
        }
    }
    EXPECT_LT(sum / count, 1.0);
    EXPECT_LT(worst, 2.0);
    EXPECT_GT(unchanged, count / 2) << "most colours are returned as they were";
}

// Colours beyond the boundary at its dark side (a negative channel), from
// wide-gamut primaries and their mixtures at several levels: brought inside
// with lightness within 2 L* and hue within 5 degrees.
TEST(RawkilnGamutMap, ColoursBelowTheGamutKeepLightnessAndHue)
{
    // Rec. 2020 primaries and secondaries in linear sRGB.
    const std::array<std::array<float, 3>, 6> wide = {{
        {1.6605f, -0.1246f, -0.0182f},  // red
        {-0.5876f, 1.1329f, -0.1006f},  // green
        {-0.0728f, -0.0083f, 1.1187f},  // blue
        {-0.6604f, 1.1246f, 1.0181f},   // cyan
        {1.5877f, -0.1329f, 1.1005f},   // magenta
        {1.0729f, 1.0083f, -0.1188f},   // yellow
    }};
    for (const auto& primary : wide) {
        for (const float level : {0.05f, 0.2f, 0.5f}) {
            for (const float purity : {0.6f, 1.0f}) {
                std::array<float, 3> c{};
                for (int k = 0; k < 3; ++k) {
                    c[k] = level * (purity * primary[k] + (1.0f - purity) * 0.5f);
                }
                if (inGamut(c) || *std::max_element(c.begin(), c.end()) > 1.0f) {
                    continue;
                }
                const std::array<float, 3> m = mapped(c);
                EXPECT_TRUE(inGamut(m));
                const LabColour before = labOf(c), after = labOf(m);
                EXPECT_NEAR(after.l, before.l, 2.0) << c[0] << " " << c[1] << " " << c[2];
                EXPECT_LT(hueDifference(after.hueDegrees(), before.hueDegrees()), 5.0)
                    << c[0] << " " << c[1] << " " << c[2];
            }
        }
    }
}

// A ramp from grey out to twice beyond the boundary: the mapped chroma rises
// all the way, without a step or a flat stretch that would show a contour.
TEST(RawkilnGamutMap, SaturatedRampHasNoContour)
{
    const std::array<float, 3> grey{0.2f, 0.2f, 0.2f};
    const std::array<float, 3> towards{-0.15f, 0.25f, -0.1f};  // beyond the boundary at t = 1.33
    double previous = -1.0, previousStep = -1.0, worstJump = 0.0;
    for (int i = 0; i <= 400; ++i) {
        const float t = 2.7f * float(i) / 400.0f;
        const std::array<float, 3> c{grey[0] + t * towards[0], grey[1] + t * towards[1], grey[2] + t * towards[2]};
        const double chroma = labOf(mapped(c)).chroma();
        if (previous >= 0.0) {
            ASSERT_GE(chroma, previous - 1e-4) << "at " << t;
            const double step = chroma - previous;
            if (previousStep > 0.0) {
                worstJump = std::max(worstJump, std::fabs(step - previousStep));
            }
            previousStep = step;
        }
        previous = chroma;
    }
    // A hard clip would stop the chroma dead (a jump of the whole step).
    EXPECT_LT(worstJump, 0.05);
}

// The deep-blue patch a camera matrix makes of a saturated blue, with the
// sensor's noise: red and green negative, the luminance near or below 0.
// It keeps at least 90 % of the lightness and the hue that clipping gives
// it, instead of turning into black noise.
TEST(RawkilnGamutMap, NoisyDeepBlueKeepsItsClippedLightnessAndHue)
{
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    double lightMapped = 0.0, lightClipped = 0.0;
    double sumMapped[3] = {}, sumClipped[3] = {};
    constexpr int kPixels = 4000;
    for (int i = 0; i < kPixels; ++i) {
        const std::array<float, 3> c{-0.03f + noise(random), -0.02f + noise(random), 0.25f + noise(random)};
        const std::array<float, 3> m = mapped(c), k = clipped(c);
        EXPECT_TRUE(inGamut(m));
        lightMapped += labOf(m).l;
        lightClipped += labOf(k).l;
        for (int j = 0; j < 3; ++j) {
            sumMapped[j] += m[j];
            sumClipped[j] += k[j];
        }
    }
    EXPECT_GE(lightMapped, 0.9 * lightClipped);
    const LabColour meanMapped = labOfLinearSrgb(sumMapped[0], sumMapped[1], sumMapped[2]);
    const LabColour meanClipped = labOfLinearSrgb(sumClipped[0], sumClipped[1], sumClipped[2]);
    EXPECT_LT(hueDifference(meanMapped.hueDegrees(), meanClipped.hueDegrees()), 5.0);
}

// Bright saturated colours above 1.0 (an over-exposed orange-yellow, red,
// green): they stay saturated with their hue, along the top of the gamut,
// instead of turning pale; only colours as bright as white become white.
TEST(RawkilnGamutMap, BrightColoursRollOffAlongTheTopNotTowardsWhite)
{
    const std::array<std::array<float, 3>, 4> bright = {{
        {1.6f, 0.9f, 0.05f},  // orange-yellow, 1.5 EV over
        {1.8f, 0.1f, 0.08f},  // red
        {0.15f, 1.3f, 0.1f},  // green
        {1.4f, 1.3f, 0.1f},   // yellow
    }};
    for (const auto& c : bright) {
        const std::array<float, 3> m = mapped(c);
        EXPECT_TRUE(inGamut(m));
        const LabColour original = labOf(c), after = labOf(m), cut = labOf(clipped(c));
        EXPECT_LT(hueDifference(after.hueDegrees(), original.hueDegrees()), 5.0) << c[0] << " " << c[1];
        EXPECT_GT(after.chroma(), 0.8 * cut.chroma()) << c[0] << " " << c[1];
    }
    // As bright as white and beyond: white.
    EXPECT_EQ(mapped({1.3f, 1.2f, 1.1f}), (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
}

}  // namespace
