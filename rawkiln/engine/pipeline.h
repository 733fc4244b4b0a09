// SPDX-License-Identifier: GPL-3.0-or-later
// The decoder versions: each name is a fixed list of development stages,
// run in that order on the camera's developed image (black subtracted,
// white balanced, demosaiced, converted to linear sRGB, orientation applied;
// the engine's adapter makes that image from the raw data). A version pins
// its stages and the defaults of base/adjustments.h: the same file, version
// and options give the same bytes. A stage whose amount is 0 (or whose switch
// is off) leaves the image as it is.
//
// Changing what a version gives is a deliberate act: the pin tests hold the
// digests of its output, and CHANGELOG.md says which version changed and why.
//
// Example:
//   const Pipeline* p = pipelineFor(settings.decoderVersion);
//   if (p) runPipeline(*p, settings, noise, lens, image);
#pragma once

#include "base/float_image.h"
#include "dng/opcodes.h"
#include "engine/develop_settings.h"
#include "lens/ca_estimate.h"
#include "lens/lensfun_profile.h"
#include "stages/noise_estimate.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace rawkiln {

// The current pipelines: one name for camera RAW files, one for DNG files
// (whose own opcode lists the lens stage may use).
inline constexpr const char* kDecoderRaw = "9";
inline constexpr const char* kDecoderDng = "9.dng";

enum class Stage {
    LensCorrection,  // the DNG's own opcode lists 2 and 3, else lensfun's profile; never both
    LumaDenoise,
    ChromaDenoise,
    MoireReduction,
    Sharpen,
    Detail,
    LocalToneMap,
    Finishing,  // contrast, base curve and gamut mapping, fused per pixel
    ShadowFloor,  // noise below 0 given to its neighbours instead of cut off
};

struct Pipeline {
    const char* version;
    std::span<const Stage> stages;
};

// What the lens stage chooses from, as the file's identification found it.
struct LensSources {
    std::shared_ptr<const OpcodeList> opcodes[3];  // the DNG's lists 1 to 3, when they parse
    bool opcodesCorrectLens = false;               // list 2 or 3 corrects the lens
    std::shared_ptr<const LensCorrection> lensProfile;
    int orientationBits = 0;  // placing the opcodes (defined on the raw image) on the developed one
    bool mosaic = true;
    int cfa[2][2] = {{-1, -1}, {-1, -1}};
    // The lateral chromatic aberration left for the lens stage to correct,
    // for a profile without its own: 1 and 1 when it was measured and
    // corrected on the raw mosaic; when not measured, the lens stage
    // measures it on the developed image.
    bool caMeasured = false;
    LateralCa ca;

    bool any() const { return opcodesCorrectLens || lensProfile != nullptr; }
};

// The pipeline of a version name, or null for a name that is none.
const Pipeline* pipelineFor(const std::string& version);

const char* stageName(Stage stage);

// Runs the pipeline's stages on `image`. `noise` is the file's measured noise
// (stages/noise_estimate.h), which the noise stages and detail follow; the
// ISO only chose the default amounts.
void runPipeline(const Pipeline& pipeline, const DevelopSettings& settings,
                 const DevelopedNoise& noise, const LensSources& lens, const FloatImage& image);

}  // namespace rawkiln
