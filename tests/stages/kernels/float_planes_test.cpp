// SPDX-License-Identifier: GPL-3.0-or-later
// The shared pieces under the stages: the row scheduler and the plane and
// row helpers whose fast forms must give what their plain forms give.
#include "stages/kernels/float_planes.h"
#include "base/parallel_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace {

using rawkiln::Plane;

// A deterministic value pattern with negatives, small and large values.
float pattern(std::size_t i)
{
    // Multiplying by an odd constant wraps modulo 2^32, and the shift folds high bits down, so
    // neighbouring indices give unrelated values that still repeat from run to run.
    std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u + 12345u;
    x ^= x >> 13;
    // The remainder lies in 0..20000, so the result spans about -10.03 to 10.03; a remainder of
    // 10000 gives exactly 0.
    return (float(x % 20001u) - 10000.0f) / 997.0f;
}

// Row counts sit on either side of 16, 32 and 128, with zero, one and large counts, so that splits
// ending exactly on a boundary and leaving one row over are both covered.
TEST(RawkilnParallelRows, EveryRowOnceForAnyCount)
{
    for (int rows : {0, 1, 2, 15, 16, 17, 31, 32, 33, 127, 128, 129, 1000, 4001, 65537}) {
        // Sized at least 1 so the vector is never empty at zero rows; atomics because the callback
        // may run on several threads at once.
        std::vector<std::atomic<int>> seen(static_cast<std::size_t>(std::max(rows, 1)));
        std::atomic<int> calls{0};
        rawkiln::parallelRows(rows, [&](int begin, int end) {
            EXPECT_LE(0, begin);
            // A call with begin equal to end is tolerated only when there are no rows; otherwise
            // each run must hold at least one row.
            EXPECT_TRUE(begin < end || rows == 0) << begin << ".." << end;  // no empty runs
            EXPECT_LE(end, rows);
            ++calls;
            for (int y = begin; y < end; ++y) {
                ++seen[static_cast<std::size_t>(y)];
            }
        });
        for (int y = 0; y < rows; ++y) {
            ASSERT_EQ(seen[static_cast<std::size_t>(y)].load(), 1) << rows << " rows, row " << y;
        }
        // Because no run is empty, the calls can never outnumber the rows; zero rows allow at most
        // one call.
        EXPECT_LE(calls.load(), std::max(rows, 1)) << rows;
    }
}

TEST(RawkilnParallelRows, EveryPixelOnceForAnyCount)
{
    for (std::size_t pixels : {std::size_t(0), std::size_t(1), std::size_t(65535), std::size_t(65536),
                               std::size_t(65537), std::size_t(1) << 20, (std::size_t(1) << 22) + 3}) {
        // Ranges may arrive from several threads in any order, so they are collected under the
        // lock and sorted before checking.
        std::mutex m;
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        rawkiln::parallelPixels(pixels, [&](std::size_t first, std::size_t last) {
            std::lock_guard<std::mutex> lock(m);
            ranges.emplace_back(first, last);
        });
        std::sort(ranges.begin(), ranges.end());
        std::size_t next = 0;
        for (const auto& [first, last] : ranges) {
            // Sorted ranges must chain with no gap or overlap: [0,10) then [10,20) passes, while
            // [0,10) then [12,20) fails here.
            ASSERT_EQ(first, next) << pixels << " pixels";
            ASSERT_LT(first, last);
            next = last;
        }
        // With zero pixels, any call at all fails one of the asserts above, so a split of nothing
        // must make no call.
        EXPECT_EQ(next, pixels);
    }
}

TEST(RawkilnPlanes, ColumnPassFromAnotherPlaneEqualsThePassInPlace)
{
    const float taps[3] = {6.0f / 16.0f, 4.0f / 16.0f, 1.0f / 16.0f};
    // Odd widths such as 37 and 129 and a 3 x 1 plane exercise row ends that are not whole
    // multiples of a block.
    for (const auto& [w, h] : {std::pair{37, 5}, std::pair{64, 40}, std::pair{129, 70}, std::pair{3, 1}}) {
        for (int step : {1, 2, 4, 8}) {
            std::vector<float> src(std::size_t(w) * h), inPlace, out(std::size_t(w) * h);
            for (std::size_t i = 0; i < src.size(); ++i) {
                src[i] = pattern(i);
            }
            inPlace = src;
            rawkiln::convolveColumns(Plane{inPlace.data(), w, h}, taps, 2, step, 0, w);
            rawkiln::convolveColumnsFrom(Plane{src.data(), w, h}, Plane{out.data(), w, h}, taps, 2, step);
            // Bitwise equality, not a tolerance: summing the taps in a different order on either
            // path would fail here.
            ASSERT_EQ(0, std::memcmp(inPlace.data(), out.data(), out.size() * sizeof(float)))
                << w << "x" << h << " step " << step;
        }
    }
}

// The vector row helpers against the plain per-channel arithmetic, with
// alpha values, signed zeros and non-finite channels in the row.
TEST(RawkilnPlanes, RowHelpersMatchThePlainArithmetic)
{
    const int w = 23;
    std::vector<float> row(4 * std::size_t(w));
    std::vector<float> gain(w), r(w), g(w), b(w);
    for (int x = 0; x < w; ++x) {
        for (int c = 0; c < 4; ++c) {
            row[4 * std::size_t(x) + c] = pattern(std::size_t(x) * 4 + c);
        }
        gain[x] = 0.25f + 0.1f * float(x);
        r[x] = pattern(1000 + x);
        g[x] = pattern(2000 + x);
        b[x] = pattern(3000 + x);
    }
    row[4 * 3 + 0] = std::numeric_limits<float>::infinity();
    row[4 * 5 + 1] = std::numeric_limits<float>::quiet_NaN();
    row[4 * 5 + 2] = -0.0f;
    row[4 * 7 + 2] = -std::numeric_limits<float>::infinity();
    row[4 * 9 + 3] = 0.5f;  // an alpha other than 1 stays as it is

    std::vector<float> scaled = row, finiteScaled = row, stored = row;
    rawkiln::scaleRgbRow(scaled.data(), gain.data(), w);
    rawkiln::scaleFiniteRgbRow(finiteScaled.data(), gain.data(), w);
    rawkiln::storeRgbRow(stored.data(), r.data(), g.data(), b.data(), w);
    for (int x = 0; x < w; ++x) {
        const float* in = row.data() + 4 * std::size_t(x);
        // Multiplying by 0 gives 0 for any finite value, -0 included, but NaN for infinities and
        // NaN, so this is false exactly when any colour channel is non-finite.
        const bool finite = in[0] * 0.0f + in[1] * 0.0f + in[2] * 0.0f == 0.0f;
        float wantScaled[4], wantFinite[4], wantStored[4] = {r[x], g[x], b[x], in[3]};
        for (int c = 0; c < 3; ++c) {
            wantScaled[c] = in[c] * gain[x];
            // A pixel with any non-finite channel keeps all three channels unscaled, not just the
            // bad one.
            wantFinite[c] = finite ? in[c] * gain[x] : in[c];
        }
        wantScaled[3] = wantFinite[3] = in[3];
        // memcmp compares bit patterns, so a NaN matches itself and -0 is told apart from +0,
        // which == would not do.
        ASSERT_EQ(0, std::memcmp(wantScaled, scaled.data() + 4 * std::size_t(x), sizeof wantScaled)) << x;
        ASSERT_EQ(0, std::memcmp(wantFinite, finiteScaled.data() + 4 * std::size_t(x), sizeof wantFinite)) << x;
        ASSERT_EQ(0, std::memcmp(wantStored, stored.data() + 4 * std::size_t(x), sizeof wantStored)) << x;
    }
}

}  // namespace
