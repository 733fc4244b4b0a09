// SPDX-License-Identifier: GPL-3.0-or-later
// The settings a development runs with: the decoder version and one value
// for each row of the adjustments table (base/adjustments.h), an amount or,
// for a switch, 1 (on) or 0 (off).
#pragma once

#include "base/adjustments.h"

#include <array>
#include <string>

namespace rawkiln {

struct DevelopSettings {
    std::string decoderVersion;
    std::array<float, kAdjustmentCount> values{};

    float operator[](Adjustment a) const { return values[static_cast<std::size_t>(a)]; }
    float& operator[](Adjustment a) { return values[static_cast<std::size_t>(a)]; }
    bool isOn(Adjustment a) const { return (*this)[a] != 0.0f; }
};

}  // namespace rawkiln
