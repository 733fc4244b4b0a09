// SPDX-License-Identifier: GPL-3.0-or-later
// The stage lists of the decoder versions, and running them.
#include "engine/pipeline.h"

#include "lens/opcode_corrections.h"
#include "stages/chroma_denoise.h"
#include "stages/contrast.h"
#include "stages/detail.h"
#include "stages/finishing.h"
#include "stages/level_hold.h"
#include "stages/local_tone.h"
#include "stages/luma_denoise.h"
#include "stages/moire.h"
#include "stages/shadow_floor.h"
#include "stages/sharpen.h"

namespace rawkiln {

namespace {

// Version 9: lens correction first, on the image as the lens drew it; noise
// reduction before anything that raises local contrast; moire reduction on
// the denoised colour; sharpening, detail and local tone; the per-pixel
// finishing, then the floor at 0 that keeps noisy shadows' level. "9" and
// "9.dng" run the same stages; a DNG's lens stage may use the file's own
// opcode lists.
constexpr Stage kVersion9[] = {
    Stage::LensCorrection, Stage::LumaDenoise, Stage::ChromaDenoise, Stage::MoireReduction,
    Stage::Sharpen,        Stage::Detail,      Stage::LocalToneMap,  Stage::Finishing,
    Stage::ShadowFloor,
};

constexpr Pipeline kPipelines[] = {
    {kDecoderRaw, kVersion9},
    {kDecoderDng, kVersion9},
};

void correctLens(const LensSources& lens, const FloatImage& image)
{
    if (lens.opcodesCorrectLens) {
        OpcodeImageInfo info;
        info.orientationBits = lens.orientationBits;
        info.mosaic = lens.mosaic;
        for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 2; ++c) {
                info.cfa[r][c] = lens.cfa[r][c];
            }
        }
        for (int list = 1; list < 3; ++list) {
            if (lens.opcodes[list]) {
                applyOpcodesToDeveloped(*lens.opcodes[list], list + 1, image, info);
            }
        }
    } else if (lens.lensProfile) {
        applyLensCorrection(*lens.lensProfile, image, lens.caMeasured ? &lens.ca : nullptr);
    }
}

}  // namespace

const Pipeline* pipelineFor(const std::string& version)
{
    for (const Pipeline& p : kPipelines) {
        if (version == p.version) {
            return &p;
        }
    }
    return nullptr;
}

const char* stageName(Stage stage)
{
    switch (stage) {
    case Stage::LensCorrection: return "lens correction";
    case Stage::LumaDenoise: return "luminance noise reduction";
    case Stage::ChromaDenoise: return "colour noise reduction";
    case Stage::MoireReduction: return "moire reduction";
    case Stage::Sharpen: return "sharpening";
    case Stage::Detail: return "detail";
    case Stage::LocalToneMap: return "local tone mapping";
    case Stage::Finishing: return "contrast, base curve and gamut mapping";
    case Stage::ShadowFloor: return "shadow floor";
    }
    return "";
}

void runPipeline(const Pipeline& pipeline, const DevelopSettings& s, const DevelopedNoise& noise,
                 const LensSources& lens, const FloatImage& image)
{
    // Detail's gate takes the luminance noise at raw white.
    const float detailSigma = noise.luma.sigmaAt(1.0f);
    const std::size_t pixelCount = std::size_t(image.width) * std::size_t(image.height);
    for (const Stage stage : pipeline.stages) {
        switch (stage) {
        case Stage::LensCorrection:
            if (s.isOn(Adjustment::LensCorrection)) {
                correctLens(lens, image);
            }
            break;
        case Stage::LumaDenoise:
            if (s[Adjustment::LuminanceNoiseReduction] > 0.0f && noise.known()) {
                // The filter's own lift of noisy shadows is taken back.
                const LevelHold hold = holdLumaLevel(image);
                applyLumaDenoise(image, s[Adjustment::LuminanceNoiseReduction], noise);
                restoreLumaLevel(image, hold);
            }
            break;
        case Stage::ChromaDenoise:
            applyChromaDenoise(image, s[Adjustment::ColorNoiseReduction], noise);
            break;
        case Stage::MoireReduction:
            applyMoireReduction(image, s[Adjustment::MoireReduction]);
            break;
        case Stage::Sharpen:
            applySharpen(image, s[Adjustment::Sharpness], noise);
            break;
        case Stage::Detail:
            applyDetail(image, s[Adjustment::Detail], detailSigma);
            break;
        case Stage::LocalToneMap:
            applyLocalToneMap(image, s[Adjustment::LocalToneMap]);
            break;
        case Stage::Finishing: {
            // The curve's exposure is measured on the picture as it reaches
            // it, only when the curve acts.
            BaseCurve curve{s[Adjustment::Boost], s[Adjustment::BoostShadow], 1.0f};
            if (curve.boost > 0.0f) {
                curve.exposure = measureBaseCurveExposure(image.rgba, pixelCount);
            }
            applyFinishingPixels(contrastShape(s[Adjustment::Contrast]), curve,
                                 s.isOn(Adjustment::GamutMapping), image.rgba, pixelCount);
            break;
        }
        case Stage::ShadowFloor:
            applyShadowFloor(image, noise);
            break;
        }
    }
}

}  // namespace rawkiln
