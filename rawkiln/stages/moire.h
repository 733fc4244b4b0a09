// SPDX-License-Identifier: GPL-3.0-or-later
// Stage: suppression of false colour and moire near the sensor's Nyquist
// frequency. Demosaicing (Bayer or X-Trans) turns fine luminance patterns
// into colour; this stage finds where luminance carries energy near Nyquist
// (the local mean of the absolute Laplacian of sqrt(Y)) and there pulls each
// pixel's chromaticity towards that of its neighbourhood (the ratio of 4x4
// block averages of R, G, B to their luminance, smoothed once more, read
// back bilinearly), keeping its luminance exactly. Smooth areas, whatever
// their colour, are left as they are. `amount` 0..3: up to 1 the pull in
// fully detected areas grows to complete; above 1 detection reaches
// weaker patterns, and where the pattern is strong (at the base
// sensitivity, so that noise on a flat colour does not count) the
// neighbourhood colour itself is desaturated, by up to 50% at 3.
//
// Example: applyMoireReduction(image, 1.0f);
#pragma once

#include "base/float_image.h"

namespace rawkiln {

// Does nothing when amount <= 0 or its scratch memory (about 1 byte a pixel
// and a few rows a core) cannot be allocated.
void applyMoireReduction(const FloatImage& image, float amount);

}  // namespace rawkiln
