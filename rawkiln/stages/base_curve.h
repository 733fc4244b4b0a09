// Stage: the base tone curve ("boost"), on linear light and delivered as
// linear light.
//
// The full curve lifts the mid-tones by about two thirds of a stop (0.18
// becomes about 0.28), keeps raw white at 1.0 and rolls the highlights above
// it off towards 1.43 instead of cutting them. It acts on the largest of R, G
// and B and scales the three alike, so hue and saturation stay. `boost`
// blends from scene-linear (0) to the full curve (1). `shadow` shapes the
// input below about 0.05: 1 is neutral, 0 deepens the shadows by up to half,
// 2 lifts them by up to half. At boost 0 the stage changes nothing.
#pragma once

#include <cstddef>

#include "stages/kernels/float_planes.h"

namespace rawkiln {

struct BaseCurve {
    float boost = 1.0f;   // 0..1
    float shadow = 1.0f;  // 0..2
};

inline constexpr float kBaseCurveGain = 1.2f;
inline constexpr float kBaseCurveShadowKnee = 0.05f;
inline constexpr float kBaseCurveShadowReach = 0.5f;

// The curve at x > 0 (x itself at or below 0 and for NaN).
inline float baseCurveValue(const BaseCurve& curve, float x)
{
    if (!(x > 0.0f)) {
        return x;
    }
    const float shaped = x * (1.0f + kBaseCurveShadowReach * (curve.shadow - 1.0f) *
                                         kBaseCurveShadowKnee / (x + kBaseCurveShadowKnee));
    // 1 - exp(-g x) over 1 - exp(-g), the exponential as 2^(-g log2(e) x)
    // by a polynomial: no library call, the same value on every machine.
    constexpr float kLog2e = 1.4426950409f;
    constexpr float norm = 1.0f / (1.0f - fastExp2(-kBaseCurveGain * kLog2e));
    const float full = (1.0f - fastExp2(-kBaseCurveGain * kLog2e * shaped)) * norm;
    return x + curve.boost * (full - x);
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
    px[0] *= gain;
    px[1] *= gain;
    px[2] *= gain;
}

void applyBaseCurve(const BaseCurve& curve, float* rgba, std::size_t pixelCount);

}  // namespace rawkiln
