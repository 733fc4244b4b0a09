// Gamut mapping by soft chroma compression around the pixel's luminance.
#include "stages/gamut_map.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "stages/kernels/float_planes.h"
#include "base/parallel_rows.h"

namespace rawkiln {

void gamutCompress(float* c, float y, float reach)
{
    const float span = 1.0f - kGamutKnee;
    const float mapped = kGamutKnee + span * std::tanh((reach - kGamutKnee) / span);
    const float scale = mapped / reach;
    for (int k = 0; k < 3; ++k) {
        c[k] = y + (c[k] - y) * scale;
    }
}

void applyGamutMapping(float* rgba, std::size_t pixelCount)
{
    parallelPixels(pixelCount, [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) {
            gamutMapPixel(rgba + 4 * p);
        }
    });
}

}  // namespace rawkiln
