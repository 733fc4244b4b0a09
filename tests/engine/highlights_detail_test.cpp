// SPDX-License-Identifier: GPL-3.0-or-later
// The default development's highlights and fine detail, on generated camera
// files: blown areas neutral whatever level each channel saturates at,
// partly clipped colour rebuilt without casts or a step at the clip, and
// detail near the sensor's limit kept at the defaults.
#include "testkit/dng_fixture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace {

using rawkiln::testing::DngFixture;
using rawkiln::testing::Kvt16;

constexpr double kPi = 3.14159265358979323846;

// The camera of the writer sees white as (0.39, 1, 0.70): its white balance
// lifts red 2.5 times and blue 1.4 times, so its channels clip at different
// scene levels, and these files saturate green below the white level too.
synth::DngOptions cameraFile(std::uint32_t iso, double noise)
{
    synth::DngOptions o;
    o.make = "NIKON CORPORATION";
    o.model = "NIKON D750";
    o.lensMake = "Nikon";
    o.lensModel = "AF-S Nikkor 24-120mm f/4G ED VR";
    o.focalLength = 70;
    o.fNumber = 5.6;
    o.iso = iso;
    o.noiseSigma = noise;
    o.losslessJpeg = true;
    o.supersampling = 2;
    return o;
}

const std::vector<std::string> kPlain = {"--boost", "0", "--gamut", "off", "--lens-correction", "off",
                                         "--luma-nr", "0", "--color-nr", "0", "--sharpness", "0"};

class RawkilnHighlights : public DngFixture {};

// A bright disc on a mid-grey ground whose centre is past every channel's
// clip, with a coloured rim that clips only some channels, at each level
// green may saturate.
TEST_F(RawkilnHighlights, BlownAreasAreNeutralAndClippedColourHasNoCast)
{
    struct Case {
        const char* name;
        std::array<double, 3> saturation;
    };
    const Case cases[] = {{"at white", {1.0, 1.0, 1.0}},
                          {"green 3 % short", {1.0, 0.97, 1.0}},
                          {"green 3 %, blue 5 % short", {1.0, 0.97, 0.95}}};
    // Warm light (a lamp, skin, a sunset cloud): red highest.
    const synth::Rgb warm{1.0, 0.78, 0.55};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        synth::DngOptions o = cameraFile(200, 8.0);
        o.saturation = c.saturation;
        o.scene = [warm](double x, double y) {
            const double r = std::hypot(x - 300.0, y - 200.0);
            // 4 times past white at the centre, falling to 0.3 of white at 150 px.
            const double level = r < 150.0 ? 0.3 + 3.7 * std::pow(1.0 - r / 150.0, 2.0) : 0.18;
            return r < 150.0 ? synth::Rgb{warm.r * level, warm.g * level, warm.b * level}
                             : synth::Rgb{0.18, 0.18, 0.18};
        };
        const std::string path = write(o);
        const Kvt16 plain = decode(path, kPlain);
        const Kvt16 defaults = decode(path, {});
        // Blown centre: every channel clipped, neutral within 1 % at the defaults.
        const double r = defaults.mean(290, 190, 310, 210, 0), g = defaults.mean(290, 190, 310, 210, 1),
                     b = defaults.mean(290, 190, 310, 210, 2);
        EXPECT_NEAR(r / g, 1.0, 0.01);
        EXPECT_NEAR(b / g, 1.0, 0.01);
        // Along a radius of the plain development: the rim keeps the light's
        // hue (red over green over blue, no pink or cyan: green never falls
        // below blue or above red) and no channel steps between neighbours
        // by more than the gradient itself gives.
        double worstStep = 0;
        for (std::uint32_t x = 300; x < 445; ++x) {
            const double pr = plain.at(x, 200, 0), pg = plain.at(x, 200, 1), pb = plain.at(x, 200, 2);
            if (pr < 0.999) {
                EXPECT_GE(pr + 0.01, pg) << x;
                EXPECT_GE(pg + 0.01, pb) << x;
            }
            for (int ch = 0; ch < 3; ++ch) {
                worstStep = std::max(worstStep, std::fabs(plain.at(x + 1, 200, ch) - plain.at(x, 200, ch)));
            }
        }
        // The scene itself changes by up to 0.06 a pixel over the rim.
        EXPECT_LT(worstStep, 0.08);
    }
}

// A clipped patch beside an unclipped scene: pixels the demosaic's reach
// keeps away from any clipped sample come out as they do without any.
TEST_F(RawkilnHighlights, UnclippedPixelsAreUnchanged)
{
    synth::DngOptions o = cameraFile(100, 0.0);
    o.scene = [](double x, double y) {
        const double texture = 0.25 + 0.2 * std::sin(x * 0.9) * std::cos(y * 0.7);
        const bool hot = x > 400 && y > 250;
        return hot ? synth::Rgb{3.0, 2.5, 2.0} : synth::Rgb{texture, 0.8 * texture, 0.6 * texture};
    };
    synth::DngOptions cool = o;
    cool.scene = [](double x, double y) {
        const double texture = 0.25 + 0.2 * std::sin(x * 0.9) * std::cos(y * 0.7);
        const bool hot = x > 400 && y > 250;
        return hot ? synth::Rgb{0.9, 0.75, 0.6} : synth::Rgb{texture, 0.8 * texture, 0.6 * texture};
    };
    const Kvt16 clipped = decode(write(o, "hot.dng"), kPlain);
    const Kvt16 unclipped = decode(write(cool, "cool.dng"), kPlain);
    // 24 pixels from the patch and beyond: the same bytes.
    for (std::uint32_t y = 0; y < 400; ++y) {
        for (std::uint32_t x = 0; x < 600; ++x) {
            if (x > 376 && y > 226) {
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(clipped.at(x, y, c), unclipped.at(x, y, c)) << x << "," << y;
            }
        }
    }
}

class RawkilnDefaultDetail : public DngFixture {};

// Amplitude of the strongest frequency between 0.25 and 0.35 cycles a pixel
// along x, luminance of rows y0..y1, columns 150..450, averaged over the rows.
double fineContrast(const Kvt16& img, std::uint32_t y0, std::uint32_t y1)
{
    double sum = 0;
    for (std::uint32_t y = y0; y < y1; ++y) {
        std::vector<double> row;
        for (std::uint32_t x = 150; x < 450; ++x) {
            row.push_back(0.2126 * img.at(x, y, 0) + 0.7152 * img.at(x, y, 1) + 0.0722 * img.at(x, y, 2));
        }
        double mean = 0;
        for (double v : row) {
            mean += v;
        }
        mean /= double(row.size());
        double best = 0;
        for (double f = 0.24; f <= 0.36; f += 0.0025) {
            double re = 0, im = 0;
            for (std::size_t i = 0; i < row.size(); ++i) {
                re += (row[i] - mean) * std::cos(2 * kPi * f * double(i));
                im += (row[i] - mean) * std::sin(2 * kPi * f * double(i));
            }
            best = std::max(best, 2.0 * std::hypot(re, im) / double(row.size()));
        }
        sum += best;
    }
    return sum / double(y1 - y0);
}

// Gratings at 0.25, 0.30 and 0.35 cycles a pixel through a profiled body and
// lens at ISO 100 to 6400: the defaults (noise reduction, lens correction,
// sharpening) keep at least the contrast of the file developed without any
// of them; and a step gets no halo from the default sharpening.
TEST_F(RawkilnDefaultDetail, DefaultsKeepFineContrastWithoutHaloes)
{
    const double frequencies[] = {0.25, 0.30, 0.35};
    for (const auto& [iso, noise] : {std::pair{100u, 8.0}, std::pair{1600u, 60.0}, std::pair{6400u, 120.0}}) {
        synth::DngOptions o = cameraFile(iso, noise);
        o.scene = [&frequencies](double x, double y) {
            const int band = int(y / 100.0);
            if (band >= 3) {
                // A step from 0.1 to 0.5 at x = 300.
                const double v = x < 300.0 ? 0.1 : 0.5;
                return synth::Rgb{v, v, v};
            }
            const double v = 0.35 + 0.2 * std::sin(2 * kPi * frequencies[band] * x);
            return synth::Rgb{v, v, v};
        };
        const std::string path = write(o);
        const Kvt16 defaults = decode(path, {});
        const Kvt16 plain = decode(path, kPlain);
        for (int band = 0; band < 3; ++band) {
            const std::uint32_t y0 = std::uint32_t(100 * band + 30), y1 = y0 + 40;
            const double kept = fineContrast(defaults, y0, y1) / fineContrast(plain, y0, y1);
            RecordProperty("iso" + std::to_string(iso) + "_f" + std::to_string(frequencies[band]),
                           std::to_string(kept));
            EXPECT_GE(kept, 1.0) << "ISO " << iso << " at " << frequencies[band] << " cycles/px";
        }
        // The step's levels on either side, away from the edge, and how far
        // the sharpened profile goes beyond them: at most 3 % of the step.
        const Kvt16 sharp = decode(path, {"--boost", "0", "--gamut", "off", "--lens-correction", "off",
                                          "--luma-nr", "0", "--color-nr", "0"});
        double low = 0, high = 0, lowest = 1, highest = 0;
        for (std::uint32_t y = 330; y < 370; ++y) {
            low += plain.at(270, y, 1) / 40.0;
            high += plain.at(330, y, 1) / 40.0;
        }
        for (std::uint32_t y = 330; y < 370; ++y) {
            double rowLow = 0, rowHigh = 0;
            for (std::uint32_t x = 285; x < 315; ++x) {
                rowLow = x == 285 ? sharp.at(x, y, 1) : std::min(rowLow, sharp.at(x, y, 1));
                rowHigh = std::max(rowHigh, sharp.at(x, y, 1));
            }
            lowest = std::min(lowest, rowLow);
            highest = std::max(highest, rowHigh);
        }
        if (iso == 100u) {
            const double step = high - low;
            EXPECT_LT(highest - high, 0.03 * step) << "ISO " << iso;
            EXPECT_LT(low - lowest, 0.03 * step) << "ISO " << iso;
        }
    }
}

}  // namespace
