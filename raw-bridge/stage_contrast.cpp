// Contrast: with L = cbrt(Y) and g = cbrt(0.18), the lightness curve
//   f(L) = L + s L (L - g) (1 - L),  s = 1.6 amount,  for 0 < L < 1,
// which fixes 0, g and 1, has slope 1 + s g (1 - g) at grey and stays
// increasing for s < 1 / g. Each pixel's R, G, B are scaled by f(L)^3 / Y.
#include "stage_contrast.h"

#include <algorithm>
#include <cmath>

#include "float_planes.h"
#include "parallel_rows.h"

namespace rawkiln {

namespace {

constexpr float kStrengthAtFull = 1.6f;

}  // namespace

float contrastCurve(float y, float amount)
{
    amount = std::min(amount, kContrastAmount.max);
    if (!(amount > 0.0f) || !(y > 0.0f) || !(y < 1.0f)) {
        return y;
    }
    const float grey = fastCbrt(0.18f);  // the same rounding as l, so grey maps to itself
    const float l = fastCbrt(y);
    const float s = kStrengthAtFull * amount;
    const float f = l + s * l * (l - grey) * (1.0f - l);
    return f * f * f;
}

void applyContrast(const FloatImage& image, float amount)
{
    amount = std::min(amount, kContrastAmount.max);
    if (!(amount > 0.0f) || image.width <= 0 || image.height <= 0) {
        return;
    }
    parallelRows(image.height, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            float* px = image.rgba + std::size_t(y) * std::size_t(image.width) * 4;
            for (int x = 0; x < image.width; ++x, px += 4) {
                if (!finiteRgb(px)) {
                    continue;
                }
                const float lum = pixelLuma(px);
                if (!(lum > 0.0f) || !(lum < 1.0f)) {
                    continue;
                }
                const float gain = contrastCurve(lum, amount) / lum;
                px[0] *= gain;
                px[1] *= gain;
                px[2] *= gain;
            }
        }
    });
}

}  // namespace rawkiln
