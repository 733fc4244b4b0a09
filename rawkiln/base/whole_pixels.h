// SPDX-License-Identifier: GPL-3.0-or-later
// Measures in pixels (doubles from the engine) become unsigned 32-bit counts:
// nearest whole number, halves away from zero; negative and not-a-number give
// 0, anything above the 32-bit range gives its largest value.
#pragma once

#include <cmath>
#include <cstdint>

namespace rawkiln {

inline std::uint32_t wholePixels(double value)
{
    if (std::isnan(value)) {
        return 0;
    }
    const double rounded = std::round(value);
    if (rounded <= 0.0) {
        return 0;
    }
    if (rounded >= 4294967295.0) {
        return 4294967295u;
    }
    return static_cast<std::uint32_t>(rounded);
}

}  // namespace rawkiln
