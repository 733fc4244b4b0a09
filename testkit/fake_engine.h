// SPDX-License-Identifier: GPL-3.0-or-later
// A scriptable RAW engine for the tests of the tool logic: every answer is a
// public field, and every call is written to a shared log so tests can check
// which queries and setters ran, and in what order.
#pragma once

#include "engine/raw_engine.h"

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rawkiln::testing {

// One script is shared by reference between the filters and render contexts an engine makes.
// Setters write into it, so a later getter on any of them sees the new value.
struct FakeScript {
    // nullopt stands for an engine that cannot report its versions.
    std::optional<std::vector<std::string>> versions = std::vector<std::string>{"9"};
    std::optional<std::string> version = std::string("9");
    RawSize native{600.0, 400.0};
    bool hasImage = true;
    RawRect extent{0.0, 0.0, 600.0, 400.0};
    bool allSupported = true;
    // A query name found here wins over allSupported.
    std::map<std::string, bool> supported;  // overrides by query name
    // A name missing here reads as 0.
    std::map<std::string, float> amounts;   // current amounts by name
    bool gamut = true;
    bool lens = true;
    // Fills the render buffer; empty: write nothing.
    std::function<void(float* buffer, std::size_t rowBytes, const RawRect& bounds)> paint;
    // What the render call gives after painting.
    RenderOutcome renderOutcome = RenderOutcome::Rendered;
};

// The extent is copied when the image is made, so changing the script later does not change an
// image already handed out.
class FakeImage final : public RawImage {
public:
    explicit FakeImage(RawRect extent) : extent_(extent) {}
    RawRect extent() const override { return extent_; }

private:
    RawRect extent_;
};

class FakeFilter final : public RawFilter {
public:
    // Holds references only, so the script and the log must outlive the filter.
    FakeFilter(FakeScript& script, std::vector<std::string>& log) : s_(script), log_(log) {}

    std::optional<std::vector<std::string>> supportedDecoderVersions() const override
    {
        log_.push_back("supportedDecoderVersions");
        return s_.versions;
    }
    std::optional<std::string> decoderVersion() const override
    {
        log_.push_back("decoderVersion");
        return s_.version;
    }
    void setDecoderVersion(const std::string& v) override
    {
        log_.push_back("setDecoderVersion:" + v);
        s_.version = v;
    }
    RawSize nativeSize() const override
    {
        log_.push_back("nativeSize");
        return s_.native;
    }
    // Logged even when it returns null. Each call makes a new image from the extent the script
    // holds at that moment.
    std::shared_ptr<const RawImage> outputImage() override
    {
        log_.push_back("outputImage");
        if (!s_.hasImage) {
            return nullptr;
        }
        return std::make_shared<FakeImage>(s_.extent);
    }

    // Each support query logs its own name and then answers from the overrides or allSupported.
    bool isLuminanceNoiseReductionSupported() const override { return query("isLuminanceNoiseReductionSupported"); }
    bool isColorNoiseReductionSupported() const override { return query("isColorNoiseReductionSupported"); }
    bool isSharpnessSupported() const override { return query("isSharpnessSupported"); }
    bool isContrastSupported() const override { return query("isContrastSupported"); }
    bool isDetailSupported() const override { return query("isDetailSupported"); }
    bool isMoireReductionSupported() const override { return query("isMoireReductionSupported"); }
    bool isLocalToneMapSupported() const override { return query("isLocalToneMapSupported"); }
    bool isLensCorrectionSupported() const override { return query("isLensCorrectionSupported"); }

    // Getters log just their name. Setters add the new state, as in "setLensCorrectionEnabled:0",
    // and store it in the script.
    bool isLensCorrectionEnabled() const override { log_.push_back("isLensCorrectionEnabled"); return s_.lens; }
    void setLensCorrectionEnabled(bool e) override { log_.push_back(std::string("setLensCorrectionEnabled:") + (e ? "1" : "0")); s_.lens = e; }
    bool isGamutMappingEnabled() const override { log_.push_back("isGamutMappingEnabled"); return s_.gamut; }
    void setGamutMappingEnabled(bool e) override { log_.push_back(std::string("setGamutMappingEnabled:") + (e ? "1" : "0")); s_.gamut = e; }

    // Amount getters leave no log entry, only the setters do, so the log shows the writes to
    // amounts but never their reads.
    float luminanceNoiseReductionAmount() const override { return amount("luminanceNoiseReductionAmount"); }
    void setLuminanceNoiseReductionAmount(float a) override { set("luminanceNoiseReductionAmount", a); }
    float colorNoiseReductionAmount() const override { return amount("colorNoiseReductionAmount"); }
    void setColorNoiseReductionAmount(float a) override { set("colorNoiseReductionAmount", a); }
    float sharpnessAmount() const override { return amount("sharpnessAmount"); }
    void setSharpnessAmount(float a) override { set("sharpnessAmount", a); }
    float contrastAmount() const override { return amount("contrastAmount"); }
    void setContrastAmount(float a) override { set("contrastAmount", a); }
    float detailAmount() const override { return amount("detailAmount"); }
    void setDetailAmount(float a) override { set("detailAmount", a); }
    float moireReductionAmount() const override { return amount("moireReductionAmount"); }
    void setMoireReductionAmount(float a) override { set("moireReductionAmount", a); }
    float localToneMapAmount() const override { return amount("localToneMapAmount"); }
    void setLocalToneMapAmount(float a) override { set("localToneMapAmount", a); }
    float boostAmount() const override { return amount("boostAmount"); }
    void setBoostAmount(float a) override { set("boostAmount", a); }
    float boostShadowAmount() const override { return amount("boostShadowAmount"); }
    void setBoostShadowAmount(float a) override { set("boostShadowAmount", a); }

    // Draft mode and the scale factor are only logged, never stored, so nothing can read them
    // back.
    void setDraftModeEnabled(bool e) override { log_.push_back(std::string("setDraftModeEnabled:") + (e ? "1" : "0")); }
    void setScaleFactor(float f) override { log_.push_back("setScaleFactor:" + formatFloat(f)); }

    // %.9g gives enough digits to round-trip any float: 0.5f prints "0.5", 1.0f prints "1" and
    // 0.1f prints "0.100000001".
    static std::string formatFloat(float f)
    {
        char text[64];
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(f));
        return text;
    }

private:
    // Logs the name before the lookup, so an overridden query is still recorded.
    bool query(const std::string& name) const
    {
        log_.push_back(name);
        const auto it = s_.supported.find(name);
        return it != s_.supported.end() ? it->second : s_.allSupported;
    }
    float amount(const std::string& name) const
    {
        const auto it = s_.amounts.find(name);
        return it != s_.amounts.end() ? it->second : 0.0f;
    }
    void set(const std::string& name, float a)
    {
        // Entries look like "set:sharpnessAmount=0.5".
        log_.push_back("set:" + name + "=" + formatFloat(a));
        s_.amounts[name] = a;
    }

    FakeScript& s_;
    std::vector<std::string>& log_;
};

class FakeRenderContext final : public RawRenderContext {
public:
    explicit FakeRenderContext(FakeScript& script, std::vector<std::string>& log)
        : s_(script), log_(log)
    {
    }
    // The image argument is ignored. The log records rowBytes and the bounds size, as in
    // "render:rowBytes=2400,bounds=600x400", and the size is turned to float before formatting.
    RenderOutcome render(const RawImage&, float* buffer, std::size_t rowBytes, const RawRect& bounds) override
    {
        log_.push_back("render:rowBytes=" + std::to_string(rowBytes) + ",bounds=" +
                       FakeFilter::formatFloat(float(bounds.width)) + "x" +
                       FakeFilter::formatFloat(float(bounds.height)));
        // The outcome is returned whether or not a painter is set.
        if (s_.paint) {
            s_.paint(buffer, rowBytes, bounds);
        }
        return s_.renderOutcome;
    }

private:
    FakeScript& s_;
    std::vector<std::string>& log_;
};

// Tests set script and opens before the code under test runs. Every filter and context this engine
// makes shares its script and log.
class FakeEngine final : public RawEngine {
public:
    FakeScript script;
    std::vector<std::string> log;
    bool opens = true;
    std::vector<std::string> openedPaths;

    std::unique_ptr<RawFilter> filterWithImagePath(const std::string& path) override
    {
        // The path is recorded even when opens is false and the call returns null.
        openedPaths.push_back(path);
        if (!opens) {
            return nullptr;
        }
        return std::make_unique<FakeFilter>(script, log);
    }
    std::unique_ptr<RawRenderContext> makeRenderContext() override
    {
        return std::make_unique<FakeRenderContext>(script, log);
    }
};

}  // namespace rawkiln::testing
