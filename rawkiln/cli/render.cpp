// SPDX-License-Identifier: GPL-3.0-or-later
// The render and the quantiser of a decode.
//
// The whole image is rendered in one call into one zero-filled buffer of
// 16 bytes a pixel; the quantiser then makes the 6-byte-a-pixel sample array
// in the front of that same buffer and finds the largest sample in the same
// pass. The rest of the render buffer is freed before the all-black test
// and before any file is opened.
#include "cli/render.h"

#include "base/huge_pages.h"
#include "base/parallel_rows.h"
#include "base/whole_pixels.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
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

    // A render that failed left the buffer zero (the all-black refusal);
    // one that ran out of memory fails here with the memory message.
    if (context && context->render(*image, buffer, std::size_t{width} * 16, extent) ==
                       RenderOutcome::OutOfMemory) {
        out.rgba.reset();
        std::fprintf(err, kMessageNoMemory, width, height);
        return false;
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

namespace {

// quantizeSample without branches, so that a run of samples is converted
// with vector instructions: the value is clamped first (NaN to 0, anything
// from 1 up to 1), the product is the same single-precision product, and
// its rounding is exact: below 65536 the product minus its integer part is
// exact in float, so "integer part + (fraction >= 0.5)" is the rounding of
// product + 0.5. Only +infinity, clamped to 1, is then set to 0.
inline std::uint16_t quantizeBranchFree(float value)
{
    // Written as minimum, maximum and masks, so that no branch is left in
    // the loop (0 < NaN is false: NaN goes to 0).
    const float positive = 0.0f < value ? value : 0.0f;
    const float clamped = 1.0f < positive ? 1.0f : positive;
    const float scaled = clamped * 65535.0f;
    const int whole = static_cast<int>(scaled);
    const int rounded = whole + static_cast<int>(scaled - static_cast<float>(whole) >= 0.5f);
    const int keep = -static_cast<int>(value != std::numeric_limits<float>::infinity());
    return static_cast<std::uint16_t>(rounded & keep);
}

// Pixels [begin, end): samples to `samples`, floats from `rgba`; returns
// the largest sample.
std::uint16_t convertRun(const float* rgba, std::uint16_t* samples, std::uint64_t begin, std::uint64_t end)
{
    std::uint16_t largest = 0;
    // A run of 256 pixels at a time: all four floats of each pixel
    // converted in one contiguous loop, which the compiler fills with vector
    // instructions, alpha's samples then set to 0 so that the largest is
    // taken over all of them alike; then each pixel's first three samples
    // packed 6 bytes apart (an 8-byte copy that the next pixel's overwrites
    // in part). Copying the run out cannot overwrite a float not yet read
    // (see quantizeToRgb16).
    constexpr std::uint64_t kRun = 256;
    std::uint16_t quantised[4 * kRun];
    unsigned char packed[6 * kRun + 2];
    for (std::uint64_t p0 = begin; p0 < end; p0 += kRun) {
        const std::size_t n = std::size_t(std::min(kRun, end - p0));
        const float* px = rgba + 4 * p0;
        for (std::size_t j = 0; j < 4 * n; ++j) {
            quantised[j] = quantizeBranchFree(px[j]);
        }
        for (std::size_t i = 0; i < n; ++i) {
            quantised[4 * i + 3] = 0;
        }
        std::uint16_t runLargest = 0;
        for (std::size_t j = 0; j < 4 * n; ++j) {
            runLargest = std::max(runLargest, quantised[j]);
        }
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(packed + 6 * i, quantised + 4 * i, 8);
        }
        std::memcpy(samples + 3 * p0, packed, n * 6);
        largest = std::max(largest, runLargest);
    }
    return largest;
}

}  // namespace

std::uint16_t quantizeToRgb16(const float* rgba, std::uint64_t pixelCount,
                              std::uint16_t* samples)
{
    // The image goes in chunks to every core; each chunk keeps its own
    // maximum, so the result does not depend on how the work was split.
    //
    // In place (the samples over the floats), pixel p's samples go to bytes
    // 6p..6p+5 and its floats come from bytes 16p..16p+15. Within a chunk,
    // going forward, every write lands on floats already read. A chunk's
    // samples also land on the floats of chunks at about 3/8 of its
    // position, far behind it: a chunk waits before writing until those
    // chunks are done, which at the image's start is the one before it and
    // later practically never.
    constexpr std::uint64_t kChunk = 1u << 16;
    const bool inPlace = static_cast<const void*>(samples) == static_cast<const void*>(rgba);
    const std::uint64_t chunks = (pixelCount + kChunk - 1) / kChunk;
    const int cores = workerCount();
    if (chunks <= 1 || cores <= 1) {
        return convertRun(rgba, samples, 0, pixelCount);
    }
    // The bookkeeping is made before any sample is written: without memory
    // for it the image is converted on this thread alone.
    std::vector<std::atomic<bool>> done;
    std::vector<std::uint16_t> largest;
    try {
        done = std::vector<std::atomic<bool>>(chunks);
        largest.assign(static_cast<std::size_t>(cores), 0);
    } catch (const std::bad_alloc&) {
        return convertRun(rgba, samples, 0, pixelCount);
    }
    for (std::atomic<bool>& d : done) {
        d.store(false, std::memory_order_relaxed);
    }
    std::atomic<std::uint64_t> next{0};
    auto work = [&] {
        std::uint16_t largest = 0;
        for (std::uint64_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
            const std::uint64_t begin = c * kChunk, end = std::min(pixelCount, begin + kChunk);
            if (inPlace && c > 0) {
                // The last float pixel this chunk's samples reach, and its chunk.
                const std::uint64_t reach = std::min(c - 1, (6 * end - 1) / 16 / kChunk);
                for (std::uint64_t j = 0; j <= reach; ++j) {
                    while (!done[j].load(std::memory_order_acquire)) {
                        std::this_thread::yield();
                    }
                }
            }
            largest = std::max(largest, convertRun(rgba, samples, begin, end));
            done[c].store(true, std::memory_order_release);
        }
        return largest;
    };
    // However many workers could be started, each takes chunks in turn; a
    // chunk waits only for chunks taken before it, so one worker alone goes
    // through them all.
    parallelWorkers(cores, [&](int worker, int) { largest[static_cast<std::size_t>(worker)] = work(); });
    return *std::max_element(largest.begin(), largest.end());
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
