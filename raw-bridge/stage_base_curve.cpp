// The base tone curve: f(x) = (1 - exp(-g x)) / (1 - exp(-g)), g = 1.2,
// after shadow shaping x' = x (1 + 0.5 (shadow - 1) t / (x + t)), t = 0.05,
// blended with the identity by the boost amount.
#include "stage_base_curve.h"

#include <algorithm>
#include <cmath>

#include "parallel_rows.h"

namespace rawkiln {

namespace {

constexpr float kGain = 1.2f;
constexpr float kShadowKnee = 0.05f;
constexpr float kShadowReach = 0.5f;

float fullCurve(float x)
{
    static const float norm = 1.0f / (1.0f - std::exp(-kGain));
    return (1.0f - std::exp(-kGain * x)) * norm;
}

}  // namespace

float baseCurveValue(const BaseCurve& curve, float x)
{
    if (!(x > 0.0f)) {
        return x;
    }
    const float shaped =
        x * (1.0f + kShadowReach * (curve.shadow - 1.0f) * kShadowKnee / (x + kShadowKnee));
    return x + curve.boost * (fullCurve(shaped) - x);
}

void baseCurvePixel(const BaseCurve& curve, float* px)
{
    const float norm = std::max({px[0], px[1], px[2]});
    if (!(norm > 0.0f) || !std::isfinite(norm)) {
        return;
    }
    const float gain = baseCurveValue(curve, norm) / norm;
    px[0] *= gain;
    px[1] *= gain;
    px[2] *= gain;
}

void applyBaseCurve(const BaseCurve& curve, float* rgba, std::size_t pixelCount)
{
    if (curve.boost <= 0.0f) {
        return;
    }
    parallelPixels(pixelCount, [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) {
            baseCurvePixel(curve, rgba + 4 * p);
        }
    });
}

}  // namespace rawkiln
