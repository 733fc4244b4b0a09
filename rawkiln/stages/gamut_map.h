// Stage: gamut mapping. Colours outside sRGB (a channel below 0, or above 1
// while the luminance is below 1) are moved towards the grey of the same
// luminance along their own direction, so hue and luminance stay; a soft knee
// starting at 80% of the way to the gamut boundary rolls saturation off
// smoothly instead of cutting channels. Colours well inside are unchanged.
#pragma once

#include <cstddef>

namespace rawkiln {

// Where the roll-off starts: 80% of the way from grey to the gamut boundary.
inline constexpr float kGamutKnee = 0.8f;

// The soft knee beyond it, out of line: only colours near or outside the
// boundary reach it.
void gamutCompress(float* rgb, float y, float reach);

// One pixel (R, G, B at rgb[0..2]). Inline so that a caller's fused
// per-pixel loop pays a call only for the colours that need compressing.
inline void gamutMapPixel(float* c)
{
    constexpr float kKnee = kGamutKnee;
    if (!(c[0] * 0.0f + c[1] * 0.0f + c[2] * 0.0f == 0.0f)) {  // a channel is not finite
        return;
    }
    const float y = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
    if (y <= 0.0f) {
        c[0] = c[1] = c[2] = 0.0f;
        return;
    }
    const float l0 = c[1] < c[0] ? c[1] : c[0];
    const float low = c[2] < l0 ? c[2] : l0;
    const float h0 = c[0] < c[1] ? c[1] : c[0];
    const float high = h0 < c[2] ? c[2] : h0;
    // How far along the way from grey to the gamut boundary the colour lies:
    // 1 is on the boundary, above 1 outside.
    float reach = 0.0f;
    if (low < y) {
        reach = (y - low) / y;
    }
    if (y < 1.0f && high > y) {
        const float up = (high - y) / (1.0f - y);
        reach = reach < up ? up : reach;
    }
    if (reach > kKnee) {
        gamutCompress(c, y, reach);
    }
}

void applyGamutMapping(float* rgba, std::size_t pixelCount);

}  // namespace rawkiln
