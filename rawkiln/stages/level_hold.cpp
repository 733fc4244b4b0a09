// SPDX-License-Identifier: GPL-3.0-or-later
// The mean luminance of 16 x 16 blocks before and after a filter; the
// change, smoothed by a 3 x 3 binomial over the blocks and interpolated
// bilinearly, is taken back from every finite pixel's R, G and B.
#include "stages/level_hold.h"

#include <algorithm>

#include "base/parallel_rows.h"
#include "stages/kernels/block_average.h"
#include "stages/kernels/float_planes.h"

namespace rawkiln {

namespace {

constexpr int kBlock = 16;
constexpr float kLumaLow = -1.0f;
constexpr float kLumaHigh = 64.0f;

float clampedLuma(const float* p)
{
    const float y = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
    return y < kLumaLow ? kLumaLow : (kLumaHigh < y ? kLumaHigh : y);
}

// Block means of luminance over the finite pixels into mean, their number
// into count, in the same order whatever the thread count.
bool lumaBlocks(const FloatImage& image, const Plane& mean, const Plane& count)
{
    const Plane out[1] = {mean};
    return blockAverages(image, kBlock, out, count, [](const float* p, float* v) { v[0] = clampedLuma(p); });
}

}  // namespace

LevelHold holdLumaLevel(const FloatImage& image)
{
    LevelHold hold;
    if (image.width <= 0 || image.height <= 0) {
        return hold;
    }
    const int ws = downsampledSize(image.width, kBlock);
    const int hs = downsampledSize(image.height, kBlock);
    const std::size_t ns = std::size_t(ws) * std::size_t(hs);
    std::unique_ptr<float[]> planes = allocateFloats(2 * ns);
    if (!planes) {
        return hold;
    }
    const Plane mean{planes.get(), ws, hs};
    const Plane count{planes.get() + ns, ws, hs};
    if (!lumaBlocks(image, mean, count)) {
        return hold;
    }
    hold.before = std::move(planes);
    hold.blocksWide = ws;
    hold.blocksHigh = hs;
    return hold;
}

void restoreLumaLevel(const FloatImage& image, const LevelHold& hold)
{
    const int w = image.width;
    const int h = image.height;
    if (!hold.before || w <= 0 || h <= 0 || hold.blocksWide != downsampledSize(w, kBlock) ||
        hold.blocksHigh != downsampledSize(h, kBlock)) {
        return;
    }
    const int ws = hold.blocksWide;
    const int hs = hold.blocksHigh;
    const std::size_t ns = std::size_t(ws) * std::size_t(hs);
    std::unique_ptr<float[]> planes = allocateFloats(4 * ns);
    UpsampleAxis ax;
    UpsampleAxis ay;
    if (!planes || !ax.build(w, kBlock) || !ay.build(h, kBlock)) {
        return;
    }
    const Plane after{planes.get(), ws, hs};
    const Plane count{planes.get() + ns, ws, hs};
    const Plane change{planes.get() + 2 * ns, ws, hs};
    const Plane smooth{planes.get() + 3 * ns, ws, hs};
    if (!lumaBlocks(image, after, count)) {
        return;
    }
    const float* before = hold.before.get();
    const float* beforeCount = hold.before.get() + ns;
    for (std::size_t i = 0; i < ns; ++i) {
        // A block whose finite pixels changed in number is left as it is.
        const bool same = count.data[i] > 0.0f && count.data[i] == beforeCount[i];
        change.data[i] = same ? after.data[i] - before[i] : 0.0f;
    }
    // The 3 x 3 binomial (1 2 1) of the changes, edges clamped.
    for (int sy = 0; sy < hs; ++sy) {
        for (int sx = 0; sx < ws; ++sx) {
            float sum = 0.0f;
            for (int dy = -1; dy <= 1; ++dy) {
                const float* row = change.row(std::clamp(sy + dy, 0, hs - 1));
                const float wy = dy == 0 ? 2.0f : 1.0f;
                sum += wy * (row[std::max(sx - 1, 0)] + 2.0f * row[sx] + row[std::min(sx + 1, ws - 1)]);
            }
            smooth.row(sy)[sx] = sum * (1.0f / 16.0f);
        }
    }
    // A row of the blocks' changes at a time: interpolated between block
    // rows, then along the row into a plain array the pixel loop reads.
    parallelRows(h, [&](int y0, int y1) {
        std::unique_ptr<float[]> scratch = allocateFloats(std::size_t(ws) + std::size_t(w));
        if (!scratch) {
            return;  // these rows keep the filter's level
        }
        float* __restrict between = scratch.get();
        float* __restrict take = between + ws;
        for (int y = y0; y < y1; ++y) {
            const float* lo = smooth.row(ay.lo[y]);
            const float* hi = smooth.row(ay.hi[y]);
            const float wy = ay.weight[y];
            for (int sx = 0; sx < ws; ++sx) {
                between[sx] = lo[sx] + wy * (hi[sx] - lo[sx]);
            }
            for (int x = 0; x < w; ++x) {
                take[x] = ax.at(between, x);
            }
            float* __restrict px = image.rgba + std::size_t(y) * std::size_t(w) * 4;
            for (int x = 0; x < w; ++x) {
                float* p = px + 4 * std::size_t(x);
                // A non-finite pixel keeps its values (inf - d stays inf, NaN stays NaN).
                p[0] -= take[x];
                p[1] -= take[x];
                p[2] -= take[x];
            }
        }
    });
}

}  // namespace rawkiln
