// SPDX-License-Identifier: GPL-3.0-or-later
// Stage: the finishing pass. Contrast, the base curve and gamut mapping are
// per-pixel stages that end every development; run one after the other
// they would each read and write the whole image, so they run fused in one
// pass that vectorises, with the same results as the three stages alone.
//
// Example: applyFinishingPixels(contrastShape(0.3f), BaseCurve{1.0f, 1.0f, 1.0f}, true, rgba, n);
#pragma once

#include <cstddef>

#include "stages/base_curve.h"
#include "stages/contrast.h"
#include "stages/gamut_map.h"

namespace rawkiln {

// The per-pixel stages at the end of the development, fused into one pass
// that vectorises: for each pixel contrastPixel (when `contrast` is active),
// baseCurvePixel (when curve.boost > 0) and gamutMapPixel (when `gamut`),
// with the same results as calling them one after the other. On all cores.
void applyFinishingPixels(const ContrastShape& contrast, const BaseCurve& curve, bool gamut,
                          float* rgba, std::size_t pixelCount);

}  // namespace rawkiln
