// SPDX-License-Identifier: GPL-3.0-or-later
// Bayer demosaic straight from the raw mosaic into the float render buffer.
//
// The visible area is cut into tiles of kTileRows x kTileCols pixels; each
// tile is loaded with a margin of kHalo pixels (mirrored at the frame edges,
// which keeps the colour pattern's phase), processed in a few small float
// planes that stay in cache, and written out through the colour matrix with
// the orientation applied. Every output pixel is a function of the mosaic
// around it only, so neither the tiling nor the number of threads changes a
// single bit of the result.
//
// Per tile:
//  1. Normalise: (raw - black) * white balance / (white - black); samples
//     at or above their position's clip level rebuilt (stages/highlights),
//     or without a guide for that every sample held at 1 (LibRaw's clip
//     before demosaicing), lower where a position clips below white.
//  2. At every pixel, Hamilton-Adams estimates of the row's and the column's
//     missing colour (mean of the two neighbours plus a quarter of the same
//     colour's second difference, clamped to the neighbours' range so it
//     cannot overshoot at colour edges), kept as colour differences
//     green - other colour, horizontal and vertical.
//  3. Direction weight: how much each colour difference changes along its
//     direction, summed over a window stretched that way (3 x 5), plus a
//     small penalty where one direction gives much more chroma than the
//     other (at the Nyquist frequency a wrong direction looks perfectly
//     smooth, only far more coloured), beyond what the file's noise alone
//     would make (noise about a colour gives both directions the same
//     chroma; preferring whichever gives less at each pixel would draw
//     dark, noisy colours towards grey). The two are blended with a soft
//     inverse-fourth-power weight: sharp edges, no zipper of a hard switch.
//  4. Green at red and blue sites: the sample plus the blended colour
//     difference, each smoothed lightly along its own direction (3 14 3) and
//     kept near the range of its two neighbouring greens (within their
//     difference and 5 % of their level): where the greens agree, as beside
//     a saturated colour on a dark ground, a colour difference smoothed
//     across the edge would lift green at some rim sites (dots along it).
//  5. Red and blue everywhere by residual interpolation on green: at each
//     site of the colour a regularised linear fit of the colour on green
//     over the nearest 3 x 3 sites, the fits averaged over 3 x 3 sites
//     again (each weighted by how well it fits, so that the windows
//     straddling a thin line of another colour, whose steep fits would
//     multiply green's small errors into a pattern of dots beside the
//     line, give way to those on either side; where none fits, as where a
//     thin line of a third colour crosses, the average is drawn towards a
//     plain colour difference) and carried to every pixel
//     with its own green, and the fit's
//     residual at the sites interpolated along the better diagonal (at the
//     opposite colour's sites) or the green step's direction (at green
//     sites), the fit carried the same way. Where green is flat the slope
//     falls back to 1, a plain colour difference; at saturated and dark
//     edges it follows the colour's own strength of the edge, up to 1.5
//     times green's.
//  6. Green at red and blue sites once more, from the colour differences
//     to the new red and blue at the neighbouring green sites (kept near
//     the neighbours' range as in 4), and red and blue by residual
//     interpolation again on that green.
#include "stages/demosaic.h"

#include "base/out_of_memory.h"
#include "base/parallel_rows.h"
#include "stages/highlights.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <system_error>
#include <thread>

namespace rawkiln {

namespace {

constexpr int kHalo = 18;  // what step 6 reaches; even, so local and global colour phases agree
constexpr int kTileRows = 64;
constexpr int kTileCols = 256;
constexpr int kStride = kTileCols + 2 * kHalo;
constexpr int kRows = kTileRows + 2 * kHalo;
constexpr std::size_t kPlane = std::size_t(kStride) * kRows;
constexpr int kPlaneCount = 11;
// The lowest mosaic value kept (raw white is 1): samples below black keep
// their noise down to this.
constexpr float kLowest = -1.0f;
// Smoothing of the colour differences along their direction: light (3 14 3)
// where the sample or the mean of either pair of its neighbours reaches
// kLightFrom of white, so that fine texture and thin coloured lines keep
// their own colour difference, and (1 4 6 4 1) where all lie below
// kWideBelow (between the two, a blend): in the shadows
// noise, not detail, makes most of a colour difference's change, and the
// clamp of step 4 would cut more of a lightly smoothed one's noise on one
// side than on the other (a shift of a dark channel's mean).
constexpr float kSmooth0 = 0.7f, kSmooth1 = 0.15f;
constexpr float kWide0 = 0.375f, kWide1 = 0.25f, kWide2 = 0.0625f;
constexpr float kWideBelow = 0.04f, kLightFrom = 0.12f;
constexpr float kEps = 1e-24f;  // keeps the weight defined where both sums are 0
constexpr float kChromaPrior = 0.5f;
// The chroma difference noise alone makes is left out of the penalty up to
// this many deviations of a colour difference's noise.
constexpr float kChromaNoiseDeviations = 4.0f;
// Regularisation of the local linear fit of red (blue) on green: where green
// varies by less than this (a variance), the fit falls back to a slope of 1,
// a plain colour difference. The slope is kept within +-kMaxSlope, so that
// a small error of green is not multiplied up into a checker of red: where
// red leaps and green barely moves (a blue line over orange) a steeper
// slope turns green's small errors into dots along the line.
constexpr float kFitEps = 1e-4f;
constexpr float kMaxSlope = 1.5f;
// The fits are averaged with weights 1 / (what a fit leaves unexplained, a
// variance, + this): a window that straddles a thin line of another colour
// fits badly and gives way to its neighbours that lie on one side.
constexpr float kFitResidualEps = 1e-4f;
// Where even the best of the nine fits leaves this much unexplained (a
// variance), the averaged fit is drawn half-way towards a slope of 1, a
// plain colour difference: no straight line fits three colours, as where a
// thin line crosses a blob of another colour on white, and a fit there
// only multiplies green's errors.
constexpr float kBadFit = 1e-3f;
// How far a green estimate may leave its two neighbours' range: this share
// of their difference plus this share of their sum.
constexpr float kGreenSlack = 1.0f;
constexpr float kGreenLevelSlack = 0.05f;
constexpr int kMaxWorkers = 16;

struct Job {
    const std::uint16_t* raw;
    std::size_t stride;
    int left, top, width, height;
    int cfa[2][2];
    float black[2][2];
    float wb[2][2];     // white balance multiplier, the smallest 1
    float range;        // raw units from the common black to white
    float clipRaw[2][2];  // raw level from which a position's samples are clipped
    float clipLevel[2][2];  // the same levelled
    float nearRaw[2][2];  // from here up a sample is rebuilt where that gives more (see highlights.h)
    const HighlightGuide* highlights;
    // Without a guide every sample is held at 1 (raw white), or lower at
    // the lowest levelled clip level of a position that clips below white,
    // so that blown areas stay neutral; with one, nothing is.
    float ceiling;
    float matrix[3][3];
    // The penalty's dead zone at level v: sqrt(chromaSlope * v + chromaFloor).
    float chromaSlope, chromaFloor;
    int orientation;
    unsigned char* out;
    std::size_t rowBytes;
};

struct Planes {
    float* m;   // normalised mosaic
    float* eh;  // horizontal colour difference, green minus the row's other colour
    float* ev;  // vertical colour difference
    float* dh;  // its gradients; eh .. sh later serve the residual interpolation
    float* dv;
    float* sh;  // partial window sums
    float* sv;
    float* a;   // weight of the horizontal estimate, 0..1
    float* g;   // green everywhere
    float* b;   // blue everywhere; red goes into sv
    float* fw;  // weight of each site's fit in the residual interpolation
};

Planes planesIn(float* scratch)
{
    float* q[kPlaneCount];
    for (int i = 0; i < kPlaneCount; ++i) {
        q[i] = scratch + std::size_t(i) * kPlane;
    }
    return Planes{q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7], q[8], q[9], q[10]};
}

// Reflects x into 0..n-1 about the first and last sample (-1 -> 1), which
// keeps its parity and so the colour of the pattern.
int mirror(int x, int n)
{
    if (n == 1) {
        return 0;
    }
    const int period = 2 * (n - 1);
    x %= period;
    if (x < 0) {
        x += period;
    }
    return x >= n ? period - x : x;
}

float softWeight(float against, float favour)
{
    // Weight of the estimate whose gradient is `favour`: large when its own
    // gradient is small against the other one.
    const float a2 = against * against * against * against + kEps;
    const float f2 = favour * favour * favour * favour + kEps;
    return a2 / (a2 + f2);
}

void loadTile(const Job& job, const Planes& p, int tileRow, int tileCol, int rows, int cols)
{
    unsigned char* clipped = reinterpret_cast<unsigned char*>(p.eh);
    bool anyClipped = false;
    int colIndex[kStride];
    for (int x = 0; x < cols; ++x) {
        colIndex[x] = mirror(tileCol + x - kHalo, job.width);
    }
    for (int y = 0; y < rows; ++y) {
        const int gy = mirror(tileRow + y - kHalo, job.height);
        const std::uint16_t* src =
            job.raw + std::size_t(job.top + gy) * job.stride + std::size_t(job.left);
        const int py = gy & 1;
        const float black0 = job.black[py][0], black1 = job.black[py][1];
        const float wb0 = job.wb[py][0], wb1 = job.wb[py][1];
        const float clip0 = job.clipRaw[py][0], clip1 = job.clipRaw[py][1];
        const float level0 = job.clipLevel[py][0], level1 = job.clipLevel[py][1];
        const float near0 = job.nearRaw[py][0], near1 = job.nearRaw[py][1];
        const float range = job.range;
        const float ceiling = job.ceiling;
        float* m = p.m + std::size_t(y) * kStride;
        unsigned char* mask = clipped + std::size_t(y) * kStride;
        for (int x = 0; x < cols; ++x) {
            const int gx = colIndex[x];
            const bool odd = gx & 1;
            // Divided, not multiplied by a reciprocal, so raw white is exactly 1.
            float v = (float(src[gx]) - (odd ? black1 : black0)) * (odd ? wb1 : wb0) / range;
            const bool over = float(src[gx]) >= (odd ? clip1 : clip0);
            const bool near = float(src[gx]) >= (odd ? near1 : near0);
            mask[x] = over ? 2 : near ? 1 : 0;
            anyClipped |= over;
            v = over ? std::max(v, odd ? level1 : level0) : v;
            // Samples below black stay negative: noise spreads either side of
            // a dark level, and cutting its lower half at 0 would lift every
            // shadow by a bias that grows with each channel's noise (red and
            // blue, with their larger gains, the most: a magenta cast at high
            // ISO). The noise stages average the two halves; only the output
            // clips. kLowest bounds what a wrong black level can give.
            m[x] = std::min(ceiling, std::max(kLowest, v));
        }
    }
    // The first plane after the mosaic is free until the colour differences.
    if (anyClipped && job.highlights != nullptr) {
        rebuildClippedSamples(*job.highlights, job.cfa, p.m, clipped, kStride, rows, cols,
                              tileRow - kHalo, tileCol - kHalo);
    }
}

// Hamilton-Adams estimates of the missing colour of the row (column) at
// every pixel, kept as colour differences green minus other colour.
void colourDifferences(const Job& job, const Planes& p, int rows, int cols)
{
    for (int y = 2; y < rows - 2; ++y) {
        const float* m = p.m + std::size_t(y) * kStride;
        float* eh = p.eh + std::size_t(y) * kStride;
        float* ev = p.ev + std::size_t(y) * kStride;
        for (int x = 2; x < cols - 2; ++x) {
            // Clamped to the two neighbours: the second-difference term
            // sharpens luminance edges but overshoots at colour edges.
            const float h = std::clamp(0.5f * (m[x - 1] + m[x + 1]) +
                                           0.25f * (2.0f * m[x] - m[x - 2] - m[x + 2]),
                                       std::min(m[x - 1], m[x + 1]), std::max(m[x - 1], m[x + 1]));
            const float v = std::clamp(
                0.5f * (m[x - kStride] + m[x + kStride]) +
                    0.25f * (2.0f * m[x] - m[x - 2 * kStride] - m[x + 2 * kStride]),
                std::min(m[x - kStride], m[x + kStride]), std::max(m[x - kStride], m[x + kStride]));
            eh[x] = h - m[x];
            ev[x] = v - m[x];
        }
        // At green sites the estimate is of the other colour: flip the sign.
        for (int x = job.cfa[y & 1][0] == 1 ? 2 : 3; x < cols - 2; x += 2) {
            eh[x] = -eh[x];
            ev[x] = -ev[x];
        }
    }
}

// How much the colour difference changes along each direction, summed
// over a window stretched along that direction, and the blend weight.
void directionWeights(const Job& job, const Planes& p, int rows, int cols)
{
    for (int y = 3; y < rows - 3; ++y) {
        const float* m = p.m + std::size_t(y) * kStride;
        const float* eh = p.eh + std::size_t(y) * kStride;
        const float* ev = p.ev + std::size_t(y) * kStride;
        float* dh = p.dh + std::size_t(y) * kStride;
        float* dv = p.dv + std::size_t(y) * kStride;
        for (int x = 3; x < cols - 3; ++x) {
            const float excess = std::fabs(eh[x]) - std::fabs(ev[x]);
            const float dead = std::sqrt(std::max(0.0f, job.chromaSlope * m[x] + job.chromaFloor));
            const float chroma = kChromaPrior * (std::max(0.0f, excess - dead) - std::max(0.0f, -excess - dead));
            dh[x] = std::fabs(eh[x - 1] - eh[x + 1]) + std::max(0.0f, chroma);
            dv[x] = std::fabs(ev[x - kStride] - ev[x + kStride]) + std::max(0.0f, -chroma);
        }
    }
    // Horizontal: 3 rows x 5 columns; vertical: 5 rows x 3 columns.
    for (int y = 5; y < rows - 5; ++y) {
        const float* dh = p.dh + std::size_t(y) * kStride;
        const float* dv = p.dv + std::size_t(y) * kStride;
        float* sh = p.sh + std::size_t(y) * kStride;
        float* sv = p.sv + std::size_t(y) * kStride;
        for (int x = 3; x < cols - 3; ++x) {
            sh[x] = dh[x - kStride] + dh[x] + dh[x + kStride];
            sv[x] = dv[x - 2 * kStride] + dv[x - kStride] + dv[x] + dv[x + kStride] +
                    dv[x + 2 * kStride];
        }
    }
    for (int y = 5; y < rows - 5; ++y) {
        const float* sh = p.sh + std::size_t(y) * kStride;
        const float* sv = p.sv + std::size_t(y) * kStride;
        float* a = p.a + std::size_t(y) * kStride;
        for (int x = 5; x < cols - 5; ++x) {
            const float h = sh[x - 2] + sh[x - 1] + sh[x] + sh[x + 1] + sh[x + 2];
            const float v = sv[x - 1] + sv[x] + sv[x + 1];
            a[x] = softWeight(v, h);
        }
    }
}

// A green estimate kept near the range of the two greens beside it; `level`
// is the mean of the other direction's two greens, so that the slack does
// not follow the pair's own noise (a slack that widened where the pair's
// noise happened to be high would let high estimates through more often
// than low ones: a bias in noisy shadows).
float greenBetween(float estimate, float g1, float g2, float level)
{
    const float lo = std::min(g1, g2), hi = std::max(g1, g2);
    // (The level term takes the magnitude: below black the greens are negative.)
    const float slack = kGreenSlack * (hi - lo) + 2.0f * kGreenLevelSlack * std::fabs(level);
    return std::clamp(estimate, lo - slack, hi + slack);
}

void interpolateGreen(const Job& job, const Planes& p, int rows, int cols)
{
    for (int y = 5; y < rows - 5; ++y) {
        const float* m = p.m + std::size_t(y) * kStride;
        const float* eh = p.eh + std::size_t(y) * kStride;
        const float* ev = p.ev + std::size_t(y) * kStride;
        const float* a = p.a + std::size_t(y) * kStride;
        float* g = p.g + std::size_t(y) * kStride;
        // Red and blue sites; green sites keep their own sample.
        for (int x = job.cfa[y & 1][1] == 1 ? 6 : 5; x < cols - 5; x += 2) {
            // Colour differences smoothed along their own direction.
            const float rowLevel = 0.5f * (m[x - 1] + m[x + 1]);
            const float columnLevel = 0.5f * (m[x - kStride] + m[x + kStride]);
            const float level = std::max({m[x], rowLevel, columnLevel});
            const float wide = std::clamp((kLightFrom - level) * (1.0f / (kLightFrom - kWideBelow)), 0.0f, 1.0f);
            const float s0 = kSmooth0 + wide * (kWide0 - kSmooth0), s1 = kSmooth1 + wide * (kWide1 - kSmooth1);
            const float s2 = wide * kWide2;
            const float h = s0 * eh[x] + s1 * (eh[x - 1] + eh[x + 1]) + s2 * (eh[x - 2] + eh[x + 2]);
            const float v = s0 * ev[x] + s1 * (ev[x - kStride] + ev[x + kStride]) +
                            s2 * (ev[x - 2 * kStride] + ev[x + 2 * kStride]);
            // Each kept within its neighbouring greens' range: across a
            // saturated edge the colour difference is not smooth, and
            // smoothing it would lift or sink green by a share of the jump.
            const float gh = greenBetween(m[x] + h, m[x - 1], m[x + 1], columnLevel);
            const float gv = greenBetween(m[x] + v, m[x - kStride], m[x + kStride], rowLevel);
            g[x] = gv + a[x] * (gh - gv);
        }
        // Green sites keep their own sample.
        for (int x = job.cfa[y & 1][1] == 1 ? 5 : 6; x < cols - 5; x += 2) {
            g[x] = m[x];
        }
    }
}

// Red (or blue) everywhere by residual interpolation on green. At each
// site of the colour, a linear fit colour = slope * green + offset over its
// 3 x 3 neighbours of the same colour (slope drawn towards 1 where green is
// flat), averaged over the 3 x 3 neighbours again; the fit is carried to
// every pixel with the green there, and what it misses at the sites (the
// residual) is interpolated like a colour difference: along the better
// diagonal at the opposite colour's sites, along the green step's direction
// at green sites. A colour edge that green follows at another strength
// (saturated and dark colours) is then fitted, where a colour difference
// would leave it half-sharp between sites and dotted along the rim.
// Samples of the colour come back unchanged. Green must be valid from `e`
// pixels inside the tile's edges; the result is valid from e + 6. Writes
// into `out`; uses eh, ev, dh, dv, sh as scratch.
void interpolateByResidual(const Job& job, const Planes& p, int colour, float* out, int rows, int cols,
                           int e)
{
    int sy = 0, sx = 0;
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            if (job.cfa[r][c] == colour) {
                sy = r;
                sx = c;
            }
        }
    }
    float* slope = p.eh;
    float* offset = p.ev;
    float* slopeMean = p.dh;
    float* offsetMean = p.dv;
    float* residual = p.sh;
    // 1. The fit at each site, over the 3 x 3 sites around it.
    for (int y = e + 2 + ((e ^ sy) & 1); y < rows - e - 2; y += 2) {
        const std::size_t row = std::size_t(y) * kStride;
        for (int x = e + 2 + ((e ^ sx) & 1); x < cols - e - 2; x += 2) {
            // Sums of the differences from the centre site, which keep
            // the variance exact where the values are large and close.
            const float g0 = p.g[row + std::size_t(x)], v0 = p.m[row + std::size_t(x)];
            float sg = 0, sv = 0, sgv = 0, sgg = 0, svv = 0;
            for (int j = -2; j <= 2; j += 2) {
                const float* gr = p.g + row + std::ptrdiff_t(j) * kStride;
                const float* mr = p.m + row + std::ptrdiff_t(j) * kStride;
                for (int i = -2; i <= 2; i += 2) {
                    const float gv = gr[x + i] - g0, v = mr[x + i] - v0;
                    sg += gv;
                    sv += v;
                    sgv += gv * v;
                    sgg += gv * gv;
                    svv += v * v;
                }
            }
            const float mg = sg / 9.0f, mv = sv / 9.0f;
            const float cov = sgv / 9.0f - mg * mv;
            const float var = std::max(0.0f, sgg / 9.0f - mg * mg);
            const float k = std::clamp((cov + kFitEps) / (var + kFitEps), -kMaxSlope, kMaxSlope);
            const float unexplained = std::max(0.0f, svv / 9.0f - mv * mv - 2.0f * k * cov + k * k * var);
            slope[row + std::size_t(x)] = k;
            offset[row + std::size_t(x)] = (v0 + mv) - k * (g0 + mg);
            p.fw[row + std::size_t(x)] = 1.0f / (unexplained + kFitResidualEps);
        }
    }
    // 2. Fits averaged over the 3 x 3 sites, and the residual at each site.
    for (int y = e + 4 + ((e ^ sy) & 1); y < rows - e - 4; y += 2) {
        const std::size_t row = std::size_t(y) * kStride;
        for (int x = e + 4 + ((e ^ sx) & 1); x < cols - e - 4; x += 2) {
            float ka = 0, kb = 0, wsum = 0, wmax = 0;
            for (int j = -2; j <= 2; j += 2) {
                const std::size_t r = row + std::size_t(std::ptrdiff_t(j) * kStride);
                for (int i = -2; i <= 2; i += 2) {
                    const float wf = p.fw[r + std::size_t(x + i)];
                    ka += wf * slope[r + std::size_t(x + i)];
                    kb += wf * offset[r + std::size_t(x + i)];
                    wsum += wf;
                    wmax = std::max(wmax, wf);
                }
            }
            ka /= wsum;
            kb /= wsum;
            const std::size_t at = row + std::size_t(x);
            // Towards slope 1 where no window fits, the value at the site kept.
            const float bad = std::max(0.0f, 1.0f / wmax - kFitResidualEps);
            const float towardsOne = bad / (bad + kBadFit);
            const float k1 = ka + towardsOne * (1.0f - ka);
            kb += (ka - k1) * p.g[at];
            ka = k1;
            slopeMean[at] = ka;
            offsetMean[at] = kb;
            residual[at] = p.m[at] - (ka * p.g[at] + kb);
            out[at] = p.m[at];
        }
    }
    // 3. Opposite colour's sites: fit of the four diagonal sites, residual
    //    along the better diagonal.
    for (int y = e + 5 + ((e ^ sy) & 1); y < rows - e - 5; y += 2) {
        const std::size_t row = std::size_t(y) * kStride;
        const float* m = p.m + row;
        const float* g = p.g + row;
        for (int x = e + 5 + ((e ^ sx) & 1); x < cols - e - 5; x += 2) {
            const int nw = x - kStride - 1, ne = x - kStride + 1;
            const int sw = x + kStride - 1, se = x + kStride + 1;
            const float d1 = std::fabs(m[nw] - m[se]) + std::fabs(2.0f * g[x] - g[nw] - g[se]);
            const float d2 = std::fabs(m[ne] - m[sw]) + std::fabs(2.0f * g[x] - g[ne] - g[sw]);
            const float* sm = slopeMean + row;
            const float* om = offsetMean + row;
            const float* rs = residual + row;
            // Fit and residual taken the same way, so that where the fit
            // is a plain colour difference this is one too.
            const float wd = softWeight(d2, d1);
            const float k2 = 0.5f * (sm[ne] + sm[sw]), o2 = 0.5f * (om[ne] + om[sw]);
            const float k = k2 + wd * (0.5f * (sm[nw] + sm[se]) - k2);
            const float o = o2 + wd * (0.5f * (om[nw] + om[se]) - o2);
            const float r1 = 0.5f * (rs[nw] + rs[se]);
            const float r2 = 0.5f * (rs[ne] + rs[sw]);
            const std::size_t at = row + std::size_t(x);
            slopeMean[at] = k;
            offsetMean[at] = o;
            residual[at] = r2 + wd * (r1 - r2);
            out[at] = k * g[x] + o + residual[at];
        }
    }
    // 4. Green sites: fit of the four direct neighbours, residual blended
    //    between the row's and the column's pair by the green step's weight.
    for (int y = e + 6; y < rows - e - 6; ++y) {
        const std::size_t row = std::size_t(y) * kStride;
        const float* g = p.g + row;
        const float* w = p.a + row;
        const float* sm = slopeMean + row;
        const float* om = offsetMean + row;
        const float* rs = residual + row;
        for (int x = e + 6 + ((e ^ (job.cfa[y & 1][1] == 1 ? 1 : 0)) & 1); x < cols - e - 6; x += 2) {
            const float kv = 0.5f * (sm[x - kStride] + sm[x + kStride]);
            const float ov = 0.5f * (om[x - kStride] + om[x + kStride]);
            const float k = kv + w[x] * (0.5f * (sm[x - 1] + sm[x + 1]) - kv);
            const float o = ov + w[x] * (0.5f * (om[x - 1] + om[x + 1]) - ov);
            const float rh = 0.5f * (rs[x - 1] + rs[x + 1]);
            const float rv = 0.5f * (rs[x - kStride] + rs[x + kStride]);
            out[row + std::size_t(x)] = k * g[x] + o + (rv + w[x] * (rh - rv));
        }
    }
}

// Green at red and blue sites once more, from the sample and the colour
// differences green - sample colour at the neighbouring green sites, where
// that colour is now the residual interpolation's estimate; blended with
// the green step's weight, in place. Red and blue must be valid from `e` + 6
// pixels inside the tile's edges; the result is valid from e + 7.
void refineGreen(const Job& job, const Planes& p, int rows, int cols, int e)
{
    for (int y = e + 7; y < rows - e - 7; ++y) {
        const std::size_t row = std::size_t(y) * kStride;
        const float* m = p.m + row;
        float* g = p.g + row;
        const float* w = p.a + row;
        const int colour = job.cfa[y & 1][0] == 1 ? job.cfa[y & 1][1] : job.cfa[y & 1][0];
        const float* c = (colour == 0 ? p.sv : p.b) + row;
        for (int x = e + 7 + ((e ^ (job.cfa[y & 1][0] == 1 ? 0 : 1)) & 1); x < cols - e - 7; x += 2) {
            const float h = 0.5f * ((g[x - 1] - c[x - 1]) + (g[x + 1] - c[x + 1]));
            const float v = 0.5f * ((g[x - kStride] - c[x - kStride]) + (g[x + kStride] - c[x + kStride]));
            const float rowLevel = 0.5f * (g[x - 1] + g[x + 1]);
            const float columnLevel = 0.5f * (g[x - kStride] + g[x + kStride]);
            const float gv = greenBetween(m[x] + v, g[x - kStride], g[x + kStride], rowLevel);
            g[x] = gv + w[x] * (greenBetween(m[x] + h, g[x - 1], g[x + 1], columnLevel) - gv);
        }
    }
}

void writeTile(const Job& job, const Planes& p, int tileRow, int tileCol, int tileRows,
               int tileCols)
{
    const bool transpose = job.orientation & 4;
    const bool flipRows = job.orientation & 2;
    const bool flipCols = job.orientation & 1;
    const std::ptrdiff_t colStep = flipCols ? -1 : 1;
    const std::ptrdiff_t pixelStep =
        transpose ? colStep * std::ptrdiff_t(job.rowBytes) : colStep * std::ptrdiff_t(16);
    const float(&mx)[3][3] = job.matrix;
    for (int ty = 0; ty < tileRows; ++ty) {
        const int y = ty + kHalo;
        const int sy = tileRow + ty;
        const int a = flipRows ? job.height - 1 - sy : sy;
        const int b = flipCols ? job.width - 1 - tileCol : tileCol;
        const int outRow = transpose ? b : a;
        const int outCol = transpose ? a : b;
        unsigned char* dst = job.out + job.rowBytes * std::size_t(outRow) + 16 * std::size_t(outCol);
        const std::size_t row = std::size_t(y) * kStride;
        const float* red = p.sv + row;
        const float* g = p.g + row;
        const float* blue = p.b + row;
        for (int x = kHalo; x < kHalo + tileCols; ++x, dst += pixelStep) {
            const float rgb[3] = {red[x], g[x], blue[x]};
            float* px = reinterpret_cast<float*>(dst);
            px[0] = mx[0][0] * rgb[0] + mx[0][1] * rgb[1] + mx[0][2] * rgb[2];
            px[1] = mx[1][0] * rgb[0] + mx[1][1] * rgb[1] + mx[1][2] * rgb[2];
            px[2] = mx[2][0] * rgb[0] + mx[2][1] * rgb[1] + mx[2][2] * rgb[2];
            px[3] = 1.0f;
        }
    }
}

void processTile(const Job& job, const Planes& p, int tileRow, int tileCol)
{
    const int tileRows = std::min(kTileRows, job.height - tileRow);
    const int tileCols = std::min(kTileCols, job.width - tileCol);
    const int rows = tileRows + 2 * kHalo;
    const int cols = tileCols + 2 * kHalo;
    loadTile(job, p, tileRow, tileCol, rows, cols);
    colourDifferences(job, p, rows, cols);
    directionWeights(job, p, rows, cols);
    interpolateGreen(job, p, rows, cols);
    interpolateByResidual(job, p, 0, p.sv, rows, cols, 5);
    interpolateByResidual(job, p, 2, p.b, rows, cols, 5);
    refineGreen(job, p, rows, cols, 5);
    interpolateByResidual(job, p, 0, p.sv, rows, cols, 12);
    interpolateByResidual(job, p, 2, p.b, rows, cols, 12);
    writeTile(job, p, tileRow, tileCol, tileRows, tileCols);
}

// Tile rows first..last-1, all tile columns.
void processBand(const Job& job, float* scratch, int first, int last)
{
    const Planes p = planesIn(scratch);
    for (int t = first; t < last; ++t) {
        for (int col = 0; col < job.width; col += kTileCols) {
            processTile(job, p, t * kTileRows, col);
        }
    }
}

bool validPattern(const int cfa[2][2])
{
    int count[3] = {0, 0, 0};
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            if (cfa[r][c] < 0 || cfa[r][c] > 2) {
                return false;
            }
            ++count[cfa[r][c]];
        }
    }
    return count[0] == 1 && count[1] == 2 && count[2] == 1 &&
           ((cfa[0][0] == 1 && cfa[1][1] == 1) || (cfa[0][1] == 1 && cfa[1][0] == 1));
}

bool prepare(const BayerMosaic& in, const float rgbFromCamera[3][3], int orientationBits,
             float* rgba, std::size_t rowBytes, const MosaicNoiseVariance* noise, Job& job)
{
    if (in.raw == nullptr || rgba == nullptr || in.rawWidth <= 0 || in.rawHeight <= 0 ||
        in.width < 2 || in.height < 2 || in.left < 0 || in.top < 0 ||
        in.left > in.rawWidth - in.width || in.top > in.rawHeight - in.height ||
        !validPattern(in.cfa) || orientationBits < 0 || orientationBits > 7) {
        return false;
    }
    const std::size_t stride = in.rawStride == 0 ? std::size_t(in.rawWidth) : in.rawStride;
    if (stride < std::size_t(in.rawWidth) || rowBytes % sizeof(float) != 0 ||
        rowBytes / 16 < std::size_t(demosaicOutputWidth(in, orientationBits))) {
        return false;
    }
    float minBlack = in.blackAt[0][0], maxBlack = in.blackAt[0][0];
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            if (!std::isfinite(in.blackAt[r][c])) {
                return false;
            }
            minBlack = std::min(minBlack, in.blackAt[r][c]);
            maxBlack = std::max(maxBlack, in.blackAt[r][c]);
        }
    }
    // Every position needs some range between its black and the white.
    if (!std::isfinite(in.white) || !(in.white > maxBlack)) {
        return false;
    }
    float minMul = in.wbMultiplier[0];
    for (float mul : in.wbMultiplier) {
        if (!std::isfinite(mul) || !(mul > 0.0f)) {
            return false;
        }
        minMul = std::min(minMul, mul);
    }
    for (int i = 0; i < 3; ++i) {
        for (int c = 0; c < 3; ++c) {
            if (!std::isfinite(rgbFromCamera[i][c])) {
                return false;
            }
            job.matrix[i][c] = rgbFromCamera[i][c];
        }
    }
    job.range = in.white - minBlack;
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            job.cfa[r][c] = in.cfa[r][c];
            job.black[r][c] = in.blackAt[r][c];
            job.wb[r][c] = in.wbMultiplier[in.cfa[r][c]] / minMul;
            const float clip = in.clipAt[r][c] > 0.0f ? std::min(in.clipAt[r][c], in.white) : in.white;
            if (!std::isfinite(clip) || !(clip > in.blackAt[r][c])) {
                return false;
            }
            job.clipRaw[r][c] = clip;
            job.clipLevel[r][c] = (clip - in.blackAt[r][c]) * job.wb[r][c] / job.range;
            job.nearRaw[r][c] = in.highlights != nullptr
                                    ? in.blackAt[r][c] + kNearClip * (clip - in.blackAt[r][c])
                                    : clip;
        }
    }
    job.highlights = in.highlights;
    job.ceiling = std::numeric_limits<float>::infinity();
    if (in.highlights == nullptr) {
        job.ceiling = 1.0f;
        for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 2; ++c) {
                if (job.clipRaw[r][c] < in.white) {
                    job.ceiling = std::min(job.ceiling, job.clipLevel[r][c]);
                }
            }
        }
    }
    // A colour difference's noise variance: green's plus the larger of red's
    // and blue's (a sample's and an estimate's), as a line over the level,
    // in squared deviations of the dead zone.
    job.chromaSlope = 0.0f;
    job.chromaFloor = 0.0f;
    if (noise != nullptr) {
        auto finite = [](float q) { return std::isfinite(q) ? std::max(0.0f, q) : 0.0f; };
        const float k2 = kChromaNoiseDeviations * kChromaNoiseDeviations;
        job.chromaSlope = k2 * (finite(noise->slope[1]) + std::max(finite(noise->slope[0]), finite(noise->slope[2])));
        job.chromaFloor = k2 * (finite(noise->floor[1]) + std::max(finite(noise->floor[0]), finite(noise->floor[2])));
    }
    job.raw = in.raw;
    job.stride = stride;
    job.left = in.left;
    job.top = in.top;
    job.width = in.width;
    job.height = in.height;
    job.orientation = orientationBits;
    job.out = reinterpret_cast<unsigned char*>(rgba);
    job.rowBytes = rowBytes;
    return true;
}

}  // namespace

bool demosaicBayerToSrgb(const BayerMosaic& in, const float rgbFromCamera[3][3],
                         int orientationBits, float* rgba, std::size_t rowBytes, int threads,
                         const MosaicNoiseVariance* noise)
{
    Job job;
    if (!prepare(in, rgbFromCamera, orientationBits, rgba, rowBytes, noise, job)) {
        return false;
    }
    const int tileRowCount = (job.height + kTileRows - 1) / kTileRows;
    int workers = threads > 0 ? threads
                              : workerCount();
    workers = std::max(1, std::min({workers, tileRowCount, kMaxWorkers}));

    // A worker for each scratch area memory can be had for (the bytes do
    // not depend on their number); none at all fails.
    float* scratch[kMaxWorkers] = {};
    int made = 0;
    while (made < workers && (scratch[made] = new (std::nothrow) float[kPlane * kPlaneCount]) != nullptr) {
        ++made;
    }
    workers = made;
    const bool ok = workers > 0;
    if (!ok) {
        noteAllocationFailed();
    }
    if (ok) {
        std::thread pool[kMaxWorkers];
        const int step = (tileRowCount + workers - 1) / workers;
        for (int i = 1; i < workers; ++i) {
            const int first = std::min(tileRowCount, i * step);
            const int last = std::min(tileRowCount, first + step);
            float* s = scratch[i];
            try {
                pool[i] = std::thread([&job, s, first, last] { processBand(job, s, first, last); });
            } catch (...) {
                // No thread to be had (or no memory to start one): do this
                // band here instead.
                processBand(job, s, first, last);
            }
        }
        processBand(job, scratch[0], 0, std::min(tileRowCount, step));
        for (std::thread& t : pool) {
            if (t.joinable()) {
                t.join();
            }
        }
    }
    for (float* s : scratch) {
        delete[] s;
    }
    return ok;
}

}  // namespace rawkiln
