// SPDX-License-Identifier: GPL-3.0-or-later
// Developing the filter's output image into a float RGBA buffer, and turning
// that buffer into 16-bit RGB samples, with the refusals of a missing image,
// an empty extent and an all-black result.
#pragma once

#include "engine/raw_engine.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace rawkiln {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// W x H pixels of four floats R, G, B, A, rows without gaps.
struct RenderedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::unique_ptr<float[], FreeDeleter> rgba;
};

// W x H x 3 samples R, G, B, in the pixel order of the render.
struct Rgb16Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::unique_ptr<std::uint16_t[], FreeDeleter> samples;
};

inline constexpr const char* kMessageNoOutputImage = "CIRAWFilter outputImage was nil\n";
inline constexpr const char* kMessageAllBlack = "CIRAWFilter outputImage rendered all-black image\n";
// An allocation failing before the image's size is known.
inline constexpr const char* kMessageOutOfMemory = "Not enough memory to decode the image\n";

// On failure one message line has gone to `err`.
bool renderToFloatRgba(RawFilter& filter, RawEngine& engine, RenderedImage& out,
                       std::FILE* err);

// One sample: not finite gives 0, else clamp to [0, 1], times 65535 in single
// precision, rounded half away from zero.
std::uint16_t quantizeSample(float value);

// rgba holds 4 x pixelCount floats (alpha never read); samples receives
// 3 x pixelCount values, either a buffer of its own or `rgba` itself (the
// samples then fill the first 6 x pixelCount bytes). Gives the largest
// sample.
std::uint16_t quantizeToRgb16(const float* rgba, std::uint64_t pixelCount,
                              std::uint16_t* samples);

// Converts the render buffer into the sample array in place, hands the rest
// of the buffer back, and refuses an all-black result. On failure one
// message line has gone to `err`.
bool quantizeRendered(RenderedImage& rendered, Rgb16Image& out, std::FILE* err);

}  // namespace rawkiln
