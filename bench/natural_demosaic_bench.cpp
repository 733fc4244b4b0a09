// SPDX-License-Identifier: GPL-3.0-or-later
// Natural-image demosaic benchmark: photographs as ground truth.
//
// Each JPEG named on the command line is decoded, taken to linear light and
// averaged 4 x 4 (so that its own demosaic, sharpening and compression
// artefacts vanish), then written as generated DNGs in all four CFA phases,
// clean and with sensor noise at an ISO-1600-like and an ISO-6400-like level,
// and at the strong levels of small-pixel sensors (full well 2000 electrons
// and read noise 3 at raw white, ISO-1600-like; 500 and 2.5, ISO-6400-like).
// Scenes the corpus has few of (bright saturated markings on white, smooth
// saturated surfaces, fine texture) are made and measured beside them.
// Each DNG is developed by rawkiln's neutral development, by LibRaw's
// dcraw_emu (AHD, DCB, DHT, AAHD; 16-bit linear sRGB, as-shot white balance)
// and by rawtherapee-cli (AMaZE, RCD) with a neutral processing profile the
// bench writes (as-shot white balance, the DNG's matrix, sRGB output, 16-bit
// TIFF, no curve, sharpening, noise reduction or raw corrections; read back
// through the sRGB curve to linear values), and each result is measured against the scene it was made from: CPSNR of
// the linear values, CPSNR of the sRGB-encoded values, and the mean a*b*
// error on the strongest 10 % of the scene's edges, a border of 8 pixels
// left out. The generated test scene is measured the same way beside the
// photographs.
//
//   natural_demosaic_bench --rawkiln PATH [--dcraw-emu PATH] [--rawtherapee PATH]
//                          [--work DIR] [--only NAME,...] [--synthetic WIDTHxHEIGHT]
//                          [--levels N] [--scenes NAME,...] image.jpg ...
// --only runs the named developers alone (rawkiln, AHD, DCB, DHT, AAHD,
// AMaZE, RCD); a --rawtherapee of "none" leaves AMaZE and RCD out.
// --levels runs the first N noise levels only (1: clean), --scenes the
// named scenes only (file names of the photographs, made-..., generated-scene).
#include "natural_scenes.h"

#include "testkit/synthetic_dng.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace natural;

struct Noise {
    const char* name;
    double sigma;  // raw units at white (synth::DngOptions::noiseSigma)
    std::uint32_t iso;
    double fullWell, readNoise;  // electrons at raw white (synth::DngOptions), when fullWell > 0
};

// Sensor noise levels: the pin fixture's ISO 1600 level, twice its
// standard deviation for four times the gain, and the strong levels.
const Noise kNoises[] = {{"clean", 0.0, 100, 0, 0},
                         {"ISO 1600", 60.0, 1600, 0, 0},
                         {"ISO 6400", 120.0, 6400, 0, 0},
                         {"ISO 1600 strong", 0.0, 1600, 2000, 3},
                         {"ISO 6400 strong", 0.0, 6400, 500, 2.5}};
const char* const kPhases[] = {"RGGB", "BGGR", "GRBG", "GBRG"};

enum class Tool { rawkiln, dcrawEmu, rawTherapee };

struct Developer {
    const char* key;   // name for --only
    const char* name;  // name in the table
    Tool tool;
    int quality;         // dcraw_emu -q
    const char* method;  // rawtherapee's [RAW Bayer] Method
};

const Developer kDevelopers[] = {{"rawkiln", "rawkiln", Tool::rawkiln, 0, ""},
                                 {"AHD", "AHD (-q 3)", Tool::dcrawEmu, 3, ""},
                                 {"DCB", "DCB (-q 4)", Tool::dcrawEmu, 4, ""},
                                 {"DHT", "DHT (-q 11)", Tool::dcrawEmu, 11, ""},
                                 {"AAHD", "AAHD (-q 12)", Tool::dcrawEmu, 12, ""},
                                 {"AMaZE", "AMaZE (rawtherapee)", Tool::rawTherapee, 0, "amaze"},
                                 {"RCD", "RCD (rawtherapee)", Tool::rawTherapee, 0, "rcd"}};
constexpr int kDeveloperCount = int(sizeof kDevelopers / sizeof kDevelopers[0]);
constexpr int kNoiseCount = int(sizeof kNoises / sizeof kNoises[0]);

struct Totals {
    Scores sum[kDeveloperCount][kNoiseCount];
    double fine[kDeveloperCount][kNoiseCount] = {};  // sum of fine-band energy ratios to the scene's
    int count[kDeveloperCount][kNoiseCount] = {};
};

// One scene's figures, means over the four phases.
struct SceneFigures {
    std::string label;
    Totals totals;
};

struct Setup {
    std::string rawkiln, dcrawEmu = "dcraw_emu", rawTherapee = "rawtherapee-cli", work = "/tmp";
    bool use[kDeveloperCount] = {};
    int levels = kNoiseCount;  // the first this many noise levels are run
    std::string scenes;        // ",name,..." of the scenes run; empty: all
};

// rawtherapee's profile for a neutral development with `method`: as-shot
// white balance, the file's own colour matrix into sRGB, no tone curve,
// exposure, sharpening, noise reduction, defringing or raw corrections
// (chromatic aberration, hot/dead pixels, line noise, green equilibration).
std::string neutralProfile(const char* method)
{
    return std::string("[Version]\nAppVersion=5.9\nVersion=349\n\n"
                       "[Exposure]\nAuto=false\nCompensation=0\nBrightness=0\nContrast=0\nSaturation=0\n"
                       "Black=0\nHighlightCompr=0\nShadowCompr=0\nHistogramMatching=false\n"
                       "CurveMode=Standard\nCurve=0;\nCurve2=0;\nClampOOG=false\n\n"
                       "[HLRecovery]\nEnabled=false\n\n"
                       "[White Balance]\nEnabled=true\nSetting=Camera\n\n"
                       "[Sharpening]\nEnabled=false\n\n[Directional Pyramid Denoising]\nEnabled=false\n\n"
                       "[Impulse Denoising]\nEnabled=false\n\n[Defringing]\nEnabled=false\n\n"
                       "[Color Management]\nInputProfile=(cameraICC)\nToneCurve=false\nApplyLookTable=false\n"
                       "ApplyBaselineExposureOffset=false\nApplyHueSatMap=false\nWorkingProfile=sRGB\n"
                       "OutputProfile=RTv4_sRGB\nOutputProfileIntent=Relative\nOutputBPC=false\n\n"
                       "[RAW]\nCA=false\nHotPixelFilter=false\nDeadPixelFilter=false\n\n"
                       "[RAW Bayer]\nMethod=") +
           method +
           "\nBorder=4\nLineDenoise=0\nGreenEqThreshold=0\nCcSteps=0\nPreTwoGreen=true\n"
           "DCBIterations=0\nDCBEnhance=false\nLMMSEIterations=0\nPDAFLinesFilter=false\n";
}

std::string developCommand(const Setup& setup, const Developer& d, const std::string& dng, const std::string& out)
{
    switch (d.tool) {
    case Tool::rawkiln:
        return quoted(setup.rawkiln) + " decode " + quoted(dng) + " " + quoted(out) +
               " --boost 0 --gamut off --lens-correction off --luma-nr 0 --color-nr 0"
               " --sharpness 0 --contrast 0 --detail 0 --moire 0 --local-tone 0";
    case Tool::dcrawEmu:
        return quoted(setup.dcrawEmu) + " -4 -o 1 -w -c 0 -q " + std::to_string(d.quality) + " -Z " + quoted(out) +
               " " + quoted(dng);
    case Tool::rawTherapee:
        break;
    }
    return quoted(setup.rawTherapee) + " -q -Y -o " + quoted(out) + " -p " +
           quoted(setup.work + "/neutral-" + d.method + ".pp3") + " -t -b16 -c " + quoted(dng);
}

// Every phase and noise level of one scene through every developer; false
// when a development fails.
bool benchScene(const Setup& setup, const std::string& label, const Image& truth, bool synthetic, Totals& totals,
                std::vector<SceneFigures>& scenes)
{
    if (!setup.scenes.empty() && setup.scenes.find("," + label + ",") == std::string::npos) {
        return true;
    }
    scenes.push_back({label, {}});
    {
        // The scene itself, sRGB-encoded, to look at beside the results.
        std::ofstream ppm(setup.work + "/" + label + "-truth.ppm", std::ios::binary);
        ppm << "P6\n" << truth.width << " " << truth.height << "\n255\n";
        for (float v : truth.rgb) {
            ppm.put(char(int(std::lround(255.0 * linearToSrgb(v)))));
        }
    }
    const std::vector<std::size_t> edges = strongestEdges(truth);
    const double sceneFine = std::max(1e-30, fineBandEnergy(truth));
    for (int n = 0; n < setup.levels; ++n) {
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
            options.fullWell = kNoises[n].fullWell;
            options.readNoise = kNoises[n].readNoise;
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
                if (!setup.use[d]) {
                    continue;
                }
                const Developer& dev = kDevelopers[d];
                const std::string out =
                    stem + (dev.tool == Tool::rawkiln ? ".kvt16" : dev.tool == Tool::dcrawEmu ? ".ppm" : ".tif");
                Image result;
                const bool loaded = run(developCommand(setup, dev, dng, out)) &&
                                    (dev.tool == Tool::rawTherapee
                                         ? loadSrgbTiff(out, result) && centreInFrame(result, truth.width, truth.height)
                                         : loadResult(out, result));
                if (!loaded || result.width != truth.width ||
                    result.height != truth.height) {
                    std::fprintf(stderr, "\n%s: %s failed\n", label.c_str(), kDevelopers[d].name);
                    return false;
                }
                const Scores s = measure(truth, result, edges);
                const double fine = fineBandEnergy(result) / sceneFine;
                for (Totals* into : {&totals, &scenes.back().totals}) {
                    Scores& t = into->sum[d][n];
                    t.linear += s.linear;
                    t.encoded += s.encoded;
                    t.edgeChroma += s.edgeChroma;
                    into->fine[d][n] += fine;
                    ++into->count[d][n];
                }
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
        if (totals.count[d][0] == 0) {
            continue;
        }
        std::printf("| %s | %s |", set, kDevelopers[d].name);
        for (int n = 0; n < kNoiseCount; ++n) {
            const double c = std::max(1, totals.count[d][n]);
            const Scores& s = totals.sum[d][n];
            std::printf(" %.2f | %.2f | %.2f |", s.linear / c, s.encoded / c, s.edgeChroma / c);
        }
        std::printf("\n");
    }
}

// Per scene and noise level: rawkiln's sRGB CPSNR and edge a*b* beside the
// best peer's (by sRGB CPSNR), and the margin; then the worst margin.
void printPerScene(const std::vector<SceneFigures>& scenes)
{
    if (scenes.empty() || scenes[0].totals.count[0][0] == 0) {
        return;
    }
    std::printf("\nPer scene (means over the four phases): rawkiln against the best peer by sRGB CPSNR; fine band: "
                "energy of the fourth difference of each sRGB channel along rows and columns, relative to the scene's.\n\n"
                "| scene | noise | rawkiln sRGB | best peer | peer sRGB | margin dB | rawkiln a*b* | peer a*b* | "
                "rawkiln fine | peer fine |\n"
                "|---|---|---|---|---|---|---|---|---|---|\n");
    double worst = 1e9;
    std::string worstAt;
    for (const SceneFigures& f : scenes) {
        for (int n = 0; n < kNoiseCount; ++n) {
            if (f.totals.count[0][n] == 0) {
                continue;
            }
            const double ours = f.totals.sum[0][n].encoded / std::max(1, f.totals.count[0][n]);
            const double oursFine = f.totals.fine[0][n] / std::max(1, f.totals.count[0][n]);
            int best = -1;
            double bestScore = -1e9;
            for (int d = 1; d < kDeveloperCount; ++d) {
                if (f.totals.count[d][n] == 0) {
                    continue;
                }
                const double score = f.totals.sum[d][n].encoded / f.totals.count[d][n];
                if (score > bestScore) {
                    bestScore = score;
                    best = d;
                }
            }
            if (best < 0) {
                std::printf("| %s | %s | %.2f | - | - | - | %.2f | - | %.2f | - |\n", f.label.c_str(), kNoises[n].name,
                            ours, f.totals.sum[0][n].edgeChroma / std::max(1, f.totals.count[0][n]), oursFine);
                continue;
            }
            const double margin = ours - bestScore;
            if (margin < worst) {
                worst = margin;
                worstAt = f.label + ", " + kNoises[n].name + " (" + kDevelopers[best].name + ")";
            }
            std::printf("| %s | %s | %.2f | %s | %.2f | %+.2f | %.2f | %.2f | %.2f | %.2f |\n", f.label.c_str(),
                        kNoises[n].name, ours, kDevelopers[best].name, bestScore, margin,
                        f.totals.sum[0][n].edgeChroma / f.totals.count[0][n],
                        f.totals.sum[best][n].edgeChroma / f.totals.count[best][n], oursFine,
                        f.totals.fine[best][n] / f.totals.count[best][n]);
        }
    }
    if (!worstAt.empty()) {
        std::printf("\nWorst margin: %+.2f dB, %s.\n", worst, worstAt.c_str());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Setup setup;
    std::string only;
    int synthWidth = 1200, synthHeight = 800;
    std::vector<std::string> images;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rawkiln" && i + 1 < argc) {
            setup.rawkiln = argv[++i];
        } else if (arg == "--dcraw-emu" && i + 1 < argc) {
            setup.dcrawEmu = argv[++i];
        } else if (arg == "--rawtherapee" && i + 1 < argc) {
            setup.rawTherapee = argv[++i];
        } else if (arg == "--only" && i + 1 < argc) {
            only = std::string(",") + argv[++i] + ",";
        } else if (arg == "--levels" && i + 1 < argc) {
            setup.levels = std::clamp(std::atoi(argv[++i]), 1, kNoiseCount);
        } else if (arg == "--scenes" && i + 1 < argc) {
            setup.scenes = std::string(",") + argv[++i] + ",";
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
        std::fputs("Usage: natural_demosaic_bench --rawkiln PATH [--dcraw-emu PATH] [--rawtherapee PATH] "
                   "[--work DIR] [--only NAME,...] [--synthetic WxH] [--levels N] [--scenes NAME,...] image.jpg ...\n",
                   stderr);
        return 2;
    }
    for (int d = 0; d < kDeveloperCount; ++d) {
        const Developer& dev = kDevelopers[d];
        setup.use[d] = (only.empty() || only.find(std::string(",") + dev.key + ",") != std::string::npos) &&
                       !(dev.tool == Tool::rawTherapee && setup.rawTherapee == "none");
        if (setup.use[d] && dev.tool == Tool::rawTherapee) {
            std::ofstream pp3(setup.work + "/neutral-" + dev.method + ".pp3");
            pp3 << neutralProfile(dev.method);
            if (!pp3) {
                std::fprintf(stderr, "cannot write the rawtherapee profile into %s\n", setup.work.c_str());
                return 1;
            }
        }
    }
    Totals natural, made, synthetic;
    std::vector<SceneFigures> scenes;
    int photos = 0;
    for (const std::string& path : images) {
        Image truth;
        if (!groundTruthFromJpeg(path, truth)) {
            std::fprintf(stderr, "%s: not a JPEG of at least 1024 pixels a side, left out\n", path.c_str());
            continue;
        }
        const std::string label = path.substr(path.find_last_of('/') + 1);
        if (!benchScene(setup, label, truth, false, natural, scenes)) {
            return 1;
        }
        ++photos;
    }
    const std::vector<NamedImage> madeImages = madeScenes();
    for (const NamedImage& m : madeImages) {
        if (!benchScene(setup, m.name, m.image, false, made, scenes)) {
            return 1;
        }
    }
    std::vector<SceneFigures> generatedFigures;
    if (!benchScene(setup, "generated-scene", syntheticGroundTruth(synthWidth, synthHeight), true, synthetic,
                    generatedFigures)) {
        return 1;
    }
    std::printf("%d photographs (4 x 4 averages), %zu made scenes (768x512) and the generated test scene (%dx%d), "
                "4 CFA phases each, border of %d px left out; means over images and phases.\n"
                "CPSNR in dB (linear / sRGB-encoded), a*b* error on the strongest 10 %% of edges. Strong: full "
                "well 2000 e- and read noise 3 e- (ISO 1600), 500 e- and 2.5 e- (ISO 6400) at raw white.\n\n",
                photos, madeImages.size(), synthWidth, synthHeight, kBorder);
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
    printTable("made scenes", made);
    printTable("generated", synthetic);
    printPerScene(scenes);
    return 0;
}
