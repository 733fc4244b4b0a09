// SPDX-License-Identifier: GPL-3.0-or-later
// Stage: fine-detail enhancement (high-frequency local contrast). On the
// square root of luminance, the band above a Gaussian of sigma 1.5 pixels
// is amplified where its amplitude lies between the noise (a gate at about
// 2.5 times the local noise, so flat noisy areas are not roughened) and
// strong edges (a second gate fades the gain out where the band or the
// smooth plane's gradient exceeds about 0.04, so edges and their
// surroundings get no haloes). The change is a gain on R, G and B. `amount` 0..3:
// the band is multiplied by up to 1 + amount (at amplitudes between the
// two gates).
// `noiseSigma` is the luminance noise at raw white as for the luminance
// noise stage (0 for a clean image).
//
// Example: applyDetail(image, 1.0f, lumaNoiseSigma(iso));
#pragma once

#include "base/float_image.h"

namespace rawkiln {

// Does nothing when amount <= 0 or its scratch rows (a few rows a core)
// cannot be allocated.
void applyDetail(const FloatImage& image, float amount, float noiseSigma);

}  // namespace rawkiln
