// The base tone curve: f(x) = (1 - exp(-g x)) / (1 - exp(-g)), g = 1.2,
// after shadow shaping x' = x (1 + 0.5 (shadow - 1) t / (x + t)), t = 0.05,
// blended with the identity by the boost amount.
#include "stages/base_curve.h"

#include <algorithm>
#include <cmath>

#include "base/parallel_rows.h"

namespace rawkiln {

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
