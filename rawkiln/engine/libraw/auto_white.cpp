// SPDX-License-Identifier: GPL-3.0-or-later
// Grey-world white balance over the mosaic's near-neutral cells.
#include "engine/libraw/auto_white.h"

#include <algorithm>
#include <cstddef>

namespace rawkiln {

namespace {

constexpr int kStep = 4;               // every fourth cell in each direction
constexpr float kClipShare = 0.95f;    // of raw white: a sample this high is clipped
constexpr float kDarkShare = 0.01f;    // of raw white: a cell this dark is noise
constexpr float kMostSaturated = 1.4f; // largest over smallest balanced channel
constexpr double kMinimumCells = 64;

// One round: sums of the cells that pass, their saturation judged with
// `mul`.
bool greyWorld(const BayerMosaic& m, const float mul[3], float mostSaturated, float out[3])
{
    const std::size_t stride = m.rawStride == 0 ? std::size_t(m.rawWidth) : m.rawStride;
    const float minBlack = std::min({m.blackAt[0][0], m.blackAt[0][1], m.blackAt[1][0], m.blackAt[1][1]});
    const float range = m.white - minBlack;
    if (!(range > 0.0f)) {
        return false;
    }
    double sum[3] = {0, 0, 0};
    double cells = 0;
    for (int y = 0; y + 1 < m.height; y += 2 * kStep) {
        for (int x = 0; x + 1 < m.width; x += 2 * kStep) {
            float value[3] = {0, 0, 0};
            bool clipped = false;
            for (int r = 0; r < 2; ++r) {
                const std::uint16_t* row = m.raw + std::size_t(m.top + y + r) * stride + std::size_t(m.left + x);
                for (int c = 0; c < 2; ++c) {
                    const float v = float(row[c]) - m.blackAt[r][c];
                    clipped |= float(row[c]) >= minBlack + kClipShare * range;
                    value[m.cfa[r][c]] += m.cfa[r][c] == 1 ? 0.5f * v : v;
                }
            }
            const float mean = (value[0] + 2.0f * value[1] + value[2]) / 4.0f;
            if (clipped || !(mean > kDarkShare * range)) {
                continue;
            }
            const float br = value[0] * mul[0], bg = value[1] * mul[1], bb = value[2] * mul[2];
            const float lo = std::min({br, bg, bb}), hi = std::max({br, bg, bb});
            if (!(lo > 0.0f) || hi > mostSaturated * lo) {
                continue;
            }
            for (int k = 0; k < 3; ++k) {
                sum[k] += value[k];
            }
            cells += 1;
        }
    }
    if (cells < kMinimumCells || !(sum[0] > 0) || !(sum[2] > 0)) {
        return false;
    }
    out[0] = float(sum[1] / sum[0]);
    out[1] = 1.0f;
    out[2] = float(sum[1] / sum[2]);
    return true;
}

}  // namespace

bool estimateAutoWhiteBalance(BayerMosaic& m)
{
    if (m.raw == nullptr || m.width < 2 || m.height < 2) {
        return false;
    }
    // First every unclipped cell, then only those near neutral under the
    // first round's balance.
    const float unit[3] = {1.0f, 1.0f, 1.0f};
    float first[3];
    float second[3];
    if (!greyWorld(m, unit, 1e30f, first)) {
        return false;
    }
    if (!greyWorld(m, first, kMostSaturated, second)) {
        std::copy(first, first + 3, m.wbMultiplier);
        return true;
    }
    std::copy(second, second + 3, m.wbMultiplier);
    return true;
}

}  // namespace rawkiln
