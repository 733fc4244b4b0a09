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

#include "float_image.h"

namespace rawkiln {

inline constexpr StageAmount kContrastAmount{0.0f, 1.0f, 0.0f};

// The curve on luminance: what a pixel of luminance y becomes.
float contrastCurve(float y, float amount);

void applyContrast(const FloatImage& image, float amount);

}  // namespace rawkiln
