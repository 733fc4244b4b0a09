// Capture sharpening: P = sqrt(Y); P' = P + k (P - blur(P)), clamped to
// [min - 0.1 r, max + 0.1 r] of P's 3x3 neighbourhood (r = max - min);
// R, G, B are multiplied by (P' / P)^2.
#include "stage_sharpen.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "float_planes.h"
#include "parallel_rows.h"

namespace rawkiln {

namespace {

// Sharpens in square-root luminance, with two parallel row passes. The first fills a root plane
// and a copy of it; the copy is blurred by a separable Gaussian. The second pass pushes each root
// value away from its blur, bounds it by the 3x3 range of the unblurred plane, and scales R, G and
// B by one gain. The second pass reads the rows above and below, so it may only begin once the
// plane is filled.
constexpr float kSigma = 0.8f;
constexpr int kRadius = 3;
constexpr float kWeightAtFull = 2.5f;
constexpr float kOvershoot = 0.1f;
constexpr float kLumaHigh = 64.0f;

}  // namespace

void applySharpen(const FloatImage& image, float amount)
{
    amount = std::min(amount, kSharpenAmount.max);
    if (!(amount > 0.0f) || image.width <= 0 || image.height <= 0) {
        return;
    }
    const int w = image.width;
    const int h = image.height;
    const std::size_t n = std::size_t(w) * std::size_t(h);
    std::unique_ptr<float[]> root = allocateFloats(n);
    std::unique_ptr<float[]> blurred = allocateFloats(n);
    // If either plane cannot be had, the stage returns with the image as it was.
    if (!root || !blurred) {
        return;
    }
    const Plane p{root.get(), w, h};
    const Plane b{blurred.get(), w, h};
    parallelRows(h, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            float* out = p.row(y);
            lumaRow(image, y, out, 0.0f, kLumaHigh, 0.0f);
            for (int x = 0; x < w; ++x) {
                out[x] = fastSqrt(out[x]);
            }
            // The blur runs on this copy, so p keeps the unblurred values that the neighbourhood
            // bounds need.
            std::memcpy(b.row(y), out, std::size_t(w) * sizeof(float));
        }
    });
    float taps[kRadius + 1];
    gaussianTaps(kSigma, kRadius, taps);
    convolveSeparable(b, taps, kRadius, 1, true);
    // At the default amount 0.4, k = 1, so sharp = 2v - soft before bounding.
    const float k = kWeightAtFull * amount;
    parallelRows(h, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* up = p.row(std::max(0, y - 1));
            const float* mid = p.row(y);
            const float* down = p.row(std::min(h - 1, y + 1));
            const float* soft = b.row(y);
            float* px = image.rgba + std::size_t(y) * std::size_t(w) * 4;
            for (int x = 0; x < w; ++x, px += 4) {
                const float v = mid[x];
                if (!(v > 0.0f) || !finiteRgb(px) || !(pixelLuma(px) > 0.0f)) {
                    continue;
                }
                // Indices are clamped at the borders, so edge pixels repeat themselves as
                // neighbours.
                const int l = std::max(0, x - 1);
                const int r = std::min(w - 1, x + 1);
                const float lo = std::min({up[l], up[x], up[r], mid[l], mid[r], down[l], down[x], down[r], v});
                const float hi = std::max({up[l], up[x], up[r], mid[l], mid[r], down[l], down[x], down[r], v});
                const float slack = kOvershoot * (hi - lo);
                // With lo 0.4, hi 0.6, the slack is 0.02 and the bound is [0.38, 0.62]. The lower
                // end is kept at or above 0, so the gain is never negative.
                const float sharp = std::clamp(v + k * (v - soft[x]), std::max(0.0f, lo - slack), hi + slack);
                const float ratio = sharp / v;
                // Squaring undoes the square root, giving the luminance ratio.
                const float gain = ratio * ratio;
                px[0] *= gain;
                px[1] *= gain;
                px[2] *= gain;
            }
        }
    });
}

}  // namespace rawkiln
