// SPDX-License-Identifier: GPL-3.0-or-later
// Lens-resampling benchmark: an image of fine detail and sharp edges
// (default 3464 x 2310, 8 MP) resampled through the grid of the Nikon
// 24-120 mm zoom's profile on its D750 (distortion, TCA and vignetting in
// one pass), in two passes and with the 8 x 8 taps; the fastest wall time
// of each over the runs, with all cores, the CPU time over the wall time of
// all its runs (how many cores were kept busy), and how far the two differ.
// The whole of applyLensCorrection() (grid included) is timed too.
//
//   resample_bench [--size WIDTHxHEIGHT] [--runs N] [--focal MM] [--only TEXT] [--workers N]
// --only times the ways whose name holds TEXT (for a profiler); --workers
// runs the two passes on N threads instead of one a core.
#include "lens/lensfun_profile.h"
#include "lens/resample.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The process's CPU time (all its threads), in milliseconds.
double cpuMs()
{
    return double(std::clock()) * 1e3 / double(CLOCKS_PER_SEC);
}

// Gratings up to 0.3 cycles a pixel in three directions and squares with
// sharp edges, a little different in each channel.
void fillScene(std::vector<float>& rgba, int w, int h)
{
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double a = 0.3 * x + 0.05 * y, b = 0.07 * x - 0.27 * y, c = 0.2 * (x + y);
            double v = 0.45 + 0.1 * std::cos(2 * M_PI * a * 0.8) + 0.08 * std::cos(2 * M_PI * b) +
                       0.06 * std::cos(2 * M_PI * c * 0.7);
            v += ((x / 37 + y / 29) % 2 == 0) ? 0.2 : 0.0;
            float* p = rgba.data() + 4 * (std::size_t(y) * std::size_t(w) + std::size_t(x));
            for (int k = 0; k < 3; ++k) {
                p[k] = float(v * (0.9 + 0.05 * k));
            }
            p[3] = 1.0f;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int width = 3464, height = 2310, runs = 5, workers = 0;
    float focal = 24.0f;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--size" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 16 || height < 16) {
                std::fprintf(stderr, "bad --size\n");
                return 2;
            }
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--focal" && i + 1 < argc) {
            focal = float(std::atof(argv[++i]));
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (arg == "--workers" && i + 1 < argc) {
            workers = std::max(0, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: resample_bench [--size WxH] [--runs N] [--focal MM] [--only TEXT] [--workers N]\n");
            return 2;
        }
    }
    rawkiln::LensQuery query;
    query.make = "NIKON CORPORATION";
    query.model = "NIKON D750";
    query.lensMake = "Nikon";
    query.lensModel = "AF-S Nikkor 24-120mm f/4G ED VR";
    query.focalLength = focal;
    query.aperture = 4.0f;
    const auto lens = rawkiln::findLensCorrection(query);
    rawkiln::SourceGrid grid;
    if (lens == nullptr || !rawkiln::lensSourceGrid(*lens, width, height, grid)) {
        std::fprintf(stderr, "no profile for the lens\n");
        return 1;
    }
    const std::size_t floats = 4 * std::size_t(width) * std::size_t(height);
    std::vector<float> scene(floats);
    fillScene(scene, width, height);

    struct Way {
        const char* name;
        std::function<bool(const rawkiln::FloatImage&)> run;
    };
    const auto throughGrid = [&](bool twoPass) {
        return [&grid, twoPass, workers](const rawkiln::FloatImage& v) {
            rawkiln::Resampler r;
            if (!r.prepare(v.width, v.height, grid, twoPass) || r.twoPass() != twoPass) {
                return false;
            }
            r.run(v, workers);
            return true;
        };
    };
    const Way ways[] = {
        {"two passes", throughGrid(true)},
        {"8 x 8 taps", throughGrid(false)},
        {"applyLensCorrection", [&](const rawkiln::FloatImage& v) { return rawkiln::applyLensCorrection(*lens, v); }},
    };
    const double pixels = double(width) * double(height);
    std::printf("lens resampling on %dx%d (%.1f MP), Nikon 24-120 mm at %.0f mm, fastest of %d runs:\n", width,
                height, pixels / 1e6, double(focal), runs);
    std::vector<float> outputs[2];
    for (int k = 0; k < 3; ++k) {
        const Way& way = ways[k];
        if (!only.empty() && std::string(way.name).find(only) == std::string::npos) {
            continue;
        }
        std::vector<float> work(floats);
        double best = 1e30, wall = 0, cpu = 0;
        for (int r = 0; r < runs; ++r) {
            std::memcpy(work.data(), scene.data(), floats * sizeof(float));
            const double cpu0 = cpuMs();
            const auto start = Clock::now();
            if (!way.run(rawkiln::FloatImage{work.data(), width, height})) {
                std::fprintf(stderr, "%s refused\n", way.name);
                return 1;
            }
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            best = std::min(best, ms);
            wall += ms;
            cpu += cpuMs() - cpu0;
        }
        // A digest of the result's bytes, to compare builds.
        std::uint64_t digest = 1469598103934665603ull;
        const auto* bytes = reinterpret_cast<const unsigned char*>(work.data());
        for (std::size_t i = 0; i < floats * sizeof(float); ++i) {
            digest = (digest ^ bytes[i]) * 1099511628211ull;
        }
        std::printf("  %-20s %8.1f ms  %6.2f ns a pixel  %4.0f %% CPU  (result %016llx)\n", way.name, best,
                    best * 1e6 / pixels, 100.0 * cpu / wall, static_cast<unsigned long long>(digest));
        if (k < 2) {
            outputs[k] = std::move(work);
        }
    }
    if (!outputs[0].empty() && !outputs[1].empty()) {
        double most = 0, squares = 0;
        for (std::size_t i = 0; i < floats; ++i) {
            if (i % 4 != 3) {
                const double d = double(outputs[0][i]) - double(outputs[1][i]);
                most = std::max(most, std::fabs(d));
                squares += d * d;
            }
        }
        std::printf("  two passes against 8 x 8 taps: most %.5f, rms %.6f (scene range about 0.8)\n", most,
                    std::sqrt(squares / (0.75 * double(floats))));
    }
    return 0;
}
