// SPDX-License-Identifier: GPL-3.0-or-later
#include "stages/shadow_floor.h"

#include "base/parallel_rows.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace rawkiln {

namespace {

// The neighbours on each side a deficit may go to.
constexpr int kReach = 8;
// The largest deficit taken as noise, in deviations of a channel's noise.
constexpr float kMostDeviations = 6.0f;

// One channel of one row, `v` its values (stride 4), `bound2` the square
// of each pixel's largest deficit taken as noise. Left to right, each
// negative sample takes what it can from its neighbours as they are by
// then, so no neighbour goes below 0 and every deficit taken is taken in
// full from the others.
void floorChannel(float* v, const float* bound2, int width)
{
    for (int x = 0; x < width; ++x) {
        const float value = v[4 * x];
        // Beyond the noise's bound a value below 0 is colour outside sRGB
        // (a deep blue's red): it keeps its neighbours as they are and is
        // left for the output to clip.
        if (!(value < 0.0f) || !(value * value <= bound2[x])) {
            continue;
        }
        const int x0 = std::max(0, x - kReach), x1 = std::min(width - 1, x + kReach);
        float supply = 0.0f;
        for (int j = x0; j <= x1; ++j) {
            supply += std::max(0.0f, v[4 * j]);
        }
        const float taken = std::min(-value, supply);
        if (!(taken > 0.0f)) {
            continue;
        }
        const float share = taken / supply;
        for (int j = x0; j <= x1; ++j) {
            if (v[4 * j] > 0.0f) {
                v[4 * j] = std::max(0.0f, v[4 * j] - share * v[4 * j]);
            }
        }
        // What the neighbours could not give is left for the output's clip.
        v[4 * x] = value + taken;
    }
}

}  // namespace

void applyShadowFloor(const FloatImage& image, const DevelopedNoise& noise)
{
    if (!noise.known() || image.width <= 0 || image.height <= 0) {
        return;
    }
    const int w = image.width;
    // A channel's noise variance at luminance y: its luminance part and its
    // colour part, slope * y + floor; the bound is kMostDeviations of it.
    const float k2 = kMostDeviations * kMostDeviations;
    const float slope = k2 * std::max(0.0f, noise.luma.slope + noise.chroma.slope);
    const float floor = k2 * std::max(0.0f, noise.luma.floor + noise.chroma.floor);
    parallelRows(image.height, [&](int first, int last) {
        std::vector<float> bound2(static_cast<std::size_t>(w));
        for (int y = first; y < last; ++y) {
            float* row = image.rgba + std::size_t(y) * std::size_t(w) * 4;
            bool negative = false;
            for (int x = 0; x < w; ++x) {
                negative = negative || row[4 * x] < 0.0f || row[4 * x + 1] < 0.0f || row[4 * x + 2] < 0.0f;
            }
            if (!negative) {
                continue;
            }
            // At each pixel's luminance (at least 0) as the row came.
            for (int x = 0; x < w; ++x) {
                const float* p = row + 4 * x;
                const float luma = std::max(0.0f, 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]);
                bound2[std::size_t(x)] = slope * luma + floor;
            }
            for (int c = 0; c < 3; ++c) {
                floorChannel(row + c, bound2.data(), w);
            }
        }
    });
}

}  // namespace rawkiln
