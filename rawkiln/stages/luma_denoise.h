// Stage: luminance noise reduction. Luminance is split into four a-trous
// wavelet scales (B3 spline, 1 to 8 pixels); each scale's coefficients are
// shrunk (non-negative garrote) at a multiple of the noise expected at that scale and at
// the local signal level, so flat areas are smoothed while edges and texture
// whose coefficients stand well above the noise are kept. The luminance
// change is added equally to R, G and B, so chroma is left to the colour
// noise stage. `amount` (0..1) scales the thresholds; `noiseSigma` is the
// standard deviation of the luminance noise at a signal of 1.0 (raw white),
// the noise at level Y being noiseSigma * sqrt(0.1 + 0.9 Y).
//
// Example: applyLumaDenoise(image, 0.5f, lumaNoiseSigma(iso));
#pragma once

#include "base/float_image.h"

namespace rawkiln {

// Luminance noise at raw white for a file of this ISO:
// 0.006 * sqrt(ISO / 100) (ISO 100: 0.006, 1600: 0.024, 6400: 0.048);
// ISO 100 is assumed when the ISO is unknown (<= 0 or not finite).
float lumaNoiseSigma(float iso);

// Does nothing when amount <= 0 or noiseSigma <= 0, or when its scratch
// memory (a few bands of rows a core) cannot be allocated.
void applyLumaDenoise(const FloatImage& image, float amount, float noiseSigma);

}  // namespace rawkiln
