// Gamut mapping by soft chroma compression around the pixel's luminance.
#include "stage_gamut_map.h"

#include <algorithm>
#include <cmath>

#include "parallel_rows.h"

namespace rawkiln {

namespace {

constexpr float kKnee = 0.8f;

}  // namespace

void gamutMapPixel(float* c)
{
    if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2])) {
        return;
    }
    const float y = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
    if (y <= 0.0f) {
        c[0] = c[1] = c[2] = 0.0f;
        return;
    }
    const float low = std::min({c[0], c[1], c[2]});
    const float high = std::max({c[0], c[1], c[2]});
    // How far along the way from grey to the gamut boundary the colour lies:
    // 1 is on the boundary, above 1 outside.
    float reach = 0.0f;
    if (low < y) {
        reach = (y - low) / y;
    }
    if (y < 1.0f && high > y) {
        reach = std::max(reach, (high - y) / (1.0f - y));
    }
    if (reach <= kKnee) {
        return;
    }
    const float span = 1.0f - kKnee;
    const float mapped = kKnee + span * std::tanh((reach - kKnee) / span);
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
