// Stage: luminance noise reduction. Luminance is split into four a-trous
// wavelet scales (B3 spline, 1 to 8 pixels); each scale's coefficients are
// shrunk by a garrote on their local energy (the mean of their squares
// about them) at a multiple of the noise expected at that scale and at the
// local signal level, so flat areas are smoothed while edges and texture,
// whose neighbourhoods hold more than noise, are kept. The luminance
// change scales R, G and B alike, so each pixel keeps its colour (the
// ratios of its channels) and chroma is left to the colour noise stage;
// only a pixel darker than about twice the noise floor's deviation, which
// no gain can lift, takes the rest of its change as grey.
// `amount` (0..1) scales the thresholds relative to the noise (as its
// square root; lower in deep shadows, where noise dwarfs texture): `noise` is
// the file's measured noise (stages/noise_estimate.h), whose luminance
// variance slope * Y + floor sets the threshold at each pixel's level.
//
// Example: applyLumaDenoise(image, 0.5f, developedNoise(mosaicNoise, matrix));
#pragma once

#include "base/float_image.h"
#include "stages/noise_estimate.h"

namespace rawkiln {

// Does nothing when amount <= 0 or no noise is known, or when its scratch
// memory (a few bands of rows a core) cannot be allocated.
void applyLumaDenoise(const FloatImage& image, float amount, const DevelopedNoise& noise);

}  // namespace rawkiln
