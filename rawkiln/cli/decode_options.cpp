// SPDX-License-Identifier: GPL-3.0-or-later
// Reading and applying the decode options. Options are two words each (name,
// value); anything else is passed over. Amounts are read with atof, rounded
// to 32-bit floats and brought into their range only when handed to the
// filter. The option names, their order and their ranges come from the
// adjustments table.
#include "cli/decode_options.h"

#include "cli/raw_open.h"

#include <cstdlib>
#include <cstring>

namespace rawkiln {

namespace {

// Takes the option `word` with its value when the name matches; gives
// whether it did. Names are compared in the order --decoder, then the
// table's rows.
bool readOption(DecodeOptions& options, const char* word, const char* value)
{
    if (std::strcmp(word, "--decoder") == 0) {
        options.decoder = value;
        return true;
    }
    for (std::size_t i = 0; i < kAdjustmentCount; ++i) {
        const AdjustmentRow& row = kAdjustments[i];
        if (std::strcmp(word, row.option) == 0) {
            options.values[i] = row.isSwitch ? (parseBoolArg(value, true) ? 1.0f : 0.0f)
                                              : static_cast<float>(std::atof(value));
            options.given[i] = true;
            return true;
        }
    }
    return false;
}

}  // namespace

DecodeOptions parseDecodeOptions(int argc, char** argv, int start)
{
    DecodeOptions options;
    int i = start;
    while (i < argc) {
        if (i + 1 < argc && readOption(options, argv[i], argv[i + 1])) {
            i += 2;
        } else {
            ++i;
        }
    }
    return options;
}

bool parseBoolArg(const char* text, bool fallback)
{
    if (text == nullptr) {
        return fallback;
    }
    for (const char* yes : {"1", "true", "on", "yes"}) {
        if (std::strcmp(text, yes) == 0) {
            return true;
        }
    }
    for (const char* no : {"0", "false", "off", "no"}) {
        if (std::strcmp(text, no) == 0) {
            return false;
        }
    }
    return fallback;
}

void applyDecodeOptions(RawFilter& filter, const DecodeOptions& o)
{
    filter.setDraftModeEnabled(false);
    filter.setScaleFactor(1.0f);
    selectDecoderVersion(filter, o.decoder);

    // The given flag is tested first: a support query is made only for an
    // option that was given.
    for (const AdjustmentRow& row : kAdjustments) {
        if (!o.isGiven(row.id)) {
            continue;
        }
        if (row.support != SupportRule::NotQueried && !isAdjustmentSupported(filter, row.id)) {
            continue;
        }
        const float value = o.value(row.id);
        setAdjustment(filter, row.id, row.isSwitch ? value : clampToRange(row, value));
    }
}

}  // namespace rawkiln
