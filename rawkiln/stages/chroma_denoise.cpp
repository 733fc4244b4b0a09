// SPDX-License-Identifier: GPL-3.0-or-later
// Colour noise reduction by an edge-aware filter of the colour differences
// R - Y and B - Y: a cross-bilateral filter on 4x4 block averages (tone and
// colour of the blocks as range terms, so colours of the same luminance do
// not mix), once over neighbouring blocks and once over blocks three apart
// (so that the wider blotches of colour noise go too), brought back to full
// resolution by joint bilateral upsampling.
// Colour differences moved between levels are scaled with the level (see
// shadeRatio), as a surface's are in linear light. Blocks whose colour
// varies more than noise explains keep part of each pixel's own colour
// (see kDetailNoise).
#include "stages/chroma_denoise.h"

#include "base/adjustments.h"
#include "base/out_of_memory.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

#include "stages/kernels/block_average.h"
#include "stages/kernels/float_planes.h"
#include "base/parallel_rows.h"

namespace rawkiln {

namespace {

constexpr int kFactor = 4;
constexpr int kRadius = 3;          // in blocks
constexpr float kRelative = 0.05f;  // tone range scales: 5% of the local level ...
constexpr float kFloor = 0.002f;    // ... plus an absolute floor (and noise)
// Colour range scales follow the measured colour noise, with only a small
// share of the level and floor of their own: colour detail above the noise
// is kept.
constexpr float kColourRelative = 0.01f;
constexpr float kColourFloor = 0.0005f;
constexpr float kChangeBound = 3.0f;   // largest chroma change, in noise deviations ...
constexpr float kChangeFloor = 0.02f;  // ... plus 2% of the level
// Range scales of colour, in deviations of the colour-difference noise: of
// one pixel against a block, and of a block (4 x 4 average) against another.
constexpr float kColourDeviations = 3.0f;
constexpr float kBlockColourDeviations = 2.0f;
constexpr float kLumaLow = -1.0f;
constexpr float kLumaHigh = 64.0f;
// The filter's scales are in deviations of the measured noise times these
// (set on the natural-image noise bench): its tone terms a little below the
// luminance noise, its colour terms above the colour-difference noise,
// which the demosaic's residual interpolation leaves finer grained than
// the filter's 4 x 4 blocks see it.
constexpr float kLumaNoiseScale = 0.815f;
constexpr float kColourNoiseScale = 1.375f;
// A 7 x 7 window of 4 x 4 blocks reaches 12 pixels either side, and colour
// noise at ISO 6400 has blotches wider than that (the demosaic's residual
// interpolation correlates it over several pixels): a second pass of the
// filter over blocks kWideStep apart reaches 48 pixels, its range scales at
// kWideNoise of the blocks' noise, which the first pass has lowered (set
// on the natural-image noise bench: +0.14 dB at the ISO-6400 level).
constexpr int kWideStep = 3;
constexpr float kWideNoise = 0.5f;
// A block whose pixels' colour varies (variance v about the block's mean,
// smoothed over 3 x 3 blocks) by kDetailNoise times the variance sigma^2
// noise gives at its level, or less, is noise; above it, its colour is
// detail in part: a pixel keeps max(0, 1 - kDetailNoise sigma^2 / v) of its
// own colour. Noise alone gives v about half the measured sigma^2 (part of
// it is shared within a block); set on the natural-image noise bench, where
// fine coloured texture then loses no colour to the filter.
constexpr float kDetailNoise = 0.5f;

// The range weight of a squared distance q measured in squared scales: a
// compact, smooth bell close to exp(-q / 2) near 0 and 0 beyond q = 9 (three
// scales), cheaper than an exponential.
inline float rangeWeight(float q)
{
    const float t = 1.0f - q * (1.0f / 9.0f);
    return t > 0.0f ? t * t : 0.0f;
}

// How much a colour difference measured at level `from` is scaled to stand
// at level `to`: in linear light a surface's R - Y and B - Y rise and fall
// with its luminance, so colour moved between levels keeps its shading.
// The offset (about the noise) keeps levels within the noise near 1; the
// ratio stays within 1/4 .. 4.
inline float shadeRatio(float to, float from, float offset)
{
    const float g = ((to < 0.0f ? 0.0f : to) + offset) / ((from < 0.0f ? 0.0f : from) + offset);
    return g < 0.25f ? 0.25f : (4.0f < g ? 4.0f : g);
}

// One run of pixels of a row as the upsampling pass changes them (see
// applyChromaDenoise): kEdge says whether the run lies in edge cells, where
// the four blocks' weights also follow tone and colour. The row's R, G and B
// are in outR, outG and outB (read and replaced); t, r and c hold the four
// blocks' tone, R - Y and B - Y along the row. A function of its own so that
// the compiler knows the arrays apart and vectorises without checks.
template <bool kEdge>
void upsampleRun(int xa, int xb, const float* __restrict t0, const float* __restrict t1,
                 const float* __restrict t2, const float* __restrict t3, const float* __restrict u0,
                 const float* __restrict u1, const float* __restrict u2, const float* __restrict u3,
                 const float* __restrict r0,
                 const float* __restrict r1, const float* __restrict r2, const float* __restrict r3,
                 const float* __restrict c0, const float* __restrict c1, const float* __restrict c2,
                 const float* __restrict c3, const float* __restrict k0, const float* __restrict k1,
                 const float* __restrict k2, const float* __restrict k3, const float* __restrict wx,
                 float* __restrict outR,
                 float* __restrict outG, float* __restrict outB, float wy0, float wy1,
                 const NoiseLine luma, const NoiseLine chroma, float strong, float share)
{
    for (int x = xa; x < xb; ++x) {
        const float p[3] = {outR[x], outG[x], outB[x]};
        const bool finite = p[0] * 0.0f + p[1] * 0.0f + p[2] * 0.0f == 0.0f;
        const float wx1 = wx[x];
        const float wx0 = 1.0f - wx1;
        const float b0 = wy0 * wx0, b1 = wy0 * wx1, b2 = wy1 * wx0, b3 = wy1 * wx1;
        const float exact = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
        const float lum = exact < kLumaLow ? kLumaLow : (kLumaHigh < exact ? kLumaHigh : exact);
        const float ownR = p[0] - lum, ownB = p[2] - lum;
        const float level = lum < 0.0f ? 0.0f : lum;
        // The noise, range scales and change bound are taken at the blocks'
        // interpolated level, not at the pixel's own: that carries the
        // pixel's noise, and scales that grew and shrank with it would let
        // one sign of colour noise move further than the other (a shift of
        // dark colours' mean).
        const float smooth = b0 * u0[x] + b1 * u1[x] + b2 * u2[x] + b3 * u3[x];
        const float around = smooth < 0.0f ? 0.0f : smooth;
        const float noise = fastSqrt(luma.slope * around + luma.floor);
        const float colourNoise = fastSqrt(chroma.slope * around + chroma.floor);
        const float toneScale = 3.0f * noise + kRelative * around + kFloor;
        const float colourScale = strong * kColourDeviations * colourNoise + kColourRelative * around + kColourFloor;
        const float toneK = 1.0f / (toneScale * toneScale);
        const float colourK = 1.0f / (colourScale * colourScale);
        // Each block's colour difference taken to this pixel's level: to
        // the blocks' interpolated level, plus as much of the pixel's own
        // difference from it as stands above the noise (a pixel's noise
        // must not shade its colour).
        const float offset = 2.0f * noise + kFloor;
        const float d = level - smooth;
        const float d2 = d * d;
        const float target = smooth + d * d2 / (d2 + 4.0f * noise * noise + 1e-12f);
        const float s0 = shadeRatio(target, u0[x], offset), s1 = shadeRatio(target, u1[x], offset);
        const float s2 = shadeRatio(target, u2[x], offset), s3 = shadeRatio(target, u3[x], offset);
        auto joint = [=](float base, float t, float r, float b) {
            const float dt = t - lum;
            const float dr = r - ownR;
            const float db = b - ownB;
            return base * rangeWeight(toneK * dt * dt + colourK * (dr * dr + db * db)) + 1e-12f;
        };
        float w0 = b0, w1 = b1, w2 = b2, w3 = b3;
        if constexpr (kEdge) {
            w0 = joint(b0, t0[x], s0 * r0[x], s0 * c0[x]);
            w1 = joint(b1, t1[x], s1 * r1[x], s1 * c1[x]);
            w2 = joint(b2, t2[x], s2 * r2[x], s2 * c2[x]);
            w3 = joint(b3, t3[x], s3 * r3[x], s3 * c3[x]);
        }
        const float sumW = w0 + w1 + w2 + w3;
        const float newR = (w0 * s0 * r0[x] + w1 * s1 * r1[x] + w2 * s2 * r2[x] + w3 * s3 * r3[x]) / sumW;
        const float newB = (w0 * s0 * c0[x] + w1 * s1 * c1[x] + w2 * s2 * c2[x] + w3 * s3 * c3[x]) / sumW;
        // The change stays within what noise can explain at this level.
        const float bound = kChangeBound * colourNoise + kChangeFloor * around + 0.0005f;
        const float dR = newR - ownR;
        const float dB = newB - ownB;
        // Where the blocks' colour varies more than noise explains, that is
        // colour detail: the pixel keeps that share of its own colour.
        const float moved = share * (1.0f - (b0 * k0[x] + b1 * k1[x] + b2 * k2[x] + b3 * k3[x]));
        const float r = p[0] + moved * (dR < -bound ? -bound : (bound < dR ? bound : dR));
        const float b = p[2] + moved * (dB < -bound ? -bound : (bound < dB ? bound : dB));
        const float g = (exact - 0.2126f * r - 0.0722f * b) / 0.7152f;
        outR[x] = pick(finite, r, p[0]);
        outG[x] = pick(finite, g, p[1]);
        outB[x] = pick(finite, b, p[2]);
    }
}


// One pass over the image for the 4 x 4 blocks' means, over their finite
// pixels, of luminance (into luma), R - Y and B - Y (cr, cb) and half the
// sum of their squares (squares), and the number of those pixels (count;
// 0 leaves the means 0), in the same order whatever the thread count.
// False when scratch memory cannot be had.
bool colourBlocks(const FloatImage& image, const Plane& luma, const Plane& cr, const Plane& cb,
                  const Plane& squares, const Plane& count)
{
    const Plane out[4] = {luma, cr, cb, squares};
    return blockAverages(image, kFactor, out, count, [](const float* p, float* v) {
        const float yv = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
        const float lum = yv < kLumaLow ? kLumaLow : (kLumaHigh < yv ? kLumaHigh : yv);
        const float r = p[0] - lum, b = p[2] - lum;
        const float dr = r < -kLumaHigh ? -kLumaHigh : (kLumaHigh < r ? kLumaHigh : r);
        const float db = b < -kLumaHigh ? -kLumaHigh : (kLumaHigh < b ? kLumaHigh : b);
        v[0] = lum;
        v[1] = dr;
        v[2] = db;
        v[3] = 0.5f * (dr * dr + db * db);
    });
}

}  // namespace

void applyChromaDenoise(const FloatImage& image, float amount, const DevelopedNoise& noise)
{
    amount = std::min(amount, adjustmentRow(Adjustment::ColorNoiseReduction).maximum);
    if (!(amount > 0.0f) || image.width <= 0 || image.height <= 0) {
        return;
    }
    // A line that is not usable counts as no noise.
    auto usable = [](NoiseLine line) {
        const bool ok = line.slope >= 0.0f && line.floor >= 0.0f && std::isfinite(line.slope) &&
                        std::isfinite(line.floor);
        return ok ? line : NoiseLine{};
    };
    auto scaled = [](NoiseLine line, float by) {
        line.slope *= by * by;
        line.floor *= by * by;
        return line;
    };
    const NoiseLine lumaNoise = scaled(usable(noise.luma), kLumaNoiseScale);
    const NoiseLine chromaNoise = scaled(usable(noise.chroma), kColourNoiseScale);
    const int w = image.width;
    const int h = image.height;
    const int ws = downsampledSize(w, kFactor);
    const int hs = downsampledSize(h, kFactor);
    const std::size_t ns = std::size_t(ws) * std::size_t(hs);
    constexpr int kPlanes = 10;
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
    const Plane& luma = planes[0];
    const Plane& cr = planes[1];
    const Plane& cb = planes[2];
    const Plane& count = planes[3];
    const Plane& smoothR = planes[4];
    const Plane& smoothB = planes[5];
    const Plane& edgeCell = planes[6];
    const Plane& shadeLevel = planes[7];
    const Plane& detail = planes[8];
    const Plane& spare = planes[9];

    // Block averages of luminance, of the colour differences R - Y and
    // B - Y and of their mean square over the finite pixels.
    if (!colourBlocks(image, luma, cr, cb, detail, count)) {
        return;
    }
    std::atomic<bool> failed{false};
    // The level colour differences are shaded by (see shadeRatio): the
    // blocks' luminance smoothed by a 3 x 3 binomial. A block's own
    // luminance carries the same pixels' noise as its colour differences,
    // and the two are correlated (both are sums of R, G and B), so a ratio
    // taken to it would shift the mean colour of noisy areas; smoothed, the
    // block's own share of that noise is a quarter.
    parallelRows(hs, [&](int y0, int y1) {
        for (int sy = y0; sy < y1; ++sy) {
            const float* up = luma.row(std::max(sy - 1, 0));
            const float* mid = luma.row(sy);
            const float* down = luma.row(std::min(sy + 1, hs - 1));
            float* out = shadeLevel.row(sy);
            for (int sx = 0; sx < ws; ++sx) {
                const int l = std::max(sx - 1, 0), r = std::min(sx + 1, ws - 1);
                const float column[3] = {up[l] + 2.0f * mid[l] + down[l], up[sx] + 2.0f * mid[sx] + down[sx],
                                         up[r] + 2.0f * mid[r] + down[r]};
                out[sx] = (column[0] + 2.0f * column[1] + column[2] - 4.0f * mid[sx]) * (1.0f / 12.0f);
            }
        }
    });

    // Deviations of the noise of one pixel's luminance and colour
    // differences at a level, and the range scales of the filter: blocks
    // whose tone or colour differ by more than noise explains do not mix, so
    // colour does not cross edges.
    auto pixelNoise = [lumaNoise](float level) {
        return fastSqrt(lumaNoise.slope * std::max(level, 0.0f) + lumaNoise.floor);
    };
    auto pixelColourNoise = [chromaNoise](float level) {
        return fastSqrt(chromaNoise.slope * std::max(level, 0.0f) + chromaNoise.floor);
    };
    const float strength = 0.5f + amount;
    // The share of each block's colour that is kept as detail: its pixels'
    // colour variance about the block's mean against kDetailNoise times the
    // variance noise gives, v, as max(0, 1 - kDetailNoise sigma^2 / v).
    parallelRows(hs, [&](int y0, int y1) {
        for (int sy = y0; sy < y1; ++sy) {
            const float* rc = cr.row(sy);
            const float* bc = cb.row(sy);
            float* d = spare.row(sy);
            const float* m = detail.row(sy);
            for (int sx = 0; sx < ws; ++sx) {
                d[sx] = m[sx] - 0.5f * (rc[sx] * rc[sx] + bc[sx] * bc[sx]);
            }
        }
    });
    // The variances smoothed over the neighbouring blocks (a 3 x 3
    // binomial; one block's 16 pixels measure their variance poorly), then
    // the share kept.
    parallelRows(hs, [&](int y0, int y1) {
        for (int sy = y0; sy < y1; ++sy) {
            const float* up = spare.row(std::max(sy - 1, 0));
            const float* mid = spare.row(sy);
            const float* down = spare.row(std::min(sy + 1, hs - 1));
            const float* uc = shadeLevel.row(sy);
            float* d = detail.row(sy);
            for (int sx = 0; sx < ws; ++sx) {
                const int l = std::max(sx - 1, 0), r = std::min(sx + 1, ws - 1);
                const float v = ((up[l] + 2.0f * mid[l] + down[l]) + 2.0f * (up[sx] + 2.0f * mid[sx] + down[sx]) +
                                 (up[r] + 2.0f * mid[r] + down[r])) * (1.0f / 16.0f);
                const float n = pixelColourNoise(uc[sx]);
                const float keep = 1.0f - kDetailNoise * n * n / (v > 1e-20f ? v : 1e-20f);
                d[sx] = keep > 0.0f ? keep : 0.0f;
            }
        }
    });

    // Cross-bilateral filter of the block colour differences inR, inB into
    // outPlaneR, outPlaneB over a (2 kRadius + 1)^2 window of blocks `step`
    // apart, the range scales at noiseFactor of the blocks' noise. A row of
    // blocks at a time: each neighbour offset is one pass along the row (a
    // loop that vectorises), and every block still sums its neighbours in
    // the same order.
    auto filterBlocks = [&](const Plane& inR, const Plane& inB, const Plane& outPlaneR,
                            const Plane& outPlaneB, int step, float noiseFactor) {
        parallelRows(hs, [&](int y0, int y1) {
            std::unique_ptr<float[]> rowScratch = allocateFloats(6 * std::size_t(ws));
            if (!rowScratch) {
                failed = true;
                return;
            }
            float* __restrict toneK = rowScratch.get();
            float* __restrict colourK = toneK + ws;
            float* __restrict sumW = colourK + ws;
            float* __restrict sumR = sumW + ws;
            float* __restrict sumB = sumR + ws;
            float* __restrict shadeOffset = sumB + ws;
            for (int sy = y0; sy < y1; ++sy) {
                const float* __restrict yc = luma.row(sy);
                const float* __restrict uc = shadeLevel.row(sy);
                const float* __restrict rc = inR.row(sy);
                const float* __restrict bc = inB.row(sy);
                for (int sx = 0; sx < ws; ++sx) {
                    const float blockNoise = noiseFactor * pixelNoise(uc[sx]) / float(kFactor);
                    const float blockColourNoise = noiseFactor * pixelColourNoise(uc[sx]) / float(kFactor);
                    const float level = std::abs(uc[sx]);
                    const float toneScale = strength * (3.0f * blockNoise + kRelative * level) + kFloor;
                    const float colourScale =
                        strength * (kBlockColourDeviations * blockColourNoise + kColourRelative * level) +
                        kColourFloor;
                    toneK[sx] = 1.0f / (toneScale * toneScale);
                    colourK[sx] = 1.0f / (colourScale * colourScale);
                    shadeOffset[sx] = 2.0f * blockNoise + kFloor;
                    sumW[sx] = 0.0f;
                    sumR[sx] = 0.0f;
                    sumB[sx] = 0.0f;
                }
                for (int dy = -kRadius; dy <= kRadius; ++dy) {
                    const int qy = std::clamp(sy + dy * step, 0, hs - 1);
                    const float* __restrict yq = luma.row(qy);
                    const float* __restrict uq = shadeLevel.row(qy);
                    const float* __restrict rq = inR.row(qy);
                    const float* __restrict bq = inB.row(qy);
                    const float* __restrict nq = count.row(qy);
                    for (int ddx = -kRadius; ddx <= kRadius; ++ddx) {
                        const int dx = ddx * step;
                        // Blocks without a finite pixel weigh 0, which adds
                        // nothing to the (never negative zero) sums.
                        // The neighbour's colour differences are taken to this
                        // block's level first (see shadeRatio).
                        auto add = [=](int sx, int qx) {
                            const float g = shadeRatio(uc[sx], uq[qx], shadeOffset[sx]);
                            const float rs = g * rq[qx];
                            const float bs = g * bq[qx];
                            const float dt = yq[qx] - yc[sx];
                            const float dr = rs - rc[sx];
                            const float db = bs - bc[sx];
                            const float weight =
                                rangeWeight(toneK[sx] * dt * dt + colourK[sx] * (dr * dr + db * db));
                            const float used = nq[qx] > 0.0f ? weight : 0.0f;
                            sumW[sx] += used;
                            sumR[sx] += used * rs;
                            sumB[sx] += used * bs;
                        };
                        // Blocks whose neighbour is off the row clamp it.
                        const int inner0 = std::min(ws, std::max(0, -dx));
                        const int inner1 = std::max(inner0, std::min(ws, ws - dx));
                        for (int sx = 0; sx < inner0; ++sx) {
                            add(sx, std::clamp(sx + dx, 0, ws - 1));
                        }
                        for (int sx = inner0; sx < inner1; ++sx) {
                            add(sx, sx + dx);
                        }
                        for (int sx = inner1; sx < ws; ++sx) {
                            add(sx, std::clamp(sx + dx, 0, ws - 1));
                        }
                    }
                }
                float* outR = outPlaneR.row(sy);
                float* outB = outPlaneB.row(sy);
                for (int sx = 0; sx < ws; ++sx) {
                    outR[sx] = sumW[sx] > 0.0f ? sumR[sx] / sumW[sx] : rc[sx];
                    outB[sx] = sumW[sx] > 0.0f ? sumB[sx] / sumW[sx] : bc[sx];
                }
            }
        });
    };
    filterBlocks(cr, cb, smoothR, smoothB, 1, 1.0f);
    if (failed) {
        return;
    }
    // Then the same over blocks kWideStep apart, on the filtered colours
    // (whose noise is lower: kWideNoise of the blocks'), into the planes of
    // the block averages, which nothing reads after this; the names are
    // swapped so that smoothR and smoothB hold the result.
    filterBlocks(smoothR, smoothB, cr, cb, kWideStep, kWideNoise);
    if (failed) {
        return;
    }
    std::swap(planes[1], planes[4]);
    std::swap(planes[2], planes[5]);

    // Cells of 2 x 2 neighbouring blocks whose smoothed colour or tone differ
    // by more than noise explains: only there does a pixel need to choose
    // between the blocks; everywhere else plain bilinear interpolation does.
    parallelRows(hs, [&](int y0, int y1) {
        for (int sy = y0; sy < y1; ++sy) {
            const int sy1 = std::min(sy + 1, hs - 1);
            for (int sx = 0; sx < ws; ++sx) {
                const int sx1 = std::min(sx + 1, ws - 1);
                const std::size_t cell[4] = {std::size_t(sy) * ws + sx, std::size_t(sy) * ws + sx1,
                                             std::size_t(sy1) * ws + sx, std::size_t(sy1) * ws + sx1};
                float rLo = smoothR.data[cell[0]], rHi = rLo;
                float bLo = smoothB.data[cell[0]], bHi = bLo;
                float tLo = luma.data[cell[0]], tHi = tLo;
                for (int k = 1; k < 4; ++k) {
                    rLo = std::min(rLo, smoothR.data[cell[k]]);
                    rHi = std::max(rHi, smoothR.data[cell[k]]);
                    bLo = std::min(bLo, smoothB.data[cell[k]]);
                    bHi = std::max(bHi, smoothB.data[cell[k]]);
                    tLo = std::min(tLo, luma.data[cell[k]]);
                    tHi = std::max(tHi, luma.data[cell[k]]);
                }
                const float level = std::max(0.0f, tLo);
                const float scale = 2.0f * pixelNoise(level) + kRelative * level + kFloor;
                const float colourScale = 2.0f * pixelColourNoise(level) + kColourRelative * level + kColourFloor;
                edgeCell.data[cell[0]] =
                    (std::max(rHi - rLo, bHi - bLo) > colourScale || tHi - tLo > 2.0f * scale) ? 1.0f : 0.0f;
            }
        }
    });

    // Back to full resolution: bilinear inside smooth cells; in edge cells
    // each pixel weighs the four blocks also by how well their tone and
    // colour match its own (joint bilateral upsampling). Per worker, the four
    // blocks' values are laid out along the row once for every pair of block
    // rows, so that the pixel loop reads plain arrays and vectorises; both
    // weightings are computed and the cell's flag picks one.
    parallelRows(h, [&](int y0, int y1) {
        constexpr int kRows = 24;
        std::unique_ptr<float[]> rowScratch = allocateFloats(kRows * std::size_t(w));
        // The row's runs of smooth and of edge cells: run k ends before
        // runEnd[k]; they change with the block rows only.
        std::unique_ptr<int[]> runEnd(new (std::nothrow) int[std::size_t(w)]);
        if (!runEnd) {
            noteAllocationFailed();
        }
        if (!rowScratch || !runEnd) {
            failed = true;
            return;
        }
        int runs = 0;
        float* const base = rowScratch.get();
        float* __restrict t0 = base + 0 * std::size_t(w);
        float* __restrict t1 = base + 1 * std::size_t(w);
        float* __restrict t2 = base + 2 * std::size_t(w);
        float* __restrict t3 = base + 3 * std::size_t(w);
        float* __restrict r0 = base + 4 * std::size_t(w);
        float* __restrict r1 = base + 5 * std::size_t(w);
        float* __restrict r2 = base + 6 * std::size_t(w);
        float* __restrict r3 = base + 7 * std::size_t(w);
        float* __restrict c0 = base + 8 * std::size_t(w);
        float* __restrict c1 = base + 9 * std::size_t(w);
        float* __restrict c2 = base + 10 * std::size_t(w);
        float* __restrict c3 = base + 11 * std::size_t(w);
        float* __restrict edge = base + 12 * std::size_t(w);
        float* __restrict outR = base + 13 * std::size_t(w);
        float* __restrict outG = base + 14 * std::size_t(w);
        float* __restrict outB = base + 15 * std::size_t(w);
        float* __restrict u0 = base + 16 * std::size_t(w);
        float* __restrict u1 = base + 17 * std::size_t(w);
        float* __restrict u2 = base + 18 * std::size_t(w);
        float* __restrict u3 = base + 19 * std::size_t(w);
        float* __restrict k0 = base + 20 * std::size_t(w);
        float* __restrict k1 = base + 21 * std::size_t(w);
        float* __restrict k2 = base + 22 * std::size_t(w);
        float* __restrict k3 = base + 23 * std::size_t(w);
        const float* __restrict wx = ax.weight.get();
        // Local copies: the pixel loop must not read them through references.
        const NoiseLine lumaLine = lumaNoise;
        const NoiseLine chromaLine = chromaNoise;
        const float strong = strength;
        const float share = amount;
        int loaded0 = -1;
        int loaded1 = -1;
        for (int y = y0; y < y1; ++y) {
            const std::size_t row0 = std::size_t(ay.lo[y]) * ws;
            const std::size_t row1 = std::size_t(ay.hi[y]) * ws;
            if (ay.lo[y] != loaded0 || ay.hi[y] != loaded1) {
                for (int x = 0; x < w; ++x) {
                    const std::size_t q[4] = {row0 + ax.lo[x], row0 + ax.hi[x], row1 + ax.lo[x],
                                              row1 + ax.hi[x]};
                    t0[x] = luma.data[q[0]];
                    t1[x] = luma.data[q[1]];
                    t2[x] = luma.data[q[2]];
                    t3[x] = luma.data[q[3]];
                    u0[x] = shadeLevel.data[q[0]];
                    u1[x] = shadeLevel.data[q[1]];
                    u2[x] = shadeLevel.data[q[2]];
                    u3[x] = shadeLevel.data[q[3]];
                    k0[x] = detail.data[q[0]];
                    k1[x] = detail.data[q[1]];
                    k2[x] = detail.data[q[2]];
                    k3[x] = detail.data[q[3]];
                    r0[x] = smoothR.data[q[0]];
                    r1[x] = smoothR.data[q[1]];
                    r2[x] = smoothR.data[q[2]];
                    r3[x] = smoothR.data[q[3]];
                    c0[x] = smoothB.data[q[0]];
                    c1[x] = smoothB.data[q[1]];
                    c2[x] = smoothB.data[q[2]];
                    c3[x] = smoothB.data[q[3]];
                    edge[x] = edgeCell.data[q[0]];
                }
                runs = 0;
                for (int x = 1; x < w; ++x) {
                    if ((edge[x] != 0.0f) != (edge[x - 1] != 0.0f)) {
                        runEnd[runs++] = x;
                    }
                }
                runEnd[runs++] = w;
                loaded0 = ay.lo[y];
                loaded1 = ay.hi[y];
            }
            const float wy1 = ay.weight[y];
            const float wy0 = 1.0f - wy1;
            float* px = image.rgba + std::size_t(y) * std::size_t(w) * 4;
            // The row's R, G and B as planes: the pixel loop reads and
            // replaces them in place.
            for (int x = 0; x < w; ++x) {
                outR[x] = px[4 * std::size_t(x) + 0];
                outG[x] = px[4 * std::size_t(x) + 1];
                outB[x] = px[4 * std::size_t(x) + 2];
            }
            // Runs of pixels in smooth cells take plain bilinear weights, runs
            // in edge cells the joint ones; each run is one vector loop.
            for (int k = 0, xa = 0; k < runs; ++k) {
                const int xb = runEnd[k];
                if (edge[xa] != 0.0f) {
                    upsampleRun<true>(xa, xb, t0, t1, t2, t3, u0, u1, u2, u3, r0, r1, r2, r3, c0, c1, c2, c3, k0, k1, k2, k3, wx,
                                      outR, outG, outB, wy0, wy1, lumaLine, chromaLine, strong, share);
                } else {
                    upsampleRun<false>(xa, xb, t0, t1, t2, t3, u0, u1, u2, u3, r0, r1, r2, r3, c0, c1, c2, c3, k0, k1, k2, k3, wx,
                                       outR, outG, outB, wy0, wy1, lumaLine, chromaLine, strong, share);
                }
                xa = xb;
            }
            storeRgbRow(px, outR, outG, outB, w);
        }
    });
}

}  // namespace rawkiln
