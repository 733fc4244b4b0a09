// Stage: colour noise reduction. The chroma differences R - Y and B - Y are
// smoothed at a coarse scale by a guided filter whose guide is luminance:
// the filter works on 4x4 block averages (window about 28 pixels across),
// and its linear model (chroma = a * Y + b per window) is applied back at
// full resolution with the image's own luminance, so colour follows
// luminance edges instead of bleeding over them. Luminance is kept exactly.
// The filter's regulariser grows with the noise expected at the local level,
// so noisy flat areas are averaged while real luminance structure steers
// the colour, and each pixel's chroma moves by at most three noise
// deviations (plus 2% of its level), so where a window holds more tones than
// the model fits, colour cannot spill into its neighbours. `amount` 0..1 blends from the input (0) to the filtered
// chroma (1). `noiseSigma` is the luminance noise at raw white.
//
// Example: applyChromaDenoise(image, defaultColorNoiseReduction(iso), lumaNoiseSigma(iso));
#pragma once

#include "float_image.h"

namespace rawkiln {

inline constexpr StageAmount kColorNoiseReductionAmount{0.0f, 1.0f, 0.0f};

// The engine's default amount for a file of this ISO: 0 up to ISO 200,
// then 0.15 a stop (400: 0.15, 1600: 0.45, 3200: 0.6), at most 0.8 (from
// about ISO 8000); 0 when the ISO is unknown.
float defaultColorNoiseReduction(float iso);

// Does nothing when amount <= 0 or its scratch planes (about 3 bytes a
// pixel) cannot be allocated.
void applyChromaDenoise(const FloatImage& image, float amount, float noiseSigma);

}  // namespace rawkiln
