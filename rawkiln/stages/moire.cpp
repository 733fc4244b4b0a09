// SPDX-License-Identifier: GPL-3.0-or-later
// Moire and false-colour reduction: detection from the high-frequency energy
// of luminance, correction towards the low-passed chromaticity.
#include "stages/moire.h"

#include "base/adjustments.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>

#include "stages/kernels/block_average.h"
#include "stages/kernels/float_planes.h"
#include "base/parallel_rows.h"

namespace rawkiln {

namespace {

constexpr int kFactor = 4;
constexpr float kB3[3] = {6.0f / 16.0f, 4.0f / 16.0f, 1.0f / 16.0f};
constexpr float kDetectLow = 0.03f;   // mean |Laplacian of sqrt(Y)| where detection starts ...
constexpr float kDetectHigh = 0.15f;  // ... and where it is complete
constexpr float kDesaturateAtMax = 0.5f;
constexpr float kDesaturateLow = 0.07f;  // above the energy of heavy noise on a flat area
constexpr float kLumaHigh = 64.0f;

float smoothstep(float x, float lo, float hi)
{
    const float u = (x - lo) / (hi - lo);
    const float t = u < 0.0f ? 0.0f : (1.0f < u ? 1.0f : u);
    return t * t * (3.0f - 2.0f * t);
}

}  // namespace

void applyMoireReduction(const FloatImage& image, float amount)
{
    amount = std::min(amount, adjustmentRow(Adjustment::MoireReduction).maximum);
    if (!(amount > 0.0f) || image.width <= 0 || image.height <= 0) {
        return;
    }
    const int w = image.width;
    const int h = image.height;
    const int ws = downsampledSize(w, kFactor);
    const int hs = downsampledSize(h, kFactor);
    const std::size_t ns = std::size_t(ws) * std::size_t(hs);
    std::unique_ptr<float[]> block = allocateFloats(4 * ns);
    UpsampleAxis ax;
    UpsampleAxis ay;
    if (!block || !ax.build(w, kFactor) || !ay.build(h, kFactor)) {
        return;
    }
    const Plane mean[3] = {{block.get(), ws, hs}, {block.get() + ns, ws, hs}, {block.get() + 2 * ns, ws, hs}};
    const Plane count{block.get() + 3 * ns, ws, hs};

    // Block averages of R, G, B over the finite pixels, then one more
    // smoothing of the small planes.
    if (!blockAverages(image, kFactor, mean, count, [](const float* p, float* v) {
            for (int k = 0; k < 3; ++k) {
                v[k] = p[k] < -kLumaHigh ? -kLumaHigh : (kLumaHigh < p[k] ? kLumaHigh : p[k]);
            }
        })) {
        return;
    }
    for (int k = 0; k < 3; ++k) {
        convolveSeparable(mean[k], kB3, 2, 1, true);
    }

    const float reach = std::min(amount, 1.0f);
    const float sensitivity = std::max(1.0f, amount);
    const float desaturate = kDesaturateAtMax * std::max(0.0f, amount - 1.0f) / 2.0f;
    // The detection energy, |Laplacian| of sqrt(Y) smoothed by the B3 filter,
    // streams along with the rows (see RootBlurRows); the neighbouring
    // bands' rows come from a snapshot taken before any band writes.
    parallelRowsSynced(h, [&](int y0, int y1, const std::function<void()>& sync) {
        RootBlurRows energy;
        const bool ready = energy.init(image, kB3, 2, 0, 0, y0, y1, true);
        // Per worker: the three smoothed means interpolated along the row on
        // the two block rows around the current row (they change every
        // kFactor rows only), and the row's new R, G and B.
        constexpr int kRows = 12;
        std::unique_ptr<float[]> rowScratch = allocateFloats(kRows * std::size_t(w));
        if (ready) {
            energy.snapshot();
        }
        sync();
        if (!ready || !rowScratch) {
            return;
        }
        float* top[3];
        float* bottom[3];
        float* result[3];
        float* source[3];
        for (int k = 0; k < 3; ++k) {
            top[k] = rowScratch.get() + std::size_t(k) * w;
            bottom[k] = rowScratch.get() + std::size_t(3 + k) * w;
            result[k] = rowScratch.get() + std::size_t(6 + k) * w;
            source[k] = rowScratch.get() + std::size_t(9 + k) * w;
        }
        float* __restrict topR = top[0];
        float* __restrict topG = top[1];
        float* __restrict topB = top[2];
        float* __restrict bottomR = bottom[0];
        float* __restrict bottomG = bottom[1];
        float* __restrict bottomB = bottom[2];
        float* __restrict outR = result[0];
        float* __restrict outG = result[1];
        float* __restrict outB = result[2];
        float* __restrict inR = source[0];
        float* __restrict inG = source[1];
        float* __restrict inB = source[2];
        // Local copies: the pixel loop must not read them through references.
        const float share = reach;
        const float gainOfEnergy = sensitivity;
        const float towardsGrey = desaturate;
        int loaded = -1;
        for (int y = y0; y < y1; ++y) {
            const int s0 = ay.lo[y];
            const int s1 = std::min(s0 + 1, hs - 1);
            const float fy = ay.weight[y];
            if (s0 != loaded) {
                for (int k = 0; k < 3; ++k) {
                    for (int x = 0; x < w; ++x) {
                        top[k][x] = ax.at(mean[k].row(s0), x);
                        bottom[k][x] = ax.at(mean[k].row(s1), x);
                    }
                }
                loaded = s0;
            }
            energy.advanceTo(y);
            const float* __restrict en = energy.soft(y);
            float* px = image.rgba + std::size_t(y) * std::size_t(w) * 4;
            // The row as planes first: the pixel loop then reads plain arrays.
            for (int x = 0; x < w; ++x) {
                inR[x] = px[4 * std::size_t(x) + 0];
                inG[x] = px[4 * std::size_t(x) + 1];
                inB[x] = px[4 * std::size_t(x) + 2];
            }
            for (int x = 0; x < w; ++x) {
                const float p[3] = {inR[x], inG[x], inB[x]};
                const float detect = smoothstep(en[x] * gainOfEnergy, kDetectLow, kDetectHigh);
                const float lum = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
                const float target[3] = {topR[x] + fy * (bottomR[x] - topR[x]),
                                         topG[x] + fy * (bottomG[x] - topG[x]),
                                         topB[x] + fy * (bottomB[x] - topB[x])};
                const float around = 0.2126f * target[0] + 0.7152f * target[1] + 0.0722f * target[2];
                const std::uint32_t change =
                    maskOf(detect > 0.0f) & maskOf(lum > 0.0f) & maskOf(around > 0.0f) &
                    maskOf(p[0] * 0.0f + p[1] * 0.0f + p[2] * 0.0f == 0.0f);
                const float weight = share * detect;
                // Desaturation only where the pattern is strong at the base
                // sensitivity: heavy noise on a flat colour also raises the
                // energy, and must not grey the colour out.
                const float grey = towardsGrey * smoothstep(en[x], kDesaturateLow, kDetectHigh);
                const float scale = lum / (around > 0.0f ? around : 1.0f);
                // Neighbourhood chromaticity at this pixel's luminance,
                // desaturated towards grey above amount 1.
                const float tR = lum + (1.0f - grey) * (target[0] * scale - lum);
                const float tG = lum + (1.0f - grey) * (target[1] * scale - lum);
                const float tB = lum + (1.0f - grey) * (target[2] * scale - lum);
                outR[x] = pickMasked(change, p[0] + weight * (tR - p[0]), p[0]);
                outG[x] = pickMasked(change, p[1] + weight * (tG - p[1]), p[1]);
                outB[x] = pickMasked(change, p[2] + weight * (tB - p[2]), p[2]);
            }
            storeRgbRow(px, outR, outG, outB, w);
        }
    });
}

}  // namespace rawkiln
