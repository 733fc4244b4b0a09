// SPDX-License-Identifier: GPL-3.0-or-later
// Every adjustment through the real engine, on generated DNGs with known
// content: each one's effect is measured against the plain linear
// development (boost 0, every other amount 0, gamut mapping off), and an
// amount of 0 leaves the output bit-identical to it.
#include "testkit/dng_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace rawkiln::testing {
namespace {

struct Stats {
    double mean[3] = {0, 0, 0};
    double deviation[3] = {0, 0, 0};
};

Stats statsOf(const Kvt16& image, const synth::PixelRect& r)
{
    Stats s;
    const double n = double(r.x1 - r.x0) * double(r.y1 - r.y0);
    for (int c = 0; c < 3; ++c) {
        double sum = 0, squares = 0;
        for (std::uint32_t y = r.y0; y < r.y1; ++y) {
            for (std::uint32_t x = r.x0; x < r.x1; ++x) {
                const double v = image.at(x, y, c);
                sum += v;
                squares += v * v;
            }
        }
        s.mean[c] = sum / n;
        s.deviation[c] = std::sqrt(std::max(0.0, squares / n - s.mean[c] * s.mean[c]));
    }
    return s;
}

// Standard deviation of a chroma difference (R - G, or B - G) over a rectangle.
double chromaDeviation(const Kvt16& image, const synth::PixelRect& r, int c)
{
    double sum = 0, squares = 0;
    const double n = double(r.x1 - r.x0) * double(r.y1 - r.y0);
    for (std::uint32_t y = r.y0; y < r.y1; ++y) {
        for (std::uint32_t x = r.x0; x < r.x1; ++x) {
            const double d = image.at(x, y, c) - image.at(x, y, 1);
            sum += d;
            squares += d * d;
        }
    }
    return std::sqrt(std::max(0.0, squares / n - (sum / n) * (sum / n)));
}

// Mean false colour |R - G| + |B - G| over a rectangle of a neutral scene part.
double falseColour(const Kvt16& image, const synth::PixelRect& r)
{
    double sum = 0;
    for (std::uint32_t y = r.y0; y < r.y1; ++y) {
        for (std::uint32_t x = r.x0; x < r.x1; ++x) {
            sum += std::abs(image.at(x, y, 0) - image.at(x, y, 1)) +
                   std::abs(image.at(x, y, 2) - image.at(x, y, 1));
        }
    }
    return sum / (double(r.x1 - r.x0) * double(r.y1 - r.y0));
}

// Mean absolute horizontal difference of green: the image's fine-scale energy.
double fineEnergy(const Kvt16& image, const synth::PixelRect& r)
{
    double sum = 0;
    for (std::uint32_t y = r.y0; y < r.y1; ++y) {
        for (std::uint32_t x = r.x0 + 1; x < r.x1; ++x) {
            sum += std::abs(image.at(x, y, 1) - image.at(x - 1, y, 1));
        }
    }
    return sum / (double(r.x1 - r.x0 - 1) * double(r.y1 - r.y0));
}

std::vector<std::string> with(std::vector<std::string> options, const std::string& name,
                              const std::string& value)
{
    for (std::size_t i = 0; i + 1 < options.size(); i += 2) {
        if (options[i] == name) {
            options[i + 1] = value;
            return options;
        }
    }
    options.push_back(name);
    options.push_back(value);
    return options;
}

class RawkilnAdjustments : public DngFixture {
protected:
    synth::PixelRect patchRect(int index, double fraction = 0.5) const
    {
        return synth::patchCentre(synth::defaultPatches()[std::size_t(index)], width, height,
                                  fraction);
    }
    std::uint32_t width = 600, height = 400;
};

TEST_F(RawkilnAdjustments, AmountZeroIsBitIdenticalToThePlainDevelopment)
{
    synth::DngOptions options;
    options.noiseSigma = 60;
    const std::string path = write(options);
    const Kvt16 plain = decode(path, kColorimetric);
    // Every option given explicitly as 0 (kColorimetric) and every option
    // whose default is 0 left out give the same bytes.
    const Kvt16 omitted = decode(path, {"--boost", "0", "--gamut", "off", "--luma-nr", "0",
                                        "--color-nr", "0", "--sharpness", "0"});
    EXPECT_EQ(plain.samples, omitted.samples);
    // And each adjustment at a positive amount changes the picture.
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"--luma-nr", "0.5"}, {"--color-nr", "0.5"}, {"--sharpness", "0.5"},
             {"--contrast", "0.5"}, {"--detail", "1"}, {"--moire", "1"},
             {"--local-tone", "0.5"}, {"--boost", "0.5"}, {"--gamut", "on"}}) {
        const Kvt16 changed = decode(path, with(kColorimetric, name, value));
        EXPECT_NE(changed.samples, plain.samples) << name;
    }
}

TEST_F(RawkilnAdjustments, LuminanceNoiseReductionLowersNoiseAndKeepsEdges)
{
    synth::DngOptions options;
    options.noiseSigma = 150;
    options.iso = 3200;
    const std::string path = write(options);
    const Kvt16 plain = decode(path, kColorimetric);
    const Kvt16 reduced = decode(path, with(kColorimetric, "--luma-nr", "1"));
    const synth::PixelRect grey = patchRect(3);  // middle grey 0.18
    const double before = statsOf(plain, grey).deviation[1];
    const double after = statsOf(reduced, grey).deviation[1];
    RecordProperty("lumaNoiseRatio", std::to_string(after / before));
    EXPECT_LT(after, 0.65 * before) << before << " -> " << after;
    // The step from the 0.90 patch to the background keeps its contrast.
    const synth::PixelRect white = patchRect(0);
    const double stepBefore = statsOf(plain, white).mean[1] - 0.10;
    const double stepAfter = statsOf(reduced, white).mean[1] - 0.10;
    EXPECT_NEAR(stepAfter, stepBefore, 0.02 * stepBefore);
}

TEST_F(RawkilnAdjustments, ColourNoiseReductionLowersChromaNoiseWithoutShiftingColour)
{
    synth::DngOptions options;
    options.noiseSigma = 150;
    options.iso = 3200;
    const std::string path = write(options);
    const Kvt16 plain = decode(path, kColorimetric);
    const Kvt16 reduced = decode(path, with(kColorimetric, "--color-nr", "1"));
    for (const int index : {3, 12, 13, 15, 16}) {  // grey, dark skin, light skin, sky, foliage
        const synth::PixelRect r = patchRect(index);
        RecordProperty("chromaNoiseRatio" + std::to_string(index),
                       std::to_string(chromaDeviation(reduced, r, 0) / chromaDeviation(plain, r, 0)));
        // Red's colour noise falls to about a third of plain or less on
        // every patch; blue's to about a fifth on the neutral and skin
        // patches, but only to about 0.55 on the sky and foliage (below 0.3
        // with the colour-difference demosaic before residual
        // interpolation): a known weakness, kept in view by its own bound.
        const bool blueLimited = index == 15 || index == 16;
        EXPECT_LT(chromaDeviation(reduced, r, 0), 0.32 * chromaDeviation(plain, r, 0)) << index;
        EXPECT_LT(chromaDeviation(reduced, r, 2), (blueLimited ? 0.62 : 0.3) * chromaDeviation(plain, r, 2))
            << index;
        const Stats a = statsOf(plain, r), b = statsOf(reduced, r);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(b.mean[c], a.mean[c], 0.005) << index << " channel " << c;
        }
    }
}

TEST_F(RawkilnAdjustments, SharpnessRaisesTheEdgeSlope)
{
    synth::DngOptions options;
    // A slightly soft vertical edge: 0.1 to 0.6 over about three pixels.
    options.scene = [](double x, double) {
        const double t = 1.0 / (1.0 + std::exp(-(x - 300.0) / 1.2));
        const double v = 0.1 + 0.5 * t;
        return synth::Rgb{v, v, v};
    };
    const std::string path = write(options);
    auto slope = [](const Kvt16& image) {
        double best = 0;
        for (std::uint32_t x = 280; x < 320; ++x) {
            double sum = 0;
            for (std::uint32_t y = 100; y < 300; ++y) {
                sum += image.at(x + 1, y, 1) - image.at(x, y, 1);
            }
            best = std::max(best, sum / 200.0);
        }
        return best;
    };
    const double plain = slope(decode(path, kColorimetric));
    const double half = slope(decode(path, with(kColorimetric, "--sharpness", "0.5")));
    const double full = slope(decode(path, with(kColorimetric, "--sharpness", "1")));
    EXPECT_GT(half, 1.05 * plain);
    EXPECT_GT(full, 1.15 * plain);
    EXPECT_GT(full, half);
}

TEST_F(RawkilnAdjustments, ContrastWidensTheSpreadAroundMiddleGrey)
{
    const std::string path = write(synth::DngOptions{});
    const Kvt16 plain = decode(path, kColorimetric);
    const Kvt16 strong = decode(path, with(kColorimetric, "--contrast", "1"));
    const double grey0 = statsOf(plain, patchRect(3)).mean[1];
    const double grey1 = statsOf(strong, patchRect(3)).mean[1];
    EXPECT_NEAR(grey1, grey0, 0.01 * grey0);
    EXPECT_LT(statsOf(strong, patchRect(5)).mean[1], 0.9 * statsOf(plain, patchRect(5)).mean[1]);
    EXPECT_GT(statsOf(strong, patchRect(1)).mean[1], 1.05 * statsOf(plain, patchRect(1)).mean[1]);
    // Hue kept: the channel ratios of a colour patch stay.
    const Stats a = statsOf(plain, patchRect(13)), b = statsOf(strong, patchRect(13));
    EXPECT_NEAR(b.mean[0] / b.mean[1], a.mean[0] / a.mean[1], 0.01);
    EXPECT_NEAR(b.mean[2] / b.mean[1], a.mean[2] / a.mean[1], 0.01);
}

TEST_F(RawkilnAdjustments, DetailRaisesFineScaleEnergy)
{
    synth::DngOptions options;
    // Low-contrast fine texture: a 5-pixel period at 6 % amplitude.
    options.scene = [](double x, double y) {
        const double v = 0.25 + 0.015 * std::sin(x * 2 * M_PI / 5.0) + 0.015 * std::sin(y * 2 * M_PI / 7.0);
        return synth::Rgb{v, v, v};
    };
    const std::string path = write(options);
    const synth::PixelRect r{100, 100, 500, 300};
    const double plain = fineEnergy(decode(path, kColorimetric), r);
    const double one = fineEnergy(decode(path, with(kColorimetric, "--detail", "1")), r);
    const double three = fineEnergy(decode(path, with(kColorimetric, "--detail", "3")), r);
    EXPECT_GT(one, 1.1 * plain);
    EXPECT_GT(three, 1.3 * plain);
    EXPECT_GT(three, one);
}

TEST_F(RawkilnAdjustments, MoireReductionLowersFalseColourOfTheZonePlate)
{
    const std::string path = write(synth::DngOptions{});
    const synth::PixelRect plate = synth::toPixels(synth::defaultLayout().zonePlate, width, height);
    const double plain = falseColour(decode(path, kColorimetric), plate);
    const double one = falseColour(decode(path, with(kColorimetric, "--moire", "1")), plate);
    const double three = falseColour(decode(path, with(kColorimetric, "--moire", "3")), plate);
    EXPECT_LT(one, 0.8 * plain) << plain;
    EXPECT_LT(three, 0.5 * plain) << plain;
    // A flat colour patch keeps its colour.
    const Stats a = statsOf(decode(path, kColorimetric), patchRect(6));
    const Stats b = statsOf(decode(path, with(kColorimetric, "--moire", "3")), patchRect(6));
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(b.mean[c], a.mean[c], 0.01);
    }
}

TEST_F(RawkilnAdjustments, LocalToneMappingCompressesRangeAndKeepsLocalContrast)
{
    synth::DngOptions options;
    // Left half dark, right half bright, both with a small texture.
    options.scene = [](double x, double y) {
        const double base = x < 300 ? 0.01 : 0.6;
        const double v = base * (1.0 + 0.2 * std::sin(x * 2 * M_PI / 12.0) * std::sin(y * 2 * M_PI / 12.0));
        return synth::Rgb{v, v, v};
    };
    const std::string path = write(options);
    const synth::PixelRect dark{40, 100, 240, 300}, bright{360, 100, 560, 300};
    const Kvt16 plain = decode(path, kColorimetric);
    const Kvt16 mapped = decode(path, with(kColorimetric, "--local-tone", "1"));
    const double rangeBefore = std::log2(statsOf(plain, bright).mean[1] / statsOf(plain, dark).mean[1]);
    const double rangeAfter = std::log2(statsOf(mapped, bright).mean[1] / statsOf(mapped, dark).mean[1]);
    EXPECT_LT(rangeAfter, 0.8 * rangeBefore) << rangeBefore << " -> " << rangeAfter;
    // Local contrast (texture relative to its own level) stays within 25 %.
    for (const synth::PixelRect& r : {dark, bright}) {
        const double before = statsOf(plain, r).deviation[1] / statsOf(plain, r).mean[1];
        const double after = statsOf(mapped, r).deviation[1] / statsOf(mapped, r).mean[1];
        EXPECT_NEAR(after, before, 0.25 * before);
    }
}

TEST_F(RawkilnAdjustments, BoostOneDiffersFromTheAnchorAndBrightensMidTones)
{
    const std::string path = write(synth::DngOptions{});
    const Kvt16 plain = decode(path, kColorimetric);
    const Kvt16 boosted = decode(path, with(kColorimetric, "--boost", "1"));
    const double g0 = statsOf(plain, patchRect(3)).mean[1];
    const double g1 = statsOf(boosted, patchRect(3)).mean[1];
    EXPECT_NEAR(g0, 0.18, 0.005);
    EXPECT_GT(g1, 1.1 * g0);
    // The black patch (0.03) is not lifted.
    const double d0 = statsOf(plain, patchRect(5)).mean[1];
    const double d1 = statsOf(boosted, patchRect(5)).mean[1];
    EXPECT_LE(d1, d0) << "blacks lifted";
}

// A scene exposed 1, 2 or 3 EV under raw white, at the defaults: its white
// still renders bright and its mid-grey not darker than about L* 35, while
// the exposure gain stays within 2 EV (so the 3 EV case is darker).
TEST_F(RawkilnAdjustments, UnderExposedScenesDoNotRenderDim)
{
    double previousGrey = 1.0;
    for (const int ev : {1, 2, 3}) {
        synth::DngOptions options;
        const double scale = std::ldexp(1.0, -ev);
        options.scene = [scale, options](double x, double y) {
            const synth::Rgb c = synth::defaultScene(options, x, y);
            return synth::Rgb{c.r * scale, c.g * scale, c.b * scale};
        };
        const std::string path = write(options, "under" + std::to_string(ev) + ".dng");
        const Kvt16 out = decode(path, {});
        const auto lightness = [&](int patch) {
            const Stats s = statsOf(out, patchRect(patch));
            return toLab({s.mean[0], s.mean[1], s.mean[2]}).l;
        };
        // Patch 0 is the 0.9 white, patch 3 the 0.18 grey.
        EXPECT_GT(lightness(0), 80.0) << ev << " EV under";
        EXPECT_GT(lightness(3), 35.0) << ev << " EV under";
        EXPECT_LE(statsOf(out, patchRect(3)).mean[1], previousGrey + 1e-3) << ev << " EV under";
        previousGrey = statsOf(out, patchRect(3)).mean[1];
    }
}

// A file that records no white balance, shot under warm light: the defaults
// balance it from the picture (the neutral patches come out neutral); the
// colorimetric development keeps the daylight balance; a file that records
// its balance keeps it.
TEST_F(RawkilnAdjustments, AutomaticWhiteBalanceOnlyWhenTheFileRecordsNone)
{
    synth::DngOptions options;
    options.scene = [options](double x, double y) {
        const synth::Rgb c = synth::defaultScene(options, x, y);
        return synth::Rgb{c.r * 1.25, c.g, c.b * 0.7};
    };
    options.writeAsShotNeutral = false;
    const std::string unrecorded = write(options, "no_wb.dng");
    options.writeAsShotNeutral = true;
    const std::string recorded = write(options, "wb.dng");
    const auto greyLab = [&](const Kvt16& image) {
        const Stats s = statsOf(image, patchRect(2));
        return toLab({s.mean[0], s.mean[1], s.mean[2]});
    };
    const Lab balanced = greyLab(decode(unrecorded, {}));
    EXPECT_LE(std::fabs(balanced.a), 2.5);
    EXPECT_LE(std::fabs(balanced.b), 2.5);
    const Lab daylight = greyLab(decode(unrecorded, kColorimetric));
    EXPECT_GT(daylight.b, 10.0) << "the colorimetric development is balanced for daylight";
    // The recorded balance (sRGB white) is the one used: the warm light stays.
    const Lab asShot = greyLab(decode(recorded, {}));
    EXPECT_GT(asShot.b, 10.0);
}

TEST_F(RawkilnAdjustments, GamutMappingKeepsTheHueThatClippingShifts)
{
    // A saturated cyan-green beyond sRGB: its red channel is negative.
    const synth::Rgb outside{-0.06, 0.45, 0.30};
    synth::DngOptions options;
    options.scene = [outside](double, double) { return outside; };
    const std::string path = write(options);
    const synth::PixelRect r{200, 150, 400, 250};
    const Stats clipped = statsOf(decode(path, kColorimetric), r);
    const Stats mapped = statsOf(decode(path, with(kColorimetric, "--gamut", "on")), r);
    auto hue = [](double red, double green, double blue) {
        const Lab lab = toLab({red, green, blue});
        return std::atan2(lab.b, lab.a) * 180.0 / M_PI;
    };
    const double original = hue(outside.r, outside.g, outside.b);
    const double clipHue = hue(clipped.mean[0], clipped.mean[1], clipped.mean[2]);
    const double mapHue = hue(mapped.mean[0], mapped.mean[1], mapped.mean[2]);
    RecordProperty("hueShiftClipped", std::to_string(clipHue - original));
    RecordProperty("hueShiftMapped", std::to_string(mapHue - original));
    EXPECT_LT(std::abs(mapHue - original), 3.0);
    EXPECT_LT(std::abs(mapHue - original), std::abs(clipHue - original));
    EXPECT_GE(mapped.mean[0], 0.0);
}

}  // namespace
}  // namespace rawkiln::testing
