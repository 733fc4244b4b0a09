// The settings a development runs with, and the engine's table of
// adjustments: for each amount its range and default, declared once here and
// read by the filter (defaults, clamping) and the README.
#pragma once

#include <string>

namespace rawkiln {

struct DevelopSettings {
    std::string decoderVersion;
    float luminanceNoiseReduction = 0.0f;
    float colorNoiseReduction = 0.0f;
    float sharpness = 0.0f;
    float contrast = 0.0f;
    float detail = 0.0f;
    float moireReduction = 0.0f;
    float localToneMap = 0.0f;
    float boost = 1.0f;        // $MIN 0 $MAX 1 $DEFAULT 1: full base curve
    float boostShadow = 1.0f;  // $MIN 0 $MAX 2 $DEFAULT 1: neutral shadows
    bool gamutMapping = true;  // $DEFAULT on
    bool lensCorrection = false;
};

// Current pipelines: one name for camera RAW files, one for DNG files. Each
// pins its list of stages and their defaults.
inline constexpr const char* kDecoderRaw = "9";
inline constexpr const char* kDecoderDng = "9.dng";

}  // namespace rawkiln
