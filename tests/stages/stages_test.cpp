// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the development stages on float images of known content: each
// stage's promised effect measured as a figure (noise, edge width, slope,
// false colour, range), plus what every stage owes the engine: amount 0
// changes nothing, the effect grows with the amount, the result is the same
// bytes run after run, NaN pixels stay where they are and alpha is untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/float_image.h"
#include "stages/chroma_denoise.h"
#include "stages/contrast.h"
#include "stages/detail.h"
#include "base/adjustments.h"
#include "stages/finishing.h"
#include "stages/gamut_map.h"
#include "stages/level_hold.h"
#include "stages/local_tone.h"
#include "stages/luma_denoise.h"
#include "stages/moire.h"
#include "stages/shadow_floor.h"
#include "stages/sharpen.h"

namespace {

using rawkiln::FloatImage;

struct Image {
    int width = 0;
    int height = 0;
    std::vector<float> px;

    FloatImage view() { return FloatImage{px.data(), width, height}; }
    float* at(int x, int y) { return px.data() + (std::size_t(y) * width + x) * 4; }
    const float* at(int x, int y) const { return px.data() + (std::size_t(y) * width + x) * 4; }
};

using Scene = std::function<void(int x, int y, float* rgb)>;

Image makeImage(int w, int h, const Scene& scene, float noise = 0.0f, unsigned seed = 7)
{
    Image im{w, h, std::vector<float>(std::size_t(w) * h * 4)};
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float* p = im.at(x, y);
            scene(x, y, p);
            for (int c = 0; c < 3; ++c) {
                p[c] += noise * std::sqrt(0.1f + 0.9f * std::max(p[c], 0.0f)) * normal(rng);
            }
            p[3] = 0.25f + 0.5f * float((x + y) % 2);
        }
    }
    return im;
}

float luma(const float* p) { return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]; }

struct Stats {
    double mean = 0;
    double sd = 0;
};

Stats regionStats(const Image& im, int x0, int y0, int x1, int y1,
                  const std::function<double(const float*)>& f)
{
    double s = 0, s2 = 0;
    int n = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const double v = f(im.at(x, y));
            s += v;
            s2 += v * v;
            ++n;
        }
    }
    Stats st;
    st.mean = s / n;
    st.sd = std::sqrt(std::max(0.0, s2 / n - st.mean * st.mean));
    return st;
}

double lumaOf(const float* p) { return luma(p); }

// Mean over rows y0..y1-1 of column x's luminance: a profile across a
// vertical edge.
std::vector<double> columnProfile(const Image& im, int y0, int y1)
{
    std::vector<double> prof(std::size_t(im.width), 0.0);
    for (int x = 0; x < im.width; ++x) {
        for (int y = y0; y < y1; ++y) {
            prof[std::size_t(x)] += luma(im.at(x, y));
        }
        prof[std::size_t(x)] /= (y1 - y0);
    }
    return prof;
}

// Width in pixels over which a rising edge profile goes from 10% to 90% of
// its step (levels taken well away from the edge), linearly interpolated.
double edgeWidth(const std::vector<double>& prof, int centre, int halfSpan)
{
    const double lo = prof[std::size_t(centre - halfSpan)];
    const double hi = prof[std::size_t(centre + halfSpan)];
    auto crossing = [&](double level) {
        for (int x = centre - halfSpan; x < centre + halfSpan; ++x) {
            const double a = prof[std::size_t(x)];
            const double b = prof[std::size_t(x + 1)];
            if (a < level && b >= level) {
                return x + (level - a) / (b - a);
            }
        }
        return double(centre);
    };
    return crossing(lo + 0.9 * (hi - lo)) - crossing(lo + 0.1 * (hi - lo));
}

// A 3x3 box blur of R, G and B (to soften an ideal step like a lens would).
void blur3(Image& im, int passes)
{
    for (int p = 0; p < passes; ++p) {
        Image src = im;
        for (int y = 0; y < im.height; ++y) {
            for (int x = 0; x < im.width; ++x) {
                for (int c = 0; c < 3; ++c) {
                    float s = 0;
                    for (int dy = -1; dy <= 1; ++dy) {
                        for (int dx = -1; dx <= 1; ++dx) {
                            const int xx = std::clamp(x + dx, 0, im.width - 1);
                            const int yy = std::clamp(y + dy, 0, im.height - 1);
                            s += src.at(xx, yy)[c];
                        }
                    }
                    im.at(x, y)[c] = s / 9.0f;
                }
            }
        }
    }
}

// An RGGB mosaic of the image, demosaiced again by bilinear interpolation:
// the false colour a simple demosaic gives on fine detail.
Image bayerRoundTrip(const Image& in)
{
    const int w = in.width;
    const int h = in.height;
    auto colour = [](int x, int y) { return (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2); };
    std::vector<float> raw(std::size_t(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            raw[std::size_t(y) * w + x] = in.at(x, y)[colour(x, y)];
        }
    }
    Image out = in;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                float s = 0;
                float n = 0;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int xx = x + dx;
                        const int yy = y + dy;
                        if (xx < 0 || yy < 0 || xx >= w || yy >= h || colour(xx, yy) != c) {
                            continue;
                        }
                        // Same-colour neighbours at the nearest distance only.
                        const bool self = colour(x, y) == c;
                        if (self && (dx != 0 || dy != 0)) {
                            continue;
                        }
                        if (!self && c == 1 && dx != 0 && dy != 0) {
                            continue;
                        }
                        s += raw[std::size_t(yy) * w + xx];
                        n += 1;
                    }
                }
                out.at(x, y)[c] = s / n;
            }
        }
    }
    return out;
}

// Mean distance from grey of the pixels of a region: |R - Y| + |B - Y|
// relative to Y.
double falseColour(const Image& im, int x0, int y0, int x1, int y1)
{
    return regionStats(im, x0, y0, x1, y1, [](const float* p) {
               const double y = std::max(1e-4f, luma(p));
               return (std::fabs(p[0] - y) + std::fabs(p[2] - y)) / y;
           })
        .mean;
}

double meanAbsDifference(const Image& a, const Image& b)
{
    double s = 0;
    for (std::size_t i = 0; i < a.px.size(); ++i) {
        if (i % 4 != 3) {
            s += std::fabs(double(a.px[i]) - double(b.px[i]));
        }
    }
    return s / double(a.px.size() / 4 * 3);
}

// Each stage, as the engine calls it, with a noise level where it takes one.
struct StageCase {
    const char* name;
    float maxAmount;
    std::function<void(const FloatImage&, float)> apply;
    // Up to where the mean change from the input grows with the amount.
    // Moire reduction above 1 also desaturates its target colour, which can
    // bring a pixel back nearer its input; its own test measures that range
    // by false colour instead.
    float monotoneUpTo = 0.0f;
};

constexpr float kSigma = 0.02f;

const std::vector<StageCase>& stageCases()
{
    static const std::vector<StageCase> cases = {
        {"LumaDenoise", rawkiln::adjustmentRow(rawkiln::Adjustment::LuminanceNoiseReduction).maximum,
         [](const FloatImage& im, float a) { rawkiln::applyLumaDenoise(im, a, rawkiln::noiseForSigma(kSigma)); }},
        {"ChromaDenoise", rawkiln::adjustmentRow(rawkiln::Adjustment::ColorNoiseReduction).maximum,
         [](const FloatImage& im, float a) { rawkiln::applyChromaDenoise(im, a, rawkiln::noiseForSigma(kSigma)); }},
        {"Sharpen", rawkiln::adjustmentRow(rawkiln::Adjustment::Sharpness).maximum,
         [](const FloatImage& im, float a) { rawkiln::applySharpen(im, a, rawkiln::DevelopedNoise{}); }},
        {"Contrast", rawkiln::adjustmentRow(rawkiln::Adjustment::Contrast).maximum,
         [](const FloatImage& im, float a) { rawkiln::applyContrast(im, a); }},
        {"Detail", rawkiln::adjustmentRow(rawkiln::Adjustment::Detail).maximum,
         [](const FloatImage& im, float a) { rawkiln::applyDetail(im, a, kSigma); }},
        {"Moire", rawkiln::adjustmentRow(rawkiln::Adjustment::MoireReduction).maximum,
         [](const FloatImage& im, float a) { rawkiln::applyMoireReduction(im, a); }, 1.0f},
        {"LocalTone", rawkiln::adjustmentRow(rawkiln::Adjustment::LocalToneMap).maximum,
         [](const FloatImage& im, float a) { rawkiln::applyLocalToneMap(im, a); }},
    };
    return cases;
}

// A busy, noisy scene that every stage changes: colour patches, a bright
// and a dark half, fine bars and a zone plate, run through a Bayer round trip.
Image busyScene(int w = 320, int h = 256)
{
    Image im = makeImage(w, h, [&](int x, int y, float* p) {
        const float base = x < w / 2 ? 0.04f : 0.5f;
        float r = base, g = base, b = base;
        if (y < h / 4) {
            r = 0.35f; g = 0.15f; b = 0.08f;
        } else if (y > 3 * h / 4) {
            const float dx = x - w / 2.0f;
            const float dy = y - 7 * h / 8.0f;
            const float v = 0.3f + 0.25f * std::cos(0.02f * (dx * dx + dy * dy));
            r = g = b = v;
        } else if ((x / 3) % 2 == 0 && x > w / 4 && x < w / 3) {
            r = g = b = base * 1.6f;
        }
        p[0] = r; p[1] = g; p[2] = b;
    }, kSigma);
    return bayerRoundTrip(im);
}

class RawkilnStageCommon : public ::testing::TestWithParam<StageCase> {};

TEST_P(RawkilnStageCommon, AmountZeroAndNegativeChangeNothing)
{
    const StageCase& s = GetParam();
    const Image original = busyScene();
    for (float amount : {0.0f, -1.0f, std::nanf("")}) {
        Image im = original;
        s.apply(im.view(), amount);
        EXPECT_EQ(0, std::memcmp(im.px.data(), original.px.data(), im.px.size() * sizeof(float)))
            << s.name << " at amount " << amount;
    }
}

TEST_P(RawkilnStageCommon, EffectGrowsWithAmountAndAlphaStays)
{
    const StageCase& s = GetParam();
    const Image original = busyScene();
    const float top = s.monotoneUpTo > 0.0f ? s.monotoneUpTo : s.maxAmount;
    double previous = 0.0;
    for (int step = 1; step <= 4; ++step) {
        Image im = original;
        s.apply(im.view(), top * float(step) / 4.0f);
        const double change = meanAbsDifference(im, original);
        EXPECT_GT(change, previous * 1.05) << s.name << " step " << step;
        previous = change;
        for (std::size_t i = 3; i < im.px.size(); i += 4) {
            ASSERT_EQ(im.px[i], original.px[i]) << s.name << ": alpha changed";
        }
    }
    EXPECT_GT(previous, 1e-4) << s.name;
}

TEST_P(RawkilnStageCommon, SameBytesEveryRun)
{
    const StageCase& s = GetParam();
    // Tall enough that every stage splits the work over several bands.
    Image a = busyScene(300, 700);
    Image b = a;
    s.apply(a.view(), s.maxAmount);
    s.apply(b.view(), s.maxAmount);
    EXPECT_EQ(0, std::memcmp(a.px.data(), b.px.data(), a.px.size() * sizeof(float))) << s.name;
}

TEST_P(RawkilnStageCommon, NonFinitePixelsStayAndDoNotSpread)
{
    const StageCase& s = GetParam();
    Image im = busyScene();
    const Image before = im;
    struct Bad {
        int x, y;
        float value;
    };
    const Bad bad[] = {{40, 40, std::nanf("")}, {200, 100, INFINITY}, {0, 0, -INFINITY}, {319, 255, std::nanf("")}};
    for (const Bad& b : bad) {
        im.at(b.x, b.y)[1] = b.value;
    }
    const Image marked = im;
    s.apply(im.view(), s.maxAmount);
    for (int y = 0; y < im.height; ++y) {
        for (int x = 0; x < im.width; ++x) {
            bool isBad = false;
            for (const Bad& b : bad) {
                isBad = isBad || (b.x == x && b.y == y);
            }
            const float* p = im.at(x, y);
            if (isBad) {
                EXPECT_EQ(0, std::memcmp(p, marked.at(x, y), 4 * sizeof(float))) << s.name;
            } else {
                ASSERT_TRUE(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))
                    << s.name << " at " << x << "," << y;
            }
        }
    }
    (void)before;
}

TEST_P(RawkilnStageCommon, NegativeValuesStayFinite)
{
    const StageCase& s = GetParam();
    Image im = makeImage(64, 64, [](int x, int y, float* p) {
        p[0] = -0.05f + 0.002f * x;
        p[1] = 0.01f * float((x * 7 + y * 3) % 5) - 0.02f;
        p[2] = -0.2f;
    });
    s.apply(im.view(), s.maxAmount);
    for (std::size_t i = 0; i < im.px.size(); ++i) {
        ASSERT_TRUE(std::isfinite(im.px[i])) << s.name;
    }
}

INSTANTIATE_TEST_SUITE_P(AllStages, RawkilnStageCommon, ::testing::ValuesIn(stageCases()),
                         [](const ::testing::TestParamInfo<StageCase>& info) { return std::string(info.param.name); });

// A noisy flat grey field with a vertical step in the middle (0.1 to 0.4),
// slightly soft as a lens gives it.
Image noisyStep(float noise, unsigned seed = 3)
{
    Image im = makeImage(256, 160, [](int x, int, float* p) { p[0] = p[1] = p[2] = x < 128 ? 0.1f : 0.4f; });
    blur3(im, 1);
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    for (int y = 0; y < im.height; ++y) {
        for (int x = 0; x < im.width; ++x) {
            float* p = im.at(x, y);
            const float n = noise * std::sqrt(0.1f + 0.9f * luma(p)) * normal(rng);
            for (int c = 0; c < 3; ++c) {
                p[c] += n;
            }
        }
    }
    return im;
}

TEST(RawkilnStageLumaDenoise, FlatNoiseDropsWhileTheEdgeKeepsItsWidth)
{
    const float sigma = 0.03f;
    const Image input = noisyStep(sigma);
    const double noiseBefore = regionStats(input, 20, 20, 100, 140, lumaOf).sd;
    const double widthBefore = edgeWidth(columnProfile(noisyStep(0.0f), 0, 160), 128, 12);
    struct Case {
        float amount;
        double maxNoiseRatio;
    };
    for (const Case c : {Case{0.3f, 0.8}, Case{0.6f, 0.5}, Case{1.0f, 0.3}}) {
        Image im = input;
        rawkiln::applyLumaDenoise(im.view(), c.amount, rawkiln::noiseForSigma(sigma));
        const Stats flat = regionStats(im, 20, 20, 100, 140, lumaOf);
        EXPECT_LT(flat.sd / noiseBefore, c.maxNoiseRatio) << "amount " << c.amount;
        EXPECT_NEAR(flat.mean, 0.1, 0.002) << "amount " << c.amount;
        const double width = edgeWidth(columnProfile(im, 0, 160), 128, 12);
        EXPECT_LT(std::fabs(width - widthBefore), 0.5) << "amount " << c.amount;
    }
}

// Pixels the noise took to black (or below) in a dark flat area rise to
// their neighbours' level: a gain cannot lift them, so they would otherwise
// stay black dots.
TEST(RawkilnStageLumaDenoise, BlackDotsInTheShadowsRiseToTheirLevel)
{
    const float level = 0.01f;
    Image im = makeImage(128, 128, [&](int x, int y, float* p) {
        const bool dot = x % 16 == 8 && y % 16 == 8;
        const float v = dot ? (x % 32 == 8 ? 0.0f : -0.004f) : level;
        p[0] = p[1] = p[2] = v;
    });
    rawkiln::applyLumaDenoise(im.view(), 1.0f, rawkiln::noiseForSigma(0.03f));
    for (int y = 8; y < 128; y += 16) {
        for (int x = 8; x < 128; x += 16) {
            EXPECT_GT(luma(im.at(x, y)), 0.5f * level) << x << "," << y;
        }
    }
    EXPECT_NEAR(regionStats(im, 0, 0, 128, 128, lumaOf).mean, level, 0.1 * level);
}

// Fine texture standing above the noise (about 3.6 deviations of the
// luminance noise, 8 pixels a period) keeps most of its contrast while
// the noise of a flat area beside it falls.
TEST(RawkilnStageLumaDenoise, TextureAboveTheNoiseKeepsItsContrast)
{
    const float sigma = 0.03f;
    const float amplitude = 0.05f;  // about three times the noise at the level
    auto scene = [&](int x, int y, float* p) {
        const float v = x < 96 ? 0.3f : 0.3f + amplitude * std::sin(0.5f * 3.14159265f * float(x + y) / 2.0f);
        p[0] = p[1] = p[2] = v;
    };
    const Image clean = makeImage(192, 96, scene);
    const Image input = makeImage(192, 96, scene, sigma);
    Image im = input;
    rawkiln::applyLumaDenoise(im.view(), 0.5f, rawkiln::noiseForSigma(sigma));
    // Contrast of the texture: its projection on the clean texture.
    auto contrast = [&](const Image& a) {
        double dot = 0, norm = 0;
        for (int y = 16; y < 80; ++y) {
            for (int x = 112; x < 176; ++x) {
                const double t = luma(clean.at(x, y)) - 0.3;
                dot += (luma(a.at(x, y)) - 0.3) * t;
                norm += t * t;
            }
        }
        return dot / norm;
    };
    EXPECT_GT(contrast(im), 0.7);
    const double before = regionStats(input, 16, 16, 80, 80, lumaOf).sd;
    const double after = regionStats(im, 16, 16, 80, 80, lumaOf).sd;
    EXPECT_LT(after, 0.6 * before);
}

// Single pixels that noise left standing far above or below all their
// neighbours on a flat area (the rare deviations of several sigma that
// survive a shrinkage as lone coefficients, and whose patches resemble no
// other) fall to the flat's level; a small bright point that a lens draws
// over a few pixels keeps its light.
TEST(RawkilnStageLumaDenoise, LoneSpikesFallWhileSmallPointsStay)
{
    const float sigma = 0.03f;
    const float level = 0.3f;
    const float deviation = sigma * std::sqrt(0.1f + 0.9f * level);
    auto isSpike = [](int x, int y) { return x % 24 == 12 && y % 24 == 12; };
    auto isPoint = [](int x, int y) { return x % 24 == 0 && y % 24 == 0 && x > 0 && y > 0; };
    auto point = [&](int x, int y) {
        // A point 0.3 high drawn with a 0.7-pixel blur, nearest centre.
        const int cx = (x + 12) / 24 * 24, cy = (y + 12) / 24 * 24;
        if (!isPoint(cx, cy)) {
            return 0.0f;
        }
        const float d2 = float((x - cx) * (x - cx) + (y - cy) * (y - cy));
        return 0.3f * std::exp(-d2 / (2.0f * 0.7f * 0.7f));
    };
    Image im = makeImage(240, 240, [&](int x, int y, float* p) { p[0] = p[1] = p[2] = level + point(x, y); });
    std::mt19937 rng(11);
    std::normal_distribution<float> normal;
    for (int y = 0; y < im.height; ++y) {
        for (int x = 0; x < im.width; ++x) {
            float* p = im.at(x, y);
            const float n = isSpike(x, y) ? ((x / 24 + y / 24) % 2 ? 5.0f : -5.0f) * deviation
                                          : deviation * normal(rng);
            for (int c = 0; c < 3; ++c) {
                p[c] += n;
            }
        }
    }
    const Image input = im;
    // A point's light: what its 5 x 5 pixels hold above the level.
    auto light = [&](const Image& a, int x, int y) {
        double sum = 0;
        for (int dy = -2; dy <= 2; ++dy) {
            for (int dx = -2; dx <= 2; ++dx) {
                sum += luma(a.at(x + dx, y + dy)) - level;
            }
        }
        return sum;
    };
    for (const float amount : {0.4f, 1.0f}) {
        im = input;
        rawkiln::applyLumaDenoise(im.view(), amount, rawkiln::noiseForSigma(sigma));
        double spikeWorst = 0, spikeSum = 0, spikes = 0, before = 0, after = 0, peakBefore = 0, peakAfter = 0;
        for (int y = 24; y < 216; ++y) {
            for (int x = 24; x < 216; ++x) {
                if (isSpike(x, y)) {
                    const double left = std::fabs(luma(im.at(x, y)) - level) / deviation;
                    spikeWorst = std::max(spikeWorst, left);
                    spikeSum += left;
                    spikes += 1;
                } else if (isPoint(x, y)) {
                    before += light(input, x, y);
                    after += light(im, x, y);
                    peakBefore += luma(input.at(x, y)) - level;
                    peakAfter += luma(im.at(x, y)) - level;
                }
            }
        }
        // (They stood 5 deviations out: at amount 0.4, 4.4 on average and
        // 4.9 at worst were left before the guide held them.)
        EXPECT_LT(spikeSum / spikes, 1.5) << amount;
        EXPECT_LT(spikeWorst, 4.0) << amount;
        EXPECT_GT(after / before, 0.97) << amount;
        EXPECT_GT(peakAfter / peakBefore, 0.95) << amount;
    }
}

// Colour noise: independent noise per channel on a flat colour patch.
TEST(RawkilnStageChromaDenoise, ChromaNoiseDropsAndPatchColourStays)
{
    const float sigma = 0.03f;
    const Image input = makeImage(192, 192, [](int, int, float* p) { p[0] = 0.30f; p[1] = 0.20f; p[2] = 0.12f; }, sigma);
    auto redDiff = [](const float* p) { return double(p[0] - luma(p)); };
    auto blueDiff = [](const float* p) { return double(p[2] - luma(p)); };
    const Stats rBefore = regionStats(input, 32, 32, 160, 160, redDiff);
    const Stats bBefore = regionStats(input, 32, 32, 160, 160, blueDiff);
    const Stats yBefore = regionStats(input, 32, 32, 160, 160, lumaOf);
    Image im = input;
    rawkiln::applyChromaDenoise(im.view(), 1.0f, rawkiln::noiseForSigma(sigma));
    const Stats rAfter = regionStats(im, 32, 32, 160, 160, redDiff);
    const Stats bAfter = regionStats(im, 32, 32, 160, 160, blueDiff);
    const Stats yAfter = regionStats(im, 32, 32, 160, 160, lumaOf);
    EXPECT_LT(rAfter.sd, rBefore.sd / 3) << rBefore.sd << " -> " << rAfter.sd;
    EXPECT_LT(bAfter.sd, bBefore.sd / 3) << bBefore.sd << " -> " << bAfter.sd;
    EXPECT_NEAR(rAfter.mean, rBefore.mean, 0.002);
    EXPECT_NEAR(bAfter.mean, bBefore.mean, 0.002);
    // Luminance is not touched.
    EXPECT_NEAR(yAfter.sd, yBefore.sd, 1e-4);
    EXPECT_NEAR(yAfter.mean, yBefore.mean, 1e-5);
}

TEST(RawkilnStageChromaDenoise, ColourDoesNotCrossALuminanceEdge)
{
    // A saturated red block beside a darker neutral one, no noise.
    const Image input = makeImage(192, 96, [](int x, int, float* p) {
        if (x < 96) {
            p[0] = 0.50f; p[1] = 0.12f; p[2] = 0.08f;
        } else {
            p[0] = p[1] = p[2] = 0.05f;
        }
    });
    Image im = input;
    rawkiln::applyChromaDenoise(im.view(), 1.0f, rawkiln::noiseForSigma(0.02f));
    // Grey side, from 3 pixels off the edge: stays grey within 3% of its level.
    const double spill = regionStats(im, 99, 8, 140, 88, [](const float* p) {
                             return std::fabs(p[0] - p[1]) / luma(p);
                         }).mean;
    EXPECT_LT(spill, 0.03);
    // Red side keeps its saturation.
    const double redRatio = regionStats(im, 40, 8, 93, 88, [](const float* p) { return p[0] / double(p[1]); }).mean;
    EXPECT_NEAR(redRatio, 0.50 / 0.12, 0.1);
}

TEST(RawkilnStageSharpen, EdgeGetsSteeperWithBoundedOvershoot)
{
    Image soft = makeImage(128, 64, [](int x, int, float* p) { p[0] = p[1] = p[2] = x < 64 ? 0.1f : 0.5f; });
    blur3(soft, 2);
    const std::vector<double> before = columnProfile(soft, 0, 64);
    auto maxSlope = [](const std::vector<double>& prof) {
        double best = 0;
        for (std::size_t i = 1; i < prof.size(); ++i) {
            best = std::max(best, prof[i] - prof[i - 1]);
        }
        return best;
    };
    double previousSlope = maxSlope(before);
    for (float amount : {0.5f, 1.0f}) {
        Image im = soft;
        rawkiln::applySharpen(im.view(), amount, rawkiln::DevelopedNoise{});
        const std::vector<double> after = columnProfile(im, 0, 64);
        const double slope = maxSlope(after);
        EXPECT_GT(slope, previousSlope * 1.1) << amount;
        previousSlope = slope;
        const double step = 0.4;
        const double over = *std::max_element(after.begin(), after.end()) - 0.5;
        const double under = 0.1 - *std::min_element(after.begin(), after.end());
        EXPECT_LT(over, 0.03 * step) << amount;
        EXPECT_LT(under, 0.03 * step) << amount;
        EXPECT_LT(edgeWidth(after, 64, 10), edgeWidth(before, 64, 10)) << amount;
    }
    EXPECT_GT(previousSlope, maxSlope(before) * 1.3);
}

TEST(RawkilnStageContrast, GreyStaysDarkerGoesDarkerBrighterBrighterHueKept)
{
    struct Case {
        float level;
        int direction;  // -1 darker, 0 unchanged, +1 brighter
    };
    const Case cases[] = {{0.02f, -1}, {0.08f, -1}, {0.18f, 0}, {0.35f, 1}, {0.7f, 1}, {1.0f, 0}, {2.0f, 0}};
    for (float amount : {0.5f, 1.0f}) {
        for (const Case& c : cases) {
            // A coloured pixel of this luminance.
            const float rgbRatio[3] = {1.4f, 0.9f, 0.8f};
            const float scale = c.level / (0.2126f * 1.4f + 0.7152f * 0.9f + 0.0722f * 0.8f);
            float px[4] = {rgbRatio[0] * scale, rgbRatio[1] * scale, rgbRatio[2] * scale, 1.0f};
            rawkiln::applyContrast(FloatImage{px, 1, 1}, amount);
            const float out = luma(px);
            if (c.direction == 0) {
                EXPECT_NEAR(out / c.level, 1.0f, 1e-5) << c.level;
            } else {
                EXPECT_GT((out - c.level) * float(c.direction), 0.02f * c.level) << c.level << " at " << amount;
            }
            EXPECT_NEAR(px[0] / px[1], 1.4f / 0.9f, 1e-5);
            EXPECT_NEAR(px[2] / px[1], 0.8f / 0.9f, 1e-5);
        }
    }
    // Monotonic at the strongest setting.
    float last = 0.0f;
    for (int i = 1; i <= 1000; ++i) {
        const float v = rawkiln::contrastCurve(float(i) / 1000.0f, 1.0f);
        EXPECT_GT(v, last) << i;
        last = v;
    }
}

TEST(RawkilnStageDetail, FineContrastRisesWithAmountNotFlatNoise)
{
    // Left: a fine, low-contrast texture; right: flat with noise.
    const Image input = makeImage(256, 128, [](int x, int y, float* p) {
        float v = 0.2f;
        if (x < 128) {
            v *= 1.0f + 0.10f * std::sin(1.3f * x) * std::cos(1.1f * y);
        }
        p[0] = p[1] = p[2] = v;
    });
    const Image flatNoise = makeImage(128, 128, [](int, int, float* p) { p[0] = p[1] = p[2] = 0.2f; }, 0.01f);
    const double textureBefore = regionStats(input, 16, 16, 112, 112, lumaOf).sd;
    const double noiseBefore = regionStats(flatNoise, 16, 16, 112, 112, lumaOf).sd;
    double previous = textureBefore;
    for (float amount : {1.0f, 2.0f, 3.0f}) {
        Image im = input;
        rawkiln::applyDetail(im.view(), amount, 0.01f);
        const double texture = regionStats(im, 16, 16, 112, 112, lumaOf).sd;
        EXPECT_GT(texture, previous * 1.1) << amount;
        previous = texture;
        Image noisy = flatNoise;
        rawkiln::applyDetail(noisy.view(), amount, 0.01f);
        EXPECT_LT(regionStats(noisy, 16, 16, 112, 112, lumaOf).sd, noiseBefore * 1.3) << amount;
    }
    EXPECT_GT(previous, textureBefore * 1.8);
}

TEST(RawkilnStageDetail, NoHaloAtAStrongEdge)
{
    const Image input = makeImage(128, 64, [](int x, int, float* p) { p[0] = p[1] = p[2] = x < 64 ? 0.05f : 0.8f; });
    Image im = input;
    rawkiln::applyDetail(im.view(), 3.0f, 0.0f);
    const std::vector<double> prof = columnProfile(im, 0, 64);
    // Within 5% (0.07 stop) of each side's level, at the strongest setting.
    EXPECT_LT(*std::max_element(prof.begin(), prof.end()), 0.8 * 1.05);
    EXPECT_GT(*std::min_element(prof.begin(), prof.end()), 0.05 * 0.95);
}

TEST(RawkilnStageMoire, FalseColourOfAFineNeutralPatternDrops)
{
    // A neutral zone plate (finest near its rim), through a Bayer round trip,
    // and a flat orange patch beside it.
    const Image clean = makeImage(256, 192, [](int x, int y, float* p) {
        if (x >= 192) {
            p[0] = 0.40f; p[1] = 0.22f; p[2] = 0.08f;
            return;
        }
        const float dx = x - 96.0f;
        const float dy = y - 96.0f;
        const float v = 0.35f + 0.3f * std::cos(3.14159f * (dx * dx + dy * dy) / 192.0f);
        p[0] = p[1] = p[2] = v;
    });
    const Image input = bayerRoundTrip(clean);
    const double before = falseColour(input, 48, 48, 144, 144);
    ASSERT_GT(before, 0.1);
    const Stats patchR = regionStats(input, 208, 40, 248, 150, [](const float* p) { return double(p[0] / p[1]); });
    double previous = before;
    for (float amount : {1.0f, 2.0f, 3.0f}) {
        Image im = input;
        rawkiln::applyMoireReduction(im.view(), amount);
        const double after = falseColour(im, 48, 48, 144, 144);
        EXPECT_LT(after, previous) << amount;
        previous = after;
        if (amount == 1.0f) {
            EXPECT_LT(after, before / 2) << before << " -> " << after;
        }
        const Stats r = regionStats(im, 208, 40, 248, 150, [](const float* p) { return double(p[0] / p[1]); });
        EXPECT_NEAR(r.mean, patchR.mean, 0.005 * patchR.mean) << amount;
        // Luminance stays.
        EXPECT_NEAR(regionStats(im, 48, 48, 144, 144, lumaOf).mean,
                    regionStats(input, 48, 48, 144, 144, lumaOf).mean, 1e-4);
    }
}

TEST(RawkilnStageMoire, NoisyFlatColourKeepsItsSaturation)
{
    // Heavy noise raises the high-frequency energy everywhere; the mean
    // colour of a flat patch must still stay at every amount.
    const Image input = makeImage(160, 160, [](int, int, float* p) { p[0] = 0.35f; p[1] = 0.12f; p[2] = 0.08f; }, 0.03f);
    auto ratio = [](const float* p) { return double(p[0] - p[1]); };
    const double before = regionStats(input, 20, 20, 140, 140, ratio).mean;
    for (float amount : {1.0f, 3.0f}) {
        Image im = input;
        rawkiln::applyMoireReduction(im.view(), amount);
        EXPECT_NEAR(regionStats(im, 20, 20, 140, 140, ratio).mean, before, 0.03 * before) << amount;
    }
}

TEST(RawkilnStageLocalTone, LargeRangeCompressesSmallContrastAndNoHalo)
{
    // Dark left half, bright right half (5 stops apart), each with a fine
    // texture of +-0.2 stop.
    const int w = 480;
    const int h = 240;
    const Image input = makeImage(w, h, [&](int x, int y, float* p) {
        const float base = x < w / 2 ? 0.02f : 0.64f;
        const float v = base * std::exp2(0.2f * std::sin(0.9f * x) * std::sin(0.8f * y));
        p[0] = p[1] = p[2] = v;
    });
    auto logLuma = [](const float* p) { return std::log2(double(luma(p))); };
    const Stats darkBefore = regionStats(input, 20, 20, 200, 220, logLuma);
    const Stats brightBefore = regionStats(input, 280, 20, 460, 220, logLuma);
    const double rangeBefore = brightBefore.mean - darkBefore.mean;
    double previousRange = rangeBefore;
    for (float amount : {0.5f, 1.0f}) {
        Image im = input;
        rawkiln::applyLocalToneMap(im.view(), amount);
        const Stats dark = regionStats(im, 20, 20, 200, 220, logLuma);
        const Stats bright = regionStats(im, 280, 20, 460, 220, logLuma);
        const double range = bright.mean - dark.mean;
        EXPECT_LT(range, previousRange - 0.5) << amount;
        previousRange = range;
        // Local texture (in stops) stays within 15%.
        EXPECT_NEAR(dark.sd / darkBefore.sd, 1.0, 0.15) << amount;
        EXPECT_NEAR(bright.sd / brightBefore.sd, 1.0, 0.15) << amount;
        // No halo: columns next to the edge sit at their side's level
        // within 0.25 stop.
        for (int x : {w / 2 - 12, w / 2 - 4, w / 2 + 3, w / 2 + 11}) {
            const Stats col = regionStats(im, x, 20, x + 1, 220, logLuma);
            const double side = x < w / 2 ? dark.mean : bright.mean;
            EXPECT_NEAR(col.mean, side, 0.25) << "column " << x << " at " << amount;
        }
    }
    EXPECT_LT(previousRange, 0.7 * rangeBefore);
}

}  // namespace

// The fused, vectorised pass of the per-pixel stages gives exactly what the
// stages give one pixel at a time, for every combination, on colours inside
// and far outside the gamut, negative, black and non-finite ones.
TEST(RawkilnStageFinishing, FusedPassMatchesThePixelFunctions)
{
    Image base = makeImage(97, 61, [](int x, int y, float* p) {
        p[0] = -0.3f + 0.03f * float(x % 50);
        p[1] = 0.02f * float(y % 40) - 0.1f;
        p[2] = 1.5f * float((x * 7 + y * 3) % 11) / 10.0f - 0.2f;
    }, 0.05f);
    const float specials[] = {std::nanf(""), INFINITY, -INFINITY, 0.0f, -0.0f, 1e-30f, 40.0f};
    for (int i = 0; i < int(std::size(specials)); ++i) {
        base.at(3 + 11 * i, 5 + 7 * i)[i % 3] = specials[i];
    }
    for (const float contrast : {0.0f, 0.7f}) {
        for (const float boost : {0.0f, 1.0f}) {
            for (const bool gamut : {false, true}) {
                const rawkiln::ContrastShape shape = rawkiln::contrastShape(contrast);
                const rawkiln::BaseCurve curve{boost, 1.7f, 1.3f};
                Image fused = base;
                Image single = base;
                rawkiln::applyFinishingPixels(shape, curve, gamut, fused.px.data(),
                                              std::size_t(base.width) * base.height);
                for (std::size_t p = 0; p < std::size_t(base.width) * base.height; ++p) {
                    float* px = single.px.data() + 4 * p;
                    if (shape.active) {
                        rawkiln::contrastPixel(shape, px);
                    }
                    if (boost > 0.0f) {
                        rawkiln::baseCurvePixel(curve, px);
                    }
                    if (gamut) {
                        rawkiln::gamutMapPixel(px);
                    }
                }
                EXPECT_EQ(0, std::memcmp(fused.px.data(), single.px.data(), fused.px.size() * sizeof(float)))
                    << "contrast " << contrast << " boost " << boost << " gamut " << gamut;
            }
        }
    }
}


namespace rawkiln::testing {
namespace {

// The luminance filter with the level hold around it, on a dark grey with
// noise of its own level's order (left) beside a mid grey
// (right): the dark half keeps its mean (the filter alone lifts it), the
// noise still falls to well under its deviation, and every pixel keeps its
// colour differences; an empty hold changes nothing.
TEST(RawkilnStageLevelHold, LuminanceFilterKeepsTheDarkLevel)
{
    constexpr int w = 256, h = 256;
    std::vector<float> px(std::size_t(w) * h * 4, 1.0f);
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.006f);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float* p = &px[(std::size_t(y) * w + std::size_t(x)) * 4];
            for (int c = 0; c < 3; ++c) {
                p[c] = (x < w / 2 ? 0.01f : 0.2f) + noise(rng);
            }
        }
    }
    DevelopedNoise known;
    known.luma = {0.002f * 0.56f, 2.5e-5f * 0.56f};
    known.chroma = {0.002f, 2.5e-5f};
    auto stats = [&](const std::vector<float>& v, double& mean, double& deviation) {
        double sum = 0, squares = 0, n = 0;
        for (int y = 16; y < h - 16; ++y) {
            for (int x = 16; x < w / 2 - 16; ++x) {
                const float* p = &v[(std::size_t(y) * w + std::size_t(x)) * 4];
                const double luma = 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
                sum += luma;
                squares += luma * luma;
                n += 1;
            }
        }
        mean = sum / n;
        deviation = std::sqrt(squares / n - mean * mean);
    };
    double mean0 = 0, deviation0 = 0;
    stats(px, mean0, deviation0);

    std::vector<float> bare = px;
    applyLumaDenoise(FloatImage{bare.data(), w, h}, 0.4f, known);
    double bareMean = 0, bareDeviation = 0;
    stats(bare, bareMean, bareDeviation);

    std::vector<float> held = px;
    const FloatImage image{held.data(), w, h};
    const LevelHold hold = holdLumaLevel(image);
    applyLumaDenoise(image, 0.4f, known);
    restoreLumaLevel(image, hold);
    double mean = 0, deviation = 0;
    stats(held, mean, deviation);
    RecordProperty("bareLift", std::to_string(bareMean / mean0));
    EXPECT_GT(bareMean / mean0, 1.002);  // the lift the hold is there for
    EXPECT_NEAR(mean / mean0, 1.0, 0.001);
    EXPECT_LT(deviation, 0.7 * deviation0);
    double worst = 0;
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
        for (const int c : {0, 2}) {
            worst = std::max(worst, double(std::abs((held[4 * i + c] - held[4 * i + 1]) - (px[4 * i + c] - px[4 * i + 1]))));
        }
        EXPECT_EQ(held[4 * i + 3], 1.0f);
    }
    EXPECT_LT(worst, 1e-6);

    std::vector<float> untouched = px;
    restoreLumaLevel(FloatImage{untouched.data(), w, h}, LevelHold{});
    EXPECT_EQ(untouched, px);

    // Images smaller than a block, and one a block and a bit wide: a lift
    // of every pixel between hold and restore is taken back in full, and a
    // hold of another size restores nothing.
    for (const auto& [sw, sh] : {std::pair{1, 1}, std::pair{5, 3}, std::pair{17, 2}}) {
        std::vector<float> small(std::size_t(sw) * std::size_t(sh) * 4, 0.25f);
        const FloatImage s{small.data(), sw, sh};
        const LevelHold smallHold = holdLumaLevel(s);
        for (std::size_t i = 0; i < small.size(); ++i) {
            small[i] += i % 4 == 3 ? 0.0f : 0.01f;
        }
        restoreLumaLevel(s, smallHold);
        for (std::size_t i = 0; i < small.size(); ++i) {
            EXPECT_NEAR(small[i], 0.25f, 1e-6f) << sw << "x" << sh << " at " << i;
        }
        std::vector<float> other(std::size_t(w) * 4, 0.5f);
        restoreLumaLevel(FloatImage{other.data(), w, 1}, smallHold);
        EXPECT_EQ(other, std::vector<float>(std::size_t(w) * 4, 0.5f));
    }
}

// The floor at 0: noise about a dark level loses nothing of its mean and
// leaves no sample below 0; a colour beyond the noise (a deep blue's
// negative red beside a grey) keeps its neighbours as they were, and
// without known noise nothing changes.
TEST(RawkilnStageShadowFloor, NoisyShadowsKeepTheirMeanAndColourBeyondTheNoiseStays)
{
    constexpr int w = 512, h = 8;
    std::vector<float> px(std::size_t(w) * h * 4, 1.0f);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    double before[3] = {0, 0, 0};
    for (int i = 0; i < w * h; ++i) {
        for (int c = 0; c < 3; ++c) {
            px[std::size_t(i) * 4 + std::size_t(c)] = 0.006f * float(c + 1) + noise(rng);
            before[c] += px[std::size_t(i) * 4 + std::size_t(c)];
        }
    }
    const DevelopedNoise known = noiseForSigma(0.02f);
    std::vector<float> untouched = px;
    applyShadowFloor(FloatImage{untouched.data(), w, h}, DevelopedNoise{});
    EXPECT_EQ(untouched, px);
    applyShadowFloor(FloatImage{px.data(), w, h}, known);
    double after[3] = {0, 0, 0};
    for (int i = 0; i < w * h; ++i) {
        for (int c = 0; c < 3; ++c) {
            const float v = px[std::size_t(i) * 4 + std::size_t(c)];
            EXPECT_GE(v, 0.0f);
            after[c] += v;
        }
        EXPECT_EQ(px[std::size_t(i) * 4 + 3], 1.0f);
    }
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(after[c] / before[c], 1.0, 0.005) << c;
    }

    // A deep blue (red at -0.2, far beyond the noise) beside a grey: the
    // grey's red is not drawn down, the blue's red is left for the output.
    std::vector<float> edge(std::size_t(w) * 4, 1.0f);
    for (int x = 0; x < w; ++x) {
        float* p = &edge[std::size_t(x) * 4];
        p[0] = x < w / 2 ? -0.2f : 0.3f;
        p[1] = x < w / 2 ? 0.1f : 0.3f;
        p[2] = x < w / 2 ? 0.6f : 0.3f;
    }
    std::vector<float> floored = edge;
    applyShadowFloor(FloatImage{floored.data(), w, 1}, noiseForSigma(0.002f));
    for (int x = w / 2; x < w; ++x) {
        EXPECT_NEAR(floored[std::size_t(x) * 4], 0.3f, 0.01f) << x;
    }
    for (int x = 0; x < w / 2 - 8; ++x) {
        EXPECT_LT(floored[std::size_t(x) * 4], -0.15f) << x;
    }
}

}  // namespace
}  // namespace rawkiln::testing
