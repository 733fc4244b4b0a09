// Lateral chromatic aberration measured from the image itself, for lenses
// whose profile has none: the red and the blue image of such a lens are the
// green one magnified about the centre by a factor a little off 1.
//
// estimateLateralCa() looks at edges that run across the radius (on a
// subsampled grid of the image outside its central quarter) and, at each,
// finds how far the red (blue) profile along the radius lies from the
// green one: with red = a + b * green(t - d), a and b from the profile's
// flat ends and d from the area between red and a + b * green (an area
// that the demosaic's linear interpolation of red and blue keeps). Only
// clean, nearly neutral edges count: not near clipping, flat on both
// sides, with red (blue) and green alike on either side. The shifts d
// against the radius r give the scale (d = (k - 1) r) by least squares,
// refitted three times on the edges within three robust deviations, and
// the whole is done twice, the second time on red and blue already
// rescaled by the first estimate. A scale whose shift would stay below
// 0.05 pixels at the corners, one beyond 0.4 %, or one found on fewer than
// 64 edges is 1 exactly. The result is the same whatever the number of
// threads.
//
// It measures the aberration the developed image shows: our demosaic's
// green at a red or blue site follows that channel's curvature, which
// draws part of a red or blue edge's offset into green, so on a generated
// DNG the estimate is about 60 % of the drawn offset (exact on an image
// drawn without a mosaic).
//
// Correcting: the red of the output pixel whose green comes from p comes
// from centre + k_red * (p - centre) (centre: the middle of the image,
// integers at pixel centres).
#pragma once

#include "base/float_image.h"

namespace rawkiln {

struct LateralCa {
    float red = 1.0f;   // red image's scale against green's
    float blue = 1.0f;
};

LateralCa estimateLateralCa(const FloatImage& image);

}  // namespace rawkiln
