// The render and the quantiser of a decode.
//
// The whole image is rendered in one call into one zero-filled buffer of
// 16 bytes a pixel; the quantiser then makes the 6-byte-a-pixel sample array
// in the front of that same buffer and finds the largest sample in the same
// pass. The rest of the render buffer is freed before the all-black test
// and before any file is opened.
#include "cli/render.h"

#include "base/huge_pages.h"
#include "base/whole_pixels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace rawkiln {

namespace {

constexpr const char* kMessageExtent = "Invalid Apple RAW extent %.2fx%.2f\n";
constexpr const char* kMessageNoMemory = "Not enough memory for a %ux%u image\n";

// Pixel counts whose buffers could not be addressed at all.
bool bufferSizeFits(std::uint64_t pixelCount, std::uint64_t bytesPerPixel)
{
    return pixelCount <= SIZE_MAX / bytesPerPixel;
}

}  // namespace

bool renderToFloatRgba(RawFilter& filter, RawEngine& engine, RenderedImage& out,
                       std::FILE* err)
{
    const std::shared_ptr<const RawImage> image = filter.outputImage();
    if (!image) {
        std::fputs(kMessageNoOutputImage, err);
        return false;
    }
    std::unique_ptr<RawRenderContext> context = engine.makeRenderContext();

    const RawRect extent = image->extent();
    const double extentWidth = rectWidth(extent);
    const double extentHeight = rectHeight(extent);
    const std::uint32_t width = wholePixels(extentWidth);
    if (width == 0) {
        std::fprintf(err, kMessageExtent, extentWidth, extentHeight);
        return false;
    }
    const std::uint32_t height = wholePixels(extentHeight);
    if (height == 0) {
        std::fprintf(err, kMessageExtent, extentWidth, extentHeight);
        return false;
    }

    const std::uint64_t pixelCount = std::uint64_t{width} * height;
    float* buffer = nullptr;
    if (bufferSizeFits(pixelCount, 16)) {
        // calloc: zero-filled, and the kernel's zero pages make that cheap.
        buffer = static_cast<float*>(std::calloc(static_cast<std::size_t>(pixelCount) * 4,
                                                 sizeof(float)));
        adviseHugePages(buffer, static_cast<std::size_t>(pixelCount) * 16);
        prefaultPages(buffer, static_cast<std::size_t>(pixelCount) * 16);
    }
    if (buffer == nullptr) {
        std::fprintf(err, kMessageNoMemory, width, height);
        return false;
    }
    out.width = width;
    out.height = height;
    out.rgba.reset(buffer);

    if (context) {
        context->render(*image, buffer, std::size_t{width} * 16, extent);
    }
    return true;
}

std::uint16_t quantizeSample(float value)
{
    // Written so that the common case takes two comparisons: NaN and
    // everything up to 0 fail the first test, +infinity is caught above 1.
    if (!(value > 0.0f)) {
        return 0;
    }
    if (value >= 1.0f) {
        return value == std::numeric_limits<float>::infinity() ? 0 : 65535;
    }
    const float scaled = value * 65535.0f;
    // In double, adding the half is exact, so this rounds half away from
    // zero for the non-negative product.
    return static_cast<std::uint16_t>(static_cast<double>(scaled) + 0.5);
}

std::uint16_t quantizeToRgb16(const float* rgba, std::uint64_t pixelCount,
                              std::uint16_t* samples)
{
    // Two threads over halves of the image; each keeps its own maximum, so
    // the result does not depend on how the work was split.
    auto convert = [rgba, samples](std::uint64_t begin, std::uint64_t end) {
        std::uint16_t largest = 0;
        for (std::uint64_t p = begin; p < end; ++p) {
            const float* px = rgba + 4 * p;
            std::uint16_t* out = samples + 3 * p;
            const std::uint16_t r = quantizeSample(px[0]);
            const std::uint16_t g = quantizeSample(px[1]);
            const std::uint16_t b = quantizeSample(px[2]);
            out[0] = r;
            out[1] = g;
            out[2] = b;
            largest = std::max({largest, r, g, b});
        }
        return largest;
    };
    // In place (the samples over the floats), pixel p's samples go to bytes
    // 6p..6p+5 and its floats come from bytes 16p..16p+15: going forward in
    // one pass, every write lands on floats already read.
    constexpr std::uint64_t kSplitThreshold = 1u << 18;
    if (pixelCount < kSplitThreshold || static_cast<const void*>(samples) == static_cast<const void*>(rgba)) {
        return convert(0, pixelCount);
    }
    const std::uint64_t half = pixelCount / 2;
    std::uint16_t firstLargest = 0;
    std::thread worker([&] { firstLargest = convert(0, half); });
    const std::uint16_t secondLargest = convert(half, pixelCount);
    worker.join();
    return std::max(firstLargest, secondLargest);
}

bool quantizeRendered(RenderedImage& rendered, Rgb16Image& out, std::FILE* err)
{
    // The samples take the first 6 of the render buffer's 16 bytes a pixel;
    // the rest of the buffer is then handed back. No second full-size
    // buffer is ever needed, nor its pages taken from the system.
    const std::uint64_t pixelCount = std::uint64_t{rendered.width} * rendered.height;
    float* rgba = rendered.rgba.get();
    const std::uint16_t largest = quantizeToRgb16(rgba, pixelCount, reinterpret_cast<std::uint16_t*>(rgba));
    void* samples = rendered.rgba.release();
    if (void* smaller = std::realloc(samples, static_cast<std::size_t>(pixelCount) * 6)) {
        samples = smaller;
    }
    out.width = rendered.width;
    out.height = rendered.height;
    out.samples.reset(static_cast<std::uint16_t*>(samples));
    if (largest == 0) {
        std::fputs(kMessageAllBlack, err);
        return false;
    }
    return true;
}

}  // namespace rawkiln
