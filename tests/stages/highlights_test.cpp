// SPDX-License-Identifier: GPL-3.0-or-later
// Highlight reconstruction on a mosaic of known scene: each clipped sample
// is rebuilt in the colour of its own surroundings, and read before any
// demosaic or output clipping, in white-balanced units.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "stages/highlights.h"

namespace {

using rawkiln::BayerMosaic;
using rawkiln::HighlightGuide;
using Scene = std::function<std::array<float, 3>(int, int)>;

constexpr int kWidth = 256, kHeight = 192;
constexpr float kWhite = 4095.0f;
// White balance lifting red 2.5 and blue 1.4 times: after it, green clips
// at 1.0, blue at 1.4 and red at 2.5 (scene units).
constexpr float kBalance[3] = {2.5f, 1.0f, 1.4f};

// The scene (white-balanced) as an RGGB mosaic, each sample clipped at
// white; then every sample levelled and marked as the demosaic does, and
// the clipped ones rebuilt. Returns the levelled samples.
std::vector<float> rebuild(const Scene& scene)
{
    BayerMosaic m;
    std::vector<std::uint16_t> raw(std::size_t(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const int k = m.cfa[y & 1][x & 1];
            const float v = scene(x, y)[std::size_t(k)] / kBalance[k] * kWhite;
            raw[std::size_t(y) * kWidth + std::size_t(x)] = std::uint16_t(std::clamp(std::lround(v), 0L, long(kWhite)));
        }
    }
    m.raw = raw.data();
    m.rawWidth = m.width = kWidth;
    m.rawHeight = m.height = kHeight;
    m.white = kWhite;
    std::copy(std::begin(kBalance), std::end(kBalance), m.wbMultiplier);
    rawkiln::findClipLevels(m, m.clipAt);
    HighlightGuide guide;
    EXPECT_TRUE(rawkiln::buildHighlightGuide(m, guide));
    std::vector<float> tile(raw.size());
    std::vector<unsigned char> mask(raw.size());
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const std::size_t i = std::size_t(y) * kWidth + std::size_t(x);
            const float clipRaw = m.clipAt[y & 1][x & 1] > 0.0f ? m.clipAt[y & 1][x & 1] : kWhite;
            const float v = float(raw[i]) * kBalance[m.cfa[y & 1][x & 1]] / kWhite;
            const bool over = float(raw[i]) >= clipRaw;
            mask[i] = over ? 2 : float(raw[i]) >= rawkiln::kNearClip * clipRaw ? 1 : 0;
            tile[i] = over ? std::max(v, guide.clip[y & 1][x & 1]) : v;
        }
    }
    rawkiln::rebuildClippedSamples(guide, m.cfa, tile.data(), mask.data(), kWidth, kHeight, kWidth, 0, 0);
    return tile;
}

// R, mean G, B of the 2 x 2 cell at even (x, y).
std::array<float, 3> cell(const std::vector<float>& t, int x, int y)
{
    const std::size_t i = std::size_t(y) * kWidth + std::size_t(x);
    return {t[i], 0.5f * (t[i + 1] + t[i + kWidth]), t[i + kWidth + 1]};
}

// Brightening upwards: 0.8 at the bottom row to 1.9 at the top.
float level(int y)
{
    return 0.8f + 1.1f * float(kHeight - 1 - y) / float(kHeight - 1);
}

// A pale sky brightening past the clips of blue and green (red never
// clips) beside a red roof whose red nears its clip: the sky where only red
// is left takes its colour from the sky below, where blue and green are
// just short of clipping, not from the roof (which would make it pink: red
// above blue).
TEST(HighlightRebuild, ClippedSkyBesideARedRoofStaysBlue)
{
    const std::vector<float> t = rebuild([](int x, int y) -> std::array<float, 3> {
        if (x < 96) {
            return {2.4f, 0.7f, 0.5f};
        }
        const float l = level(y);
        return {0.75f * l, 0.85f * l, 1.0f * l};
    });
    int checked = 0;
    for (int y = 4; y < 40; y += 2) {  // levels 1.68 to 1.88: blue and green clipped
        for (int x = 112; x < 160; x += 2) {
            const std::array<float, 3> c = cell(t, x, y);
            EXPECT_GE(c[2], 1.03f * c[0]) << x << "," << y;  // blue clearly above red
            EXPECT_GE(c[1], 0.99f * c[0]) << x << "," << y;  // green not below red
            ++checked;
        }
    }
    EXPECT_GT(checked, 100);
}

// A white page brightening past the clips of green and then blue, with
// cyan ink spots: where the paper is partly clipped it stays neutral,
// whatever colour the ink's rims lend the map.
TEST(HighlightRebuild, PartlyClippedPageWithInkStaysNeutral)
{
    auto spotDistance = [](int x, int y) { return std::hypot(float(x % 64) - 32.0f, float(y % 64) - 32.0f); };
    const std::vector<float> t = rebuild([&spotDistance](int x, int y) -> std::array<float, 3> {
        const float ink = std::clamp((spotDistance(x, y) - 8.0f) / 4.0f, 0.0f, 1.0f);  // soft rim
        const float l = level(y);
        return {l * (0.1f + 0.9f * ink), l * (0.5f + 0.5f * ink), l * (0.55f + 0.45f * ink)};
    });
    int checked = 0;
    float worst = 0.0f, sum = 0.0f;
    int worstX = 0, worstY = 0;
    for (int y = 4; y < kHeight - 4; y += 2) {  // away from the frame's edges
        if (level(y) < 1.02f) {
            continue;  // nothing clipped
        }
        for (int x = 4; x < kWidth - 4; x += 2) {
            if (spotDistance(x, y) < 20.0f) {
                continue;
            }
            const std::array<float, 3> c = cell(t, x, y);
            const float off = std::max(std::fabs(c[0] / c[1] - 1.0f), std::fabs(c[2] / c[1] - 1.0f));
            sum += off;
            if (off > worst) {
                worst = off;
                worstX = x;
                worstY = y;
            }
            ++checked;
        }
    }
    // On average within 4 %; at worst (green rebuilt a little high just
    // below blue's clip, near the ink) within 20 %.
    EXPECT_GT(checked, 1000);
    EXPECT_LT(sum / float(std::max(checked, 1)), 0.04f);
    EXPECT_LT(worst, 0.2f) << "at " << worstX << "," << worstY << ", level " << level(worstY);
}

}  // namespace
