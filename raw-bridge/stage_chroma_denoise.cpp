// Colour noise reduction by a subsampled guided filter (guide: luminance,
// inputs: R - Y and B - Y), computed on 4x4 block averages and applied with
// bilinear coefficients at full resolution.
#include "stage_chroma_denoise.h"

#include <algorithm>
#include <cmath>

#include "float_planes.h"
#include "parallel_rows.h"

namespace rawkiln {

namespace {

constexpr int kFactor = 4;
constexpr int kRadius = 3;          // in blocks
constexpr float kRelative = 0.05f;  // regulariser: 5% of the local level ...
constexpr float kFloor = 0.002f;    // ... plus an absolute floor ...
constexpr float kNoiseWeight = 1.0f;  // ... plus the local noise deviation
constexpr float kChangeBound = 3.0f;   // largest chroma change, in noise deviations ...
constexpr float kChangeFloor = 0.02f;  // ... plus 2% of the level
constexpr float kLumaLow = -1.0f;
constexpr float kLumaHigh = 64.0f;

float clampedLuma(const float* px) { return std::clamp(pixelLuma(px), kLumaLow, kLumaHigh); }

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
    constexpr int kPlanes = 11;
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
    const Plane& guide = planes[0];
    const Plane& cr = planes[1];
    const Plane& cb = planes[2];
    const Plane& meanI = planes[3];
    const Plane& meanR = planes[4];
    const Plane& meanB = planes[5];
    const Plane& corrII = planes[6];
    const Plane& corrIR = planes[7];
    const Plane& corrIB = planes[8];
    const Plane& prod = planes[9];
    const Plane& tmp = planes[10];

    // Block averages of the finite pixels (prod holds the counts for now).
    parallelRows(hs, [&](int sy0, int sy1) {
        for (int sy = sy0; sy < sy1; ++sy) {
            float* gi = guide.row(sy);
            float* ri = cr.row(sy);
            float* bi = cb.row(sy);
            float* count = prod.row(sy);
            std::fill(gi, gi + ws, 0.0f);
            std::fill(ri, ri + ws, 0.0f);
            std::fill(bi, bi + ws, 0.0f);
            std::fill(count, count + ws, 0.0f);
            for (int y = sy * kFactor; y < std::min(h, sy * kFactor + kFactor); ++y) {
                const float* px = image.rgba + std::size_t(y) * std::size_t(w) * 4;
                for (int x = 0; x < w; ++x, px += 4) {
                    if (!finiteRgb(px)) {
                        continue;
                    }
                    const float lum = pixelLuma(px);
                    const int sx = x / kFactor;
                    gi[sx] += std::clamp(lum, kLumaLow, kLumaHigh);
                    ri[sx] += std::clamp(px[0] - lum, -kLumaHigh, kLumaHigh);
                    bi[sx] += std::clamp(px[2] - lum, -kLumaHigh, kLumaHigh);
                    count[sx] += 1.0f;
                }
            }
            for (int sx = 0; sx < ws; ++sx) {
                const float inv = count[sx] > 0.0f ? 1.0f / count[sx] : 0.0f;
                gi[sx] *= inv;
                ri[sx] *= inv;
                bi[sx] *= inv;
            }
        }
    });
    auto multiply = [&](const Plane& a, const Plane& b) {
        parallelRows(hs, [&](int y0, int y1) {
            for (std::size_t i = std::size_t(y0) * ws; i < std::size_t(y1) * ws; ++i) {
                prod.data[i] = a.data[i] * b.data[i];
            }
        });
    };
    boxMean(guide, meanI, tmp, kRadius);
    boxMean(cr, meanR, tmp, kRadius);
    boxMean(cb, meanB, tmp, kRadius);
    multiply(guide, guide);
    boxMean(prod, corrII, tmp, kRadius);
    multiply(guide, cr);
    boxMean(prod, corrIR, tmp, kRadius);
    multiply(guide, cb);
    boxMean(prod, corrIB, tmp, kRadius);
    // Per window: a = cov(I, p) / (var(I) + eps), b = mean(p) - a mean(I);
    // a goes where the correlation was, b where the mean of p was.
    parallelRows(hs, [&](int y0, int y1) {
        for (std::size_t i = std::size_t(y0) * ws; i < std::size_t(y1) * ws; ++i) {
            const float mi = meanI.data[i];
            const float level = std::max(mi, 0.0f);
            const float noise = noiseSigma * std::sqrt(0.1f + 0.9f * level);
            const float reg = kRelative * level + kFloor;
            const float eps = reg * reg + kNoiseWeight * kNoiseWeight * noise * noise;
            const float var = std::max(0.0f, corrII.data[i] - mi * mi);
            const float aR = (corrIR.data[i] - mi * meanR.data[i]) / (var + eps);
            const float aB = (corrIB.data[i] - mi * meanB.data[i]) / (var + eps);
            corrIR.data[i] = aR;
            meanR.data[i] = meanR.data[i] - aR * mi;
            corrIB.data[i] = aB;
            meanB.data[i] = meanB.data[i] - aB * mi;
        }
    });
    const Plane& slopeR = guide;
    const Plane& offsetR = cr;
    const Plane& slopeB = cb;
    const Plane& offsetB = corrII;
    boxMean(corrIR, slopeR, tmp, kRadius);
    boxMean(meanR, offsetR, tmp, kRadius);
    boxMean(corrIB, slopeB, tmp, kRadius);
    boxMean(meanB, offsetB, tmp, kRadius);

    parallelRows(h, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const int s0 = ay.lo[y];
            const int s1 = std::min(s0 + 1, hs - 1);
            const float fy = ay.weight[y];
            const float* aR0 = slopeR.row(s0);
            const float* aR1 = slopeR.row(s1);
            const float* bR0 = offsetR.row(s0);
            const float* bR1 = offsetR.row(s1);
            const float* aB0 = slopeB.row(s0);
            const float* aB1 = slopeB.row(s1);
            const float* bB0 = offsetB.row(s0);
            const float* bB1 = offsetB.row(s1);
            float* px = image.rgba + std::size_t(y) * std::size_t(w) * 4;
            for (int x = 0; x < w; ++x, px += 4) {
                if (!finiteRgb(px)) {
                    continue;
                }
                auto lerp2 = [&](const float* r0, const float* r1) {
                    const float top = ax.at(r0, x);
                    return top + fy * (ax.at(r1, x) - top);
                };
                const float lum = pixelLuma(px);
                const float g = clampedLuma(px);
                const float fr = lerp2(aR0, aR1) * g + lerp2(bR0, bR1);
                const float fb = lerp2(aB0, aB1) * g + lerp2(bB0, bB1);
                // The change is bounded by what noise can explain at this
                // level: where the windowed linear model does not fit (three
                // tones in one window), colour cannot spill far.
                const float level = std::max(lum, 0.0f);
                const float bound = kChangeBound * noiseSigma * fastSqrt(0.1f + 0.9f * level) +
                                    kChangeFloor * level + 0.0005f;
                const float r = px[0] + amount * std::clamp(lum + fr - px[0], -bound, bound);
                const float b = px[2] + amount * std::clamp(lum + fb - px[2], -bound, bound);
                px[0] = r;
                px[2] = b;
                px[1] = (lum - 0.2126f * r - 0.0722f * b) / 0.7152f;
            }
        }
    });
}

}  // namespace rawkiln
