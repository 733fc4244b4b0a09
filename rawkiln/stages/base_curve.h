// SPDX-License-Identifier: GPL-3.0-or-later
// Stage: the base tone curve ("boost"), on linear light and delivered as
// linear light: the rendering a camera gives its own JPEG.
//
// The full curve is an S-curve on the square root of the light, fitted to
// the cameras' own JPEGs: deep shadows fall to 0.4-0.7 of their linear
// value (blacks stay black), the curve crosses the identity at 0.09, lifts
// the mid-tones (0.18 becomes 0.22) and rolls smoothly into raw white,
// which stays 1.0; highlights above white roll off towards 1.44 instead of
// being cut. It acts on the largest of R, G and B and scales the three alike,
// so hue stays; then it raises saturation around the pixel's luminance by a
// tenth, as the cameras' renderings do. A picture whose bright end lies well
// below raw white (its 99th percentile of max(R, G, B) under 0.5) is first
// brought up by its measured exposure, by at most 2 EV, so an under-exposed
// scene is not rendered dim. `boost` blends from scene-linear (0) to the full
// curve (1). `shadow` shapes the input below about 0.05: 1 is neutral, 0
// deepens the shadows by up to half, 2 lifts them by up to half. At boost 0
// the stage changes nothing.
#pragma once

#include <cmath>
#include <cstddef>

#include "stages/kernels/float_planes.h"

namespace rawkiln {

struct BaseCurve {
    float boost = 1.0f;     // 0..1
    float shadow = 1.0f;    // 0..2
    float exposure = 1.0f;  // gain before the curve, from measureBaseCurveExposure
};

inline constexpr float kBaseCurveLift = 1.3f;    // height of the S-curve's bend
inline constexpr float kBaseCurvePivot = 0.3f;   // where it crosses the identity, in sqrt(x)
inline constexpr float kBaseCurveHeadroom = 0.2f;  // sqrt of the highlight ceiling, less 1
inline constexpr float kBaseCurveSaturation = 0.1f;
inline constexpr float kBaseCurveShadowKnee = 0.05f;
inline constexpr float kBaseCurveShadowReach = 0.5f;
inline constexpr float kBaseCurveExposureTarget = 0.5f;
inline constexpr float kBaseCurveMaxExposure = 4.0f;

// The full curve at x >= 0 (after exposure and shadow shaping). In
// u = sqrt(x): v = u + k u (1 - u) (u - p) up to raw white, where its slope is
// m = 1 - k (1 - p) > 0 (monotone: the slope is smallest at the ends), then
// v = 1 + m r (1 - exp(-(u - 1) / r)), r = headroom / m, which continues it
// with the same slope; the result is v squared.
inline float baseCurveFull(float x)
{
    constexpr float k = kBaseCurveLift;
    constexpr float p = kBaseCurvePivot;
    constexpr float m = 1.0f - k * (1.0f - p);
    constexpr float r = kBaseCurveHeadroom / m;
    constexpr float kLog2e = 1.4426950409f;
    const float u = std::sqrt(x);
    const float low = u + k * u * (1.0f - u) * (u - p);
    // The exponential as 2^(...) by a polynomial: no library call, the same
    // value on every machine.
    const float high = 1.0f + m * r * (1.0f - fastExp2(-(u - 1.0f) * (kLog2e / r)));
    const float v = u <= 1.0f ? low : high;
    return v * v;
}

// The curve's gain for a pixel whose max(R, G, B) is x > 0.
inline float baseCurveValue(const BaseCurve& curve, float x)
{
    if (!(x > 0.0f)) {
        return x;
    }
    const float e = x * curve.exposure;
    const float shaped = e * (1.0f + kBaseCurveShadowReach * (curve.shadow - 1.0f) *
                                         kBaseCurveShadowKnee / (e + kBaseCurveShadowKnee));
    return x + curve.boost * (baseCurveFull(shaped) - x);
}

// One pixel (R, G, B at rgb[0..2]); nothing happens at boost 0. Inline so
// that a caller's fused per-pixel loop has no call per pixel.
inline void baseCurvePixel(const BaseCurve& curve, float* px)
{
    const float a = px[0] < px[1] ? px[1] : px[0];
    const float norm = a < px[2] ? px[2] : a;
    if (!(norm > 0.0f) || !(norm * 0.0f == 0.0f)) {
        return;
    }
    const float gain = baseCurveValue(curve, norm) / norm;
    const float sat = 1.0f + curve.boost * kBaseCurveSaturation;
    const float y = gain * (0.2126f * px[0] + 0.7152f * px[1] + 0.0722f * px[2]);
    for (int c = 0; c < 3; ++c) {
        px[c] = y + (px[c] * gain - y) * sat;
    }
}

// The exposure gain the curve takes for this picture: 0.5 over the 99th
// percentile of max(R, G, B) (a sample of every 16th pixel, counted in a
// histogram: the same result whatever the thread count), between 1 and 4.
float measureBaseCurveExposure(const float* rgba, std::size_t pixelCount);

void applyBaseCurve(const BaseCurve& curve, float* rgba, std::size_t pixelCount);

}  // namespace rawkiln
