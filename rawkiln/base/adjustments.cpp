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

float defaultLumaNoiseReduction(float iso)
{
    if (!(iso > 0.0f) || !std::isfinite(iso)) {
        return 0.0f;
    }
    return std::clamp(0.08f * std::log2(iso / 200.0f), 0.0f, 0.6f);
}

float defaultColorNoiseReduction(float iso)
{
    if (!(iso > 0.0f) || !std::isfinite(iso)) {
        return 0.0f;
    }
    return std::clamp(0.3f * std::log2(iso / 200.0f), 0.0f, 1.0f);
}

}  // namespace rawkiln
