// SPDX-License-Identifier: GPL-3.0-or-later
// Lens correction from lensfun's lens profiles: the only part of rawkiln
// that knows lensfun (no lensfun type appears here).
//
// findLensCorrection() matches the camera (make and model, the way lensfun
// matches them) and the lens (its model string, and maker when known)
// against the database installed with the system's lensfun package; a
// user's own or updated copy of the database is never read. Only the XML
// files that name the camera's maker, the lens maker or the lens model's
// first word as a maker are loaded, and each such set is loaded once a
// process. The crop factor is the camera's from the database, else the
// query's. A match gives a LensCorrection when the profile corrects
// something (distortion, lateral chromatic aberration, vignetting) at the
// query's focal length; vignetting also needs the aperture.
//
// applyLensCorrection() corrects an RGBA float image in place: distortion,
// lateral chromatic aberration and vignetting in one resampling pass
// (lens/resample.h), scaled so that no empty border appears. lensfun's
// positions and vignetting gains are taken on a coarse grid and
// interpolated (within 0.01 pixel of lensfun's own positions). When the
// profile has no TCA, the red and blue scales are the caller's (measured
// on the raw mosaic, lens/ca_estimate.h), else measured on the image, and
// corrected in the same pass. The models are
// radial about the image centre, so the image may be oriented for display
// already (a profile's centre shift, rare, would then be mirrored with a
// flipped picture). Temporary memory is the resampler's ring of rows; the
// result does not depend on the number of threads. No exception leaves
// these functions.
//
// Example:
//   LensQuery q{"Canon", "EOS 5D Mark II", "", "EF24-105mm f/4L IS USM", 24.0f, 8.0f, 0.0f};
//   if (auto lens = findLensCorrection(q)) applyLensCorrection(*lens, image);
#pragma once

#include <memory>
#include <string>

#include "base/float_image.h"
#include "lens/ca_estimate.h"
#include "lens/resample.h"

namespace rawkiln {

struct LensQuery {
    std::string make;       // camera maker, as in the file (any case)
    std::string model;      // camera model, with or without the maker's name
    std::string lensMake;   // may be empty
    std::string lensModel;  // the lens's name as the file gives it
    float focalLength = 0;  // mm, as shot
    float aperture = 0;     // f-number, as shot; 0 when unknown (no vignetting)
    float cropFactor = 0;   // used when the camera is not in the database; 0 = unknown
    // The camera has a built-in lens: with no lens name, the database's one
    // lens for the camera's own mount is taken.
    bool fixedLens = false;
};

// A matched profile; its contents stay in lensfun_profile.cpp.
class LensCorrection {
public:
    struct Data;
    explicit LensCorrection(std::unique_ptr<Data> data);
    ~LensCorrection();
    LensCorrection(const LensCorrection&) = delete;
    LensCorrection& operator=(const LensCorrection&) = delete;
    const Data& data() const { return *data_; }

private:
    std::unique_ptr<Data> data_;
};

// What a correction found, for the report.
struct LensCorrectionInfo {
    std::string cameraName;  // as named in the database; empty when matched without it
    std::string lensName;
    float cropFactor = 0;
    bool distortion = false;
    bool tca = false;
    bool vignetting = false;
};

// Null when the lens is not found or its profile corrects nothing here.
std::unique_ptr<LensCorrection> findLensCorrection(const LensQuery& query);

LensCorrectionInfo lensCorrectionInfo(const LensCorrection& correction);

// Corrects the image in place. False (image unchanged) when the correction
// cannot be built for this size or memory runs out. `measuredCa`: the
// lateral chromatic aberration to correct when the profile has none; null
// to measure it on `image`.
bool applyLensCorrection(const LensCorrection& correction, const FloatImage& image,
                         const LateralCa* measuredCa = nullptr);

// How far (pixels) the positions applyLensCorrection() interpolates from
// its coarse grid lie from lensfun's own (asked pixel by pixel), at most,
// over every `step`-th pixel of every `step`-th row of a width x height
// image; 0 without distortion or TCA.
float lensGridError(const LensCorrection& correction, int width, int height, int step);

// The grid of source positions and gains applyLensCorrection() resamples a
// width x height image through, without an estimated lateral aberration
// (for comparing resamplings). False when it cannot be built.
bool lensSourceGrid(const LensCorrection& correction, int width, int height, SourceGrid& grid);

}  // namespace rawkiln
