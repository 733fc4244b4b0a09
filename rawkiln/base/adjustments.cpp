// SPDX-License-Identifier: GPL-3.0-or-later
// The rules of the adjustments table.
#include "base/adjustments.h"

#include <algorithm>
#include <cmath>

namespace rawkiln {

bool appliesTo(const AdjustmentRow& row, const FileFacts& facts)
{
    switch (row.support) {
    case SupportRule::EveryFile:
    case SupportRule::NotQueried:
        return true;
    case SupportRule::ColourFiles:
        return facts.colour;
    case SupportRule::ColourMosaic:
        return facts.colour && facts.mosaic;
    case SupportRule::LensData:
        return facts.lensData;
    }
    return false;
}

float defaultFor(const AdjustmentRow& row, const FileFacts& facts)
{
    if (!appliesTo(row, facts)) {
        return 0.0f;
    }
    switch (row.defaultRule) {
    case DefaultRule::Fixed:
        return row.fixedDefault;
    case DefaultRule::LumaNoiseForIso:
        return defaultLumaNoiseReduction(facts.iso);
    case DefaultRule::ChromaNoiseForIso:
        return defaultColorNoiseReduction(facts.iso);
    }
    return 0.0f;
}

float clampToRange(const AdjustmentRow& row, float value)
{
    if (!std::isfinite(value)) {
        return 0.0f;
    }
    return std::fmin(row.maximum, std::fmax(value, row.minimum));
}

namespace {

// An ISO rule's amount, per stop above ISO 200, in double and rounded to
// thousandths, so that the float reads back as written (0.9, not the
// 0.90000004 that 0.3f * 3 gives).
float perStopAbove200(float iso, double perStop, double most)
{
    if (!(iso > 0.0f) || !std::isfinite(iso)) {
        return 0.0f;
    }
    const double amount = std::clamp(perStop * std::log2(double(iso) / 200.0), 0.0, most);
    return float(std::round(amount * 1000.0) / 1000.0);
}

}  // namespace

float defaultLumaNoiseReduction(float iso)
{
    return perStopAbove200(iso, 0.08, 0.6);
}

float defaultColorNoiseReduction(float iso)
{
    return perStopAbove200(iso, 0.3, 1.0);
}

}  // namespace rawkiln
