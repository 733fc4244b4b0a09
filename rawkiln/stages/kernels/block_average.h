// SPDX-License-Identifier: GPL-3.0-or-later
// Block averages of a few per-pixel values over the finite pixels of an
// image, for the stages that work on a downsampled copy (colour noise
// reduction, moire reduction).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>

#include "base/float_image.h"
#include "stages/kernels/float_planes.h"
#include "base/parallel_rows.h"

namespace rawkiln {

// out[k] (downsampledSize(width, factor) x downsampledSize(height, factor))
// gets the mean of value k over each factor x factor block's pixels whose R,
// G and B are finite, count the number of those pixels (0 leaves the means
// 0). `values(px, v)` writes the N values of the pixel at px into v.
// A block row's values are summed down its rows first, column by column (a
// loop that vectorises; a non-finite pixel adds zeros, which leave the never
// negative zero sums as they are), then across each block's columns, so every
// block sums in the same order whatever the number of threads.
// Returns false, with the planes partly written, when scratch memory cannot
// be had.
template <std::size_t N, typename Values>
bool blockAverages(const FloatImage& image, int factor, const Plane (&out)[N], const Plane& count,
                   Values&& values)
{
    const int w = image.width;
    const int h = image.height;
    const int ws = out[0].width;
    std::atomic<bool> failed{false};
    parallelRows(out[0].height, [&](int sy0, int sy1) {
        std::unique_ptr<float[]> rowScratch = allocateFloats((N + 1) * std::size_t(w));
        if (!rowScratch) {
            failed = true;
            return;
        }
        float* __restrict columns = rowScratch.get();
        float* __restrict colN = columns + N * std::size_t(w);
        for (int sy = sy0; sy < sy1; ++sy) {
            std::fill(columns, columns + (N + 1) * std::size_t(w), 0.0f);
            for (int y = sy * factor; y < std::min(h, sy * factor + factor); ++y) {
                const float* __restrict px = image.rgba + std::size_t(y) * std::size_t(w) * 4;
                for (int x = 0; x < w; ++x) {
                    const float* p = px + 4 * std::size_t(x);
                    const bool finite = p[0] * 0.0f + p[1] * 0.0f + p[2] * 0.0f == 0.0f;
                    float v[N];
                    values(p, v);
                    for (std::size_t k = 0; k < N; ++k) {
                        columns[k * std::size_t(w) + std::size_t(x)] += finite ? v[k] : 0.0f;
                    }
                    colN[x] += finite ? 1.0f : 0.0f;
                }
            }
            float* n = count.row(sy);
            for (int sx = 0; sx < ws; ++sx) {
                const int x0 = sx * factor;
                const int x1 = std::min(w, x0 + factor);
                float sums[N] = {};
                float sumN = 0.0f;
                for (int x = x0; x < x1; ++x) {
                    for (std::size_t k = 0; k < N; ++k) {
                        sums[k] += columns[k * std::size_t(w) + std::size_t(x)];
                    }
                    sumN += colN[x];
                }
                const float inv = sumN > 0.0f ? 1.0f / sumN : 0.0f;
                for (std::size_t k = 0; k < N; ++k) {
                    out[k].row(sy)[sx] = sums[k] * inv;
                }
                n[sx] = sumN;
            }
        }
    });
    return !failed;
}

}  // namespace rawkiln
