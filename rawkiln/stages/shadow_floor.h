// SPDX-License-Identifier: GPL-3.0-or-later
// Stage: the output's floor at 0 without lifting the shadows. Noise about a
// dark level leaves some samples below 0, which the output cannot hold;
// cutting them off would raise the level of every noisy shadow, and most in
// the channels with the most noise (a colour cast). Here a sample less than
// a few deviations of the file's noise below 0 gives its deficit to the
// positive samples of the same channel up to 8 pixels either side on its
// row (each in proportion to its value) and is set to 0: the local mean
// stays. A value further below 0 is colour outside sRGB, not noise, and is
// left for the output to clip as before; without known noise the stage
// does nothing.
#pragma once

#include "base/float_image.h"
#include "stages/noise_estimate.h"

namespace rawkiln {

void applyShadowFloor(const FloatImage& image, const DevelopedNoise& noise);

}  // namespace rawkiln
