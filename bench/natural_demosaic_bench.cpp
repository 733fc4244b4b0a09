// Natural-image demosaic benchmark: photographs as ground truth.
//
// Each JPEG named on the command line is decoded, taken to linear light and
// averaged 4 x 4 (so that its own demosaic, sharpening and compression
// artefacts vanish), then written as generated DNGs in all four CFA phases,
// clean and with sensor noise at an ISO-1600-like and an ISO-6400-like level.
// Each DNG is developed by rawkiln's neutral development and by LibRaw's
// dcraw_emu (AHD, DCB, DHT, AAHD; 16-bit linear sRGB, as-shot white balance),
// and each result is measured against the scene it was made from: CPSNR of
// the linear values, CPSNR of the sRGB-encoded values, and the mean a*b*
// error on the strongest 10 % of the scene's edges, a border of 8 pixels
// left out. The generated test scene is measured the same way beside the
// photographs.
//
//   natural_demosaic_bench --rawkiln PATH [--dcraw-emu PATH] [--work DIR]
//                          [--synthetic WIDTHxHEIGHT] image.jpg ...
#include "natural_scenes.h"

#include "testkit/synthetic_dng.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace natural;

struct Noise {
    const char* name;
    double sigma;  // raw units at white (synth::DngOptions::noiseSigma)
    std::uint32_t iso;
};

// Sensor noise levels: the pin fixture's ISO 1600 level, and twice its
// standard deviation for four times the gain.
const Noise kNoises[] = {{"clean", 0.0, 100}, {"ISO 1600", 60.0, 1600}, {"ISO 6400", 120.0, 6400}};
const char* const kPhases[] = {"RGGB", "BGGR", "GRBG", "GBRG"};

struct Developer {
    const char* name;
    int quality;  // dcraw_emu -q, or -1 for rawkiln
};

const Developer kDevelopers[] = {{"rawkiln", -1}, {"AHD (-q 3)", 3}, {"DCB (-q 4)", 4},
                                 {"DHT (-q 11)", 11}, {"AAHD (-q 12)", 12}};
constexpr int kDeveloperCount = int(sizeof kDevelopers / sizeof kDevelopers[0]);
constexpr int kNoiseCount = int(sizeof kNoises / sizeof kNoises[0]);

struct Totals {
    Scores sum[kDeveloperCount][kNoiseCount];
    int count[kDeveloperCount][kNoiseCount] = {};
};

struct Setup {
    std::string rawkiln, dcrawEmu = "dcraw_emu", work = "/tmp";
};

// Every phase and noise level of one scene through every developer; false
// when a development fails.
bool benchScene(const Setup& setup, const std::string& label, const Image& truth, bool synthetic, Totals& totals)
{
    const std::vector<std::size_t> edges = strongestEdges(truth);
    for (int n = 0; n < kNoiseCount; ++n) {
        for (int phase = 0; phase < 4; ++phase) {
            // Files named after the scene, noise and phase (the last
            // developer's result of each is left in the work folder).
            const std::string stem = setup.work + "/" + label + "-" + std::to_string(n) + "-" + kPhases[phase];
            const std::string dng = stem + ".dng";
            synth::DngOptions options;
            options.width = std::uint32_t(truth.width);
            options.height = std::uint32_t(truth.height);
            options.cfa = kPhases[phase];
            options.noiseSigma = kNoises[n].sigma;
            options.iso = kNoises[n].iso;
            options.seed = std::uint64_t(11 + 4 * n + phase);
            if (!synthetic) {
                options.scene = [&truth](double x, double y) {
                    const int cx = std::clamp(int(x), 0, truth.width - 1);
                    const int cy = std::clamp(int(y), 0, truth.height - 1);
                    const float* p = truth.rgb.data() + (std::size_t(cy) * std::size_t(truth.width) + std::size_t(cx)) * 3;
                    return synth::Rgb{p[0], p[1], p[2]};
                };
            }
            if (!synth::writeDng(dng, options)) {
                std::fprintf(stderr, "%s: cannot write %s\n", label.c_str(), dng.c_str());
                return false;
            }
            std::fprintf(stderr, "%-40s %-8s %s:", label.c_str(), kNoises[n].name, kPhases[phase]);
            for (int d = 0; d < kDeveloperCount; ++d) {
                const int q = kDevelopers[d].quality;
                const std::string out = stem + (q < 0 ? ".kvt16" : ".ppm");
                const std::string command =
                    q < 0 ? quoted(setup.rawkiln) + " decode " + quoted(dng) + " " + quoted(out) +
                                " --boost 0 --gamut off --lens-correction off --luma-nr 0 --color-nr 0"
                                " --sharpness 0 --contrast 0 --detail 0 --moire 0 --local-tone 0"
                          : quoted(setup.dcrawEmu) + " -4 -o 1 -w -c 0 -q " + std::to_string(q) + " -Z " +
                                quoted(out) + " " + quoted(dng);
                Image result;
                if (!run(command) || !loadResult(out, result) || result.width != truth.width ||
                    result.height != truth.height) {
                    std::fprintf(stderr, "\n%s: %s failed\n", label.c_str(), kDevelopers[d].name);
                    return false;
                }
                const Scores s = measure(truth, result, edges);
                Scores& t = totals.sum[d][n];
                t.linear += s.linear;
                t.encoded += s.encoded;
                t.edgeChroma += s.edgeChroma;
                ++totals.count[d][n];
                std::fprintf(stderr, " %.1f", s.linear);
            }
            std::fprintf(stderr, "\n");
        }
    }
    return true;
}

void printTable(const char* set, const Totals& totals)
{
    for (int d = 0; d < kDeveloperCount; ++d) {
        std::printf("| %s | %s |", set, kDevelopers[d].name);
        for (int n = 0; n < kNoiseCount; ++n) {
            const double c = std::max(1, totals.count[d][n]);
            const Scores& s = totals.sum[d][n];
            std::printf(" %.2f | %.2f | %.2f |", s.linear / c, s.encoded / c, s.edgeChroma / c);
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Setup setup;
    int synthWidth = 1200, synthHeight = 800;
    std::vector<std::string> images;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rawkiln" && i + 1 < argc) {
            setup.rawkiln = argv[++i];
        } else if (arg == "--dcraw-emu" && i + 1 < argc) {
            setup.dcrawEmu = argv[++i];
        } else if (arg == "--work" && i + 1 < argc) {
            setup.work = argv[++i];
        } else if (arg == "--synthetic" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &synthWidth, &synthHeight) != 2 || synthWidth < 64 ||
                synthHeight < 64) {
                std::fprintf(stderr, "bad --synthetic\n");
                return 2;
            }
            synthWidth &= ~1;
            synthHeight &= ~1;
        } else {
            images.push_back(arg);
        }
    }
    if (setup.rawkiln.empty()) {
        std::fputs("Usage: natural_demosaic_bench --rawkiln PATH [--dcraw-emu PATH] [--work DIR] "
                   "[--synthetic WxH] image.jpg ...\n",
                   stderr);
        return 2;
    }
    Totals natural, synthetic;
    int photos = 0;
    for (const std::string& path : images) {
        Image truth;
        if (!groundTruthFromJpeg(path, truth)) {
            std::fprintf(stderr, "%s: not a JPEG of at least 1024 pixels a side, left out\n", path.c_str());
            continue;
        }
        const std::string label = path.substr(path.find_last_of('/') + 1);
        if (!benchScene(setup, label, truth, false, natural)) {
            return 1;
        }
        ++photos;
    }
    if (!benchScene(setup, "generated-scene", syntheticGroundTruth(synthWidth, synthHeight), true, synthetic)) {
        return 1;
    }
    std::printf("%d photographs (4 x 4 averages) and the generated scene (%dx%d), 4 CFA phases each, "
                "border of %d px left out; means over images and phases.\n"
                "CPSNR in dB (linear / sRGB-encoded), a*b* error on the strongest 10 %% of edges.\n\n",
                photos, synthWidth, synthHeight, kBorder);
    std::printf("| scene | developer |");
    for (const Noise& n : kNoises) {
        std::printf(" %s lin | %s sRGB | %s a*b* |", n.name, n.name, n.name);
    }
    std::printf("\n|---|---|");
    for (int n = 0; n < kNoiseCount; ++n) {
        std::printf("---|---|---|");
    }
    std::printf("\n");
    if (photos > 0) {
        printTable("photographs", natural);
    }
    printTable("generated", synthetic);
    return 0;
}
