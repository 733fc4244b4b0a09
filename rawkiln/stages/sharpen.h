// SPDX-License-Identifier: GPL-3.0-or-later
// Stage: capture sharpening of luminance. Undoes part of the blur that the
// lens and the demosaic leave, modelled as a Gaussian of sigma 0.8 pixel:
// P' = P + k (P - blur(P)) on P, the square root of luminance, which at
// k = 1 (amount 0.4, the default) is one Van Cittert step of the
// deconvolution of that blur. Detail that is not above the file's measured
// noise is sharpened less (the change scaled by d^2 / (d^2 + (2 s)^2) for a
// difference d from the blur and a noise deviation s of P there), so grain
// is not sharpened with it. The result is kept within the 3x3
// neighbourhood's range plus 1 % of it, so an edge gets steeper without
// bright or dark haloes (at most 1 % of a step beyond it); the change is a
// gain on R, G and B, so colours keep their ratios. Pixels at or below
// black, or not finite, are left alone. `amount` 0..1 (k reaches 2.5 at 1).
//
// Example: applySharpen(image, 0.4f, noise);
#pragma once

#include "base/float_image.h"
#include "stages/noise_estimate.h"

namespace rawkiln {

// Does nothing when amount <= 0 or its scratch rows (a few rows a core)
// cannot be allocated. Noise that is not known() gates nothing.
void applySharpen(const FloatImage& image, float amount, const DevelopedNoise& noise);

}  // namespace rawkiln
