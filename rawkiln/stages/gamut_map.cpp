// SPDX-License-Identifier: GPL-3.0-or-later
// Gamut mapping: chroma compression at constant CIELAB lightness and hue
// below the gamut, chromaticity kept above it (see gamut_map.h). The work
// is done on runs of pixels held as planes, every step a loop without
// branches, so that it vectorises: a picture can hold millions of colours
// near the boundary (saturated flowers, noise in the shadows).
#include "stages/gamut_map.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "base/parallel_rows.h"
#include "stages/kernels/float_planes.h"

namespace rawkiln {

namespace {

constexpr int kSearchSteps = 8;  // bisection steps for the boundary's chroma, then a secant
constexpr int kRun = 64;         // pixels a batch

inline float luminance(float r, float g, float b)
{
    return 0.2126f * r + 0.7152f * g + 0.0722f * b;
}

// The cube root of t > 0 from a first guess in its bits and three Newton
// steps: plain arithmetic, the same on every machine, and it vectorises.
inline float cubeRoot(float t)
{
    // A third of the bits (in float: vector units have no integer division).
    const float third = float(std::bit_cast<std::int32_t>(t)) * (1.0f / 3.0f);
    float y = std::bit_cast<float>(std::int32_t(third) + 709921077);
    y = (2.0f * y + t / (y * y)) * (1.0f / 3.0f);
    y = (2.0f * y + t / (y * y)) * (1.0f / 3.0f);
    y = (2.0f * y + t / (y * y)) * (1.0f / 3.0f);
    return y;
}

inline float labF(float t)
{
    const float root = cubeRoot(t > 0.0f ? t : 1.0f);
    return t > 216.0f / 24389.0f ? root : (24389.0f / 27.0f * t + 16.0f) / 116.0f;
}

inline float labFInverse(float f)
{
    return f > 6.0f / 29.0f ? f * f * f : (116.0f * f - 16.0f) * (27.0f / 24389.0f);
}

// CIELAB (D65) of linear sRGB, as f(Y) (lightness before its affine step)
// and a, b.
inline void toLab(float r, float g, float b, float& fy, float& la, float& lb)
{
    const float x = (0.4124564f * r + 0.3575761f * g + 0.1804375f * b) / 0.95047f;
    const float y = 0.2126729f * r + 0.7151522f * g + 0.0721750f * b;
    const float z = (0.0193339f * r + 0.1191920f * g + 0.9503041f * b) / 1.08883f;
    const float fx = labF(x), fz = labF(z);
    fy = labF(y);
    la = 500.0f * (fx - fy);
    lb = 200.0f * (fy - fz);
}

inline void fromLab(float fy, float la, float lb, float& r, float& g, float& b)
{
    const float x = 0.95047f * labFInverse(fy + la / 500.0f);
    const float y = labFInverse(fy);
    const float z = 1.08883f * labFInverse(fy - lb / 200.0f);
    r = 3.2404542f * x - 1.5371385f * y - 0.4985314f * z;
    g = -0.9692660f * x + 1.8760108f * y + 0.0415560f * z;
    b = 0.0556434f * x - 0.2040259f * y + 1.0572252f * z;
}

inline float lowestChannel(float fy, float la, float lb)
{
    float r, g, b;
    fromLab(fy, la, lb, r, g, b);
    const float m = r < g ? r : g;
    return m < b ? m : b;
}

// tanh(x) for x >= 0 by the shared exponential.
inline float softLimit(float x)
{
    const float e = fastExp2(-2.0f * 1.4426950409f * x);
    return (1.0f - e) / (1.0f + e);
}

// One batch of n <= kRun pixels in planes, mapped in place, in three
// passes (the boundary search between them) so that each loop vectorises.
void mapRun(float* __restrict r, float* __restrict g, float* __restrict b, int n)
{
    float fyS[kRun], daS[kRun], dbS[kRun], chromaS[kRun], ycS[kRun];
    float cr[kRun], cg[kRun], cb[kRun];
    float inner[kRun], lowInner[kRun], outer[kRun], lowOuter[kRun];
    float act[kRun];  // 1 where the compression below may act
    for (int i = 0; i < n; ++i) {
        const float r0 = r[i], g0 = g[i], b0 = b[i];
        const float rc = r0 > 0.0f ? r0 : 0.0f, gc = g0 > 0.0f ? g0 : 0.0f, bc = b0 > 0.0f ? b0 : 0.0f;
        const float yc = luminance(rc, gc, bc);
        const float safeYc = yc > 0.0f ? yc : 1.0f;
        // A colour whose negative channels take much of its light is lifted
        // along the grey axis towards the light of its clipped self.
        const float y = luminance(r0, g0, b0);
        const float t = std::clamp((kGamutImaginaryFrom - y / safeYc) /
                                       (kGamutImaginaryFrom - kGamutImaginaryFull), 0.0f, 1.0f);
        const float lift = t * t * (3.0f - 2.0f * t) * (yc - y);
        const float lr = r0 + lift, lg = g0 + lift, lb0 = b0 + lift;
        // Below the gamut: the boundary's chroma at the colour's lightness
        // and hue is searched between a colour inside and one outside.
        const float lowC = std::min(std::min(lr, lg), lb0);
        float fy, la, lb;
        toLab(lr, lg, lb0, fy, la, lb);
        const float chroma = std::sqrt(la * la + lb * lb);
        const bool hasHue = chroma > 0.0f;
        const float da = hasHue ? la / chroma : 0.0f, db = hasHue ? lb / chroma : 0.0f;
        const bool inside0 = lowC >= 0.0f;
        const float out0 = inside0 ? chroma / kGamutKnee : chroma;
        const float lowOut0 = inside0 ? lowestChannel(fy, out0 * da, out0 * db) : lowC;
        // A colour inside whose boundary lies beyond chroma / knee is left
        // alone. (Masks as floats: the vectoriser takes no mixed bools.)
        const float farInside = inside0 ? (lowOut0 >= 0.0f ? 1.0f : 0.0f) : 0.0f;
        cr[i] = lr;
        cg[i] = lg;
        cb[i] = lb0;
        ycS[i] = yc;
        fyS[i] = fy;
        daS[i] = da;
        dbS[i] = db;
        chromaS[i] = chroma;
        inner[i] = inside0 ? chroma : 0.0f;
        lowInner[i] = inside0 ? lowC : labFInverse(fy);
        outer[i] = out0;
        lowOuter[i] = lowOut0;
        const float near = lowC < kGamutNearBoundary * yc ? 1.0f : 0.0f;
        act[i] = hasHue ? near * (1.0f - farInside) : 0.0f;
    }
    for (int step = 0; step < kSearchSteps; ++step) {
        for (int i = 0; i < n; ++i) {
            const float mid = 0.5f * (inner[i] + outer[i]);
            const float low = lowestChannel(fyS[i], mid * daS[i], mid * dbS[i]);
            const bool in = low >= 0.0f;
            inner[i] = in ? mid : inner[i];
            lowInner[i] = in ? low : lowInner[i];
            outer[i] = in ? outer[i] : mid;
            lowOuter[i] = in ? lowOuter[i] : low;
        }
    }
    for (int i = 0; i < n; ++i) {
        const float r0 = r[i], g0 = g[i], b0 = b[i];
        const bool finite = r0 * 0.0f + g0 * 0.0f + b0 * 0.0f == 0.0f;
        const float yc = ycS[i];
        const float low0 = std::min(std::min(r0, g0), b0);
        const float high0 = std::max(std::max(r0, g0), b0);
        const bool flagged = finite & ((low0 < kGamutNearBoundary * yc) | (high0 > 1.0f));
        const bool black = !(yc > 0.0f);
        // The last bracket's secant: the boundary moves smoothly with the
        // colour; the chroma is brought under it by a tanh knee.
        const float gap = lowInner[i] - lowOuter[i];
        const float boundary = inner[i] + (outer[i] - inner[i]) * (gap > 0.0f ? lowInner[i] / gap : 0.0f);
        const bool noRoom = !(boundary > 0.0f);
        const float reach = chromaS[i] / (noRoom ? 1.0f : boundary);
        const bool may = act[i] > 0.5f;
        const bool compress = may & !noRoom & (reach > kGamutKnee);
        const bool toGrey = may & noRoom;
        const float span = 1.0f - kGamutKnee;
        const float mapped = boundary * (kGamutKnee + span * softLimit((reach - kGamutKnee) / span));
        float mr, mg, mb;
        fromLab(fyS[i], mapped * daS[i], mapped * dbS[i], mr, mg, mb);
        const float grey = std::max(0.0f, labFInverse(fyS[i]));
        float c0 = compress ? std::max(0.0f, mr) : toGrey ? grey : cr[i];
        float c1 = compress ? std::max(0.0f, mg) : toGrey ? grey : cg[i];
        float c2 = compress ? std::max(0.0f, mb) : toGrey ? grey : cb[i];

        // Above the gamut: scaled onto the gamut's top (chromaticity and
        // CIELAB hue kept), blended towards the grey of its luminance only as
        // its lowest channel nears 1, where the colour is white in truth.
        const float high = std::max(std::max(c0, c1), c2);
        const bool above = high > 1.0f;
        const float safeHigh = above ? high : 1.0f;
        const float yt = luminance(c0, c1, c2);
        const float lowT = std::min(std::min(c0, c1), c2);
        const bool dim = yt < 1.0f;
        const float toWhite = dim & above ? (1.0f - yt) / (safeHigh - yt) : 0.0f;
        const float u = std::clamp((lowT - kGamutWhiteStart) / (1.0f - kGamutWhiteStart), 0.0f, 1.0f);
        const float w = u * u * (3.0f - 2.0f * u);
        const float s0 = c0 / safeHigh, s1 = c1 / safeHigh, s2 = c2 / safeHigh;
        const float t0 = std::clamp(s0 + w * ((dim ? yt + (c0 - yt) * toWhite : 1.0f) - s0), 0.0f, 1.0f);
        const float t1 = std::clamp(s1 + w * ((dim ? yt + (c1 - yt) * toWhite : 1.0f) - s1), 0.0f, 1.0f);
        const float t2 = std::clamp(s2 + w * ((dim ? yt + (c2 - yt) * toWhite : 1.0f) - s2), 0.0f, 1.0f);
        c0 = above ? t0 : c0;
        c1 = above ? t1 : c1;
        c2 = above ? t2 : c2;

        r[i] = !flagged ? r0 : black ? 0.0f : c0;
        g[i] = !flagged ? g0 : black ? 0.0f : c1;
        b[i] = !flagged ? b0 : black ? 0.0f : c2;
    }
}

}  // namespace

void gamutMapPlanes(float* r, float* g, float* b, int n)
{
    for (int start = 0; start < n; start += kRun) {
        const int count = std::min(kRun, n - start);
        mapRun(r + start, g + start, b + start, count);
    }
}

void gamutMapPixel(float* c)
{
    float r = c[0], g = c[1], b = c[2];
    mapRun(&r, &g, &b, 1);
    c[0] = r;
    c[1] = g;
    c[2] = b;
}

void applyGamutMapping(float* rgba, std::size_t pixelCount)
{
    parallelPixels(pixelCount, [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) {
            gamutMapPixel(rgba + 4 * p);
        }
    });
}

}  // namespace rawkiln
