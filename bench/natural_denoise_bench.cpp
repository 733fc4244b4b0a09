// SPDX-License-Identifier: GPL-3.0-or-later
// Natural-image noise reduction benchmark: photographs as ground truth.
//
// Each JPEG named on the command line is taken to linear light and averaged
// 4 x 4 (natural_scenes), then written as generated DNGs (RGGB) with
// Poisson-Gaussian sensor noise at an ISO-1600-like and an ISO-6400-like
// level and at the strong levels of small sensors (full well 2000 and 500
// electrons), each once with its ISO tag and once without one, and clean;
// three made scenes the corpus has few of stand beside them (saturated
// markings on white, smooth saturated surfaces, fine texture). rawkiln develops
// them plain (no noise reduction), at the defaults (the amounts the ISO tag
// chooses), the untagged file at the tagged file's default amounts given as
// options, and at a few other amounts; every other adjustment is off. Each
// result is measured against the clean scene: CPSNR of the sRGB-encoded
// values, RMS error of lightness (L*) and of chroma (a*b*), and the energy of sRGB-encoded luminance in the band 0.15 to
// 0.35 cycles a pixel on the scene's most textured blocks, relative to the
// scene's own (1 = texture kept; noise raises it, smoothing lowers it).
//
//   natural_denoise_bench --rawkiln PATH [--work DIR] [--synthetic WxH] [--quick] image.jpg ...
//
// --quick develops only plain, at the defaults and the clean file.
#include "natural_scenes.h"

#include "base/adjustments.h"
#include "testkit/synthetic_dng.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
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
    double fullWell, readNoise;  // electrons at raw white (synth::DngOptions), when fullWell > 0
};

// The pin fixture's ISO 1600 level, twice its deviation for four times the
// gain, and the strong levels of small sensors (full well 2000 electrons and
// read noise 3 at raw white; 500 and 2.5).
const Noise kNoises[] = {{"ISO 1600", 60.0, 1600, 0, 0},
                         {"ISO 6400", 120.0, 6400, 0, 0},
                         {"ISO 1600 strong", 0.0, 1600, 2000, 3},
                         {"ISO 6400 strong", 0.0, 6400, 500, 2.5}};
constexpr int kNoiseCount = 4;

// How a development is asked for.
// Amounts below 0 are left out of the
// command line (the engine's default for the file); `file` says which file.
enum File { kUntagged, kTagged, kClean };

struct Variant {
    const char* name;
    File file;
    float luma, chroma;  // -1: default; -2: the tagged file's default; -3: half of it
};

const Variant kVariants[] = {
    {"plain", kTagged, 0.0f, 0.0f},
    {"defaults", kTagged, -1.0f, -1.0f},
    {"defaults without colour NR", kTagged, -2.0f, 0.0f},
    {"no ISO tag, defaults", kUntagged, -1.0f, -1.0f},
    {"no ISO tag, tagged defaults given", kUntagged, -2.0f, -2.0f},
    {"--luma-nr 1 only", kTagged, 1.0f, 0.0f},
    {"--color-nr 1 only", kTagged, 0.0f, 1.0f},
    {"--luma-nr 0.5 --color-nr 0.5", kTagged, 0.5f, 0.5f},
    {"--luma-nr 1 --color-nr 1", kTagged, 1.0f, 1.0f},
    {"defaults, half the luminance amount", kTagged, -3.0f, -1.0f},
    {"clean file, plain (the demosaic's own error)", kClean, 0.0f, 0.0f},
};
constexpr int kVariantCount = int(sizeof kVariants / sizeof kVariants[0]);

struct Result {
    double cpsnr = 0, luma = 0, chroma = 0, texture = 0;
    int count = 0;
};

struct Totals {
    Result r[kVariantCount][kNoiseCount];
};

struct Setup {
    std::string rawkiln, work = "/tmp";
    // --quick: only plain, the defaults and the clean file (for tuning).
    bool quick = false;
};

bool quickVariant(int v)
{
    return v == 0 || v == 1 || v == 2 || v == kVariantCount - 2 || v == kVariantCount - 1;
}

// One scene's figures.
struct SceneFigures {
    std::string label;
    Totals totals;
};

double lumaOf(const float* p)
{
    return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
}

// RMS error of lightness (CIELAB L*) and of chroma (the a*b* distance).
void lumaChromaError(const Image& truth, const Image& result, double& luma, double& chroma)
{
    double sl = 0, sc = 0, n = 0;
    for (int y = kBorder; y < truth.height - kBorder; ++y) {
        for (int x = kBorder; x < truth.width - kBorder; ++x) {
            const std::size_t i = (std::size_t(y) * std::size_t(truth.width) + std::size_t(x)) * 3;
            const std::array<double, 3> t = labOf(&truth.rgb[i]);
            const std::array<double, 3> r = labOf(&result.rgb[i]);
            sl += (r[0] - t[0]) * (r[0] - t[0]);
            sc += (r[1] - t[1]) * (r[1] - t[1]) + (r[2] - t[2]) * (r[2] - t[2]);
            n += 1;
        }
    }
    luma = std::sqrt(sl / n);
    chroma = std::sqrt(sc / n);
}

constexpr int kTile = 32;

// Energy of one tile of sRGB-encoded luminance in the 0.15..0.35 cycles a
// pixel band (a 2-D DFT of the tile, its mean removed, a Hann window).
double bandEnergy(const Image& img, int x0, int y0)
{
    static std::vector<std::complex<double>> twiddle;
    if (twiddle.empty()) {
        for (int k = 0; k < kTile; ++k) {
            twiddle.push_back(std::polar(1.0, -2.0 * 3.14159265358979323846 * k / kTile));
        }
    }
    double v[kTile][kTile];
    double mean = 0;
    for (int y = 0; y < kTile; ++y) {
        for (int x = 0; x < kTile; ++x) {
            const float* p = &img.rgb[(std::size_t(y0 + y) * std::size_t(img.width) + std::size_t(x0 + x)) * 3];
            v[y][x] = linearToSrgb(std::clamp(lumaOf(p), 0.0, 1.0));
            mean += v[y][x];
        }
    }
    mean /= kTile * kTile;
    std::complex<double> rows[kTile][kTile];
    for (int y = 0; y < kTile; ++y) {
        for (int u = 0; u < kTile; ++u) {
            std::complex<double> s = 0;
            for (int x = 0; x < kTile; ++x) {
                const double wx = 0.5 - 0.5 * std::cos(2.0 * 3.14159265358979323846 * (x + 0.5) / kTile);
                const double wy = 0.5 - 0.5 * std::cos(2.0 * 3.14159265358979323846 * (y + 0.5) / kTile);
                s += (v[y][x] - mean) * wx * wy * twiddle[std::size_t((u * x) % kTile)];
            }
            rows[y][u] = s;
        }
    }
    double energy = 0;
    for (int u = 0; u < kTile; ++u) {
        for (int w = 0; w < kTile; ++w) {
            const double fu = (u <= kTile / 2 ? u : u - kTile) / double(kTile);
            const double fw = (w <= kTile / 2 ? w : w - kTile) / double(kTile);
            const double f = std::sqrt(fu * fu + fw * fw);
            if (f < 0.15 || f > 0.35) {
                continue;
            }
            std::complex<double> s = 0;
            for (int y = 0; y < kTile; ++y) {
                s += rows[y][u] * twiddle[std::size_t((w * y) % kTile)];
            }
            energy += std::norm(s);
        }
    }
    return energy;
}

// The scene's most textured tiles: the top quarter by band energy.
std::vector<std::pair<int, int>> texturedTiles(const Image& truth)
{
    std::vector<std::pair<double, std::pair<int, int>>> tiles;
    for (int y = kBorder; y + kTile <= truth.height - kBorder; y += kTile) {
        for (int x = kBorder; x + kTile <= truth.width - kBorder; x += kTile) {
            tiles.push_back({bandEnergy(truth, x, y), {x, y}});
        }
    }
    std::sort(tiles.begin(), tiles.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::pair<int, int>> out;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, tiles.size() / 4) && i < tiles.size(); ++i) {
        out.push_back(tiles[i].second);
    }
    return out;
}

double textureRatio(const Image& truth, const Image& result, const std::vector<std::pair<int, int>>& tiles)
{
    double t = 0, r = 0;
    for (const auto& [x, y] : tiles) {
        t += bandEnergy(truth, x, y);
        r += bandEnergy(result, x, y);
    }
    return t > 0 ? r / t : 0.0;
}

std::string amountWords(float amount, float taggedDefault, const char* option)
{
    if (amount == -1.0f) {
        return "";
    }
    const float a = amount == -2.0f ? taggedDefault : (amount == -3.0f ? 0.5f * taggedDefault : amount);
    char text[64];
    std::snprintf(text, sizeof text, " %s %g", option, double(a));
    return text;
}

bool benchScene(const Setup& setup, const std::string& label, const Image& truth, bool synthetic, Totals& totals,
                std::vector<SceneFigures>& scenes)
{
    scenes.push_back({label, {}});
    const std::vector<std::size_t> edges = strongestEdges(truth);
    const std::vector<std::pair<int, int>> tiles = texturedTiles(truth);
    for (int n = 0; n < kNoiseCount; ++n) {
        const float lumaDefault = rawkiln::defaultLumaNoiseReduction(float(kNoises[n].iso));
        const float chromaDefault = rawkiln::defaultColorNoiseReduction(float(kNoises[n].iso));
        std::string files[3];
        for (int file = 0; file < 3; ++file) {
            const char* names[3] = {"-untagged", "-iso", "-clean"};
            files[file] = setup.work + "/" + label + "-" + std::to_string(n) + names[file] + ".dng";
            synth::DngOptions options;
            options.width = std::uint32_t(truth.width) & ~1u;
            options.height = std::uint32_t(truth.height) & ~1u;
            options.noiseSigma = file == kClean ? 0.0 : kNoises[n].sigma;
            options.fullWell = file == kClean ? 0.0 : kNoises[n].fullWell;
            options.readNoise = kNoises[n].readNoise;
            options.iso = file == kUntagged ? 0 : kNoises[n].iso;
            options.seed = std::uint64_t(31 + n);
            if (!synthetic) {
                options.scene = [&truth](double x, double y) {
                    const int cx = std::clamp(int(x), 0, truth.width - 1);
                    const int cy = std::clamp(int(y), 0, truth.height - 1);
                    const float* p = truth.rgb.data() + (std::size_t(cy) * std::size_t(truth.width) + std::size_t(cx)) * 3;
                    return synth::Rgb{p[0], p[1], p[2]};
                };
            }
            if (!synth::writeDng(files[file], options)) {
                std::fprintf(stderr, "%s: cannot write %s\n", label.c_str(), files[file].c_str());
                return false;
            }
        }
        std::fprintf(stderr, "%-36s %-8s sRGB CPSNR:", label.c_str(), kNoises[n].name);
        for (int v = 0; v < kVariantCount; ++v) {
            const Variant& variant = kVariants[v];
            if (setup.quick && !quickVariant(v)) {
                continue;
            }
            const std::string out = setup.work + "/" + label + "-" + std::to_string(n) + "-" + std::to_string(v) + ".kvt16";
            const std::string command = quoted(setup.rawkiln) + " decode " + quoted(files[variant.file]) + " " +
                                        quoted(out) +
                                        " --boost 0 --gamut off --lens-correction off --sharpness 0 --contrast 0"
                                        " --detail 0 --moire 0 --local-tone 0" +
                                        amountWords(variant.luma, lumaDefault, "--luma-nr") +
                                        amountWords(variant.chroma, chromaDefault, "--color-nr");
            Image result;
            if (!run(command) || !loadResult(out, result) || result.width != (truth.width & ~1) ||
                result.height != (truth.height & ~1)) {
                std::fprintf(stderr, "\n%s: %s failed\n", label.c_str(), variant.name);
                return false;
            }
            Image cropped = truth;
            if (cropped.width != result.width || cropped.height != result.height) {
                cropped.width = result.width;
                cropped.height = result.height;
                cropped.rgb.clear();
                for (int y = 0; y < result.height; ++y) {
                    const float* row = truth.rgb.data() + std::size_t(y) * std::size_t(truth.width) * 3;
                    cropped.rgb.insert(cropped.rgb.end(), row, row + std::size_t(result.width) * 3);
                }
            }
            const Scores s = measure(cropped, result, edges);
            double luma = 0, chroma = 0;
            lumaChromaError(cropped, result, luma, chroma);
            const double texture = textureRatio(cropped, result, tiles);
            for (Totals* into : {&totals, &scenes.back().totals}) {
                Result& t = into->r[v][n];
                t.cpsnr += s.encoded;
                t.luma += luma;
                t.chroma += chroma;
                t.texture += texture;
                ++t.count;
            }
            std::fprintf(stderr, " %.2f", s.encoded);
        }
        std::fprintf(stderr, "\n");
    }
    return true;
}

void printTable(const char* set, const Totals& totals, bool quick)
{
    for (int v = 0; v < kVariantCount; ++v) {
        if (quick && !quickVariant(v)) {
            continue;
        }
        std::printf("| %s | %s |", set, kVariants[v].name);
        for (int n = 0; n < kNoiseCount; ++n) {
            const Result& r = totals.r[v][n];
            const Result& plain = totals.r[0][n];
            const Result& clean = totals.r[kVariantCount - 1][n];
            const double c = std::max(1, r.count);
            // The share of the noise's part of the error (plain less clean) removed.
            auto removed = [](double plainError, double cleanError, double error) {
                return plainError > cleanError ? 100.0 * (plainError - error) / (plainError - cleanError) : 0.0;
            };
            std::printf(" %.2f (%+.2f) | %.2f (%.0f %%) | %.2f (%.0f %%) | %.2f |", r.cpsnr / c,
                        (r.cpsnr - plain.cpsnr) / c, plain.luma > 0 ? r.luma / plain.luma : 0.0,
                        removed(plain.luma, clean.luma, r.luma), plain.chroma > 0 ? r.chroma / plain.chroma : 0.0,
                        removed(plain.chroma, clean.chroma, r.chroma), r.texture / c);
        }
        std::printf("\n");
    }
}

// Per scene and noise level: the defaults' gain over plain, their a*b*
// error against the same luminance amount without colour noise reduction
// (above 1: colour NR cost colour), and texture; then the worst of each.
void printPerScene(const std::vector<SceneFigures>& scenes)
{
    std::printf("\nPer scene: the defaults' sRGB CPSNR gain over plain; a*b* RMS error of the defaults over "
                "that of the defaults without colour NR, and over plain; texture at the defaults.\n\n"
                "| scene | noise | defaults sRGB | gain dB | a*b* vs no colour NR | a*b* vs plain | texture | half luma amount: sRGB, texture |\n"
                "|---|---|---|---|---|---|---|---|\n");
    double worstColour = 0, lowestTexture = 1e9, lowestGain = 1e9;
    std::string worstColourAt, lowestTextureAt, lowestGainAt;
    for (const SceneFigures& f : scenes) {
        for (int n = 0; n < kNoiseCount; ++n) {
            const Result& plain = f.totals.r[0][n];
            const Result& d = f.totals.r[1][n];
            const Result& noColour = f.totals.r[2][n];
            if (d.count == 0 || plain.count == 0 || noColour.count == 0) {
                continue;
            }
            const double gain = (d.cpsnr - plain.cpsnr) / d.count;
            const double colour = d.chroma / std::max(1e-12, noColour.chroma);
            const double texture = d.texture / d.count;
            const Result& half = f.totals.r[kVariantCount - 2][n];
            const double halfCount = std::max(1, half.count);
            std::printf("| %s | %s | %.2f | %+.2f | %.3f | %.3f | %.2f | %.2f, %.2f |\n", f.label.c_str(),
                        kNoises[n].name, d.cpsnr / d.count, gain, colour, d.chroma / std::max(1e-12, plain.chroma),
                        texture, half.cpsnr / halfCount, half.texture / halfCount);
            const std::string at = f.label + ", " + kNoises[n].name;
            if (colour > worstColour) {
                worstColour = colour;
                worstColourAt = at;
            }
            if (texture < lowestTexture) {
                lowestTexture = texture;
                lowestTextureAt = at;
            }
            if (gain < lowestGain) {
                lowestGain = gain;
                lowestGainAt = at;
            }
        }
    }
    std::printf("\nWorst a*b* against no colour NR: %.3f (%s); lowest texture: %.2f (%s); lowest gain: %+.2f dB (%s).\n",
                worstColour, worstColourAt.c_str(), lowestTexture, lowestTextureAt.c_str(), lowestGain,
                lowestGainAt.c_str());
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
        } else if (arg == "--work" && i + 1 < argc) {
            setup.work = argv[++i];
        } else if (arg == "--quick") {
            setup.quick = true;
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
        std::fputs("Usage: natural_denoise_bench --rawkiln PATH [--work DIR] [--synthetic WxH] [--quick] image.jpg ...\n",
                   stderr);
        return 2;
    }
    Totals natural, made, synthetic;
    std::vector<SceneFigures> scenes, generatedFigures;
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
    for (const NamedImage& m : madeScenes()) {
        if (!benchScene(setup, m.name, m.image, false, made, scenes)) {
            return 1;
        }
    }
    if (!benchScene(setup, "generated-scene", syntheticGroundTruth(synthWidth, synthHeight), true, synthetic,
                    generatedFigures)) {
        return 1;
    }
    std::printf("%d photographs (4 x 4 averages) and the generated scene (%dx%d), RGGB, border of %d px left "
                "out; means over images.\n"
                "sRGB CPSNR in dB (gain over plain); luma and chroma: RMS error relative to plain "
                "(L*; a*b*), in brackets the share removed of the error the noise adds (plain less clean); texture: 0.15-0.35 cycles/px energy of sRGB luminance on the "
                "most textured quarter of 32 px tiles, relative to the scene.\n\n",
                photos, synthWidth, synthHeight, kBorder);
    std::printf("| scene | development |");
    for (const Noise& n : kNoises) {
        std::printf(" %s sRGB CPSNR | %s luma | %s chroma | %s texture |", n.name, n.name, n.name, n.name);
    }
    std::printf("\n|---|---|");
    for (int n = 0; n < kNoiseCount; ++n) {
        std::printf("---|---|---|---|");
    }
    std::printf("\n");
    if (photos > 0) {
        printTable("photographs", natural, setup.quick);
    }
    printTable("made scenes", made, setup.quick);
    printTable("generated", synthetic, setup.quick);
    printPerScene(scenes);
    return 0;
}
