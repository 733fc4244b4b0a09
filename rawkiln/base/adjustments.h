// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's adjustments, each declared once: its option word, its report
// keys, its range, the rule that gives its default for a file, and the rule
// that says which files it applies to. Option parsing, clamping, the
// engine's setters and defaults, the report and the README's table (checked
// by a test) all read this table, in its order, which is also the order in
// which a decode applies the options.
//
// Adding an amount: a row here, its field in the development settings, its
// stage, and its place in the decoder version's stage list (engine/pipeline).
#pragma once

#include <cstddef>

namespace rawkiln {

enum class Adjustment {
    LuminanceNoiseReduction,
    ColorNoiseReduction,
    Sharpness,
    Contrast,
    Detail,
    MoireReduction,
    LocalToneMap,
    Boost,
    BoostShadow,
    GamutMapping,
    LensCorrection,
};
inline constexpr std::size_t kAdjustmentCount = 11;

// Which files an adjustment applies to.
enum class SupportRule {
    EveryFile,     // queried, always supported
    ColourFiles,   // three or more colour channels
    ColourMosaic,  // colour sensors with a filter array (demosaicing makes false colour)
    LensData,      // the file has correction opcodes or a lensfun profile
    NotQueried,    // applied without a support query (boost, boost shadow, gamut)
};

// How the engine's default amount for a file is found. An adjustment that
// does not apply to a file defaults to 0 (off). The fixed default is also
// the initial value of the decode options' record.
enum class DefaultRule {
    Fixed,              // AdjustmentRow::fixedDefault
    LumaNoiseForIso,    // defaultLumaNoiseReduction(iso)
    ChromaNoiseForIso,  // defaultColorNoiseReduction(iso)
};

struct AdjustmentRow {
    Adjustment id;
    const char* option;        // decode option word
    const char* stateKey;      // report key of the amount or of the switch
    const char* supportedKey;  // report key of the support query; null when not queried
    bool isSwitch;
    float minimum;  // amounts only; a switch is 0 (off) or 1 (on)
    float maximum;
    DefaultRule defaultRule;
    float fixedDefault;
    SupportRule support;
};

inline constexpr AdjustmentRow kAdjustments[kAdjustmentCount] = {
    {Adjustment::LuminanceNoiseReduction, "--luma-nr", "luminanceNoiseReductionAmount",
     "luminanceNoiseReductionSupported", false, 0.0f, 1.0f, DefaultRule::LumaNoiseForIso, 0.0f,
     SupportRule::EveryFile},
    {Adjustment::ColorNoiseReduction, "--color-nr", "colorNoiseReductionAmount",
     "colorNoiseReductionSupported", false, 0.0f, 1.0f, DefaultRule::ChromaNoiseForIso, 0.0f,
     SupportRule::ColourFiles},
    {Adjustment::Sharpness, "--sharpness", "sharpnessAmount", "sharpnessSupported", false, 0.0f,
     1.0f, DefaultRule::Fixed, 0.4f, SupportRule::EveryFile},
    {Adjustment::Contrast, "--contrast", "contrastAmount", "contrastSupported", false, 0.0f, 1.0f,
     DefaultRule::Fixed, 0.0f, SupportRule::EveryFile},
    {Adjustment::Detail, "--detail", "detailAmount", "detailSupported", false, 0.0f, 3.0f,
     DefaultRule::Fixed, 0.0f, SupportRule::EveryFile},
    {Adjustment::MoireReduction, "--moire", "moireReductionAmount", "moireReductionSupported",
     false, 0.0f, 3.0f, DefaultRule::Fixed, 0.0f, SupportRule::ColourMosaic},
    {Adjustment::LocalToneMap, "--local-tone", "localToneMapAmount", "localToneMapSupported",
     false, 0.0f, 1.0f, DefaultRule::Fixed, 0.0f, SupportRule::EveryFile},
    {Adjustment::Boost, "--boost", "boostAmount", nullptr, false, 0.0f, 1.0f, DefaultRule::Fixed,
     1.0f, SupportRule::NotQueried},
    {Adjustment::BoostShadow, "--boost-shadow", "boostShadowAmount", nullptr, false, 0.0f, 2.0f,
     DefaultRule::Fixed, 1.0f, SupportRule::NotQueried},
    {Adjustment::GamutMapping, "--gamut", "gamutMappingEnabled", nullptr, true, 0.0f, 1.0f,
     DefaultRule::Fixed, 1.0f, SupportRule::NotQueried},
    {Adjustment::LensCorrection, "--lens-correction", "lensCorrectionEnabled",
     "lensCorrectionSupported", true, 0.0f, 1.0f, DefaultRule::Fixed, 1.0f,
     SupportRule::LensData},
};

constexpr const AdjustmentRow& adjustmentRow(Adjustment a)
{
    return kAdjustments[static_cast<std::size_t>(a)];
}

// What the rules look at: the facts of an opened file.
struct FileFacts {
    float iso = 100.0f;     // 100 when the file names none
    bool colour = true;     // three or more colour channels
    bool mosaic = true;     // a colour filter array sensor
    bool lensData = false;  // correction opcodes or a lensfun profile
};

// Whether the adjustment applies to a file of these facts (a row that is
// not queried applies to every file).
bool appliesTo(const AdjustmentRow& row, const FileFacts& facts);

// The engine's default for a file: an amount, or 1 / 0 for a switch.
float defaultFor(const AdjustmentRow& row, const FileFacts& facts);

// The range rule: a value that is not finite gives 0; otherwise the value
// brought into [minimum, maximum].
float clampToRange(const AdjustmentRow& row, float value);

// The ISO rules of the noise reductions: the ISO chooses only the amounts;
// the stages scale them by the noise measured in the file itself. Amounts
// are rounded to thousandths, so they print as written (ISO 1600: 0.9).
// Luminance: 0 up to ISO 200, then 0.06 a stop (400: 0.06, 800: 0.12,
// 1600: 0.18, 6400: 0.3, 25600: 0.42), at most 0.6 (from about ISO
// 204800); 0 when the ISO is unknown (<= 0 or not finite).
float defaultLumaNoiseReduction(float iso);
// Colour: 0 up to ISO 200, then 0.3 a stop (400: 0.3, 800: 0.6,
// 1600: 0.9), at most 1 (from about ISO 2000); 0 when the ISO is unknown.
// Colour noise goes first: it is what the eye sees as mottle, and the
// colour filter costs little detail. Clean files get none: colour noise
// there is below what the filter's own colour spill costs.
float defaultColorNoiseReduction(float iso);

}  // namespace rawkiln
