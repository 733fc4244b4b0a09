// SPDX-License-Identifier: GPL-3.0-or-later
// Stage: local tone mapping. Log2 luminance is split into a base and a
// detail layer by an edge-aware, self-guided filter (computed on 8x8 block
// averages, window about a fortieth of the image's long side, then applied
// at full resolution with the pixel's own log luminance, so the base keeps
// the image's strong edges and no halo forms beside them). The base's
// distance from its mean over the image is compressed, the detail is kept:
// large bright and dark regions move towards each other while texture and
// small-scale contrast stay. The change is a gain on R, G and B. `amount`
// 0..1: at 1 the base's range is compressed by 60% (a shift of at most 3
// stops). Pixels at or below black, or not finite, are left alone.
//
// Example: applyLocalToneMap(image, 0.5f);
#pragma once

#include "base/float_image.h"

namespace rawkiln {

// Does nothing when amount <= 0 or its scratch memory (about 0.3 bytes a
// pixel and a few rows a core) cannot be allocated.
void applyLocalToneMap(const FloatImage& image, float amount);

}  // namespace rawkiln
