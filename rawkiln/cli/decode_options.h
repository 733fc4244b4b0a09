// SPDX-License-Identifier: GPL-3.0-or-later
// The decode options: the option words read into a record (each value as
// read, with whether it was given), and the record applied to a filter in the
// fixed order of the adjustments table (base/adjustments.h).
#pragma once

#include "base/adjustments.h"
#include "engine/raw_engine.h"

#include <array>

namespace rawkiln {

struct DecodeOptions {
    // The word after --decoder, as on the command line; null when not given.
    const char* decoder = nullptr;
    // One entry per row of the adjustments table: the amount as read (a
    // switch 1 or 0), and whether the option was given. The initial values
    // are the rows' fixed defaults; they only fill the record.
    std::array<float, kAdjustmentCount> values = initialValues();
    std::array<bool, kAdjustmentCount> given{};

    float value(Adjustment a) const { return values[static_cast<std::size_t>(a)]; }
    bool isGiven(Adjustment a) const { return given[static_cast<std::size_t>(a)]; }

    static constexpr std::array<float, kAdjustmentCount> initialValues()
    {
        std::array<float, kAdjustmentCount> v{};
        for (std::size_t i = 0; i < kAdjustmentCount; ++i) {
            v[i] = kAdjustments[i].fixedDefault;
        }
        return v;
    }
};

// Reads argv[start] .. argv[argc - 1]. Never fails, prints nothing.
DecodeOptions parseDecodeOptions(int argc, char** argv, int start);

// "1", "true", "on", "yes" give true; "0", "false", "off", "no" give false;
// anything else (and null) gives the fallback.
bool parseBoolArg(const char* text, bool fallback);

// Draft mode off, scale factor 1, the decoder choice, then each given
// option in the table's order: a support query first where the row has one,
// the setter with the amount brought into its range.
void applyDecodeOptions(RawFilter& filter, const DecodeOptions& options);

}  // namespace rawkiln
