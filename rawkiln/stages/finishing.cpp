// SPDX-License-Identifier: GPL-3.0-or-later
// The fused finishing pass: contrast, base curve and gamut mapping a pixel
// at a time.
#include "stages/finishing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "stages/kernels/float_planes.h"
#include "base/parallel_rows.h"

namespace rawkiln {

void applyFinishingPixels(const ContrastShape& contrast, const BaseCurve& curve, bool gamut,
                          float* rgba, std::size_t pixelCount)
{
    const bool withCurve = curve.boost > 0.0f;
    const float sat = 1.0f + curve.boost * kBaseCurveSaturation;
    if (!contrast.active && !withCurve && !gamut) {
        return;
    }
    const BaseCurve shape = curve;  // by value: the loop below vectorises only on locals
    parallelPixels(pixelCount, [&, shape](std::size_t first, std::size_t last) {
        // A chunk at a time as planes of R, G and B, each stage one loop
        // without branches; the colours near or past the gamut boundary are
        // gathered and mapped together.
        constexpr std::size_t kRun = 256;
        float rs[kRun], gs[kRun], bs[kRun], mr[kRun], mg[kRun], mb[kRun];
        int at[kRun];
        int flag[kRun];
        float* __restrict r = rs;
        float* __restrict g = gs;
        float* __restrict b = bs;
        for (std::size_t p0 = first; p0 < last; p0 += kRun) {
            const int n = int(std::min(kRun, last - p0));
            float* px = rgba + 4 * p0;
            for (int i = 0; i < n; ++i) {
                r[i] = px[4 * i + 0];
                g[i] = px[4 * i + 1];
                b[i] = px[4 * i + 2];
            }
            if (contrast.active) {
                for (int i = 0; i < n; ++i) {
                    const bool finite = r[i] * 0.0f + g[i] * 0.0f + b[i] * 0.0f == 0.0f;
                    const float gain = contrastGain(contrast, 0.2126f * r[i] + 0.7152f * g[i] + 0.0722f * b[i]);
                    const float k = finite ? gain : 1.0f;
                    r[i] *= k;
                    g[i] *= k;
                    b[i] *= k;
                }
            }
            if (withCurve) {
                for (int i = 0; i < n; ++i) {
                    const float r0 = r[i], g0 = g[i], b0 = b[i];
                    const float a = r0 < g0 ? g0 : r0;
                    const float norm = a < b0 ? b0 : a;
                    const bool apply = (norm > 0.0f) & (norm * 0.0f == 0.0f);
                    const float x = apply ? norm : 1.0f;
                    const float k = baseCurveValue(shape, x) / x;
                    const float y = k * (0.2126f * r0 + 0.7152f * g0 + 0.0722f * b0);
                    const float r1 = y + (r0 * k - y) * sat;
                    const float g1 = y + (g0 * k - y) * sat;
                    const float b1 = y + (b0 * k - y) * sat;
                    r[i] = apply ? r1 : r0;
                    g[i] = apply ? g1 : g0;
                    b[i] = apply ? b1 : b0;
                }
            }
            if (gamut) {
                // Most runs hold few colours near or outside the boundary:
                // those are gathered and mapped together, vectorised.
                // The test in one vector loop, then the indices gathered
                // without a branch (noisy shadows make the test a coin
                // toss for the branch predictor), then their colours.
                for (int i = 0; i < n; ++i) {
                    flag[i] = gamutMayNeedMapping(r[i], g[i], b[i]) ? 1 : 0;
                }
                int count = 0;
                for (int i = 0; i < n; ++i) {
                    at[count] = i;
                    count += flag[i];
                }
                for (int k = 0; k < count; ++k) {
                    mr[k] = r[at[k]];
                    mg[k] = g[at[k]];
                    mb[k] = b[at[k]];
                }
                if (count > 0) {
                    gamutMapPlanes(mr, mg, mb, count);
                    for (int k = 0; k < count; ++k) {
                        r[at[k]] = mr[k];
                        g[at[k]] = mg[k];
                        b[at[k]] = mb[k];
                    }
                }
            }
            storeRgbRow(px, r, g, b, n);
        }
    });
}

}  // namespace rawkiln
