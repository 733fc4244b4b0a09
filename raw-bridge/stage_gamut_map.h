// Stage: gamut mapping. Colours outside sRGB (a channel below 0, or above 1
// while the luminance is below 1) are moved towards the grey of the same
// luminance along their own direction, so hue and luminance stay; a soft knee
// starting at 80% of the way to the gamut boundary rolls saturation off
// smoothly instead of cutting channels. Colours well inside are unchanged.
#pragma once

#include <cstddef>

namespace rawkiln {

void gamutMapPixel(float* rgb);

void applyGamutMapping(float* rgba, std::size_t pixelCount);

}  // namespace rawkiln
