// SPDX-License-Identifier: GPL-3.0-or-later
// Stage: gamut mapping. Brings colours into sRGB and leaves the colours
// inside alone.
//
// A colour below the gamut (a channel under 0) keeps its CIELAB lightness
// and hue; its chroma is brought under the boundary's chroma at that
// lightness and hue (found by bisection) by a soft knee from 90% of it, so a
// saturated ramp runs into the boundary without a contour. A colour whose
// negative channels take much of its light (luminance under 0.7 of its
// clipped self's: the deep blues and violets a camera matrix makes of noise
// and of colours it cannot place) is first lifted along the grey axis
// towards its clipped self's light (fully at 0.3 and below), so it does
// not fall to black. A colour above the gamut (a channel over 1) keeps its
// chromaticity and is scaled down onto the gamut's top, so it stays
// saturated with its hue; only as its lowest channel nears 1 (from 0.6),
// where the colour is white in truth, does it blend towards the grey of its
// luminance, and white from there. Colours inside are returned unchanged,
// bit for bit, except the few within the knee.
#pragma once

#include <cstddef>

namespace rawkiln {

// Where the roll-off below the gamut starts: 90% of the boundary's chroma.
inline constexpr float kGamutKnee = 0.9f;
// Colours whose lowest channel is under this share of their clipped self's
// luminance are checked against the boundary; the others are far inside.
inline constexpr float kGamutNearBoundary = 0.2f;
// Luminance over the clipped self's luminance from which a colour is lifted,
// and at which it is lifted to it in full.
inline constexpr float kGamutImaginaryFrom = 0.7f;
inline constexpr float kGamutImaginaryFull = 0.3f;
// Where colours above the gamut start to give way to white (their lowest
// channel).
inline constexpr float kGamutWhiteStart = 0.6f;

// Whether the pixel may need mapping: a cheap test without branches for a
// vectorised loop; gamutMapPixel leaves the pixels it passes unchanged.
inline bool gamutMayNeedMapping(float r, float g, float b)
{
    const float l0 = g < r ? g : r;
    const float low = b < l0 ? b : l0;
    const float h0 = r < g ? g : r;
    const float high = b < h0 ? h0 : b;
    const float yc = 0.2126f * (r > 0.0f ? r : 0.0f) + 0.7152f * (g > 0.0f ? g : 0.0f) +
                     0.0722f * (b > 0.0f ? b : 0.0f);
    return (low < kGamutNearBoundary * yc) | (high > 1.0f);
}

// One pixel (R, G, B at rgb[0..2]).
void gamutMapPixel(float* rgb);

// n pixels held as planes of R, G and B, each as gamutMapPixel maps it;
// vectorised: give it the pixels gamutMayNeedMapping picks.
void gamutMapPlanes(float* r, float* g, float* b, int n);

void applyGamutMapping(float* rgba, std::size_t pixelCount);

}  // namespace rawkiln
