// The rules of the adjustments table.
#include "base/adjustments.h"

#include <algorithm>
#include <cmath>

namespace rawkiln {

bool appliesTo(const AdjustmentSpec& spec, const FileFacts& facts)
{
    switch (spec.support) {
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

float defaultFor(const AdjustmentSpec& spec, const FileFacts& facts)
{
    if (!appliesTo(spec, facts)) {
        return 0.0f;
    }
    switch (spec.defaultRule) {
    case DefaultRule::Fixed:
        return spec.fixedDefault;
    case DefaultRule::LumaNoiseForIso:
        return defaultLumaNoiseReduction(facts.iso);
    case DefaultRule::ChromaNoiseForIso:
        return defaultColorNoiseReduction(facts.iso);
    }
    return 0.0f;
}

float clampToRange(const AdjustmentSpec& spec, float value)
{
    if (!std::isfinite(value)) {
        return 0.0f;
    }
    return std::fmin(spec.maximum, std::fmax(value, spec.minimum));
}

float defaultLumaNoiseReduction(float iso)
{
    if (!(iso > 0.0f) || !std::isfinite(iso)) {
        return 0.0f;
    }
    return std::clamp(0.1f * std::log2(iso / 200.0f), 0.0f, 0.6f);
}

float defaultColorNoiseReduction(float iso)
{
    if (!(iso > 0.0f) || !std::isfinite(iso)) {
        return 0.0f;
    }
    return std::clamp(0.15f * std::log2(iso / 200.0f), 0.0f, 0.8f);
}

}  // namespace rawkiln
