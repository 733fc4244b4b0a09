// SPDX-License-Identifier: GPL-3.0-or-later
// Stage: colour noise reduction. The colour differences R - Y and B - Y are
// smoothed at a coarse scale by an edge-aware filter: a cross-bilateral
// filter over 7 x 7 blocks of 4 x 4 pixels (about 28 pixels across) whose
// range terms are the blocks' tone and colour, scaled by the noise expected
// at the local level, so noisy flat areas are averaged while colours of the
// same luminance on either side of an edge stay apart; then joint bilateral
// upsampling, where each pixel takes the smoothed colour of the nearest
// blocks that match its own tone and colour, scaled from the blocks' level
// to its own (in linear light a surface's colour differences follow its
// luminance, so shaded colour texture keeps its shading; the blocks' levels
// for this are taken from their neighbours, whose noise is not the
// block's own). Each pixel's chroma moves by at most three deviations of
// the colour noise (plus 2% of its level), and less where the blocks'
// colour varies more than noise explains (colour detail: the pixel keeps
// that share of its own colour); luminance is kept exactly. `amount` 0..1 blends from the input (0) to the
// filtered chroma (1) and widens the range terms. `noise` is the file's
// measured noise (stages/noise_estimate.h): the tone terms follow its
// luminance noise, the colour terms its colour-difference noise, at each
// pixel's level.
//
// Example: applyChromaDenoise(image, 0.45f, developedNoise(mosaicNoise, matrix));
#pragma once

#include "base/float_image.h"
#include "stages/noise_estimate.h"

namespace rawkiln {

// Does nothing when amount <= 0 or its scratch planes (about 3 bytes a
// pixel) cannot be allocated.
void applyChromaDenoise(const FloatImage& image, float amount, const DevelopedNoise& noise);

}  // namespace rawkiln
