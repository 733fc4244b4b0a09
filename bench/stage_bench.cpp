// SPDX-License-Identifier: GPL-3.0-or-later
// Stage benchmark: develops a generated noisy mosaic (default 6000 x 4000)
// with the demosaic stage, then times every float stage at its largest
// amount on a fresh copy of that image, and the finishing pass with the
// defaults. Prints the fastest wall time of each over the runs (the least
// disturbed by other work on the machine) in milliseconds and in
// nanoseconds a pixel, with all cores.
//
//   stage_bench [--size WIDTHxHEIGHT] [--runs N] [--iso N] [--only TEXT]
// --only times the stages whose name holds TEXT (for a profiler).
#include "engine/libraw/mosaic.h"
#include "stages/base_curve.h"
#include "stages/chroma_denoise.h"
#include "stages/contrast.h"
#include "stages/demosaic.h"
#include "stages/detail.h"
#include "stages/finishing.h"
#include "stages/gamut_map.h"
#include "stages/local_tone.h"
#include "stages/luma_denoise.h"
#include "stages/moire.h"
#include "stages/noise_estimate.h"
#include "stages/sharpen.h"
#include "testkit/synthetic_dng.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Takes the minimum of the run times; the vector is never empty here, because runs is held at 1 or
// more.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The name is both the label printed and the text --only searches, and one name is matched exactly
// below to leave that row out of the total.
struct Stage {
    const char* name;
    std::function<void(const rawkiln::FloatImage&)> run;
};

}  // namespace

int main(int argc, char** argv)
{
    int width = 6000, height = 4000, runs = 5;
    float iso = 1600.0f;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--size" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 16 || height < 16) {
                std::fprintf(stderr, "bad --size\n");
                return 2;
            }
        } else if (arg == "--runs" && i + 1 < argc) {
            // A value atoi cannot read gives 0, which becomes 1 run.
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--iso" && i + 1 < argc) {
            iso = float(std::atof(argv[++i]));
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: stage_bench [--size WxH] [--runs N] [--iso N] [--only TEXT]\n");
            return 2;
        }
    }

    synth::DngOptions options;
    // Clearing the lowest bit makes each side even, so a requested 6001 x 4001 becomes 6000 x
    // 4000.
    options.width = std::uint32_t(width) & ~1u;
    options.height = std::uint32_t(height) & ~1u;
    options.noiseSigma = 20.0;
    const std::vector<std::uint8_t> dng = synth::makeDng(options);
    // LibRaw reads the generated DNG straight from memory, never from a file.
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    // open_buffer takes a non-const pointer, hence the cast.
    if (raw->open_buffer(const_cast<std::uint8_t*>(dng.data()), dng.size()) != LIBRAW_SUCCESS ||
        raw->unpack() != LIBRAW_SUCCESS) {
        std::fprintf(stderr, "LibRaw could not read the generated DNG\n");
        return 1;
    }
    rawkiln::BayerMosaic m;
    float matrix[3][3];
    int flip = 0;
    // A non-null return is treated as the reason the file cannot be used; nullptr means m, matrix
    // and flip were filled.
    if (rawkiln::bayerMosaicFrom(*raw, m, matrix, flip) != nullptr) {
        std::fprintf(stderr, "generated DNG is not a plain mosaic\n");
        return 1;
    }
    // The timed size comes from the mosaic and its flip, not from --size, so the printed
    // dimensions can differ from the request.
    const int w = rawkiln::demosaicOutputWidth(m, flip);
    const int h = rawkiln::demosaicOutputHeight(m, flip);
    const std::size_t floats = std::size_t(w) * std::size_t(h) * 4;
    std::vector<float> developed(floats);
    // The stride is in bytes: four floats of four bytes a pixel, so 6000 pixels make 96000 bytes a
    // row.
    if (!rawkiln::demosaicBayerToSrgb(m, matrix, flip, developed.data(), std::size_t(w) * 16)) {
        std::fprintf(stderr, "stage refused the mosaic\n");
        return 1;
    }
    // The noise stages follow the mosaic's measured noise, as in a decode.
    const rawkiln::DevelopedNoise sigma = rawkiln::developedNoise(rawkiln::estimateMosaicNoise(m), matrix);
    // LibRaw is freed once the mosaic, matrix and noise are taken from it, so the timed stages run
    // without it in memory.
    raw.reset();
    // Every stage works in place on the view it is given; the lambdas hold sigma by reference,
    // which lives until main returns.
    const Stage stages[] = {
        {"luma noise reduction 1", [&](const rawkiln::FloatImage& v) { rawkiln::applyLumaDenoise(v, 1.0f, sigma); }},
        {"colour noise reduction 1", [&](const rawkiln::FloatImage& v) { rawkiln::applyChromaDenoise(v, 1.0f, sigma); }},
        {"moire reduction 3", [&](const rawkiln::FloatImage& v) { rawkiln::applyMoireReduction(v, 3.0f); }},
        {"sharpness 1", [&](const rawkiln::FloatImage& v) { rawkiln::applySharpen(v, 1.0f, rawkiln::noiseForSigma(0.01f)); }},
        {"detail 3", [&](const rawkiln::FloatImage& v) { rawkiln::applyDetail(v, 3.0f, sigma.luma.sigmaAt(1.0f)); }},
        {"local tone 1", [&](const rawkiln::FloatImage& v) { rawkiln::applyLocalToneMap(v, 1.0f); }},
        {"finishing, defaults", [&](const rawkiln::FloatImage& v) {
             // Finishing runs over the flat RGBA pixel array, so it is given the pixel count
             // rather than the view.
             rawkiln::applyFinishingPixels(rawkiln::contrastShape(0.0f), rawkiln::BaseCurve{1.0f, 1.0f, 1.0f},
                                           true, v.rgba, std::size_t(v.width) * std::size_t(v.height));
         }},
        {"finishing, all at max", [&](const rawkiln::FloatImage& v) {
             rawkiln::applyFinishingPixels(rawkiln::contrastShape(1.0f), rawkiln::BaseCurve{1.0f, 2.0f, 1.0f},
                                           true, v.rgba, std::size_t(v.width) * std::size_t(v.height));
         }},
    };

    const double pixels = double(w) * double(h);
    std::printf("float stages on %dx%d (%.1f MP), noise of ISO %.0f, fastest of %d runs:\n", w, h,
                pixels / 1e6, double(iso), runs);
    // One buffer serves every stage and run; it is refilled from the developed image before each
    // run because the stages overwrite it.
    std::vector<float> work(floats);
    double total = 0;
    for (const Stage& s : stages) {
        if (!only.empty() && std::string(s.name).find(only) == std::string::npos) {
            continue;
        }
        std::vector<double> t;
        for (int r = 0; r < runs; ++r) {
            std::memcpy(work.data(), developed.data(), floats * sizeof(float));
            // Only the stage call is timed; the copy that restores the input comes before the
            // clock starts.
            const auto start = Clock::now();
            s.run(rawkiln::FloatImage{work.data(), w, h});
            t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        const double ms = fastest(t);
        // The defaults pass is left out of the total, so the total counts each stage once at its
        // largest amount, with "all at max" standing for finishing. Under --only it sums just the
        // stages that ran.
        if (std::strcmp(s.name, "finishing, defaults") != 0) {
            total += ms;
        }
        std::printf("  %-26s %8.1f ms  %6.2f ns a pixel\n", s.name, ms, ms * 1e6 / pixels);
    }
    // The total is the sum of the fastest times, and each may come from a different run.
    std::printf("  %-26s %8.1f ms  %6.2f ns a pixel\n", "all adjustments", total, total * 1e6 / pixels);
    return 0;
}
