// SPDX-License-Identifier: GPL-3.0-or-later
// Luminance noise reduction by a-trous wavelet shrinkage, band by band,
// then a patch-weighted mean that takes the shrinkage's result as its guide.
//
// The image is cut into fixed bands of 256 rows (whatever the thread count,
// so the result is the same bytes); each band is decomposed together with a
// margin of 56 rows on either side, which covers the reach of the four
// scales (convolutions of 2 + 4 + 8 + 16 pixels and energy windows of
// 2 + 2 + 4 + 8, see scaleReach) around the rows the patch step reads
// (kPatchReach) nearly: the band height still shows in the
// last bits of a few rows at the seams, so it stays fixed. A band is worked
// in tiles of columns that fit the core's cache (see denoiseTile). Coefficients
// are shrunk by a garrote on their local energy, which leaves those of edges
// and texture nearly untouched. The shrunk band, its lone pixels held to
// their neighbours' range (see holdLoneSpikes), then guides a mean over
// each pixel's neighbours weighted by how alike their 3 x 3 patches are in
// it (see refineByPatches): the guide is nearly free of noise, so the
// weights find the pixel's like neighbours where the noisy image could not,
// and the mean of the noisy values removes what the shrinkage left. The
// whole image is transformed first, into one plane that every tile reads,
// so that the tiles of all bands are independent tasks the cores take in
// turn, and each tile adds its luminance change (to R, G and B alike, so
// each pixel keeps its colour differences) to the image at once: every
// tile reads only the transformed, untouched image. The scratch memory is
// that plane and a few tiles a core.
#include "stages/luma_denoise.h"

#include "base/adjustments.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>

#include "stages/kernels/float_planes.h"
#include "base/huge_pages.h"
#include "base/parallel_rows.h"

namespace rawkiln {

namespace {

constexpr int kBandRows = 256;
// The patch step's reach: neighbours up to kSearch pixels away, patches
// of kPatch either side.
constexpr int kSearch = 3;
constexpr int kPatch = 1;
constexpr int kPatchReach = kSearch + kPatch;
constexpr int kMargin = 56;  // at least the scales' reach (46) and kPatchReach
// Bands are worked in tiles of this many columns, so that a tile's planes
// stay in the core's own cache; kSideMargin is the reach of the four
// scales (see scaleReach).
constexpr int kTileColumns = 512;
// Pixels of a band a worker is started for, at least.
constexpr std::size_t kPixelsPerWorker = 64 * 1024;
constexpr int kSideMargin = 56;
constexpr int kScales = 4;
constexpr float kB3[3] = {6.0f / 16.0f, 4.0f / 16.0f, 1.0f / 16.0f};
// Standard deviation of each scale's coefficients for unit white noise,
// times how much more (or less) our demosaic's correlated noise puts there
// for the same pixel deviation (measured on flat noisy generated mosaics).
constexpr float kScaleNoise[kScales] = {0.891f * 0.91f, 0.201f * 1.3f, 0.086f * 1.5f, 0.041f * 1.6f};
// Thresholds in noise deviations at amount 1; an amount a gives sqrt(a)
// of it (set on the natural-image noise bench: the default amounts of ISO
// 1600 and 6400 then sit near the best threshold for either level).
constexpr float kThresholdAtFull = 1.3f;
// The thresholds follow the measured luminance noise times this (set on the
// natural-image noise bench, where the demosaic's residual interpolation
// leaves part of the measured noise in the finest scale's coefficients).
constexpr float kNoiseScale = 0.815f;
// At amount 1, patches whose mean squared difference in the guide is
// kPatchWidth noise variances (of the stabilised domain, where the noise's
// deviation is 1) weigh exp(-1) of the pixel's own; an amount a gives
// sqrt(a) of that width, as for the thresholds (set on the natural-image
// noise bench with the threshold above).
constexpr float kPatchWidth = 1.2f;
// Noise leaves a few lone pixels standing far above or below all of their
// neighbours: the shrinkage keeps them (a lone coefficient's local energy
// is mostly its own), and as their patches resemble no other, the patch
// step would keep them too: scattered dots on smooth areas. In the guide
// such a pixel is held to this many noise deviations (of the stabilised
// domain) beyond its eight neighbours' range, so that the patch step finds
// its like neighbours and averages it away. A point that the lens spreads
// over a few pixels raises its neighbours too and is not held.
constexpr float kSpikeSlack = 0.3f;
constexpr float kLumaHigh = 64.0f;
// The noise's floor over its slope is held to at most this (a nearly
// constant noise still gets a transform float resolves well).
constexpr float kMostOffset = 4.0f;

// Step of the window that measures a scale's local coefficient energy (a
// B3 window, 2 steps either side): about half the scale's own step.
constexpr int energyStep(int j)
{
    return j == 0 ? 1 : 1 << (j - 1);
}

// How far scale j reads beyond the rows it changes: its B3 convolution
// (2 steps) and its energy window (2 energy steps).
constexpr int scaleReach(int j)
{
    return (2 << j) + 2 * energyStep(j);
}

// The reach of the scales above j (rows of c_{j+1} that scale j must
// produce beyond the core, so that the last scale covers the core).
constexpr int reachAbove(int j)
{
    int r = 0;
    for (int i = j + 1; i < kScales; ++i) {
        r += scaleReach(i);
    }
    return r;
}

// The work is in a variance-stabilised domain, T = sqrt(Y + o) / a with
// a = sqrt(slope) / 2 and o = floor / slope for the luminance noise
// variance slope * Y + floor, where the noise has unit deviation at every level,
// so each scale has one threshold. The change of T is taken back to
// luminance through the slope of the inverse at the coarse level,
// dY = 2 a^2 T_coarse dT, which keeps mean levels unbiased.
// Rows y0..y1-1 of the band that starts at row r0 in the stabilised
// domain, full width, into t (row r0 first).
void transformRows(const FloatImage& image, float inv, float offset, int r0, int y0, int y1, float* t)
{
    const int w = image.width;
    for (int y = y0; y < y1; ++y) {
        float* row = t + std::size_t(y - r0) * w;
        lumaRow(image, y, row, -0.9f * offset, kLumaHigh, 0.0f);
        for (int x = 0; x < w; ++x) {
            row[x] = fastSqrt(row[x] + offset) * inv;
        }
    }
}

// The patch-weighted mean of the tile's core, rows cy0..cy1-1 and columns
// kx0..kx1-1 (tile-relative; the tile is tw floats a row, `rows` rows):
// each pixel's new value is the mean of the values t at its
// neighbours up to kSearch away, each weighted by exp(-D / (9 width)), D
// the summed squared difference of the two 3 x 3 patches in the guide (the
// pixel itself weighs 1). A neighbour whose patch would leave the tile is
// not taken; a pixel whose own patch would is left as the guide has it.
// The change (new value less the pixel's noisy value) goes to change[].
//
// A weight is the same both ways, so each pair of pixels is weighed once,
// for the offsets of one half-plane, and added to both: rows are taken in
// order, pairing row y with rows y .. y + kSearch, and a row is done once
// it has been the upper row of its pairs. The offsets' horizontal patch sums
// are kept for three rows each, so each is computed once a row.
struct PatchWork {
    static constexpr int kOffsets = kSearch * (2 * kSearch + 1) + kSearch;
    static constexpr int kOpen = kSearch + 1;  // rows with open sums
    int ox[kOffsets], oy[kOffsets];
    int from[kOffsets], to[kOffsets];  // columns of the pairs' first pixel
};

// Adds the weights wts[x0 .. x1 - 1] of the pairs (x, x + ox), ox > 0, of
// one row to both pixels' sums, as a loop over x that adds pair x to both
// of its pixels in turn would: a pixel i gets the weight of pair i - ox
// first, then that of pair i. Taken pixel by pixel in that order, the
// middle run (pixels with both pairs) has no dependence from one pixel to
// the next, and vectorises.
void sumPairsInRow(const float* __restrict wts, const float* __restrict v, int ox, int x0, int x1,
                   float* __restrict ws, float* __restrict vs)
{
    const int both = std::min(x1, x0 + ox);  // pixels before it have no pair i - ox
    for (int i = x0; i < both; ++i) {
        ws[i] += wts[i];
        vs[i] += wts[i] * v[i + ox];
    }
    for (int i = both; i < x1; ++i) {
        ws[i] = (ws[i] + wts[i - ox]) + wts[i];
        vs[i] = (vs[i] + wts[i - ox] * v[i - ox]) + wts[i] * v[i + ox];
    }
    for (int i = std::max(x1, x0 + ox); i < x1 + ox; ++i) {
        ws[i] += wts[i - ox];
        vs[i] += wts[i - ox] * v[i - ox];
    }
}

void refineByPatches(const float* t, std::size_t tStride, const float* noisy, std::size_t noisyStride,
                     const float* guide, int tw, int rows, int cy0, int cy1, int kx0, int kx1, float width,
                     float* work, float* change)
{
    constexpr int kOffsets = PatchWork::kOffsets;
    constexpr int kOpen = PatchWork::kOpen;
    const float k = -1.4426950409f / (float((2 * kPatch + 1) * (2 * kPatch + 1)) * width);
    const int xa = std::max(kx0, kPatch), xb = std::min(kx1, tw - kPatch);
    const int ya = std::max(cy0, kPatch), yb = std::min(cy1, rows - kPatch);
    if (xa >= xb || ya >= yb) {
        return;
    }
    // Pixels whose pairs reach the core: kSearch around it.
    const int pa = std::max(kPatch, xa - kSearch), pb = std::min(tw - kPatch, xb + kSearch);
    PatchWork pw;
    int n = 0;
    for (int oy = 0; oy <= kSearch; ++oy) {
        for (int ox = -kSearch; ox <= kSearch; ++ox) {
            if (oy == 0 && ox <= 0) {
                continue;
            }
            pw.ox[n] = ox;
            pw.oy[n] = oy;
            pw.from[n] = std::max(pa, pa - ox);
            pw.to[n] = std::min(pb, pb - ox);
            ++n;
        }
    }
    // work: the open rows' weight and value sums, then for each offset
    // three rows of horizontal patch sums, then one row of squares.
    const std::size_t row = std::size_t(tw);
    float* const wsum = work;
    float* const vsum = wsum + kOpen * row;
    float* const hsums = vsum + kOpen * row;
    float* const d2 = hsums + 3 * kOffsets * row;
    auto hsum = [&](int o, int y) { return hsums + (3 * std::size_t(o) + std::size_t(y % 3)) * row; };
    // The horizontal sums of squared differences of guide row y and row
    // y + oy shifted by ox, for offset o.
    auto makeHsum = [&](int o, int y) {
        float* __restrict h = hsum(o, y);
        if (y < 0 || y + pw.oy[o] >= rows) {
            return;
        }
        const float* g = guide + std::size_t(y) * row;
        const float* q = guide + std::size_t(y + pw.oy[o]) * row + pw.ox[o];
        const int x0 = pw.from[o], x1 = pw.to[o];
        for (int x = x0 - kPatch; x < x1 + kPatch; ++x) {
            const float d = g[x] - q[x];
            d2[x] = d * d;
        }
        for (int x = x0; x < x1; ++x) {
            h[x] = d2[x - 1] + d2[x] + d2[x + 1];
        }
    };
    auto open = [&](int y) {
        float* __restrict ws = wsum + std::size_t(y % kOpen) * row;
        float* __restrict vs = vsum + std::size_t(y % kOpen) * row;
        if (y >= rows) {
            return;
        }
        const float* ty = t + std::size_t(y) * tStride;
        for (int x = pa; x < pb; ++x) {
            ws[x] = 1.0f;
            vs[x] = ty[x];
        }
    };
    const int first = std::max(kPatch, ya - kSearch);
    for (int y = first; y < first + kOpen; ++y) {
        open(y);
    }
    for (int o = 0; o < kOffsets; ++o) {
        makeHsum(o, first - 1);
        makeHsum(o, first);
    }
    for (int y = first; y < yb; ++y) {
        const float* tp = t + std::size_t(y) * tStride;
        float* __restrict wp = wsum + std::size_t(y % kOpen) * row;
        float* __restrict vp = vsum + std::size_t(y % kOpen) * row;
        for (int o = 0; o < kOffsets; ++o) {
            makeHsum(o, y + 1);
            const int qy = y + pw.oy[o];
            if (qy >= rows - kPatch) {
                continue;
            }
            const int ox = pw.ox[o];
            const float* __restrict h0 = hsum(o, y - 1);
            const float* __restrict h1 = hsum(o, y);
            const float* __restrict h2 = hsum(o, y + 1);
            const float* __restrict tq = t + std::size_t(qy) * tStride + ox;
            float* __restrict wq = wsum + std::size_t(qy % kOpen) * row + ox;
            float* __restrict vq = vsum + std::size_t(qy % kOpen) * row + ox;
            const int x0 = pw.from[o], x1 = pw.to[o];
            if (pw.oy[o] == 0) {
                // Both pixels of a pair in one row: the weights first, then
                // the sums in the order of the pairs.
                float* __restrict wts = d2;
                for (int x = x0; x < x1; ++x) {
                    wts[x] = fastExp2((h0[x] + h1[x] + h2[x]) * k);
                }
                sumPairsInRow(wts, tp, ox, x0, x1, wsum + std::size_t(y % kOpen) * row,
                              vsum + std::size_t(y % kOpen) * row);
                continue;
            }
            for (int x = x0; x < x1; ++x) {
                const float wt = fastExp2((h0[x] + h1[x] + h2[x]) * k);
                wp[x] += wt;
                vp[x] += wt * tq[x];
                wq[x] += wt;
                vq[x] += wt * tp[x];
            }
        }
        if (y >= ya) {
            float* out = change + std::size_t(y) * row;
            const float* own = noisy + std::size_t(y) * noisyStride;
            for (int x = xa; x < xb; ++x) {
                out[x] = vp[x] / wp[x] - own[x];
            }
        }
        open(y + kOpen);
    }
}

// Holds each pixel of guide rows y0..y1-1 (tw floats a row; rows y0 - 1
// and y1 are read, not changed) to kSpikeSlack beyond the range of its
// eight neighbours (see kSpikeSlack); the tile's first and last columns
// stay. `copy` takes the rows y0 - 1 .. y1 as they were.
void holdLoneSpikes(float* guide, int tw, std::size_t y0, std::size_t y1, float* copy)
{
    if (y0 >= y1 || tw < 3) {
        return;
    }
    const std::size_t row = std::size_t(tw);
    std::memcpy(copy, guide + (y0 - 1) * row, (y1 - y0 + 2) * row * sizeof(float));
    for (std::size_t y = y0; y < y1; ++y) {
        const float* __restrict up = copy + (y - y0) * row;
        const float* __restrict mid = up + row;
        const float* __restrict down = mid + row;
        float* __restrict g = guide + y * row;
        for (int x = 1; x < tw - 1; ++x) {
            const float least = std::min(std::min(std::min(up[x - 1], up[x]), std::min(up[x + 1], mid[x - 1])),
                                         std::min(std::min(mid[x + 1], down[x - 1]),
                                                  std::min(down[x], down[x + 1])));
            const float most = std::max(std::max(std::max(up[x - 1], up[x]), std::max(up[x + 1], mid[x - 1])),
                                        std::max(std::max(mid[x + 1], down[x - 1]),
                                                 std::max(down[x], down[x + 1])));
            g[x] = std::clamp(mid[x], least - kSpikeSlack, most + kSpikeSlack);
        }
    }
}

// One tile of a band: decomposes rows r0..r1-1, columns x0..x1-1 of the
// transformed band t (w floats a row, row r0 first), and adds the
// luminance change of rows b0..b1-1, columns cx0..cx1-1 to the image. The tile's columns reach kSideMargin beyond the core
// on either side (or the image's edge), as far as the four scales read, so
// the core is what a full-width pass would give.
//
// Each coefficient d is shrunk by a garrote on its local energy E (the B3
// window mean of d^2 about it): d keeps max(0, 1 - te^2 / E) of itself,
// te the scale's threshold. Where the neighbourhood holds no more than
// noise, E is near the noise's variance and d goes; texture and edges raise
// E over their whole neighbourhood, so their small coefficients between the
// large ones stay too, which a garrote on d alone would cut (texture would
// turn flat and blotchy).
void denoiseTile(const float* t, int w, float* c, float* next, float* rows, float* change,
                 float* energy, int r0, int r1, int b0, int b1, int x0, int x1, int cx0, int cx1,
                 float amount, float a, const FloatImage& image)
{
    const int tw = x1 - x0;
    const std::size_t tileRows = std::size_t(r1 - r0);
    // The shrinkage covers the core and the patch step's reach around it,
    // and a row more for the lone pixels' hold (rows s0..s1-1); the patch
    // step the core.
    const int s0 = std::max(r0, b0 - kPatchReach - 1);
    const int s1 = std::min(r1, b1 + kPatchReach + 1);
    for (std::size_t y = 0; y < tileRows; ++y) {
        std::memcpy(c + y * tw, t + y * std::size_t(w) + x0, std::size_t(tw) * sizeof(float));
    }
    std::fill(change, change + tileRows * tw, 0.0f);
    for (int j = 0; j < kScales; ++j) {
        const int es = energyStep(j);
        // Rows whose coefficients this scale shrinks, within the band.
        const int lo = std::max(r0, s0 - reachAbove(j)) - r0;
        const int hi = std::min(r1, s1 + reachAbove(j)) - r0;
        // Rows whose coefficients the energy window reads for them.
        const int dLo = std::max(r0, s0 - reachAbove(j) - 2 * es) - r0;
        const int dHi = std::min(r1, s1 + reachAbove(j) + 2 * es) - r0;
        // Rows of c_j the convolution reads for those.
        const int readLo = std::max(r0, s0 - reachAbove(j) - scaleReach(j)) - r0;
        const int readHi = std::min(r1, s1 + reachAbove(j) + scaleReach(j)) - r0;
        const std::size_t first = std::size_t(readLo) * tw;
        convolveRowsFrom(Plane{c + first, tw, readHi - readLo}, Plane{rows + first, tw, readHi - readLo},
                         kB3, 2, 1 << j, 0, readHi - readLo);
        convolveColumnsFrom(Plane{rows + first, tw, readHi - readLo},
                            Plane{next + first, tw, readHi - readLo}, kB3, 2, 1 << j);
        // The coefficients' squares, then their local mean.
        for (std::size_t i = std::size_t(dLo) * tw; i < std::size_t(dHi) * tw; ++i) {
            const float d = c[i] - next[i];
            rows[i] = d * d;
        }
        const std::size_t dFirst = std::size_t(dLo) * tw;
        convolveRowsFrom(Plane{rows + dFirst, tw, dHi - dLo}, Plane{energy + dFirst, tw, dHi - dLo}, kB3, 2,
                         es, 0, dHi - dLo);
        convolveColumnsFrom(Plane{energy + dFirst, tw, dHi - dLo}, Plane{rows + dFirst, tw, dHi - dLo}, kB3,
                            2, es);
        const float thr = std::sqrt(amount) * kThresholdAtFull * kScaleNoise[j];
        const float te2 = thr * thr;
        const float* __restrict fine = c;
        const float* __restrict mid = next;
        const float* __restrict e = rows;
        float* __restrict delta = change;
        for (std::size_t i = std::size_t(lo) * tw; i < std::size_t(hi) * tw; ++i) {
            const float d = fine[i] - mid[i];
            const float cut = te2 / (e[i] + 1e-20f);
            delta[i] -= d * (cut < 1.0f ? cut : 1.0f);
        }
        std::swap(c, next);
    }
    // The shrunk tile guides the patch step (c holds the coarsest scale,
    // which the change below still needs; next, rows and energy are free).
    float* const guide = next;
    const std::size_t g0 = std::size_t(s0 - r0), g1 = std::size_t(s1 - r0);
    for (std::size_t y = g0; y < g1; ++y) {
        const float* ty = t + y * std::size_t(w) + x0;
        const float* dy = change + y * tw;
        float* gy = guide + y * tw;
        for (int x = 0; x < tw; ++x) {
            gy[x] = ty[x] + dy[x];
        }
    }
    // The values the mean takes: the noisy ones up to amount 0.5, moving
    // to the guide's towards amount 1, so that the strongest settings
    // smooth further than a mean of noisy values within kSearch can.
    const float* values = t + x0;
    std::size_t valueStride = std::size_t(w);
    const float mix = std::clamp(2.0f * amount - 1.0f, 0.0f, 1.0f);
    if (mix > 0.0f) {
        for (std::size_t y = g0; y < g1; ++y) {
            const float* ty = t + y * std::size_t(w) + x0;
            const float* gy = guide + y * tw;
            float* vy = energy + y * tw;
            for (int x = 0; x < tw; ++x) {
                vy[x] = ty[x] + mix * (gy[x] - ty[x]);
            }
        }
        values = energy;
        valueStride = std::size_t(tw);
    }
    // The guide's lone pixels held for the weights (the values keep them;
    // rows is free until the patch step).
    holdLoneSpikes(guide, tw, g0 + 1, g1 - 1, rows);
    const float width = kPatchWidth * std::sqrt(amount);
    refineByPatches(values, valueStride, t + x0, std::size_t(w), guide, tw, int(tileRows), b0 - r0, b1 - r0,
                    cx0 - x0, cx1 - x0, width, rows, change);
    const float slope = 2.0f * a * a;
    for (int y = b0; y < b1; ++y) {
        const std::size_t row = std::size_t(y - r0) * tw + std::size_t(cx0 - x0);
        float* __restrict px = image.rgba + (std::size_t(y) * std::size_t(w) + std::size_t(cx0)) * 4;
        const float* __restrict coarse = c + row;
        const float* __restrict delta = change + row;
        for (int x = 0; x < cx1 - cx0; ++x) {
            float* q = px + 4 * std::size_t(x);
            // The change is added to R, G and B alike, so the colour
            // differences R - Y and B - Y (what colour noise reduction
            // works on) stay exactly as they were. Scaling the channels by
            // the pixel's gain instead would keep its ratios but multiply
            // the noise of its level into its colour, the more the more
            // saturated it is (fivefold on a deep blue at ISO 6400), and
            // being non-linear it would shift the mean colour of the deep
            // shadows. A pixel with a non-finite channel keeps its bytes.
            const float add = finiteRgb(q) ? slope * coarse[x] * delta[x] : 0.0f;
            q[0] += add;
            q[1] += add;
            q[2] += add;
        }
    }
}

}  // namespace

void applyLumaDenoise(const FloatImage& image, float amount, const DevelopedNoise& noise)
{
    amount = std::min(amount, adjustmentRow(Adjustment::LuminanceNoiseReduction).maximum);
    const float floor = noise.luma.floor * kNoiseScale * kNoiseScale;
    const float slope = std::max(noise.luma.slope * kNoiseScale * kNoiseScale, floor / kMostOffset);
    if (!(amount > 0.0f) || !(slope > 0.0f) || !std::isfinite(slope) || !(floor >= 0.0f) ||
        !std::isfinite(floor) || image.width <= 0 || image.height <= 0) {
        return;
    }
    const float offset = floor / slope;
    const int w = image.width;
    const int h = image.height;
    const int bands = (h + kBandRows - 1) / kBandRows;
    // A worker per kPixelsPerWorker of a band, at most one a core. The
    // tiles' width does not change a byte.
    const int workers = std::clamp(
        int(std::size_t(w) * std::size_t(std::min(h, kBandRows)) / kPixelsPerWorker), 1, workerCount());
    const int tiles = (w + kTileColumns - 1) / kTileColumns;
    const int tileColumns = (w + tiles - 1) / tiles;
    const std::size_t tileFloats =
        std::size_t(kBandRows + 2 * kMargin) * std::size_t(std::min(w, tileColumns + 2 * kSideMargin));
    // The whole image transformed first (4 bytes a pixel): then no tile
    // reads the image, so each adds its change to the image as soon as it
    // is made, and the tiles of all bands are one queue of independent
    // tasks, with no wait at a band's end for the slowest worker.
    std::unique_ptr<float[]> transformed = allocateFloatsUnmapped(std::size_t(w) * std::size_t(h));
    if (!transformed) {
        return;
    }
    const float a = std::sqrt(slope) * 0.5f;
    std::atomic<bool> failed{false};
    std::atomic<int> nextTask{0};
    const int tasks = bands * tiles;
    parallelWorkersSynced(workers, [&](int worker, int team, const std::function<void()>& sync) {
        std::unique_ptr<float[]> scratch = allocateFloats(5 * tileFloats);
        if (!scratch) {
            failed = true;
        }
        // This worker's share of the rows.
        const int from = int((long long)h * worker / team);
        const int to = int((long long)h * (worker + 1) / team);
        if (from < to) {
            float* const rows = transformed.get() + std::size_t(from) * std::size_t(w);
            prefaultPages(rows, std::size_t(to - from) * std::size_t(w) * sizeof(float));
            transformRows(image, 1.0f / a, offset, 0, from, to, transformed.get());
        }
        sync();
        // A failed allocation anywhere leaves the whole image as it was.
        if (failed) {
            return;
        }
        float* const tile = scratch.get();
        for (int i = nextTask.fetch_add(1); i < tasks; i = nextTask.fetch_add(1)) {
            const int b0 = std::min(h, (i / tiles) * kBandRows);
            const int b1 = std::min(h, b0 + kBandRows);
            const int r0 = std::max(0, b0 - kMargin);
            const int r1 = std::min(h, b1 + kMargin);
            const int cx0 = std::min(w, (i % tiles) * tileColumns);
            const int cx1 = std::min(w, cx0 + tileColumns);
            if (cx0 < cx1) {
                denoiseTile(transformed.get() + std::size_t(r0) * std::size_t(w), w, tile, tile + tileFloats,
                            tile + 2 * tileFloats, tile + 3 * tileFloats, tile + 4 * tileFloats, r0, r1, b0, b1,
                            std::max(0, cx0 - kSideMargin), std::min(w, cx1 + kSideMargin), cx0, cx1, amount, a,
                            image);
            }
        }
    });
}

}  // namespace rawkiln
