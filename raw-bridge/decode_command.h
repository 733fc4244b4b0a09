// The decode command: option words into a record, the filter configured from
// it in a fixed order, the image developed, quantised, written as KVT16, and
// the filter state report printed.
#pragma once

#include "raw_engine.h"
#include "rawkiln_command.h"

namespace rawkiln {

struct DecodeOptions {
    // The word after --decoder, as on the command line; null when not given.
    const char* decoder = nullptr;

    float lumaNr = 0.0f;
    bool lumaNrGiven = false;
    float colorNr = 0.0f;
    bool colorNrGiven = false;
    float sharpness = 0.0f;
    bool sharpnessGiven = false;
    float contrast = 0.0f;
    bool contrastGiven = false;
    float detail = 0.0f;
    bool detailGiven = false;
    float moire = 0.0f;
    bool moireGiven = false;
    float localTone = 0.0f;
    bool localToneGiven = false;
    float boost = 1.0f;
    bool boostGiven = false;
    float boostShadow = 1.0f;
    bool boostShadowGiven = false;
    bool gamut = true;
    bool gamutGiven = false;
    bool lensCorrection = true;
    bool lensCorrectionGiven = false;
};

// Reads argv[start] .. argv[argc - 1]. Never fails, prints nothing.
DecodeOptions parseDecodeOptions(int argc, char** argv, int start);

// "1", "true", "on", "yes" give true; "0", "false", "off", "no" give false;
// anything else (and null) gives the fallback.
bool parseBoolArg(const char* text, bool fallback);

// Not finite gives 0; otherwise the value brought into [0, upper].
float clampAmount(float value, float upper);

void applyDecodeOptions(RawFilter& filter, const DecodeOptions& options);

int runDecode(const char* inputPath, const char* outputPath, int argc, char** argv,
              int firstOption, RawEngine& engine, Streams streams = {});

}  // namespace rawkiln
