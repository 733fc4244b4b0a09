// SPDX-License-Identifier: GPL-3.0-or-later
// Stage helper: the luminance noise filter must not move the local mean
// level. Its patch mean normalises each pixel's sum by its own weights,
// so on noise that is not symmetric about the level (dark, high-ISO
// shadows after the variance-stabilising square root) it lifts flat areas
// by a few hundredths of a noise deviation: about 1 % of a dark grey at
// ISO 6400. The filter acts within a few pixels, so what it adds to the
// mean over 16 x 16 blocks, smoothed over their neighbours, is that bias
// (and none of the noise it removes): the hold takes the blocks' mean
// luminance before the filter and, after it, takes back from R, G and B
// alike the smoothed change of those means (so each pixel keeps its
// colour differences).
//
// Example:
//   const LevelHold hold = holdLumaLevel(image);
//   applyLumaDenoise(image, amount, noise);
//   restoreLumaLevel(image, hold);
#pragma once

#include "base/float_image.h"

#include <memory>

namespace rawkiln {

struct LevelHold {
    std::unique_ptr<float[]> before;  // block means of luminance, then pixel counts
    int blocksWide = 0;
    int blocksHigh = 0;
};

// The block means before a filter; an empty hold (nothing is restored)
// when its planes cannot be allocated.
LevelHold holdLumaLevel(const FloatImage& image);

// Takes back the smoothed change of the block means since holdLumaLevel;
// does nothing with an empty hold or another image size.
void restoreLumaLevel(const FloatImage& image, const LevelHold& hold);

}  // namespace rawkiln
