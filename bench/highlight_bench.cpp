// SPDX-License-Identifier: GPL-3.0-or-later
// Highlight reconstruction benchmark: photographs raised past the sensor's
// white, against what they were.
//
// Each JPEG named on the command line is taken to linear light and averaged
// 4 x 4 (natural_scenes.h), raised by 1, 2 and 3 EV and written as a
// generated DNG (the writer's camera: its white balance is far from neutral,
// so the camera's channels clip at different scene levels), with a little
// sensor noise. Each DNG is developed by rawkiln's neutral development
// (read as floats from the engine, nothing clipped), by dcraw_emu with
// highlight modes 0 (clip), 2 (blend) and 5 (rebuild), and by
// rawtherapee-cli with its colour-propagation reconstruction (a neutral
// profile otherwise, exposure lowered by the EV so the rebuilt values fit
// its output), and by darktable-cli at its defaults (whose highlight
// reconstruction is "inpaint opposed") without its tone mapper, as linear
// floats. --only runs the developers named (as in the table). Each result
// is scaled by the one gain that best matches its
// unclipped pixels to the scene, and measured on the pixels where the scene
// clipped some camera channel (partly) or every one (fully), where the
// photograph itself was not clipped: mean CIEDE2000
// and mean hue error (degrees, where the scene's chroma is above 10), a
// border of 8 pixels left out.
//
//   highlight_bench [--dcraw-emu PATH] [--rawtherapee PATH|none] [--darktable PATH|none]
//                   [--work DIR] [--only NAME,NAME] [--keep] image.jpg ...
// --keep leaves in the work folder each result scaled by its gain and the
// scene, as KVT16 files (<photo>-<EV>ev-<developer index>.kvt16, -truth).
#include "natural_scenes.h"

#include "engine/libraw/libraw_engine.h"
#include "engine/raw_engine.h"
#include "testkit/colour_difference.h"
#include "testkit/synthetic_dng.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace natural;

constexpr double kPi = 3.14159265358979323846;

enum class Tool { rawkiln, dcrawEmu, rawTherapee, darktable };

struct Developer {
    const char* name;
    Tool tool;
    int highlight;  // dcraw_emu -H
};

const Developer kDevelopers[] = {{"rawkiln", Tool::rawkiln, 0},
                                 {"dcraw_emu -H 0", Tool::dcrawEmu, 0},
                                 {"dcraw_emu -H 2", Tool::dcrawEmu, 2},
                                 {"dcraw_emu -H 5", Tool::dcrawEmu, 5},
                                 {"rawtherapee (colour propagation)", Tool::rawTherapee, 0},
                                 {"darktable (default: inpaint opposed)", Tool::darktable, 0}};
constexpr int kDeveloperCount = int(sizeof kDevelopers / sizeof kDevelopers[0]);
constexpr int kEvCount = 3;

struct Sums {
    double partlyDe = 0, partlyHue = 0, fullyDe = 0;
    long partly = 0, partlyHueCount = 0, fully = 0;
};

struct Setup {
    std::string dcrawEmu = "dcraw_emu", rawTherapee = "rawtherapee-cli", darktable = "darktable-cli", work = "/tmp";
    std::string only;  // comma-separated developer names to run; empty: all
    bool keep = false;  // each result, scaled by its gain, and the scene as KVT16 files
};

double deltaE2000(const std::array<double, 3>& a, const std::array<double, 3>& b)
{
    return rawkiln::testing::deltaE2000({a[0], a[1], a[2]}, {b[0], b[1], b[2]});
}

double hueError(const std::array<double, 3>& a, const std::array<double, 3>& b)
{
    double d = std::fabs(std::atan2(a[2], a[1]) - std::atan2(b[2], b[1])) * 180 / kPi;
    return d > 180 ? 360 - d : d;
}

// The profile: no curve, sharpening, noise reduction or raw corrections,
// as-shot white balance, the file's matrix, sRGB; colour propagation on
// and the exposure lowered by `ev`.
std::string rawTherapeeProfile(int ev)
{
    return "[Version]\nAppVersion=5.9\nVersion=349\n\n"
           "[Exposure]\nAuto=false\nCompensation=" +
           std::to_string(-ev) +
           "\nBrightness=0\nContrast=0\nSaturation=0\nBlack=0\nHighlightCompr=0\nShadowCompr=0\n"
           "HistogramMatching=false\nCurveMode=Standard\nCurve=0;\nCurve2=0;\nClampOOG=false\n\n"
           "[HLRecovery]\nEnabled=true\nMethod=Color\n\n"
           "[White Balance]\nEnabled=true\nSetting=Camera\n\n"
           "[Sharpening]\nEnabled=false\n\n[Directional Pyramid Denoising]\nEnabled=false\n\n"
           "[Impulse Denoising]\nEnabled=false\n\n[Defringing]\nEnabled=false\n\n"
           "[Color Management]\nInputProfile=(cameraICC)\nToneCurve=false\nApplyLookTable=false\n"
           "ApplyBaselineExposureOffset=false\nApplyHueSatMap=false\nWorkingProfile=sRGB\n"
           "OutputProfile=RTv4_sRGB\nOutputProfileIntent=Relative\nOutputBPC=false\n\n"
           "[RAW]\nCA=false\nHotPixelFilter=false\nDeadPixelFilter=false\n\n"
           "[RAW Bayer]\nMethod=amaze\nBorder=4\nLineDenoise=0\nGreenEqThreshold=0\nCcSteps=0\n"
           "PreTwoGreen=true\nDCBIterations=0\nDCBEnhance=false\nLMMSEIterations=0\nPDAFLinesFilter=false\n";
}

// A little-endian colour PFM (what darktable-cli writes), bottom row first.
bool loadPfm(const std::string& path, Image& img)
{
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0;
    double scale = 0;
    if (!(f >> magic >> w >> h >> scale) || magic != "PF" || w <= 0 || h <= 0 || scale >= 0) {
        return false;
    }
    f.get();
    std::vector<float> data(std::size_t(w) * std::size_t(h) * 3);
    if (!f.read(reinterpret_cast<char*>(data.data()), std::streamsize(data.size() * sizeof(float)))) {
        return false;
    }
    img.width = w;
    img.height = h;
    img.rgb.resize(data.size());
    const std::size_t row = std::size_t(w) * 3;
    for (int y = 0; y < h; ++y) {
        std::copy_n(data.data() + std::size_t(h - 1 - y) * row, row, img.rgb.data() + std::size_t(y) * row);
    }
    return true;
}

// rawkiln's neutral development of `path` as floats.
bool developRawkiln(const std::string& path, Image& out)
{
    using namespace rawkiln;
    std::unique_ptr<RawEngine> engine = makeLibRawEngine();
    std::unique_ptr<RawFilter> filter = engine->filterWithImagePath(path);
    if (!filter) {
        return false;
    }
    for (const AdjustmentRow& row : kAdjustments) {
        if (isAdjustmentSupported(*filter, row.id)) {
            setAdjustment(*filter, row.id, 0.0f);
        }
    }
    const std::shared_ptr<const RawImage> image = filter->outputImage();
    if (!image) {
        return false;
    }
    const RawRect extent = image->extent();
    const int w = int(extent.width), h = int(extent.height);
    std::vector<float> rgba(std::size_t(w) * std::size_t(h) * 4, 0.0f);
    engine->makeRenderContext()->render(*image, rgba.data(), std::size_t(w) * 16, extent);
    out.width = w;
    out.height = h;
    out.rgb.resize(std::size_t(w) * std::size_t(h) * 3);
    for (std::size_t i = 0; i < std::size_t(w) * std::size_t(h); ++i) {
        for (int c = 0; c < 3; ++c) {
            out.rgb[3 * i + std::size_t(c)] = rgba[4 * i + std::size_t(c)];
        }
    }
    return true;
}

bool develop(const Setup& setup, const Developer& d, const std::string& dng, int ev, Image& out)
{
    const std::string stem = dng.substr(0, dng.size() - 4);
    switch (d.tool) {
    case Tool::rawkiln:
        return developRawkiln(dng, out);
    case Tool::dcrawEmu: {
        const std::string ppm = stem + "-H" + std::to_string(d.highlight) + ".ppm";
        return run(quoted(setup.dcrawEmu) + " -4 -o 1 -w -c 0 -H " + std::to_string(d.highlight) + " -Z " +
                   quoted(ppm) + " " + quoted(dng)) &&
               loadResult(ppm, out);
    }
    case Tool::darktable: {
        // Its defaults with the display-referred modules left out (no
        // tone mapper, no exposure lift, white balance as shot), written as
        // unbounded linear floats so that nothing rebuilt is cut.
        const std::string pfm = stem + "-dt.pfm";
        std::remove(pfm.c_str());
        return run(quoted(setup.darktable) + " " + quoted(dng) + " " + quoted(pfm) +
                   " --icc-type LIN_REC709 --core --configdir " + quoted(setup.work + "/darktable-config") +
                   " --conf plugins/darkroom/workflow=none --conf plugins/darkroom/chromatic-adaptation=legacy") &&
               loadPfm(pfm, out);
    }
    case Tool::rawTherapee: {
        const std::string pp3 = stem + ".pp3", tif = stem + "-rt.tif";
        std::ofstream(pp3) << rawTherapeeProfile(ev);
        return run(quoted(setup.rawTherapee) + " -q -Y -o " + quoted(tif) + " -p " + quoted(pp3) + " -t -b16 -c " +
                   quoted(dng)) &&
               loadSrgbTiff(tif, out);
    }
    }
    return false;
}

// 0 unclipped, 1 some camera channel clipped, 2 every one; 3 where the
// photograph itself was clipped (its colour there is not the scene's).
std::vector<unsigned char> clipClasses(const synth::DngOptions& o, const Image& truth, const Image& raised)
{
    std::vector<unsigned char> cls(std::size_t(raised.width) * std::size_t(raised.height));
    for (std::size_t i = 0; i < cls.size(); ++i) {
        const float* t = truth.rgb.data() + 3 * i;
        if (std::max({t[0], t[1], t[2]}) >= 0.99f) {
            cls[i] = 3;
            continue;
        }
        const float* p = raised.rgb.data() + 3 * i;
        const std::array<double, 3> cam = synth::cameraResponse(o, synth::Rgb{p[0], p[1], p[2]});
        int n = 0;
        for (int c = 0; c < 3; ++c) {
            n += cam[std::size_t(c)] >= o.saturation[std::size_t(c)];
        }
        cls[i] = n == 0 ? 0 : n == 3 ? 2 : 1;
    }
    return cls;
}

double measure(const Image& truth, const Image& result, const std::vector<unsigned char>& cls, Sums& s)
{
    const int w = truth.width, h = truth.height;
    // The gain that best matches the unclipped pixels' luminance.
    double num = 0, den = 0;
    auto luma = [](const float* p) { return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]; };
    for (int y = kBorder; y < h - kBorder; ++y) {
        for (int x = kBorder; x < w - kBorder; ++x) {
            const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
            if (cls[i] == 0) {
                const double t = luma(truth.rgb.data() + 3 * i), r = luma(result.rgb.data() + 3 * i);
                num += t * r;
                den += r * r;
            }
        }
    }
    const double gain = den > 0 ? num / den : 1.0;
    for (int y = kBorder; y < h - kBorder; ++y) {
        for (int x = kBorder; x < w - kBorder; ++x) {
            const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
            if (cls[i] == 0 || cls[i] == 3) {
                continue;
            }
            float scaled[3];
            for (int c = 0; c < 3; ++c) {
                scaled[c] = float(gain * result.rgb[3 * i + std::size_t(c)]);
            }
            const std::array<double, 3> lt = labOf(truth.rgb.data() + 3 * i), lr = labOf(scaled);
            const double de = deltaE2000(lt, lr);
            if (cls[i] == 2) {
                s.fullyDe += de;
                ++s.fully;
            } else {
                s.partlyDe += de;
                ++s.partly;
                if (std::hypot(lt[1], lt[2]) > 10) {
                    s.partlyHue += hueError(lt, lr);
                    ++s.partlyHueCount;
                }
            }
        }
    }
    return gain;
}

// A KVT16 file of `img` times `gain`, to look at.
void writeKvt16(const std::string& path, const Image& img, double gain)
{
    std::ofstream f(path, std::ios::binary);
    const unsigned char head[8] = {'K', 'V', 'T', '1', '6', 'R', 'G', 'B'};
    f.write(reinterpret_cast<const char*>(head), 8);
    for (const std::uint32_t v : {std::uint32_t(img.width), std::uint32_t(img.height)}) {
        const unsigned char b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
        f.write(reinterpret_cast<const char*>(b), 4);
    }
    for (const float v : img.rgb) {
        const double q = std::clamp(gain * v, 0.0, 1.0) * 65535.0 + 0.5;
        const std::uint16_t s = std::uint16_t(q);
        const unsigned char b[2] = {std::uint8_t(s), std::uint8_t(s >> 8)};
        f.write(reinterpret_cast<const char*>(b), 2);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Setup setup;
    std::vector<std::string> images;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dcraw-emu" && i + 1 < argc) {
            setup.dcrawEmu = argv[++i];
        } else if (arg == "--darktable" && i + 1 < argc) {
            setup.darktable = argv[++i];
        } else if (arg == "--rawtherapee" && i + 1 < argc) {
            setup.rawTherapee = argv[++i];
        } else if (arg == "--only" && i + 1 < argc) {
            setup.only = std::string(",") + argv[++i] + ",";
        } else if (arg == "--keep") {
            setup.keep = true;
        } else if (arg == "--work" && i + 1 < argc) {
            setup.work = argv[++i];
        } else {
            images.push_back(arg);
        }
    }
    if (images.empty()) {
        std::fputs("Usage: highlight_bench [--dcraw-emu PATH] [--rawtherapee PATH|none] [--darktable PATH|none] [--work DIR] "
                   "[--only NAME,NAME] [--keep] image.jpg ...\n",
                   stderr);
        return 2;
    }
    Sums sums[kDeveloperCount][kEvCount];
    int photos = 0;
    for (const std::string& path : images) {
        Image truth;
        if (!groundTruthFromJpeg(path, truth)) {
            std::fprintf(stderr, "%s: not a JPEG of at least 1024 pixels a side, left out\n", path.c_str());
            continue;
        }
        ++photos;
        const std::string label = path.substr(path.find_last_of('/') + 1);
        for (int e = 0; e < kEvCount; ++e) {
            const int ev = e + 1;
            Image raised = truth;
            for (float& v : raised.rgb) {
                v *= float(1 << ev);
            }
            synth::DngOptions o;
            o.width = std::uint32_t(truth.width);
            o.height = std::uint32_t(truth.height);
            o.noiseSigma = 8.0;
            o.seed = std::uint64_t(ev);
            o.scene = [&raised](double x, double y) {
                const int cx = std::clamp(int(x), 0, raised.width - 1);
                const int cy = std::clamp(int(y), 0, raised.height - 1);
                const float* p = raised.rgb.data() + (std::size_t(cy) * std::size_t(raised.width) + std::size_t(cx)) * 3;
                return synth::Rgb{p[0], p[1], p[2]};
            };
            const std::string dng = setup.work + "/" + label + "-" + std::to_string(ev) + "ev.dng";
            if (!synth::writeDng(dng, o)) {
                std::fprintf(stderr, "cannot write %s\n", dng.c_str());
                return 1;
            }
            if (setup.keep) {
                writeKvt16(dng.substr(0, dng.size() - 4) + "-truth.kvt16", truth, 1.0);
            }
            const std::vector<unsigned char> cls = clipClasses(o, truth, raised);
            std::fprintf(stderr, "[%ld partly, %ld fully, max %g] ", long(std::count(cls.begin(), cls.end(), 1)), long(std::count(cls.begin(), cls.end(), 2)), double(*std::max_element(raised.rgb.begin(), raised.rgb.end())));
            std::fprintf(stderr, "%-36s +%d EV:", label.c_str(), ev);
            for (int d = 0; d < kDeveloperCount; ++d) {
                const Developer& dev = kDevelopers[d];
                if ((dev.tool == Tool::rawTherapee && setup.rawTherapee == "none") ||
                    (dev.tool == Tool::darktable && setup.darktable == "none") ||
                    (!setup.only.empty() && setup.only.find("," + std::string(dev.name) + ",") == std::string::npos)) {
                    continue;
                }
                Image result;
                if (!develop(setup, dev, dng, ev, result) ||
                    ((dev.tool == Tool::rawTherapee || dev.tool == Tool::darktable) &&
                     !centreInFrame(result, truth.width, truth.height)) ||
                    result.width != truth.width || result.height != truth.height) {
                    std::fprintf(stderr, "\n%s: %s failed\n", label.c_str(), dev.name);
                    return 1;
                }
                Sums one;
                const double gain = measure(truth, result, cls, one);
                if (setup.keep) {
                    writeKvt16(dng.substr(0, dng.size() - 4) + "-" + std::to_string(d) + ".kvt16", result, gain);
                }
                Sums& t = sums[d][e];
                t.partlyDe += one.partlyDe;
                t.partlyHue += one.partlyHue;
                t.fullyDe += one.fullyDe;
                t.partly += one.partly;
                t.partlyHueCount += one.partlyHueCount;
                t.fully += one.fully;
                std::fprintf(stderr, " %.2f", one.partly > 0 ? one.partlyDe / double(one.partly) : 0.0);
            }
            std::fprintf(stderr, "\n");
        }
    }
    std::printf("%d photographs (4 x 4 averages) raised 1, 2 and 3 EV; pixels pooled over the photographs.\n"
                "Partly clipped: mean CIEDE2000 / mean hue error (degrees, scene chroma > 10); "
                "fully clipped: mean CIEDE2000.\n\n",
                photos);
    std::printf("| developer |");
    for (int e = 0; e < kEvCount; ++e) {
        std::printf(" +%d EV partly ΔE | hue | fully ΔE |", e + 1);
    }
    std::printf("\n|---|");
    for (int e = 0; e < kEvCount; ++e) {
        std::printf("---|---|---|");
    }
    std::printf("\n");
    for (int d = 0; d < kDeveloperCount; ++d) {
        if (sums[d][0].partly == 0 && sums[d][0].fully == 0) {
            continue;
        }
        std::printf("| %s |", kDevelopers[d].name);
        for (int e = 0; e < kEvCount; ++e) {
            const Sums& s = sums[d][e];
            std::printf(" %.2f | %.1f | %.2f |", s.partlyDe / std::max(1L, s.partly),
                        s.partlyHue / std::max(1L, s.partlyHueCount), s.fullyDe / std::max(1L, s.fully));
        }
        std::printf("\n");
    }
    return 0;
}
