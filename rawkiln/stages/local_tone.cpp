// SPDX-License-Identifier: GPL-3.0-or-later
// Local tone mapping: L = log2(Y); base = a L + b from a guided filter of L
// by itself (a = var / (var + eps), b = (1 - a) mean, both box-averaged);
// L' = L - c (base - m), with m the mean of L over the image and c = 0.6
// amount; R, G, B are multiplied by 2^(L' - L).
#include "stages/local_tone.h"

#include "base/adjustments.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "stages/kernels/float_planes.h"
#include "base/parallel_rows.h"

namespace rawkiln {

namespace {

constexpr int kFactor = 8;
constexpr int kWindowDivisor = 40;     // window radius = long side / 40
constexpr float kEdgeVariance = 0.25f;  // eps in stops^2: a 0.5-stop deviation
constexpr float kCompressionAtFull = 0.6f;
constexpr float kMaxDistance = 5.0f;   // stops of the base from the mean that count
constexpr float kLogLow = -16.0f;
constexpr float kLogHigh = 6.0f;

}  // namespace

void applyLocalToneMap(const FloatImage& image, float amount)
{
    amount = std::min(amount, adjustmentRow(Adjustment::LocalToneMap).maximum);
    if (!(amount > 0.0f) || image.width <= 0 || image.height <= 0) {
        return;
    }
    const int w = image.width;
    const int h = image.height;
    const int ws = downsampledSize(w, kFactor);
    const int hs = downsampledSize(h, kFactor);
    const std::size_t ns = std::size_t(ws) * std::size_t(hs);
    const int radius = std::max(1, (std::max(w, h) / kWindowDivisor + kFactor / 2) / kFactor);
    constexpr int kPlanes = 5;
    std::unique_ptr<float[]> block = allocateFloats(kPlanes * ns);
    UpsampleAxis ax;
    UpsampleAxis ay;
    if (!block || !ax.build(w, kFactor) || !ay.build(h, kFactor)) {
        return;
    }
    Plane planes[kPlanes];
    for (int i = 0; i < kPlanes; ++i) {
        planes[i] = Plane{block.get() + std::size_t(i) * ns, ws, hs};
    }
    const Plane& guide = planes[0];
    const Plane& meanI = planes[1];
    const Plane& corrII = planes[2];
    const Plane& prod = planes[3];
    const Plane& tmp = planes[4];

    // The log luminance of a row: made twice (for the block averages and
    // again in the final pass, before the row changes) instead of being kept
    // in a full-size plane.
    auto logRow = [&image, w](int y, float* out) {
        lumaRow(image, y, out, 0.0f, 64.0f, 0.0f);
        for (int x = 0; x < w; ++x) {
            out[x] = out[x] > 0.0f ? std::clamp(fastLog2(out[x]), kLogLow, kLogHigh) : kLogLow;
        }
    };
    std::atomic<bool> failed{false};
    parallelRows(hs, [&](int sy0, int sy1) {
        std::unique_ptr<float[]> rowScratch = allocateFloats(std::size_t(w));
        if (!rowScratch) {
            failed = true;
            return;
        }
        float* in = rowScratch.get();
        for (int sy = sy0; sy < sy1; ++sy) {
            float* g = guide.row(sy);
            std::fill(g, g + ws, 0.0f);
            const int yEnd = std::min(h, sy * kFactor + kFactor);
            for (int y = sy * kFactor; y < yEnd; ++y) {
                logRow(y, in);
                for (int sx = 0; sx < ws; ++sx) {
                    const int xEnd = std::min(w, sx * kFactor + kFactor);
                    float sum = g[sx];
                    for (int x = sx * kFactor; x < xEnd; ++x) {
                        sum += in[x];
                    }
                    g[sx] = sum;
                }
            }
            const int rowsIn = yEnd - sy * kFactor;
            for (int sx = 0; sx < ws; ++sx) {
                const int colsIn = std::min(w, sx * kFactor + kFactor) - sx * kFactor;
                g[sx] /= float(rowsIn * colsIn);
            }
        }
    });
    if (failed) {
        return;
    }
    // The mean of the image's log luminance, summed in one fixed order.
    double total = 0.0;
    for (std::size_t i = 0; i < ns; ++i) {
        total += guide.data[i];
    }
    const float mean = float(total / double(ns));

    boxMean(guide, meanI, tmp, radius);
    parallelRows(hs, [&](int y0, int y1) {
        for (std::size_t i = std::size_t(y0) * ws; i < std::size_t(y1) * ws; ++i) {
            prod.data[i] = guide.data[i] * guide.data[i];
        }
    });
    boxMean(prod, corrII, tmp, radius);
    parallelRows(hs, [&](int y0, int y1) {
        for (std::size_t i = std::size_t(y0) * ws; i < std::size_t(y1) * ws; ++i) {
            const float mi = meanI.data[i];
            const float var = std::max(0.0f, corrII.data[i] - mi * mi);
            const float a = var / (var + kEdgeVariance);
            prod.data[i] = a;
            corrII.data[i] = (1.0f - a) * mi;
        }
    });
    const Plane& slope = guide;
    const Plane& offset = meanI;
    boxMean(prod, slope, tmp, radius);
    boxMean(corrII, offset, tmp, radius);

    const float c = kCompressionAtFull * amount;
    parallelRows(h, [&](int y0, int y1) {
        // Per worker: slope and offset interpolated along the row on the two
        // block rows around the current row (they change every kFactor rows
        // only), and the row's gains.
        std::unique_ptr<float[]> rowScratch = allocateFloats(7 * std::size_t(w));
        if (!rowScratch) {
            return;
        }
        float* __restrict aTop = rowScratch.get();
        float* __restrict aBottom = aTop + w;
        float* __restrict bTop = aBottom + w;
        float* __restrict bBottom = bTop + w;
        float* __restrict gain = bBottom + w;
        float* __restrict in = gain + w;
        float* __restrict lit = in + w;
        int loaded = -1;
        for (int y = y0; y < y1; ++y) {
            const int s0 = ay.lo[y];
            const int s1 = std::min(s0 + 1, hs - 1);
            const float fy = ay.weight[y];
            if (s0 != loaded) {
                for (int x = 0; x < w; ++x) {
                    aTop[x] = ax.at(slope.row(s0), x);
                    aBottom[x] = ax.at(slope.row(s1), x);
                    bTop[x] = ax.at(offset.row(s0), x);
                    bBottom[x] = ax.at(offset.row(s1), x);
                }
                loaded = s0;
            }
            // The row's luminance (lit where above 0, which the log's clamp
            // hides), then its log.
            lumaRow(image, y, in, 0.0f, 64.0f, 0.0f);
            for (int x = 0; x < w; ++x) {
                lit[x] = in[x] > 0.0f ? 1.0f : 0.0f;
                in[x] = in[x] > 0.0f ? std::clamp(fastLog2(in[x]), kLogLow, kLogHigh) : kLogLow;
            }
            float* px = image.rgba + std::size_t(y) * std::size_t(w) * 4;
            for (int x = 0; x < w; ++x) {
                const float a = aTop[x] + fy * (aBottom[x] - aTop[x]);
                const float b = bTop[x] + fy * (bBottom[x] - bTop[x]);
                const float base = a * in[x] + b;
                const float offMean = base - mean;
                const float distance = offMean < -kMaxDistance ? -kMaxDistance
                                     : (kMaxDistance < offMean ? kMaxDistance : offMean);
                const float g = fastExp2(-c * distance);
                // A non-finite pixel keeps its bytes (see scaleFiniteRgbRow).
                gain[x] = lit[x] != 0.0f ? g : 1.0f;
            }
            scaleFiniteRgbRow(px, gain, w);
        }
    });
}

}  // namespace rawkiln
