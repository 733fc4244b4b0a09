// SPDX-License-Identifier: GPL-3.0-or-later
// Stage: added global contrast around middle grey. An S-curve on the cube
// root of luminance (a perceptual lightness) keeps black, middle grey (0.18)
// and raw white (1.0) where they are, steepens the tones around grey and
// flattens them towards black and white; it is applied as one gain to R, G
// and B, so hue and saturation ratios stay. Luminance above 1.0, at or below
// 0, or not finite is left alone. `amount` 0..1: at 1 the slope at grey is
// 1.4 times the linear one (in lightness), the curve stays monotonic.
//
// Example: applyContrast(image, 0.3f);
#pragma once

#include <cstdint>
#include <cstring>

#include "base/float_image.h"

namespace rawkiln {

// The curve on luminance: what a pixel of luminance y becomes.
float contrastCurve(float y, float amount);

void applyContrast(const FloatImage& image, float amount);

// The curve's constants for one amount, for callers that fuse the stage into
// their own per-pixel pass: `active` is false when the stage does nothing.
struct ContrastShape {
    float strength = 0.0f;  // s
    float grey = 0.0f;      // cbrt(0.18), rounded as contrastCube rounds
    bool active = false;
};

ContrastShape contrastShape(float amount);

// Cube root of x > 0 by a bit-level first guess (within 4%) and two Newton
// steps (relative error below 1e-5): no branch, so a loop of it vectorises,
// and far cheaper than std::cbrt.
inline float contrastCube(float x)
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits = bits / 3u + 709921077u;
    float y;
    std::memcpy(&y, &bits, sizeof y);
    for (int i = 0; i < 2; ++i) {
        y = (2.0f * y + x / (y * y)) * (1.0f / 3.0f);
    }
    return y;
}

// The gain applyContrast gives R, G and B of a pixel of luminance `lum`:
// 1 outside 0 < lum < 1 (and for NaN).
inline float contrastGain(const ContrastShape& c, float lum)
{
    const bool inside = (lum > 0.0f) & (lum < 1.0f);
    const float y = inside ? lum : 0.5f;
    const float l = contrastCube(y);
    const float f = l + c.strength * l * (l - c.grey) * (1.0f - l);
    const float gain = f * f * f / y;
    return inside ? gain : 1.0f;
}

// One pixel as applyContrast changes it; pixels with a non-finite channel
// stay as they are.
inline void contrastPixel(const ContrastShape& c, float* px)
{
    if (!(px[0] * 0.0f + px[1] * 0.0f + px[2] * 0.0f == 0.0f)) {
        return;
    }
    const float gain = contrastGain(c, 0.2126f * px[0] + 0.7152f * px[1] + 0.0722f * px[2]);
    px[0] *= gain;
    px[1] *= gain;
    px[2] *= gain;
}

}  // namespace rawkiln
