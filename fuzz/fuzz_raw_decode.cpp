// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: developing small mutated RAW files. The bytes are opened as
// a RAW file; when the engine gives an output image whose extent is at most
// 4 megapixels, the first byte picks a few settings (lens correction, gamut
// mapping, some adjustments) and the image is rendered into a buffer of the
// extent's size, as a decode does. Larger extents are passed over here (the
// resource limits of large files are covered by the hostile-file tests).
#include "engine/libraw/libraw_engine.h"
#include "cli/raw_open.h"
#include "base/whole_pixels.h"
#include "fuzz_temp_file.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr std::uint64_t kMaxPixels = 4u << 20;

void applySettings(rawkiln::RawFilter& filter, std::uint8_t bits)
{
    filter.setLensCorrectionEnabled((bits & 1) != 0);
    filter.setGamutMappingEnabled((bits & 2) != 0);
    if (bits & 4) filter.setLuminanceNoiseReductionAmount(0.5f);
    if (bits & 8) filter.setColorNoiseReductionAmount(0.5f);
    if (bits & 16) filter.setSharpnessAmount(1.0f);
    if (bits & 32) filter.setMoireReductionAmount(2.0f);
    if (bits & 64) filter.setLocalToneMapAmount(1.0f);
    if (bits & 128) filter.setDetailAmount(3.0f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static fuzzing::TempFile file(".dng");
    static std::unique_ptr<rawkiln::RawEngine> engine = rawkiln::makeLibRawEngine();
    if (size < 1) return 0;
    // The last byte holds the settings, so the file itself keeps its header.
    const std::uint8_t bits = data[size - 1];
    if (!file.write(data, size - 1)) return 0;

    std::unique_ptr<rawkiln::RawFilter> filter = engine->filterWithImagePath(file.path());
    if (!filter) return 0;
    rawkiln::selectDecoderVersion(*filter, nullptr);
    const rawkiln::RawSize native = filter->nativeSize();
    if (std::uint64_t(rawkiln::wholePixels(native.width)) * rawkiln::wholePixels(native.height) >
        kMaxPixels)
        return 0;
    applySettings(*filter, bits);
    const std::shared_ptr<const rawkiln::RawImage> image = filter->outputImage();
    if (!image) return 0;
    const rawkiln::RawRect extent = image->extent();
    const std::uint32_t width = rawkiln::wholePixels(extent.width);
    const std::uint32_t height = rawkiln::wholePixels(extent.height);
    if (width == 0 || height == 0 || std::uint64_t(width) * height > kMaxPixels) return 0;

    std::vector<float> buffer(std::size_t(width) * height * 4, 0.0f);
    std::unique_ptr<rawkiln::RawRenderContext> context = engine->makeRenderContext();
    if (context) context->render(*image, buffer.data(), std::size_t(width) * 16, extent);
    return 0;
}
