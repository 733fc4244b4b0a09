// SPDX-License-Identifier: GPL-3.0-or-later
// Contrast: with L = cbrt(Y) and g = cbrt(0.18), the lightness curve
//   f(L) = L + s L (L - g) (1 - L),  s = 1.6 amount,  for 0 < L < 1,
// which fixes 0, g and 1, has slope 1 + s g (1 - g) at grey and stays
// increasing for s < 1 / g. Each pixel's R, G, B are scaled by f(L)^3 / Y.
#include "stages/contrast.h"

#include "base/adjustments.h"

#include <algorithm>
#include <cmath>

#include "stages/kernels/float_planes.h"
#include "base/parallel_rows.h"

namespace rawkiln {

namespace {

constexpr float kStrengthAtFull = 1.6f;

}  // namespace

ContrastShape contrastShape(float amount)
{
    amount = std::min(amount, adjustmentRow(Adjustment::Contrast).maximum);
    ContrastShape c;
    if (!(amount > 0.0f)) {
        return c;
    }
    c.strength = kStrengthAtFull * amount;
    c.grey = contrastCube(0.18f);  // the same rounding as l, so grey maps to itself
    c.active = true;
    return c;
}

float contrastCurve(float y, float amount)
{
    const ContrastShape c = contrastShape(amount);
    if (!c.active || !(y > 0.0f) || !(y < 1.0f)) {
        return y;
    }
    const float l = contrastCube(y);
    const float f = l + c.strength * l * (l - c.grey) * (1.0f - l);
    return f * f * f;
}

void applyContrast(const FloatImage& image, float amount)
{
    const ContrastShape c = contrastShape(amount);
    if (!c.active || image.width <= 0 || image.height <= 0) {
        return;
    }
    const int w = image.width;
    parallelRows(image.height, [&](int y0, int y1) {
        std::unique_ptr<float[]> gainRow = allocateFloats(std::size_t(w));
        if (!gainRow) {
            return;
        }
        float* __restrict gain = gainRow.get();
        for (int y = y0; y < y1; ++y) {
            float* px = image.rgba + std::size_t(y) * std::size_t(w) * 4;
            const float* __restrict rgb = px;
            for (int x = 0; x < w; ++x) {
                const float* q = rgb + 4 * std::size_t(x);
                const bool finite = q[0] * 0.0f + q[1] * 0.0f + q[2] * 0.0f == 0.0f;
                const float g = contrastGain(c, 0.2126f * q[0] + 0.7152f * q[1] + 0.0722f * q[2]);
                gain[x] = finite ? g : 1.0f;
            }
            scaleRgbRow(px, gain, w);
        }
    });
}

}  // namespace rawkiln
