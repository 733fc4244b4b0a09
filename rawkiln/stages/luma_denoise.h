// SPDX-License-Identifier: GPL-3.0-or-later
// Stage: luminance noise reduction. Luminance, in the domain where the
// measured noise has one deviation at every level, is split into four
// a-trous wavelet scales (B3 spline, 1 to 8 pixels); each scale's
// coefficients are shrunk by a garrote on their local energy (the mean of
// their squares about them) at a multiple of the noise expected at that
// scale, so flat areas are smoothed while edges and texture, whose
// neighbourhoods hold more than noise, are kept. Each pixel then takes the
// mean of its neighbours up to 3 pixels away, weighted by how alike their
// 3 x 3 patches are in the shrunk image (where a lone pixel standing out
// of all its neighbours' range is first held near it, so that noise leaves
// no scattered dots). The luminance change is added to
// R, G and B alike, so each pixel keeps its colour differences R - Y and
// B - Y and chroma is left to the colour noise stage.
// `amount` (0..1) scales the thresholds and the patch weights' width
// relative to the noise (as its square root): `noise` is the file's
// measured noise (stages/noise_estimate.h), whose luminance variance
// slope * Y + floor sets the domain.
//
// Example: applyLumaDenoise(image, 0.5f, developedNoise(mosaicNoise, matrix));
#pragma once

#include "base/float_image.h"
#include "stages/noise_estimate.h"

namespace rawkiln {

// Does nothing when amount <= 0 or no noise is known, or when its scratch
// memory (three bands of rows, and a few tiles of a band a core) cannot be
// allocated.
void applyLumaDenoise(const FloatImage& image, float amount, const DevelopedNoise& noise);

}  // namespace rawkiln
