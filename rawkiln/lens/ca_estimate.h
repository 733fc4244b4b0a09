// Lateral chromatic aberration measured from the image itself, for lenses
// whose profile has none: the red and the blue image of such a lens are the
// green one magnified about the centre by a factor a little off 1.
//
// estimateLateralCa() looks at edges that run across the radius (on a
// subsampled grid of the image outside its central quarter) and, at each,
// finds how far the red (blue) profile along the radius lies from the
// green one: a least-squares fit of red = a + b * green(t - d) over a few
// pixels either side. The shifts d against the radius r give the scale
// (d = (k - 1) r) by a robust least-squares fit, twice, the second time
// on red and blue already rescaled by the first estimate. Edges near
// clipping, of opposite sense in the two channels or badly fitted are not
// used. A scale whose shift would stay below 0.05 pixels at the corners,
// or one found on too few edges, is 1 exactly. The result is the same
// whatever the number of threads.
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
