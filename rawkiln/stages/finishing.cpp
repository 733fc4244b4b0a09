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
    parallelPixels(pixelCount, [&](std::size_t first, std::size_t last) {
        // A chunk at a time as planes of R, G and B, each stage one loop
        // without branches; the rare colours past the gamut knee are then
        // compressed one by one.
        constexpr std::size_t kRun = 256;
        float rs[kRun], gs[kRun], bs[kRun], flags[kRun];
        float* __restrict r = rs;
        float* __restrict g = gs;
        float* __restrict b = bs;
        float* __restrict flag = flags;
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
                    const float a = r[i] < g[i] ? g[i] : r[i];
                    const float norm = a < b[i] ? b[i] : a;
                    const bool apply = (norm > 0.0f) & (norm * 0.0f == 0.0f);
                    const float x = apply ? norm : 1.0f;
                    const float k = baseCurveValue(curve, x) / x;
                    const float y = k * (0.2126f * r[i] + 0.7152f * g[i] + 0.0722f * b[i]);
                    r[i] = apply ? y + (r[i] * k - y) * sat : r[i];
                    g[i] = apply ? y + (g[i] * k - y) * sat : g[i];
                    b[i] = apply ? y + (b[i] * k - y) * sat : b[i];
                }
            }
            if (gamut) {
                // Most runs hold no colour near or outside the boundary: one
                // vector test skips them; the others are mapped one by one.
                int anyFar = 0;
                for (int i = 0; i < n; ++i) {
                    const bool may = gamutMayNeedMapping(r[i], g[i], b[i]);
                    flag[i] = may ? 1.0f : 0.0f;
                    anyFar |= int(may);
                }
                for (int i = 0; anyFar != 0 && i < n; ++i) {
                    if (flag[i] != 0.0f) {
                        float c[3] = {r[i], g[i], b[i]};
                        gamutMapPixel(c);
                        r[i] = c[0];
                        g[i] = c[1];
                        b[i] = c[2];
                    }
                }
            }
            storeRgbRow(px, r, g, b, n);
        }
    });
}

}  // namespace rawkiln
