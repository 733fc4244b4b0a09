// SPDX-License-Identifier: GPL-3.0-or-later
// Clip levels and highlight reconstruction on the mosaic. See highlights.h.
//
// Clip level of a filter position: its histogram's highest value `top`;
// when the kPileWidth values up to it hold at least kPileMin samples and
// kPileRatio times what the same width holds on average in the four widths
// below (at least one sample there: a flat field is no pile-up; and the
// top within 8 % of the range below white), the clip starts at the lowest value within two widths of the top
// that stands clearly above that tail (gaps of up to two values crossed).
// Sensors that saturate per channel
// spread their saturated samples over a few values (read noise added after
// the well fills), which this takes in.
//
// Guide: one map for each colour. Every 2 x 2 cell of the mosaic without a
// clipped sample gives its white-balanced (R, (G1 + G2) / 2, B) to the map of
// each colour that is within 70 % of its own clip level there, weighted by
// the eighth power of that nearness: the colour just outside where that
// colour clips (a sky whose blue clips takes its colour from the sky where
// blue is just short of clipping, not from a bright red roof beside it
// whose red nears its clip), and darker things (ink on a blown page) give
// little or none. Map cells whose weights sum to less than kMinWeight take
// the mean chromaticity of their valid neighbours, ring by ring, each ring
// drawn a further 35 % of the way to neutral (a colour carried from far
// away is a weak guess), until every cell has one; smoothed, and drawn 15 %
// of the way to neutral.
//
// Rebuild: a clipped sample of colour k becomes chroma_k * S / C, with S
// the sum of the unclipped samples of the other colours in its 3 x 3
// neighbourhood and C the sum of their colours' chromaticities, colour k's
// map read bilinearly at the sample; then at least what each clipped
// sample of another colour around says in that hue (its clip level times
// the ratio of the chromaticities). That is blended with white (the mean of
// the measured samples around, at least the clip) by how far the map is
// trusted there: with one other colour measured, 1 / (1 + o^2) for an
// overshoot o above the clip in units of 0.4 of it (two colours unknown:
// the map's hue is a guess, and bright light is mostly near white); with
// two measured, by how far apart they are (within 20 % of each other a
// pixel is likely grey, its rim's colour mixed with whatever borders it),
// or fully where the rebuild goes far above that white (a saturated
// highlight: trust o^2 / (1 + o^2), o in units of 0.15 of it). At least the
// sample's own value, at most the neutral level, so that nothing rebuilt
// outshines the blown areas beside it. A sample in a 2 x 2 cell whose every
// sample is clipped (a pixel with every colour clipped), or with no
// unclipped sample of another colour in its 3 x 3, takes the neutral level.
// A sample just under its clip is rebuilt (where that gives more) only
// beside a clipped sample of its colour: there it is noise in a saturated
// area, elsewhere measured light.
#include "stages/highlights.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "base/parallel_rows.h"

namespace rawkiln {

namespace {

constexpr int kCell = 16;
constexpr float kDecay = 0.65f;  // share of a ring's colour kept from the ring inside it
constexpr float kOneColourReach = 0.4f;  // see rebuildClippedSamples
constexpr float kTwoColourReach = 0.15f;
constexpr float kGreySpan = 0.2f;
constexpr int kPileMin = 16;
constexpr double kPileRatio = 8.0;
constexpr double kPileReach = 0.08;  // of the range below white
constexpr float kMinWeight = 0.5f;
constexpr float kLeastNear = 0.7f;  // of the clip level: darker cells do not colour the map
constexpr int kBlurCells = 2;  // radius of the map's box means
constexpr float kNeutralPull = 0.15f;  // share of neutral in the map's colour  // share of neutral in the map's colour  // radius of the map's box means

struct Levelling {
    float black[2][2];
    float gain[2][2];  // white balance / (white - common black)
    float white;
};

Levelling levellingOf(const BayerMosaic& m)
{
    Levelling l{};
    float minBlack = m.blackAt[0][0];
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            minBlack = std::min(minBlack, m.blackAt[r][c]);
        }
    }
    const float minMul = std::min({m.wbMultiplier[0], m.wbMultiplier[1], m.wbMultiplier[2]});
    const float range = m.white - minBlack;
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            l.black[r][c] = m.blackAt[r][c];
            l.gain[r][c] = m.wbMultiplier[m.cfa[r][c]] / minMul / range;
        }
    }
    l.white = m.white;
    return l;
}

std::size_t strideOf(const BayerMosaic& m)
{
    return m.rawStride == 0 ? std::size_t(m.rawWidth) : m.rawStride;
}

const std::uint16_t* visibleRow(const BayerMosaic& m, int y)
{
    return m.raw + std::size_t(m.top + y) * strideOf(m) + std::size_t(m.left);
}

float clipLevelFrom(const std::vector<std::uint32_t>& h, int low, int white, int width)
{
    int top = white;
    while (top > 0 && h[std::size_t(top)] == 0) {
        --top;
    }
    auto sum = [&h](int from, int to) {  // values from..to, both included
        double s = 0;
        for (int v = std::max(0, from); v <= to; ++v) {
            s += h[std::size_t(v)];
        }
        return s;
    };
    const double pile = sum(top - width + 1, top);
    const double tail = sum(top - 5 * width + 1, top - width) / 4.0;
    // A pile only where the scene reaches it from below (a flat field of one
    // value is no saturation) and within kPileReach of the white level (a
    // flat bright area of noiseless data would otherwise read as one).
    if (top < 4 * width || double(top) < low + (1.0 - kPileReach) * (white - low) || pile < kPileMin ||
        !(tail > 0.0) ||
        pile < kPileRatio * tail + kPileMin / 2) {
        return float(white);
    }
    // Down from the top while the values stand above the tail, across gaps
    // of at most two values.
    const double dense = 4.0 * tail / width + 2.0;
    int start = top;
    for (int v = top - 1, gap = 0; v > top - 2 * width && gap < 3; --v) {
        if (double(h[std::size_t(v)]) > dense) {
            start = v;
            gap = 0;
        } else {
            ++gap;
        }
    }
    return float(start);
}

// Valid chromaticity of a map cell, or its mean from valid neighbours.
void propagate(const HighlightGuide& g, std::vector<float>& chroma, std::vector<float>& weight)
{
    const int n = g.cellsX * g.cellsY;
    std::vector<unsigned char> valid(std::size_t(n), 0);
    int missing = 0;
    for (int i = 0; i < n; ++i) {
        valid[std::size_t(i)] = weight[std::size_t(i)] >= kMinWeight;
        missing += !valid[std::size_t(i)];
    }
    if (missing == n) {
        std::fill(chroma.begin(), chroma.end(), 1.0f / 3.0f);
        return;
    }
    std::vector<unsigned char> next = valid;
    while (missing > 0) {
        for (int y = 0; y < g.cellsY; ++y) {
            for (int x = 0; x < g.cellsX; ++x) {
                const std::size_t at = std::size_t(y) * std::size_t(g.cellsX) + std::size_t(x);
                if (valid[at]) {
                    continue;
                }
                float s[3] = {0, 0, 0};
                int count = 0;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int yy = y + dy, xx = x + dx;
                        if (yy < 0 || xx < 0 || yy >= g.cellsY || xx >= g.cellsX) {
                            continue;
                        }
                        const std::size_t o = std::size_t(yy) * std::size_t(g.cellsX) + std::size_t(xx);
                        if (valid[o]) {
                            for (int c = 0; c < 3; ++c) {
                                s[c] += chroma[3 * o + std::size_t(c)];
                            }
                            ++count;
                        }
                    }
                }
                if (count > 0) {
                    for (int c = 0; c < 3; ++c) {
                        chroma[3 * at + std::size_t(c)] = kDecay * s[c] / float(count) + (1.0f - kDecay) / 3.0f;
                    }
                    next[at] = 1;
                    --missing;
                }
            }
        }
        valid = next;
    }
}

// A box mean of `channels` interleaved values a cell over (2 r + 1) cells
// along rows, then columns, clamped at the map's edges.
void boxBlurCells(std::vector<float>& v, int channels, int cellsX, int cellsY, int r)
{
    std::vector<float> line(std::size_t(std::max(cellsX, cellsY)) * std::size_t(channels));
    auto pass = [&](int count, int lines, std::size_t step, std::size_t lineStep) {
        for (int l = 0; l < lines; ++l) {
            float* base = v.data() + std::size_t(l) * lineStep;
            for (int i = 0; i < count; ++i) {
                for (int c = 0; c < channels; ++c) {
                    float sum = 0.0f;
                    for (int k = -r; k <= r; ++k) {
                        const int j = std::clamp(i + k, 0, count - 1);
                        sum += base[std::size_t(j) * step + std::size_t(c)];
                    }
                    line[std::size_t(i) * std::size_t(channels) + std::size_t(c)] = sum / float(2 * r + 1);
                }
            }
            for (int i = 0; i < count; ++i) {
                for (int c = 0; c < channels; ++c) {
                    base[std::size_t(i) * step + std::size_t(c)] = line[std::size_t(i) * std::size_t(channels) + std::size_t(c)];
                }
            }
        }
    };
    const std::size_t row = std::size_t(cellsX) * std::size_t(channels);
    pass(cellsX, cellsY, std::size_t(channels), row);
    pass(cellsY, cellsX, row, std::size_t(channels));
}

// Whether a sample of the same colour two pixels away (along a row, a
// column or a diagonal) is clipped: a sample just under its clip is noise
// in a saturated area only there; elsewhere it is measured light.
bool besideClippedOfItsColour(const unsigned char* clipped, std::size_t stride, int rows, int cols, int y, int x)
{
    for (int dy = -2; dy <= 2; dy += 2) {
        for (int dx = -2; dx <= 2; dx += 2) {
            const int yy = y + dy, xx = x + dx;
            if ((dy != 0 || dx != 0) && yy >= 0 && xx >= 0 && yy < rows && xx < cols &&
                clipped[std::size_t(yy) * stride + std::size_t(xx)] == 2) {
                return true;
            }
        }
    }
    return false;
}

// Whether one of the four 2 x 2 cells holding sample (y, x) has every
// sample clipped: a pixel whose every colour is clipped.
bool inBlownCell(const unsigned char* clipped, std::size_t stride, int rows, int cols, int y, int x)
{
    for (int oy = -1; oy <= 0; ++oy) {
        for (int ox = -1; ox <= 0; ++ox) {
            const int ya = y + oy, xa = x + ox;
            if (ya < 0 || xa < 0 || ya + 1 >= rows || xa + 1 >= cols) {
                continue;
            }
            const unsigned char* a = clipped + std::size_t(ya) * stride + std::size_t(xa);
            if (a[0] && a[1] && a[stride] && a[stride + 1]) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

void findClipLevels(const BayerMosaic& m, float clipAt[2][2])
{
    const int white = int(std::clamp(m.white, 0.0f, 65535.0f));
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            clipAt[r][c] = float(white);
        }
    }
    if (m.raw == nullptr || m.width < 2 || m.height < 2 || white < 64) {
        return;
    }
    float minBlack = std::min({m.blackAt[0][0], m.blackAt[0][1], m.blackAt[1][0], m.blackAt[1][1]});
    const int width = std::max(2, int(std::lround((m.white - minBlack) / 256.0f)));
    // One histogram of each position a worker, summed afterwards.
    const int workers = std::max(1, std::min(workerCount(), m.height / 64));
    const std::size_t bins = std::size_t(white) + 1;
    std::vector<std::vector<std::uint32_t>> hist(static_cast<std::size_t>(workers));
    parallelWorkers(workers, [&](int w) {
        std::vector<std::uint32_t>& h = hist[std::size_t(w)];
        h.assign(4 * bins, 0);
        const int y0 = int(std::int64_t(m.height) * w / workers);
        const int y1 = int(std::int64_t(m.height) * (w + 1) / workers);
        for (int y = y0; y < y1; ++y) {
            const std::uint16_t* row = visibleRow(m, y);
            std::uint32_t* even = h.data() + std::size_t((y & 1) * 2) * bins;
            std::uint32_t* odd = even + bins;
            for (int x = 0; x + 1 < m.width; x += 2) {
                ++even[std::min<std::size_t>(row[x], bins - 1)];
                ++odd[std::min<std::size_t>(row[x + 1], bins - 1)];
            }
            if (m.width & 1) {
                ++even[std::min<std::size_t>(row[m.width - 1], bins - 1)];
            }
        }
    });
    std::vector<std::uint32_t> h(bins);
    for (int p = 0; p < 4; ++p) {
        std::fill(h.begin(), h.end(), 0u);
        for (const std::vector<std::uint32_t>& part : hist) {
            for (std::size_t v = 0; v < bins; ++v) {
                h[v] += part[std::size_t(p) * bins + v];
            }
        }
        clipAt[p >> 1][p & 1] = clipLevelFrom(h, int(m.blackAt[p >> 1][p & 1]), white, width);
    }
}

bool buildHighlightGuide(const BayerMosaic& m, HighlightGuide& g)
{
    if (m.raw == nullptr || m.width < 2 || m.height < 2 || !(m.white > 0.0f)) {
        return false;
    }
    const Levelling l = levellingOf(m);
    float clipRaw[2][2];
    float neutral = 0.0f;
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            clipRaw[r][c] = m.clipAt[r][c] > 0.0f ? std::min(m.clipAt[r][c], m.white) : m.white;
            g.clip[r][c] = (clipRaw[r][c] - l.black[r][c]) * l.gain[r][c];
            if (!(g.clip[r][c] > 0.0f)) {
                return false;
            }
            neutral = std::max(neutral, g.clip[r][c]);
        }
    }
    g.neutral = neutral;
    // Most pictures clip nothing: a plain scan for a clipped sample first.
    std::atomic<bool> anyClip{false};
    parallelRows(m.height, [&](int y0, int y1) {
        for (int y = y0; y < y1 && !anyClip.load(std::memory_order_relaxed); ++y) {
            const std::uint16_t* row = visibleRow(m, y);
            const std::uint16_t even = std::uint16_t(std::min(65535.0f, std::ceil(clipRaw[y & 1][0])));
            const std::uint16_t odd = std::uint16_t(std::min(65535.0f, std::ceil(clipRaw[y & 1][1])));
            bool found = false;
            for (int x = 0; x + 1 < m.width; x += 2) {
                found |= (row[x] >= even) | (row[x + 1] >= odd);
            }
            if ((m.width & 1) && row[m.width - 1] >= even) {
                found = true;
            }
            if (found) {
                anyClip.store(true, std::memory_order_relaxed);
            }
        }
    });
    if (!anyClip.load()) {
        return false;
    }
    g.cellsX = (m.width + kCell - 1) / kCell;
    g.cellsY = (m.height + kCell - 1) / kCell;
    const std::size_t cells = std::size_t(g.cellsX) * std::size_t(g.cellsY);
    std::vector<float> weight[3];
    for (int k = 0; k < 3; ++k) {
        g.chroma[k].assign(3 * cells, 0.0f);
        weight[k].assign(cells, 0.0f);
    }
    std::vector<unsigned char> anyClipped(std::size_t(g.cellsY), 0);
    int colourAt[2][2];
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            colourAt[r][c] = m.cfa[r][c];
        }
    }
    // A band of map rows a run; each map row is summed by one worker alone.
    parallelRows(g.cellsY, [&](int c0, int c1) {
        for (int cy = c0; cy < c1; ++cy) {
            const int yEnd = std::min(m.height & ~1, (cy + 1) * kCell);
            for (int y = cy * kCell; y < yEnd; y += 2) {
                const std::uint16_t* rows[2] = {visibleRow(m, y), visibleRow(m, y + 1)};
                for (int x = 0; x + 1 < m.width; x += 2) {
                    float rgb[3] = {0, 0, 0};
                    float near[3] = {0, 0, 0};
                    bool clipped = false;
                    for (int r = 0; r < 2; ++r) {
                        for (int c = 0; c < 2; ++c) {
                            const float raw = float(rows[r][x + c]);
                            clipped |= raw >= clipRaw[r][c];
                            const float v = (raw - l.black[r][c]) * l.gain[r][c];
                            const int k = colourAt[r][c];
                            rgb[k] += k == 1 ? 0.5f * v : v;
                            near[k] = std::max(near[k], v / g.clip[r][c]);
                        }
                    }
                    if (clipped) {
                        anyClipped[std::size_t(cy)] = 1;
                        continue;
                    }
                    if (!(rgb[0] > 0.0f && rgb[1] > 0.0f && rgb[2] > 0.0f)) {
                        continue;
                    }
                    const std::size_t at = std::size_t(cy) * std::size_t(g.cellsX) + std::size_t(x / kCell);
                    const float sum = rgb[0] + rgb[1] + rgb[2];
                    // Into the map of each colour near its own clip: the
                    // colour just outside where that colour clips.
                    for (int m = 0; m < 3; ++m) {
                        if (near[m] < kLeastNear) {
                            continue;
                        }
                        const float n2 = near[m] * near[m];
                        const float n4 = n2 * n2;
                        const float w = n4 * n4;
                        for (int k = 0; k < 3; ++k) {
                            g.chroma[m][3 * at + std::size_t(k)] += w * rgb[k] / sum;
                        }
                        weight[m][at] += w;
                    }
                }
            }
        }
    });
    if (std::find(anyClipped.begin(), anyClipped.end(), 1) == anyClipped.end()) {
        return false;
    }
    // The weighted colour of the neighbourhood rather than of the cell alone,
    // so that single cells do not set the colour of a whole highlight.
    for (int m = 0; m < 3; ++m) {
        std::vector<float>& chroma = g.chroma[m];
        for (int pass = 0; pass < 2; ++pass) {
            boxBlurCells(chroma, 3, g.cellsX, g.cellsY, kBlurCells);
            boxBlurCells(weight[m], 1, g.cellsX, g.cellsY, kBlurCells);
        }
        for (std::size_t i = 0; i < cells; ++i) {
            if (weight[m][i] >= kMinWeight) {
                for (int k = 0; k < 3; ++k) {
                    chroma[3 * i + std::size_t(k)] /= weight[m][i];
                }
            }
        }
        propagate(g, chroma, weight[m]);
        boxBlurCells(chroma, 3, g.cellsX, g.cellsY, kBlurCells);
        for (float& c : chroma) {
            c = kNeutralPull / 3.0f + (1.0f - kNeutralPull) * c;
        }
    }
    return true;
}

void rebuildClippedSamples(const HighlightGuide& g, const int cfa[2][2], float* tile,
                           const unsigned char* clipped, std::size_t stride, int rows, int cols,
                           int y0, int x0)
{
    const float cellsX = float(g.cellsX), cellsY = float(g.cellsY);
    for (int y = 0; y < rows; ++y) {
        const unsigned char* mask = clipped + std::size_t(y) * stride;
        // The map's row position of this row, clamped into the map.
        const float fy = std::clamp((float(y0 + y) + 0.5f) / kCell - 0.5f, 0.0f, cellsY - 1.0f);
        const int my = std::min(int(fy), g.cellsY - 2 < 0 ? 0 : g.cellsY - 2);
        const float ty = g.cellsY > 1 ? fy - float(my) : 0.0f;
        for (int x = 0; x < cols; ++x) {
            if (!mask[x] || (mask[x] == 1 && !besideClippedOfItsColour(clipped, stride, rows, cols, y, x))) {
                continue;
            }
            const float fx = std::clamp((float(x0 + x) + 0.5f) / kCell - 0.5f, 0.0f, cellsX - 1.0f);
            const int mx = std::min(int(fx), g.cellsX - 2 < 0 ? 0 : g.cellsX - 2);
            const float tx = g.cellsX > 1 ? fx - float(mx) : 0.0f;
            const int my1 = std::min(my + 1, g.cellsY - 1), mx1 = std::min(mx + 1, g.cellsX - 1);
            const int colour = cfa[y & 1][x & 1];
            const std::vector<float>& map = g.chroma[colour];
            const float* c00 = &map[3 * (std::size_t(my) * std::size_t(g.cellsX) + std::size_t(mx))];
            const float* c01 = &map[3 * (std::size_t(my) * std::size_t(g.cellsX) + std::size_t(mx1))];
            const float* c10 = &map[3 * (std::size_t(my1) * std::size_t(g.cellsX) + std::size_t(mx))];
            const float* c11 = &map[3 * (std::size_t(my1) * std::size_t(g.cellsX) + std::size_t(mx1))];
            float chroma[3];
            for (int k = 0; k < 3; ++k) {
                const float top = c00[k] + tx * (c01[k] - c00[k]);
                const float bottom = c10[k] + tx * (c11[k] - c10[k]);
                chroma[k] = top + ty * (bottom - top);
            }
            float& v = tile[std::size_t(y) * stride + std::size_t(x)];
            if (inBlownCell(clipped, stride, rows, cols, y, x)) {
                v = std::max(v, g.neutral);
                continue;
            }
            float s = 0.0f, c = 0.0f, bound = 0.0f, plain = 0.0f;
            float byColour[3] = {0, 0, 0};
            int count = 0, seen = 0;  // unclipped samples of other colours, and which colours
            int countOf[3] = {0, 0, 0};
            for (int dy = -1; dy <= 1; ++dy) {
                const int yy = y + dy;
                if (yy < 0 || yy >= rows) {
                    continue;
                }
                const std::size_t row = std::size_t(yy) * stride;
                for (int dx = -1; dx <= 1; ++dx) {
                    const int xx = x + dx;
                    const int k = cfa[yy & 1][xx & 1];
                    if (xx < 0 || xx >= cols || k == colour) {
                        continue;
                    }
                    if (clipped[row + std::size_t(xx)] == 2) {
                        // That colour is at least its clip level here (its
                        // sample may be rebuilt already: the level, not the
                        // sample), so this one at least as much in the hue
                        // around.
                        const float level = g.clip[(y0 + yy) & 1][(x0 + xx) & 1];
                        bound = std::max(bound, level * chroma[colour] / std::max(chroma[k], 1e-6f));
                    } else {
                        s += std::max(0.0f, tile[row + std::size_t(xx)]);
                        c += chroma[k];
                        const float o = std::max(0.0f, tile[row + std::size_t(xx)]);
                        plain += o;
                        byColour[k] += o;
                        ++countOf[k];
                        ++count;
                        seen |= 1 << k;
                    }
                }
            }
            const float floor = std::max(v, 0.0f);
            float estimate = std::max(chroma[colour] * s / c, bound);
            if (c > 0.0f) {
                // How far the map's colour is trusted against the plain
                // guess of white: the colour measured around, at least the
                // clip. With one colour measured the other two come from
                // the map alone, and the further the rebuild goes above the
                // clip the more it is a guess: trust 1 / (1 + o^2), o the
                // overshoot over kOneColourReach. With two measured, a
                // pixel whose two measured colours are nearly equal is
                // likely grey (the map's colour comes from the highlight's
                // rim, which mixes it with what borders it): trusted by
                // their difference over kGreySpan, or where the rebuild
                // goes far above that white (a saturated highlight).
                const float level = g.clip[(y0 + y) & 1][(x0 + x) & 1];
                const float flat = std::max(level, plain / float(count));
                const float over = std::max(0.0f, estimate / level - 1.0f);
                float trust;
                if ((seen & (seen - 1)) == 0) {
                    const float o = over / kOneColourReach;
                    trust = 1.0f / (1.0f + o * o);
                } else {
                    float mean[2] = {0.0f, 0.0f};
                    int n = 0;
                    for (int k = 0; k < 3 && n < 2; ++k) {
                        if (countOf[k] > 0) {
                            mean[n++] = byColour[k] / float(countOf[k]);
                        }
                    }
                    const float apart = std::fabs(mean[0] - mean[1]) / std::max(mean[0] + mean[1], 1e-6f);
                    const float o = std::max(0.0f, estimate / flat - 1.0f) / kTwoColourReach;
                    trust = std::max(std::clamp(apart / kGreySpan, 0.0f, 1.0f), o * o / (1.0f + o * o));
                }
                estimate = trust * estimate + (1.0f - trust) * flat;
            }
            // At most the neutral level: nothing rebuilt outshines the blown
            // areas beside it.
            estimate = std::min(estimate, g.neutral);
            v = c > 0.0f ? std::max(floor, estimate) : std::max(floor, g.neutral);
        }
    }
}

}  // namespace rawkiln
