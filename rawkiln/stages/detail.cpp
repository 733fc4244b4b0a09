// SPDX-License-Identifier: GPL-3.0-or-later
// Fine detail: P = sqrt(Y), D = P - gauss(P), and
//   P' = P + k D * D^4 / (D^4 + n^4) * e^2 / (e^2 + D^2 + |grad|^2),  k = amount,
// where n is 2.5 times the noise of P at the local level (plus a floor),
// e the edge amplitude and grad the gradient of the smooth plane across 4
// pixels (large beside strong edges); R, G, B are multiplied by (P' / P)^2.
#include "stages/detail.h"

#include "base/adjustments.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "stages/kernels/float_planes.h"
#include "base/parallel_rows.h"

namespace rawkiln {

namespace {

constexpr float kSigma = 1.5f;
constexpr int kRadius = 5;
constexpr float kGainPerAmount = 1.0f;
constexpr float kEdge = 0.04f;
constexpr float kNoiseFloor = 0.0015f;
constexpr float kNoiseGate = 2.5f;
constexpr float kLumaHigh = 64.0f;

}  // namespace

void applyDetail(const FloatImage& image, float amount, float noiseSigma)
{
    amount = std::min(amount, adjustmentRow(Adjustment::Detail).maximum);
    if (!(amount > 0.0f) || image.width <= 0 || image.height <= 0) {
        return;
    }
    if (!(noiseSigma > 0.0f) || !std::isfinite(noiseSigma)) {
        noiseSigma = 0.0f;
    }
    const int w = image.width;
    const int h = image.height;
    float taps[kRadius + 1];
    gaussianTaps(kSigma, kRadius, taps);
    const float k = kGainPerAmount * amount;
    const float e2 = kEdge * kEdge;
    // Each band streams its rows: P and its blur come from small rings, the
    // band's neighbours' rows from a snapshot taken before any band writes.
    parallelRowsSynced(h, [&](int y0, int y1, const std::function<void()>& sync) {
        RootBlurRows rows;
        const bool ready = rows.init(image, taps, kRadius, 0, 2, y0, y1);
        // Per band: the smooth row with its outermost values repeated twice
        // on either side, and the row's gains.
        std::unique_ptr<float[]> rowScratch = allocateFloats(2 * std::size_t(w) + 4);
        if (ready) {
            rows.snapshot();
        }
        sync();
        if (!ready || !rowScratch) {
            return;
        }
        float* __restrict padded = rowScratch.get();
        float* __restrict gain = padded + w + 4;
        for (int y = y0; y < y1; ++y) {
            rows.advanceTo(y);
            const float* __restrict mid = rows.root(y);
            const float* __restrict soft = rows.soft(y);
            const float* __restrict above = rows.soft(y - 2);
            const float* __restrict below = rows.soft(y + 2);
            float* px = image.rgba + std::size_t(y) * std::size_t(w) * 4;
            std::memcpy(padded + 2, soft, std::size_t(w) * sizeof(float));
            padded[0] = padded[1] = soft[0];
            padded[w + 2] = padded[w + 3] = soft[w - 1];
            for (int x = 0; x < w; ++x) {
                const float v = mid[x];
                // Noise of sqrt(Y) at the local level: sigma_Y / (2 sqrt(Y)).
                const float level = soft[x] < 1e-3f ? 1e-3f : soft[x];
                const float noise = noiseSigma * std::sqrt(0.1f + 0.9f * level * level) / (2.0f * level);
                const float gate = kNoiseGate * noise + kNoiseFloor;
                const float d = v - soft[x];
                const float d2 = d * d;
                const float d4 = d2 * d2;
                const float g2 = gate * gate;
                // The smooth plane's gradient across 4 pixels: large beside a
                // strong edge, where the band holds the edge's own tail.
                const float gx = padded[x + 4] - padded[x];
                const float gy = below[x] - above[x];
                const float edge = e2 / (e2 + d2 + gx * gx + gy * gy);
                const float lifted = v + k * d * (d4 / (d4 + g2 * g2)) * edge;
                const float boosted = lifted > 0.0f ? lifted : 0.0f;
                const float ratio = boosted / (v > 0.0f ? v : 1.0f);
                // v > 0 exactly where the pixel's luminance is (P is the
                // root of the same sum); a non-finite pixel keeps its bytes.
                gain[x] = v > 0.0f ? ratio * ratio : 1.0f;
            }
            scaleFiniteRgbRow(px, gain, w);
        }
    });
}

}  // namespace rawkiln
