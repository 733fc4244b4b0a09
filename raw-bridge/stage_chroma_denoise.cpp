// Colour noise reduction by an edge-aware filter of the colour differences
// R - Y and B - Y: a cross-bilateral filter on 4x4 block averages (tone and
// colour of the blocks as range terms, so colours of the same luminance do
// not mix), brought back to full resolution by joint bilateral upsampling.
#include "stage_chroma_denoise.h"

#include <algorithm>
#include <cmath>

#include "float_planes.h"
#include "parallel_rows.h"

namespace rawkiln {

namespace {

constexpr int kFactor = 4;
constexpr int kRadius = 3;          // in blocks
constexpr float kRelative = 0.05f;  // range scales: 5% of the local level ...
constexpr float kFloor = 0.002f;    // ... plus an absolute floor (and noise)
constexpr float kChangeBound = 3.0f;   // largest chroma change, in noise deviations ...
constexpr float kChangeFloor = 0.02f;  // ... plus 2% of the level
constexpr float kLumaLow = -1.0f;
constexpr float kLumaHigh = 64.0f;

float clampedLuma(const float* px) { return std::clamp(pixelLuma(px), kLumaLow, kLumaHigh); }

// The range weight of a squared distance q measured in squared scales: a
// compact, smooth bell close to exp(-q / 2) near 0 and 0 beyond q = 9 (three
// scales), cheaper than an exponential.
inline float rangeWeight(float q)
{
    const float t = 1.0f - q * (1.0f / 9.0f);
    return t > 0.0f ? t * t : 0.0f;
}

}  // namespace

float defaultColorNoiseReduction(float iso)
{
    if (!(iso > 0.0f) || !std::isfinite(iso)) {
        return kColorNoiseReductionAmount.defaultValue;
    }
    // Clean files (up to ISO 200) get none: colour noise there is below
    // what the filter's own colour spill costs.
    return std::clamp(0.15f * std::log2(iso / 200.0f), 0.0f, 0.8f);
}

void applyChromaDenoise(const FloatImage& image, float amount, float noiseSigma)
{
    amount = std::min(amount, kColorNoiseReductionAmount.max);
    if (!(amount > 0.0f) || image.width <= 0 || image.height <= 0) {
        return;
    }
    if (!(noiseSigma > 0.0f) || !std::isfinite(noiseSigma)) {
        noiseSigma = 0.0f;
    }
    const int w = image.width;
    const int h = image.height;
    const int ws = downsampledSize(w, kFactor);
    const int hs = downsampledSize(h, kFactor);
    const std::size_t ns = std::size_t(ws) * std::size_t(hs);
    constexpr int kPlanes = 7;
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

    // Block averages of luminance and of the colour differences R - Y and
    // B - Y over the finite pixels.
    parallelRows(hs, [&](int sy0, int sy1) {
        for (int sy = sy0; sy < sy1; ++sy) {
            float* yi = luma.row(sy);
            float* ri = cr.row(sy);
            float* bi = cb.row(sy);
            float* ni = count.row(sy);
            std::fill(yi, yi + ws, 0.0f);
            std::fill(ri, ri + ws, 0.0f);
            std::fill(bi, bi + ws, 0.0f);
            std::fill(ni, ni + ws, 0.0f);
            for (int y = sy * kFactor; y < std::min(h, sy * kFactor + kFactor); ++y) {
                const float* px = image.rgba + std::size_t(y) * std::size_t(w) * 4;
                for (int x = 0; x < w; ++x, px += 4) {
                    if (!finiteRgb(px)) {
                        continue;
                    }
                    const float lum = clampedLuma(px);
                    const int sx = x / kFactor;
                    yi[sx] += lum;
                    ri[sx] += std::clamp(px[0] - lum, -kLumaHigh, kLumaHigh);
                    bi[sx] += std::clamp(px[2] - lum, -kLumaHigh, kLumaHigh);
                    ni[sx] += 1.0f;
                }
            }
            for (int sx = 0; sx < ws; ++sx) {
                const float inv = ni[sx] > 0.0f ? 1.0f / ni[sx] : 0.0f;
                yi[sx] *= inv;
                ri[sx] *= inv;
                bi[sx] *= inv;
            }
        }
    });

    // Deviation of the noise of one pixel's luminance at a level, and the
    // range scales of the filter: blocks whose tone or colour differ by more
    // than noise explains do not mix, so colour does not cross edges.
    auto pixelNoise = [noiseSigma](float level) {
        return noiseSigma * fastSqrt(0.1f + 0.9f * std::max(level, 0.0f));
    };
    const float strength = 0.5f + amount;

    // Cross-bilateral filter of the block colour differences over a
    // (2 kRadius + 1)^2 window of blocks.
    parallelRows(hs, [&](int y0, int y1) {
        for (int sy = y0; sy < y1; ++sy) {
            for (int sx = 0; sx < ws; ++sx) {
                const std::size_t i = std::size_t(sy) * ws + sx;
                const float yc = luma.data[i], rc = cr.data[i], bc = cb.data[i];
                const float blockNoise = pixelNoise(yc) / float(kFactor);
                const float toneScale = strength * (3.0f * blockNoise + kRelative * std::abs(yc)) + kFloor;
                const float colourScale = strength * (4.0f * blockNoise + 0.5f * kRelative * std::abs(yc)) + kFloor;
                const float toneK = 1.0f / (toneScale * toneScale);
                const float colourK = 1.0f / (colourScale * colourScale);
                float sumW = 0.0f, sumR = 0.0f, sumB = 0.0f;
                for (int dy = -kRadius; dy <= kRadius; ++dy) {
                    const int qy = std::clamp(sy + dy, 0, hs - 1);
                    for (int dx = -kRadius; dx <= kRadius; ++dx) {
                        const int qx = std::clamp(sx + dx, 0, ws - 1);
                        const std::size_t q = std::size_t(qy) * ws + qx;
                        if (count.data[q] <= 0.0f) {
                            continue;
                        }
                        const float dt = luma.data[q] - yc;
                        const float dr = cr.data[q] - rc;
                        const float db = cb.data[q] - bc;
                        const float weight =
                            rangeWeight(toneK * dt * dt + colourK * (dr * dr + db * db));
                        sumW += weight;
                        sumR += weight * cr.data[q];
                        sumB += weight * cb.data[q];
                    }
                }
                smoothR.data[i] = sumW > 0.0f ? sumR / sumW : rc;
                smoothB.data[i] = sumW > 0.0f ? sumB / sumW : bc;
            }
        }
    });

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
                edgeCell.data[cell[0]] =
                    (std::max(rHi - rLo, bHi - bLo) > scale || tHi - tLo > 2.0f * scale) ? 1.0f : 0.0f;
            }
        }
    });

    // Back to full resolution: bilinear inside smooth cells; in edge cells
    // each pixel weighs the four blocks also by how well their tone and
    // colour match its own (joint bilateral upsampling).
    parallelRows(h, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const std::size_t row0 = std::size_t(ay.lo[y]) * ws;
            const std::size_t row1 = std::size_t(ay.hi[y]) * ws;
            const float wy1 = ay.weight[y];
            const float wy0 = 1.0f - wy1;
            float* px = image.rgba + std::size_t(y) * std::size_t(w) * 4;
            for (int x = 0; x < w; ++x, px += 4) {
                if (!finiteRgb(px)) {
                    continue;
                }
                const std::size_t q[4] = {row0 + ax.lo[x], row0 + ax.hi[x], row1 + ax.lo[x],
                                          row1 + ax.hi[x]};
                const float wx1 = ax.weight[x];
                const float wx0 = 1.0f - wx1;
                float weight[4] = {wy0 * wx0, wy0 * wx1, wy1 * wx0, wy1 * wx1};
                const float lum = clampedLuma(px);
                const float ownR = px[0] - lum, ownB = px[2] - lum;
                const float noise = pixelNoise(lum);
                if (edgeCell.data[q[0]] != 0.0f) {
                    const float toneScale = 3.0f * noise + kRelative * std::abs(lum) + kFloor;
                    const float colourScale =
                        strength * 6.0f * noise + kRelative * std::abs(lum) + kFloor;
                    const float toneK = 1.0f / (toneScale * toneScale);
                    const float colourK = 1.0f / (colourScale * colourScale);
                    for (int k = 0; k < 4; ++k) {
                        const float dt = luma.data[q[k]] - lum;
                        const float dr = smoothR.data[q[k]] - ownR;
                        const float db = smoothB.data[q[k]] - ownB;
                        weight[k] = weight[k] * rangeWeight(toneK * dt * dt + colourK * (dr * dr + db * db)) +
                                    1e-12f;
                    }
                }
                const float sumW = weight[0] + weight[1] + weight[2] + weight[3];
                const float newR = (weight[0] * smoothR.data[q[0]] + weight[1] * smoothR.data[q[1]] +
                                    weight[2] * smoothR.data[q[2]] + weight[3] * smoothR.data[q[3]]) / sumW;
                const float newB = (weight[0] * smoothB.data[q[0]] + weight[1] * smoothB.data[q[1]] +
                                    weight[2] * smoothB.data[q[2]] + weight[3] * smoothB.data[q[3]]) / sumW;
                // The change stays within what noise can explain at this level.
                const float level = std::max(lum, 0.0f);
                const float bound = kChangeBound * noise + kChangeFloor * level + 0.0005f;
                const float r = px[0] + amount * std::clamp(newR - ownR, -bound, bound);
                const float b = px[2] + amount * std::clamp(newB - ownB, -bound, bound);
                const float exact = pixelLuma(px);
                px[0] = r;
                px[2] = b;
                px[1] = (exact - 0.2126f * r - 0.0722f * b) / 0.7152f;
            }
        }
    });
}

}  // namespace rawkiln
