// rawkiln decode <input-raw> <output.kvt16> [options]
//
// Phases, the first failure ending the run with status 1 and one message on
// standard error: read the options, open the input, configure the filter,
// develop and quantise, write the KVT16 file, print the report (status 0).
// Options are two words each (name, value); anything else is passed over.
// Amounts are read with atof, rounded to 32-bit floats and brought into
// their range only when handed to the filter.
#include "decode_command.h"

#include "kvt16_writer.h"
#include "raw_open.h"
#include "render.h"
#include "report.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace rawkiln {

namespace {

struct AmountOption {
    const char* name;
    float DecodeOptions::*value;
    bool DecodeOptions::*given;
};

struct SwitchOption {
    const char* name;
    bool DecodeOptions::*value;
    bool DecodeOptions::*given;
};

// In the order the names are compared.
constexpr AmountOption kAmountOptions[] = {
    {"--luma-nr", &DecodeOptions::lumaNr, &DecodeOptions::lumaNrGiven},
    {"--color-nr", &DecodeOptions::colorNr, &DecodeOptions::colorNrGiven},
    {"--sharpness", &DecodeOptions::sharpness, &DecodeOptions::sharpnessGiven},
    {"--contrast", &DecodeOptions::contrast, &DecodeOptions::contrastGiven},
    {"--detail", &DecodeOptions::detail, &DecodeOptions::detailGiven},
    {"--moire", &DecodeOptions::moire, &DecodeOptions::moireGiven},
    {"--local-tone", &DecodeOptions::localTone, &DecodeOptions::localToneGiven},
    {"--boost", &DecodeOptions::boost, &DecodeOptions::boostGiven},
    {"--boost-shadow", &DecodeOptions::boostShadow, &DecodeOptions::boostShadowGiven},
};

constexpr SwitchOption kSwitchOptions[] = {
    {"--gamut", &DecodeOptions::gamut, &DecodeOptions::gamutGiven},
    {"--lens-correction", &DecodeOptions::lensCorrection, &DecodeOptions::lensCorrectionGiven},
};

// Takes the option at argv[i] with its value argv[i + 1] when the name
// matches; gives whether it did.
bool readOption(DecodeOptions& options, const char* word, const char* value)
{
    if (std::strcmp(word, "--decoder") == 0) {
        options.decoder = value;
        return true;
    }
    for (const AmountOption& option : kAmountOptions) {
        if (std::strcmp(word, option.name) == 0) {
            options.*option.value = static_cast<float>(std::atof(value));
            options.*option.given = true;
            return true;
        }
    }
    for (const SwitchOption& option : kSwitchOptions) {
        if (std::strcmp(word, option.name) == 0) {
            options.*option.value = parseBoolArg(value, true);
            options.*option.given = true;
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

float clampAmount(float value, float upper)
{
    if (!std::isfinite(value)) {
        return 0.0f;
    }
    return std::fmin(upper, std::fmax(value, 0.0f));
}

void applyDecodeOptions(RawFilter& filter, const DecodeOptions& o)
{
    filter.setDraftModeEnabled(false);
    filter.setScaleFactor(1.0f);
    selectDecoderVersion(filter, o.decoder);

    // The given flag is tested first: a support query is made only for an
    // option that was given.
    if (o.lumaNrGiven && filter.isLuminanceNoiseReductionSupported()) {
        filter.setLuminanceNoiseReductionAmount(clampAmount(o.lumaNr, 1.0f));
    }
    if (o.colorNrGiven && filter.isColorNoiseReductionSupported()) {
        filter.setColorNoiseReductionAmount(clampAmount(o.colorNr, 1.0f));
    }
    if (o.sharpnessGiven && filter.isSharpnessSupported()) {
        filter.setSharpnessAmount(clampAmount(o.sharpness, 1.0f));
    }
    if (o.contrastGiven && filter.isContrastSupported()) {
        filter.setContrastAmount(clampAmount(o.contrast, 1.0f));
    }
    if (o.detailGiven && filter.isDetailSupported()) {
        filter.setDetailAmount(clampAmount(o.detail, 3.0f));
    }
    if (o.moireGiven && filter.isMoireReductionSupported()) {
        filter.setMoireReductionAmount(clampAmount(o.moire, 3.0f));
    }
    if (o.localToneGiven && filter.isLocalToneMapSupported()) {
        filter.setLocalToneMapAmount(clampAmount(o.localTone, 1.0f));
    }
    if (o.boostGiven) {
        filter.setBoostAmount(clampAmount(o.boost, 1.0f));
    }
    if (o.boostShadowGiven) {
        filter.setBoostShadowAmount(clampAmount(o.boostShadow, 2.0f));
    }
    if (o.gamutGiven) {
        filter.setGamutMappingEnabled(o.gamut);
    }
    if (o.lensCorrectionGiven && filter.isLensCorrectionSupported()) {
        filter.setLensCorrectionEnabled(o.lensCorrection);
    }
}

int runDecode(const char* inputPath, const char* outputPath, int argc, char** argv,
              int firstOption, RawEngine& engine, Streams streams)
{
    const DecodeOptions options = parseDecodeOptions(argc, argv, firstOption);

    const char* error = nullptr;
    std::unique_ptr<RawFilter> filter = makeRawFilter(engine, inputPath, &error);
    if (!filter) {
        std::fprintf(streams.err, "%s\n", error);
        return 1;
    }
    applyDecodeOptions(*filter, options);

    RenderedImage rendered;
    if (!renderToFloatRgba(*filter, engine, rendered, streams.err)) {
        return 1;
    }
    Rgb16Image samples;
    if (!quantizeRendered(rendered, samples, streams.err)) {
        return 1;
    }
    if (!writeKvt16File(outputPath, samples.width, samples.height, samples.samples.get(),
                        streams.err)) {
        return 1;
    }
    printJson(rawFilterState(*filter, true, samples.width, samples.height), streams.out);
    return 0;
}

}  // namespace rawkiln
