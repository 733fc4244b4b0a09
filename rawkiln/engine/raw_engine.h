// SPDX-License-Identifier: GPL-3.0-or-later
// The RAW engine as the rest of rawkiln sees it.
//
// A RawEngine opens a file as a RawFilter (or gives nothing). A filter answers
// the queries of the report (sizes, decoder versions, which adjustments apply,
// their amounts) and takes the settings of a decode. Its outputImage() is the
// image developed with the settings current at that call; a RawRenderContext
// renders that image into a caller's buffer of 32-bit float RGBA pixels in
// extended linear sRGB (D65 white, linear light, not bounded to 0..1), row 0
// at the top of the picture.
//
// Nothing here names the library underneath: the LibRaw engine lives in
// engine/libraw/, and the tests drive the tool logic with a scripted fake.
//
// The free functions at the end reach a filter's query and setter of one
// row of the adjustments table (base/adjustments.h), so that the options and
// the report can walk the table.
#pragma once

#include "base/adjustments.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rawkiln {

struct RawRect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
};

struct RawSize {
    double width = 0.0;
    double height = 0.0;
};

inline constexpr RawRect kRectZero{};
inline double rectWidth(const RawRect& r) { return r.width; }
inline double rectHeight(const RawRect& r) { return r.height; }

// The developed image of a filter, fixed at the moment it was asked for.
class RawImage {
public:
    virtual ~RawImage() = default;
    virtual RawRect extent() const = 0;
};

class RawFilter {
public:
    virtual ~RawFilter() = default;

    // Decoder versions: names of development pipelines, in the engine's order.
    // An absent list and an empty one are both possible.
    virtual std::optional<std::vector<std::string>> supportedDecoderVersions() const = 0;
    virtual std::optional<std::string> decoderVersion() const = 0;
    virtual void setDecoderVersion(const std::string& version) = 0;

    // Full developed size, orientation applied.
    virtual RawSize nativeSize() const = 0;

    // The image developed with the current settings, or nothing when the
    // engine cannot develop this file.
    virtual std::shared_ptr<const RawImage> outputImage() = 0;

    virtual bool isLuminanceNoiseReductionSupported() const = 0;
    virtual bool isColorNoiseReductionSupported() const = 0;
    virtual bool isSharpnessSupported() const = 0;
    virtual bool isContrastSupported() const = 0;
    virtual bool isDetailSupported() const = 0;
    virtual bool isMoireReductionSupported() const = 0;
    virtual bool isLocalToneMapSupported() const = 0;
    virtual bool isLensCorrectionSupported() const = 0;

    virtual bool isLensCorrectionEnabled() const = 0;
    virtual void setLensCorrectionEnabled(bool enabled) = 0;
    virtual bool isGamutMappingEnabled() const = 0;
    virtual void setGamutMappingEnabled(bool enabled) = 0;

    virtual float luminanceNoiseReductionAmount() const = 0;
    virtual void setLuminanceNoiseReductionAmount(float amount) = 0;
    virtual float colorNoiseReductionAmount() const = 0;
    virtual void setColorNoiseReductionAmount(float amount) = 0;
    virtual float sharpnessAmount() const = 0;
    virtual void setSharpnessAmount(float amount) = 0;
    virtual float contrastAmount() const = 0;
    virtual void setContrastAmount(float amount) = 0;
    virtual float detailAmount() const = 0;
    virtual void setDetailAmount(float amount) = 0;
    virtual float moireReductionAmount() const = 0;
    virtual void setMoireReductionAmount(float amount) = 0;
    virtual float localToneMapAmount() const = 0;
    virtual void setLocalToneMapAmount(float amount) = 0;
    virtual float boostAmount() const = 0;
    virtual void setBoostAmount(float amount) = 0;
    virtual float boostShadowAmount() const = 0;
    virtual void setBoostShadowAmount(float amount) = 0;

    // Draft mode off and scale factor 1 mean a full-quality, full-size
    // development.
    virtual void setDraftModeEnabled(bool enabled) = 0;
    virtual void setScaleFactor(float factor) = 0;
};

// What a render came to. A render that fails writes nothing and leaves the
// buffer as it was, so that the caller sees an all-black image; one that
// ran out of memory says so, and its buffer holds no image.
enum class RenderOutcome { Rendered, Failed, OutOfMemory };

class RawRenderContext {
public:
    virtual ~RawRenderContext() = default;
    // Fills `buffer` (rowBytes bytes a row, four floats R, G, B, A a pixel)
    // with the part of `image` inside `bounds`.
    virtual RenderOutcome render(const RawImage& image, float* buffer, std::size_t rowBytes,
                                 const RawRect& bounds) = 0;
};

// The support query of a row (true for a row that is not queried).
inline bool isAdjustmentSupported(const RawFilter& f, Adjustment a)
{
    switch (a) {
    case Adjustment::LuminanceNoiseReduction: return f.isLuminanceNoiseReductionSupported();
    case Adjustment::ColorNoiseReduction: return f.isColorNoiseReductionSupported();
    case Adjustment::Sharpness: return f.isSharpnessSupported();
    case Adjustment::Contrast: return f.isContrastSupported();
    case Adjustment::Detail: return f.isDetailSupported();
    case Adjustment::MoireReduction: return f.isMoireReductionSupported();
    case Adjustment::LocalToneMap: return f.isLocalToneMapSupported();
    case Adjustment::LensCorrection: return f.isLensCorrectionSupported();
    case Adjustment::Boost:
    case Adjustment::BoostShadow:
    case Adjustment::GamutMapping: return true;
    }
    return false;
}

// The filter's amount of a row; a switch gives true or false.
inline float adjustmentAmount(const RawFilter& f, Adjustment a)
{
    switch (a) {
    case Adjustment::LuminanceNoiseReduction: return f.luminanceNoiseReductionAmount();
    case Adjustment::ColorNoiseReduction: return f.colorNoiseReductionAmount();
    case Adjustment::Sharpness: return f.sharpnessAmount();
    case Adjustment::Contrast: return f.contrastAmount();
    case Adjustment::Detail: return f.detailAmount();
    case Adjustment::MoireReduction: return f.moireReductionAmount();
    case Adjustment::LocalToneMap: return f.localToneMapAmount();
    case Adjustment::Boost: return f.boostAmount();
    case Adjustment::BoostShadow: return f.boostShadowAmount();
    case Adjustment::GamutMapping: return f.isGamutMappingEnabled() ? 1.0f : 0.0f;
    case Adjustment::LensCorrection: return f.isLensCorrectionEnabled() ? 1.0f : 0.0f;
    }
    return 0.0f;
}

// The setter of a row; a switch is set on for any value but 0.
inline void setAdjustment(RawFilter& f, Adjustment a, float value)
{
    switch (a) {
    case Adjustment::LuminanceNoiseReduction: f.setLuminanceNoiseReductionAmount(value); return;
    case Adjustment::ColorNoiseReduction: f.setColorNoiseReductionAmount(value); return;
    case Adjustment::Sharpness: f.setSharpnessAmount(value); return;
    case Adjustment::Contrast: f.setContrastAmount(value); return;
    case Adjustment::Detail: f.setDetailAmount(value); return;
    case Adjustment::MoireReduction: f.setMoireReductionAmount(value); return;
    case Adjustment::LocalToneMap: f.setLocalToneMapAmount(value); return;
    case Adjustment::Boost: f.setBoostAmount(value); return;
    case Adjustment::BoostShadow: f.setBoostShadowAmount(value); return;
    case Adjustment::GamutMapping: f.setGamutMappingEnabled(value != 0.0f); return;
    case Adjustment::LensCorrection: f.setLensCorrectionEnabled(value != 0.0f); return;
    }
}

class RawEngine {
public:
    virtual ~RawEngine() = default;
    // A filter for the file at `path`, or nothing when the file is not a
    // camera RAW file the engine identifies.
    virtual std::unique_ptr<RawFilter> filterWithImagePath(const std::string& path) = 0;
    virtual std::unique_ptr<RawRenderContext> makeRenderContext() = 0;
};

}  // namespace rawkiln
