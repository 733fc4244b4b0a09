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

namespace rawkiln {

struct BaseCurve {
    float boost = 1.0f;   // 0..1
    float shadow = 1.0f;  // 0..2
};

float baseCurveValue(const BaseCurve& curve, float x);

// One pixel (R, G, B at rgb[0..2]); nothing happens at boost 0.
void baseCurvePixel(const BaseCurve& curve, float* rgb);

void applyBaseCurve(const BaseCurve& curve, float* rgba, std::size_t pixelCount);

}  // namespace rawkiln
