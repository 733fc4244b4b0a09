// Gamut mapping: chroma compression at constant CIELAB lightness and hue
// below the gamut, chromaticity kept above it (see gamut_map.h).
#include "stages/gamut_map.h"

#include <algorithm>
#include <cmath>

#include "base/parallel_rows.h"

namespace rawkiln {

namespace {

constexpr int kSearchSteps = 18;  // bisection steps for the boundary's chroma

float luminance(const float* c)
{
    return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
}

float labF(float t)
{
    return t > 216.0f / 24389.0f ? std::cbrt(t) : (24389.0f / 27.0f * t + 16.0f) / 116.0f;
}

float labFInverse(float f)
{
    return f > 6.0f / 29.0f ? f * f * f : (116.0f * f - 16.0f) * (27.0f / 24389.0f);
}

// CIELAB (D65) of linear sRGB, as f(Y) (lightness without the affine step)
// and a, b.
void toLab(const float* c, float& fy, float& a, float& b)
{
    const float x = (0.4124564f * c[0] + 0.3575761f * c[1] + 0.1804375f * c[2]) / 0.95047f;
    const float y = 0.2126729f * c[0] + 0.7151522f * c[1] + 0.0721750f * c[2];
    const float z = (0.0193339f * c[0] + 0.1191920f * c[1] + 0.9503041f * c[2]) / 1.08883f;
    const float fx = labF(x), fz = labF(z);
    fy = labF(y);
    a = 500.0f * (fx - fy);
    b = 200.0f * (fy - fz);
}

void fromLab(float fy, float a, float b, float* c)
{
    const float x = 0.95047f * labFInverse(fy + a / 500.0f);
    const float y = labFInverse(fy);
    const float z = 1.08883f * labFInverse(fy - b / 200.0f);
    c[0] = 3.2404542f * x - 1.5371385f * y - 0.4985314f * z;
    c[1] = -0.9692660f * x + 1.8760108f * y + 0.0415560f * z;
    c[2] = 0.0556434f * x - 0.2040259f * y + 1.0572252f * z;
}

bool noneBelowZero(float fy, float a, float b)
{
    float c[3];
    fromLab(fy, a, b, c);
    return c[0] >= 0.0f && c[1] >= 0.0f && c[2] >= 0.0f;
}

// Below the gamut: the chroma at the colour's own lightness and hue brought
// under the boundary's by a tanh knee from kGamutKnee of it.
void compressBelow(float* c)
{
    float fy, a, b;
    toLab(c, fy, a, b);
    const float chroma = std::hypot(a, b);
    if (!(chroma > 0.0f)) {
        return;
    }
    const float da = a / chroma, db = b / chroma;
    // The boundary's chroma along this hue at this lightness: the largest
    // with no channel below 0, by bisection.
    float inside = 0.0f;
    float outside = 2.0f * chroma + 16.0f;
    for (int i = 0; i < kSearchSteps; ++i) {
        const float mid = 0.5f * (inside + outside);
        if (noneBelowZero(fy, mid * da, mid * db)) {
            inside = mid;
        } else {
            outside = mid;
        }
    }
    const float boundary = inside;
    if (!(boundary > 0.0f)) {
        c[0] = c[1] = c[2] = std::max(0.0f, labFInverse(fy));
        return;
    }
    const float reach = chroma / boundary;
    if (reach <= kGamutKnee) {
        return;
    }
    const float span = 1.0f - kGamutKnee;
    const float mapped = boundary * (kGamutKnee + span * std::tanh((reach - kGamutKnee) / span));
    fromLab(fy, mapped * da, mapped * db, c);
    for (int k = 0; k < 3; ++k) {
        c[k] = std::max(0.0f, c[k]);  // the bisection's last hair
    }
}

// Above the gamut: the colour scaled onto the gamut's top (chromaticity and
// CIELAB hue kept), blended towards the grey of its luminance only as its
// lowest channel nears 1, where the colour is white in truth.
void bringUnderWhite(float* c, float high)
{
    const float y = luminance(c);
    const float low = std::min({c[0], c[1], c[2]});
    float top[3];
    float grey[3];
    const float toWhite = y < 1.0f ? (1.0f - y) / (high - y) : 0.0f;
    for (int k = 0; k < 3; ++k) {
        top[k] = c[k] / high;
        grey[k] = y < 1.0f ? y + (c[k] - y) * toWhite : 1.0f;
    }
    const float t = std::clamp((low - kGamutWhiteStart) / (1.0f - kGamutWhiteStart), 0.0f, 1.0f);
    const float w = t * t * (3.0f - 2.0f * t);
    for (int k = 0; k < 3; ++k) {
        c[k] = std::clamp(top[k] + w * (grey[k] - top[k]), 0.0f, 1.0f);
    }
}

}  // namespace

void gamutMapPixel(float* c)
{
    if (!(c[0] * 0.0f + c[1] * 0.0f + c[2] * 0.0f == 0.0f)) {  // a channel is not finite
        return;
    }
    if (!gamutMayNeedMapping(c[0], c[1], c[2])) {
        return;
    }
    const float clipped[3] = {std::max(c[0], 0.0f), std::max(c[1], 0.0f), std::max(c[2], 0.0f)};
    const float yc = luminance(clipped);
    if (!(yc > 0.0f)) {
        c[0] = c[1] = c[2] = 0.0f;
        return;
    }
    // A colour whose negative channels take much of its light is lifted
    // along the grey axis towards the light of its clipped self.
    const float y = luminance(c);
    const float ratio = y / yc;
    const float t = std::clamp((kGamutImaginaryFrom - ratio) / (kGamutImaginaryFrom - kGamutImaginaryFull), 0.0f, 1.0f);
    const float lift = t * t * (3.0f - 2.0f * t) * (yc - y);
    if (lift > 0.0f) {
        for (int k = 0; k < 3; ++k) {
            c[k] += lift;
        }
    }
    if (std::min({c[0], c[1], c[2]}) < kGamutNearBoundary * yc) {
        compressBelow(c);
    }
    const float high = std::max({c[0], c[1], c[2]});
    if (high > 1.0f) {
        bringUnderWhite(c, high);
    }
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
