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
    if (!contrast.active && !withCurve && !gamut) {
        return;
    }
    parallelPixels(pixelCount, [&](std::size_t first, std::size_t last) {
        // A chunk at a time as planes of R, G and B, each stage one loop
        // without branches; the rare colours past the gamut knee are then
        // compressed one by one.
        constexpr std::size_t kRun = 256;
        float rs[kRun], gs[kRun], bs[kRun], ys[kRun], reaches[kRun];
        float* __restrict r = rs;
        float* __restrict g = gs;
        float* __restrict b = bs;
        float* __restrict lum = ys;
        float* __restrict reach = reaches;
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
                    r[i] = apply ? r[i] * k : r[i];
                    g[i] = apply ? g[i] * k : g[i];
                    b[i] = apply ? b[i] * k : b[i];
                }
            }
            if (gamut) {
                constexpr float kInside = -1.0f;  // no compression needed
                for (int i = 0; i < n; ++i) {
                    const bool finite = r[i] * 0.0f + g[i] * 0.0f + b[i] * 0.0f == 0.0f;
                    const float y = 0.2126f * r[i] + 0.7152f * g[i] + 0.0722f * b[i];
                    const float l0 = g[i] < r[i] ? g[i] : r[i];
                    const float low = b[i] < l0 ? b[i] : l0;
                    const float h0 = r[i] < g[i] ? g[i] : r[i];
                    const float high = h0 < b[i] ? b[i] : h0;
                    const float safeY = y > 0.0f ? y : 1.0f;
                    const float below = low < y ? (y - low) / safeY : 0.0f;
                    const bool dim = (y < 1.0f) & (high > y);
                    const float above = dim ? (high - y) / (dim ? 1.0f - y : 1.0f) : 0.0f;
                    const float far = below < above ? above : below;
                    const std::uint32_t black = maskOf(finite) & maskOf(y <= 0.0f);
                    r[i] = pickMasked(black, 0.0f, r[i]);
                    g[i] = pickMasked(black, 0.0f, g[i]);
                    b[i] = pickMasked(black, 0.0f, b[i]);
                    lum[i] = y;
                    reach[i] = pickMasked(maskOf(finite) & maskOf(y > 0.0f) & maskOf(far > kGamutKnee), far, kInside);
                }
                // Most runs hold no such colour: one vector test skips them.
                int anyFar = 0;
                for (int i = 0; i < n; ++i) {
                    anyFar |= int(reach[i] != kInside);
                }
                for (int i = 0; anyFar != 0 && i < n; ++i) {
                    if (reach[i] != kInside) {
                        float c[3] = {r[i], g[i], b[i]};
                        gamutCompress(c, lum[i], reach[i]);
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
