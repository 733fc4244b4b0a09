// Stage: capture sharpening of luminance. An unsharp mask (Gaussian, sigma
// 0.8 pixel) on the square root of luminance, with the sharpened value kept
// within the 3x3 neighbourhood's range plus 10% of it, so edges get steeper
// without bright or dark haloes; the change is a gain on R, G and B, so
// colours keep their ratios. Pixels at or below black, or not finite, are
// left alone. `amount` 0..1 (the mask's weight reaches 2.5 at 1).
//
// Example: applySharpen(image, 0.5f);
#pragma once

#include "base/float_image.h"

namespace rawkiln {

// Does nothing when amount <= 0 or its scratch rows (a few rows a core)
// cannot be allocated.
void applySharpen(const FloatImage& image, float amount);

}  // namespace rawkiln
