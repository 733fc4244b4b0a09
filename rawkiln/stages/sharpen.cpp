// SPDX-License-Identifier: GPL-3.0-or-later
// Capture sharpening: P = sqrt(Y); d = P - blur(P);
// P' = P + k d d^2 / (d^2 + (2 s)^2), s the noise deviation of P at Y
// (sigma_Y(Y) / (2 P)), clamped to [min - 0.01 r, max + 0.01 r] of P's
// 3x3 neighbourhood (r = max - min); R, G, B are multiplied by (P' / P)^2.
#include "stages/sharpen.h"

#include "base/adjustments.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "stages/kernels/float_planes.h"
#include "base/parallel_rows.h"

namespace rawkiln {

namespace {

constexpr float kSigma = 0.8f;
constexpr int kRadius = 3;
constexpr float kWeightAtFull = 2.5f;
constexpr float kOvershoot = 0.01f;
constexpr float kNoiseGate = 2.0f;  // noise deviations of P below which detail is mostly kept as is
constexpr float kLumaHigh = 64.0f;

}  // namespace

void applySharpen(const FloatImage& image, float amount, const DevelopedNoise& noise)
{
    amount = std::min(amount, adjustmentRow(Adjustment::Sharpness).maximum);
    if (!(amount > 0.0f) || image.width <= 0 || image.height <= 0) {
        return;
    }
    const int w = image.width;
    const int h = image.height;
    float taps[kRadius + 1];
    gaussianTaps(kSigma, kRadius, taps);
    const float k = kWeightAtFull * amount;
    // The gate's (kNoiseGate s)^2 = gateSlope + gateFloor / P^2; 0 where the
    // noise is not known.
    const bool gated = noise.known();
    const float gateScale = gated ? 0.25f * kNoiseGate * kNoiseGate : 0.0f;
    const float gateSlope = gateScale * std::max(noise.luma.slope, 0.0f);
    const float gateFloor = gateScale * std::max(noise.luma.floor, 0.0f);
    // Each band streams its rows: P and its blur come from small rings, the
    // band's neighbours' rows from a snapshot taken before any band writes.
    parallelRowsSynced(h, [&](int y0, int y1, const std::function<void()>& sync) {
        RootBlurRows rows;
        const bool ready = rows.init(image, taps, kRadius, 1, 0, y0, y1);
        // Per band: the 3-row minimum and maximum of each column (with the
        // outermost columns repeated once on either side) and the row's gains.
        std::unique_ptr<float[]> rowScratch = allocateFloats(3 * std::size_t(w) + 4);
        if (ready) {
            rows.snapshot();
        }
        sync();
        if (!ready || !rowScratch) {
            return;
        }
        float* __restrict colLo = rowScratch.get();
        float* __restrict colHi = colLo + w + 2;
        float* __restrict gain = colHi + w + 2;
        for (int y = y0; y < y1; ++y) {
            rows.advanceTo(y);
            const float* __restrict up = rows.root(y - 1);
            const float* __restrict mid = rows.root(y);
            const float* __restrict down = rows.root(y + 1);
            const float* __restrict soft = rows.soft(y);
            float* px = image.rgba + std::size_t(y) * std::size_t(w) * 4;
            for (int x = 0; x < w; ++x) {
                const float a = up[x] < mid[x] ? up[x] : mid[x];
                const float c = up[x] < mid[x] ? mid[x] : up[x];
                colLo[x + 1] = a < down[x] ? a : down[x];
                colHi[x + 1] = c < down[x] ? down[x] : c;
            }
            colLo[0] = colLo[1];
            colHi[0] = colHi[1];
            colLo[w + 1] = colLo[w];
            colHi[w + 1] = colHi[w];
            for (int x = 0; x < w; ++x) {
                const float v = mid[x];
                const float l0 = colLo[x] < colLo[x + 1] ? colLo[x] : colLo[x + 1];
                const float h0 = colHi[x] < colHi[x + 1] ? colHi[x + 1] : colHi[x];
                const float lo = l0 < colLo[x + 2] ? l0 : colLo[x + 2];
                const float hi = h0 < colHi[x + 2] ? colHi[x + 2] : h0;
                const float slack = kOvershoot * (hi - lo);
                const float floor = lo - slack > 0.0f ? lo - slack : 0.0f;
                const float ceil = hi + slack;
                const float d = v - soft[x];
                // s^2 = (gate sigma_Y(Y) / 2P)^2 with Y = P^2 and
                // sigma_Y^2 = slope Y + floor: no root, one division.
                const float p2 = v * v > 1e-12f ? v * v : 1e-12f;
                const float s2 = gateSlope + gateFloor / p2;
                const float gate = s2 > 0.0f ? d * d / (d * d + s2) : 1.0f;
                const float want = v + k * gate * d;
                const float sharp = want < floor ? floor : (ceil < want ? ceil : want);
                const float ratio = sharp / (v > 0.0f ? v : 1.0f);
                // v > 0 exactly where the pixel's luminance is (P is the
                // root of the same sum); a non-finite pixel keeps its bytes.
                gain[x] = v > 0.0f ? ratio * ratio : 1.0f;
            }
            scaleFiniteRgbRow(px, gain, w);
        }
    });
}

}  // namespace rawkiln
