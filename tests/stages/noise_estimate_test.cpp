// SPDX-License-Identifier: GPL-3.0-or-later
// The file's own noise: the mosaic estimate against the noise the generated
// DNGs were made with (levels, no ISO tag, lossless-JPEG data from a real
// body), the developed image's noise against the demosaic's output, and
// through the real engine: luminance noise reduction leaving colour alone
// and the default amounts removing colour noise first.
#include "base/adjustments.h"
#include "engine/libraw/mosaic.h"
#include "stages/color_matrix.h"
#include "stages/demosaic.h"
#include "stages/noise_estimate.h"
#include "testkit/dng_fixture.h"
#include "testkit/synthetic_dng.h"

#include <gtest/gtest.h>

#include <libraw/libraw.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rawkiln::testing {
namespace {

// LibRaw's unpacked mosaic of a generated DNG, as the engine maps it. The
// LibRaw object owns the samples the mosaic points to.
struct OpenedMosaic {
    std::unique_ptr<LibRaw> raw;
    BayerMosaic mosaic;
    float matrix[3][3] = {};
    int flip = 0;
};

bool openMosaic(const std::vector<std::uint8_t>& dng, OpenedMosaic& out)
{
    out.raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    libraw_output_params_t& p = out.raw->imgdata.params;
    p.use_camera_wb = 1;
    p.use_camera_matrix = 1;
    return out.raw->open_buffer(const_cast<std::uint8_t*>(dng.data()), dng.size()) == LIBRAW_SUCCESS &&
           out.raw->unpack() == LIBRAW_SUCCESS &&
           bayerMosaicFrom(*out.raw, out.mosaic, out.matrix, out.flip) == nullptr;
}

// The noise a generated file was made with, in the demosaic's units, for
// channel c at level v: raw variance sigma^2 (0.1 + 0.9 camera value),
// scaled by the channel's white balance (1 / AsShotNeutral over the largest).
double trueSigma(const synth::DngOptions& o, int c, double v)
{
    const std::array<double, 3> neutral = synth::asShotNeutral(o);
    const double largest = std::max({neutral[0], neutral[1], neutral[2]});
    const double m = largest / neutral[std::size_t(c)];
    const double range = double(o.white) - o.black;
    const double camera = v / m;
    return m * o.noiseSigma / range * std::sqrt(0.1 + 0.9 * camera);
}

struct EstimateCase {
    const char* name;
    double sigma;
    std::uint32_t iso;
    bool losslessJpeg;
    bool realBody;
    const char* cfa;
};

// The estimate lies within 10 % of the true noise at dark, middle and
// bright levels of every channel, on the default scene (flat patches beside
// line pairs, a zone plate and a ramp, which the fit must leave out).
TEST(RawkilnNoiseEstimate, MosaicEstimateFollowsTheTrueNoise)
{
    const EstimateCase cases[] = {
        {"ISO 400-like", 20, 400, false, false, "RGGB"},
        {"ISO 1600-like", 60, 1600, false, false, "BGGR"},
        {"ISO 6400-like", 120, 6400, false, false, "GRBG"},
        {"ISO 1600-like without an ISO tag", 60, 0, false, false, "RGGB"},
        {"ISO 3200-like, lossless JPEG, real body", 90, 3200, true, true, "GBRG"},
    };
    for (const EstimateCase& c : cases) {
        synth::DngOptions o;
        o.width = 1200;
        o.height = 800;
        o.noiseSigma = c.sigma;
        o.iso = c.iso;
        o.losslessJpeg = c.losslessJpeg;
        o.cfa = c.cfa;
        o.seed = 5;
        if (c.realBody) {
            o.make = "NIKON CORPORATION";
            o.model = "NIKON D750";
        }
        OpenedMosaic m;
        ASSERT_TRUE(openMosaic(synth::makeDng(o), m)) << c.name;
        const MosaicNoise n = estimateMosaicNoise(m.mosaic);
        ASSERT_TRUE(n.valid) << c.name;
        for (int channel = 0; channel < 3; ++channel) {
            for (const double level : {0.05, 0.2, 0.6}) {
                const double truth = trueSigma(o, channel, level);
                const double got = n.channel[channel].sigmaAt(float(level));
                EXPECT_NEAR(got / truth, 1.0, 0.10)
                    << c.name << ", channel " << channel << " at " << level << ": " << got << " vs " << truth;
            }
        }
    }
}

// A clean file measures (nearly) no noise, and a tiny one none at all.
TEST(RawkilnNoiseEstimate, CleanAndTinyMosaics)
{
    synth::DngOptions o;
    OpenedMosaic m;
    ASSERT_TRUE(openMosaic(synth::makeDng(o), m));
    const MosaicNoise clean = estimateMosaicNoise(m.mosaic);
    for (int c = 0; c < 3; ++c) {
        // Rounding to whole raw units alone: 1/sqrt(12) of a unit.
        EXPECT_LT(clean.channel[c].sigmaAt(0.5f), 3.0 / (o.white - o.black)) << c;
    }
    BayerMosaic tiny = m.mosaic;
    tiny.width = 12;
    tiny.height = 12;
    EXPECT_FALSE(estimateMosaicNoise(tiny).valid);
    EXPECT_FALSE(developedNoise(estimateMosaicNoise(tiny), m.matrix).known());
}

// LibRaw's own AHD development of a generated DNG, through our matrix
// stage, as the engine develops files our demosaic does not take.
bool developWithLibRawAhd(const std::vector<std::uint8_t>& dng, std::vector<float>& px)
{
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    libraw_output_params_t& p = raw->imgdata.params;
    p.output_bps = 16;
    p.gamm[0] = p.gamm[1] = 1.0;
    p.no_auto_bright = 1;
    p.output_color = 1;
    p.use_camera_wb = 1;
    p.use_camera_matrix = 1;
    p.user_qual = 3;
    p.adjust_maximum_thr = 0.0f;
    p.highlight = 0;
    float matrix[3][4];
    if (raw->open_buffer(const_cast<std::uint8_t*>(dng.data()), dng.size()) != LIBRAW_SUCCESS ||
        raw->unpack() != LIBRAW_SUCCESS) {
        return false;
    }
    keepCameraRgb(*raw, matrix);
    if (raw->dcraw_process() != LIBRAW_SUCCESS) {
        return false;
    }
    CameraRgb cam;
    cam.pixels = &raw->imgdata.image[0][0];
    cam.width = raw->imgdata.sizes.width;
    cam.height = raw->imgdata.sizes.height;
    for (int i = 0; i < 3; ++i) {
        for (int c = 0; c < 4; ++c) {
            cam.rgbFromCamera[i][c] = matrix[i][c];
        }
    }
    px.assign(std::size_t(cam.width) * std::size_t(cam.height) * 4, 0.0f);
    convertCameraToSrgb(cam, px.data(), std::size_t(cam.width) * 16, cam.width, cam.height);
    return true;
}

// Pixel noise of a demosaiced flat field: of luminance and of the noisier
// colour difference.
struct FieldNoise {
    double luma = 0, chroma = 0, level = 0;
};

FieldNoise measureField(const std::vector<float>& px, int w, int x0, int y0, int x1, int y1)
{
    double sy = 0, syy = 0;
    const double n = double(x1 - x0) * double(y1 - y0);
    double means[3] = {0, 0, 0};
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const float* p = &px[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4];
            for (int c = 0; c < 3; ++c) {
                means[c] += p[c] / n;
            }
        }
    }
    double cr = 0, crr = 0, cb = 0, cbb = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const float* p = &px[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4];
            const double lum = 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
            sy += lum;
            syy += lum * lum;
            cr += p[0] - lum;
            crr += (p[0] - lum) * (p[0] - lum);
            cb += p[2] - lum;
            cbb += (p[2] - lum) * (p[2] - lum);
        }
    }
    FieldNoise f;
    f.level = sy / n;
    f.luma = std::sqrt(syy / n - f.level * f.level);
    const double vr = crr / n - (cr / n) * (cr / n);
    const double vb = cbb / n - (cb / n) * (cb / n);
    f.chroma = std::sqrt(std::max(vr, vb));
    return f;
}

// What the noise stages are told matches the developed image's own pixel
// noise, at three grey levels within 15 %; on a saturated green within 30 %
// (the model takes each camera channel's noise at the pixel's luminance).
// And the estimate on a developed image (the fallback) matches LibRaw's.
TEST(RawkilnNoiseEstimate, DevelopedNoiseMatchesTheDemosaicedImage)
{
    for (const synth::Rgb grey : {synth::Rgb{0.05, 0.05, 0.05}, synth::Rgb{0.2, 0.2, 0.2},
                                  synth::Rgb{0.6, 0.6, 0.6}, synth::Rgb{0.1, 0.3, 0.08}}) {
        synth::DngOptions o;
        o.width = 256;
        o.height = 256;
        o.noiseSigma = 80;
        o.scene = [grey](double, double) { return grey; };
        OpenedMosaic m;
        ASSERT_TRUE(openMosaic(synth::makeDng(o), m));
        std::vector<float> px(std::size_t(o.width) * o.height * 4);
        ASSERT_TRUE(demosaicBayerToSrgb(m.mosaic, m.matrix, m.flip, px.data(), std::size_t(o.width) * 16));
        const FieldNoise f = measureField(px, int(o.width), 16, 16, 240, 240);
        const DevelopedNoise n = developedNoise(estimateMosaicNoise(m.mosaic), m.matrix);
        RecordProperty("lumaRatio" + std::to_string(grey.g), std::to_string(f.luma / n.luma.sigmaAt(float(f.level))));
        const double tolerance = grey.r == grey.g ? 0.15 : 0.30;
        EXPECT_NEAR(n.luma.sigmaAt(float(f.level)) / f.luma, 1.0, tolerance) << grey.g << " luma " << f.luma;
        EXPECT_NEAR(n.chroma.sigmaAt(float(f.level)) / f.chroma, 1.0, tolerance) << grey.g << " chroma " << f.chroma;
        // The fallback for files LibRaw develops itself: measured on its
        // own (AHD) development of the same mosaic, against that image's
        // pixel noise, within 25 %.
        std::vector<float> ahd;
        ASSERT_TRUE(developWithLibRawAhd(synth::makeDng(o), ahd));
        const FieldNoise g = measureField(ahd, int(o.width), 16, 16, 240, 240);
        const DevelopedNoise d = estimateDevelopedNoise(FloatImage{ahd.data(), int(o.width), int(o.height)});
        EXPECT_NEAR(d.luma.sigmaAt(float(g.level)) / g.luma, 1.0, 0.25) << grey.g << " AHD luma " << g.luma;
        EXPECT_NEAR(d.chroma.sigmaAt(float(g.level)) / g.chroma, 1.0, 0.25) << grey.g << " AHD chroma " << g.chroma;
    }
}

// --- Through the engine -----------------------------------------------------

// The plain linear development without the two noise amounts: they then
// take the engine's defaults for the file's ISO.
std::vector<std::string> withoutNoiseAmounts()
{
    std::vector<std::string> args;
    for (std::size_t i = 0; i + 1 < kColorimetric.size(); i += 2) {
        if (kColorimetric[i] != "--luma-nr" && kColorimetric[i] != "--color-nr") {
            args.push_back(kColorimetric[i]);
            args.push_back(kColorimetric[i + 1]);
        }
    }
    return args;
}

std::vector<std::string> withOption(std::vector<std::string> args, const std::string& name,
                                    const std::string& value)
{
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == name) {
            args[i + 1] = value;
        }
    }
    return args;
}

// Error of a development against the clean one on the middles of the 24
// flat patches, where all of it is noise: RMS of CIELAB lightness L* and of
// a* and b* (as the natural-image noise bench measures). Colour is judged
// in a* and b*, not in the linear differences R - Y and B - Y: those grow
// with a pixel's luminance on a saturated patch, so a pixel whose level
// alone is off by noise, its colour unchanged, would count as colour error.
struct Errors {
    double luma = 0, chroma = 0;
};

Errors errorsAgainst(const Kvt16& truth, const Kvt16& image)
{
    double ll = 0, lc = 0, n = 0;
    for (const synth::Patch& patch : synth::defaultPatches()) {
        const synth::PixelRect r = synth::patchCentre(patch, truth.width, truth.height);
        for (std::uint32_t y = r.y0; y < r.y1; ++y) {
            for (std::uint32_t x = r.x0; x < r.x1; ++x) {
                const Lab t = toLab({truth.at(x, y, 0), truth.at(x, y, 1), truth.at(x, y, 2)});
                const Lab d = toLab({image.at(x, y, 0), image.at(x, y, 1), image.at(x, y, 2)});
                ll += (d.l - t.l) * (d.l - t.l);
                lc += 0.5 * ((d.a - t.a) * (d.a - t.a) + (d.b - t.b) * (d.b - t.b));
                n += 1;
            }
        }
    }
    return {std::sqrt(ll / n), std::sqrt(lc / n)};
}

class RawkilnNoiseEngine : public DngFixture {};

// --luma-nr alone changes each pixel's level, never its colour: the colour
// differences R - Y and B - Y stay as they were, to the output's rounding.
TEST_F(RawkilnNoiseEngine, LuminanceNoiseReductionKeepsEachPixelsColour)
{
    synth::DngOptions o;
    o.noiseSigma = 120;
    o.iso = 6400;
    const std::string path = write(o);
    const Kvt16 plain = decode(path, kColorimetric);
    const Kvt16 reduced = decode(path, withOption(kColorimetric, "--luma-nr", "1"));
    double worst = 0;
    double changed = 0;
    for (std::uint32_t y = 0; y < plain.height; ++y) {
        for (std::uint32_t x = 0; x < plain.width; ++x) {
            auto luma = [&](const Kvt16& k) {
                return 0.2126 * k.at(x, y, 0) + 0.7152 * k.at(x, y, 1) + 0.0722 * k.at(x, y, 2);
            };
            const double a = luma(plain), b = luma(reduced);
            // Channels clipped to the output's 0..1 lose their differences,
            // and so do those the floor at 0 gave some of their level to
            // (up to 8 pixels along the row from a sample below 0).
            bool clipped = false;
            for (int c = 0; c < 3; ++c) {
                for (const Kvt16* k : {&plain, &reduced}) {
                    clipped = clipped || k->at(x, y, c) >= 0.98;
                    for (std::uint32_t j = x >= 8 ? x - 8 : 0; j <= std::min(plain.width - 1, x + 8); ++j) {
                        clipped = clipped || k->at(j, y, c) <= 0.0;
                    }
                }
            }
            if (clipped) {
                continue;
            }
            changed = std::max(changed, std::abs(b - a));
            for (const int c : {0, 2}) {
                worst = std::max(worst, std::abs((reduced.at(x, y, c) - b) - (plain.at(x, y, c) - a)));
            }
        }
    }
    EXPECT_GT(changed, 0.01);  // it did denoise
    // Within the 16-bit output's rounding of the channels.
    EXPECT_LT(worst, 1e-4);
}

// At the default amounts of ISO 1600 and 6400, colour error falls further
// than lightness error (against the clean development of the same scene, on
// its flat patches), and both fall.
TEST_F(RawkilnNoiseEngine, DefaultsRemoveColourNoiseFirst)
{
    for (const auto& [sigma, iso] : {std::pair{60.0, 1600u}, std::pair{120.0, 6400u}}) {
        synth::DngOptions clean;
        clean.iso = iso;
        synth::DngOptions noisy = clean;
        noisy.noiseSigma = sigma;
        const Kvt16 truth = decode(write(clean, "clean.dng"), kColorimetric);
        const std::string path = write(noisy, "noisy.dng");
        const Errors plain = errorsAgainst(truth, decode(path, kColorimetric));
        const Errors defaults = errorsAgainst(truth, decode(path, withoutNoiseAmounts()));
        const double lumaRatio = defaults.luma / plain.luma;
        const double chromaRatio = defaults.chroma / plain.chroma;
        RecordProperty("lumaRatio" + std::to_string(iso), std::to_string(lumaRatio));
        RecordProperty("chromaRatio" + std::to_string(iso), std::to_string(chromaRatio));
        EXPECT_LT(lumaRatio, 1.0) << iso;
        EXPECT_LT(chromaRatio, lumaRatio) << iso << ": luma " << lumaRatio << ", chroma " << chromaRatio;
    }
}

// Deep shadows at ISO 6400, where the noise is several times the level: at
// the defaults each band of grey keeps the clean file's level and stays
// grey. Noise cut at black before it is averaged would lift every band, red
// and blue (the larger white-balance gains) the most: a magenta cast.
TEST_F(RawkilnNoiseEngine, DeepShadowsKeepTheirLevelAndStayGrey)
{
    const double levels[] = {0.002, 0.005, 0.012, 0.03};
    synth::DngOptions clean;
    clean.iso = 6400;
    clean.width = 640;
    clean.height = 160;
    clean.scene = [&](double x, double) {
        const double v = levels[std::min(3, int(x / 160.0))];
        return synth::Rgb{v, v, v};
    };
    synth::DngOptions noisy = clean;
    noisy.noiseSigma = 120.0;
    const Kvt16 truth = decode(write(clean, "clean.dng"), kColorimetric);
    const Kvt16 developed = decode(write(noisy, "noisy.dng"), withoutNoiseAmounts());
    for (int band = 0; band < 4; ++band) {
        const std::uint32_t x0 = 160 * band + 40, x1 = x0 + 80;
        double want[3], got[3];
        for (int c = 0; c < 3; ++c) {
            want[c] = truth.mean(x0, 40, x1, 120, c);
            got[c] = developed.mean(x0, 40, x1, 120, c);
        }
        const double wantY = 0.2126 * want[0] + 0.7152 * want[1] + 0.0722 * want[2];
        const double gotY = 0.2126 * got[0] + 0.7152 * got[1] + 0.0722 * got[2];
        RecordProperty("level" + std::to_string(band), std::to_string(gotY / wantY));
        EXPECT_NEAR(gotY / wantY, 1.0, 0.15) << "band " << band << " at " << levels[band];
        for (int c : {0, 2}) {
            // (The output's clip at 0 still lifts what noise is left in
            // the deepest band a little.)
            EXPECT_NEAR(got[c] / got[1], want[c] / want[1], 0.25)
                << "band " << band << " channel " << c << ": " << got[0] << " " << got[1] << " " << got[2];
        }
    }
}

// RMS a*b* error of a development against the clean one, a border of 8
// pixels left out.
double chromaErrorAgainst(const Kvt16& truth, const Kvt16& image)
{
    double sum = 0, n = 0;
    for (std::uint32_t y = 8; y + 8 < truth.height; ++y) {
        for (std::uint32_t x = 8; x + 8 < truth.width; ++x) {
            const Lab t = toLab({truth.at(x, y, 0), truth.at(x, y, 1), truth.at(x, y, 2)});
            const Lab d = toLab({image.at(x, y, 0), image.at(x, y, 1), image.at(x, y, 2)});
            sum += (d.a - t.a) * (d.a - t.a) + (d.b - t.b) * (d.b - t.b);
            n += 1;
        }
    }
    return std::sqrt(sum / n);
}

// At the default amounts of ISO 1600 and 6400, colour noise reduction never
// makes colour worse than the same luminance amount without it: on smooth,
// shaded saturated surfaces (where it must remove the colour noise) and on
// fine coloured texture of 2-pixel cells beside a plain area (where its blocks of 4 x 4 pixels
// would wash the texture's own colour out if it could not tell detail from
// noise).
TEST_F(RawkilnNoiseEngine, ColourNoiseReductionNeverCostsColour)
{
    const synth::Rgb hues[] = {{1.0, 0.45, 0.1}, {0.1, 0.25, 1.0}, {0.2, 0.8, 0.15}, {0.8, 0.15, 0.6}};
    auto smooth = [&](double x, double y) {
        const synth::Rgb& c = hues[(x < 128 ? 0 : 1) + (y < 128 ? 0 : 2)];
        const double v = 0.08 + 0.6 * x / 256.0;
        return synth::Rgb{c.r * v, c.g * v, c.b * v};
    };
    // The texture fills the right half; the left half is a flat shaded grey,
    // from which the noise is measured, as on a photograph's plain areas.
    auto texture = [&](double x, double y) {
        if (x < 128) {
            const double v = 0.05 + 0.5 * y / 256.0;
            return synth::Rgb{v, v, v};
        }
        std::uint32_t hash = std::uint32_t(int(x) / 2) * 73856093u ^ std::uint32_t(int(y) / 2) * 19349663u;
        hash ^= hash >> 13;
        hash *= 0x5bd1e995u;
        hash ^= hash >> 15;
        const synth::Rgb& c = hues[hash & 3];
        const double v = 0.15 + 0.35 * double((hash >> 8) & 255) / 255.0;
        return synth::Rgb{0.5 * v + 0.5 * c.r * v, 0.5 * v + 0.5 * c.g * v, 0.5 * v + 0.5 * c.b * v};
    };
    const std::pair<const char*, std::function<synth::Rgb(double, double)>> scenes[] = {{"smooth", smooth},
                                                                                        {"texture", texture}};
    for (const auto& [name, scene] : scenes) {
        for (const auto& [sigma, iso] : {std::pair{60.0, 1600u}, std::pair{120.0, 6400u}}) {
            synth::DngOptions clean;
            clean.iso = iso;
            clean.width = 256;
            clean.height = 256;
            clean.scene = scene;
            synth::DngOptions noisy = clean;
            noisy.noiseSigma = sigma;
            const Kvt16 truth = decode(write(clean, "clean.dng"), kColorimetric);
            const std::string path = write(noisy, "noisy.dng");
            const float lumaDefault = defaultLumaNoiseReduction(float(iso));
            const double without = chromaErrorAgainst(
                truth, decode(path, withOption(kColorimetric, "--luma-nr", std::to_string(lumaDefault))));
            const double with = chromaErrorAgainst(truth, decode(path, withoutNoiseAmounts()));
            RecordProperty(std::string(name) + std::to_string(iso), std::to_string(with / without));
            EXPECT_LE(with, without) << name << " at ISO " << iso;
        }
    }
}

}  // namespace
}  // namespace rawkiln::testing

namespace rawkiln::testing {
namespace {

// A sensor's noise at high ISO: full well and read noise in electrons at raw white.
struct SensorNoise {
    const char* name;
    double fullWell, readNoise;
    std::uint32_t iso;
};

// Flat dark patches at the strong noise levels come out at their true mean
// in every channel, with noise reduction off and at the defaults: neither
// the output's floor at 0 nor any stage lifts or lowers one channel (what
// showed as a blue cast in high-ISO shadows). The true mean is that of the
// file's own samples (each colour's mean over the patch, through white
// balance and the camera matrix), so that the noise drawn does not enter it;
// the patches are tall so that what is left of the noise's own scatter in
// the means stays well inside the tolerance. At the ISO-6400-like level the
// default colour noise reduction still moves the darkest grey's red and
// blue by up to 1 % (the demosaic's noise, correlated across channels and
// neighbours, still leans the colour filter's weights a little), which is
// held to 1.2 % here.
TEST_F(RawkilnNoiseEngine, DarkPatchesKeepTheirMeanInEveryChannel)
{
    const SensorNoise sensors[] = {{"ISO 1600-like", 2000, 3, 1600}, {"ISO 6400-like", 500, 2.5, 6400}};
    // Greys, a dark blue and a dark brown.
    const synth::Rgb patches[] = {{0.01, 0.01, 0.01}, {0.03, 0.03, 0.03}, {0.012, 0.02, 0.035}, {0.04, 0.025, 0.012}};
    constexpr std::uint32_t kBand = 256, kInset = 32, kHeight = 1536;
    for (const SensorNoise& sensor : sensors) {
        synth::DngOptions noisy;
        noisy.iso = sensor.iso;
        noisy.width = 4 * kBand;
        noisy.height = kHeight;
        noisy.scene = [&](double x, double) { return patches[std::min(3, int(x / kBand))]; };
        noisy.fullWell = sensor.fullWell;
        noisy.readNoise = sensor.readNoise;
        OpenedMosaic m;
        ASSERT_TRUE(openMosaic(synth::makeDng(noisy), m));
        const BayerMosaic& mo = m.mosaic;
        const float smallest = std::min({mo.wbMultiplier[0], mo.wbMultiplier[1], mo.wbMultiplier[2]});
        const std::string path = write(noisy, "noisy.dng");
        for (const bool reduced : {false, true}) {
            const Kvt16 developed = decode(path, reduced ? withoutNoiseAmounts() : kColorimetric);
            for (std::uint32_t band = 0; band < 4; ++band) {
                const std::uint32_t x0 = kBand * band + kInset, x1 = x0 + kBand - 2 * kInset;
                const std::uint32_t y0 = kInset, y1 = kHeight - kInset;
                double sum[3] = {0, 0, 0}, count[3] = {0, 0, 0};
                for (std::uint32_t y = y0; y < y1; ++y) {
                    for (std::uint32_t x = x0; x < x1; ++x) {
                        const int c = mo.cfa[y & 1][x & 1];
                        const float raw = mo.raw[std::size_t(y + std::uint32_t(mo.top)) * std::size_t(mo.rawWidth) + x +
                                                 std::uint32_t(mo.left)];
                        sum[c] += (raw - mo.blackAt[y & 1][x & 1]) / (mo.white - mo.blackAt[0][0]);
                        count[c] += 1;
                    }
                }
                double camera[3];
                for (int c = 0; c < 3; ++c) {
                    camera[c] = sum[c] / count[c] * mo.wbMultiplier[c] / smallest;
                }
                for (int c = 0; c < 3; ++c) {
                    const double want = m.matrix[c][0] * camera[0] + m.matrix[c][1] * camera[1] + m.matrix[c][2] * camera[2];
                    const double got = developed.mean(x0, y0, x1, y1, c);
                    RecordProperty(std::string(sensor.name) + (reduced ? " defaults" : " plain") + " patch " +
                                       std::to_string(band) + " channel " + std::to_string(c),
                                   std::to_string(got / want));
                    const double tolerance = reduced && sensor.iso == 6400 ? 0.012 : 0.005;
                    EXPECT_NEAR(got / want, 1.0, tolerance) << sensor.name << (reduced ? ", defaults" : ", no noise reduction")
                                                        << ", patch " << band << ", channel " << c;
                }
            }
        }
    }
}

}  // namespace
}  // namespace rawkiln::testing

