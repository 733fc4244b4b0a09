// SPDX-License-Identifier: GPL-3.0-or-later
// Measuring a file's noise. The mosaic is read in blocks of 8 x 8 cells of
// 2 x 2 pixels; in each block three differences are taken per cell: the two
// greens' (variance 2 s_G^2) and red and blue less the cell's mean green
// (s_R^2 + s_G^2 / 2, the green part taken off once green is fitted). The
// colours of a cell share most of the scene's texture, so the differences
// carry little of it. Each block gives its mean level and the variance of
// the differences' residuals against the mean of their four neighbouring
// cells (1.25 times the differences' variance for independent noise; flat
// shading and gradients leave none). Blocks are binned by level; each bin's
// variance is a low quantile of its blocks' (edges and texture lie above
// it), and a weighted line through the bins gives slope and floor.
#include "stages/noise_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace rawkiln {

namespace {

constexpr int kBlock = 8;                // same-colour samples a side
constexpr float kResidualGain = 1.25f;   // variance of a residual over the samples' variance
constexpr int kMaxBlocks = 8000;         // blocks measured at most
constexpr int kBins = 24;                // level bins, evenly spaced in sqrt(level)
constexpr int kMinBlocksInBin = 8;
// Each bin's variance is its blocks' kQuantile quantile, which lies at
// kQuantileOfNoise of the true variance for blocks of pure noise (measured
// on flat generated mosaics); textured blocks lie above it, so it holds
// while a fifth of a bin's blocks are flat.
constexpr double kQuantile = 0.1;
constexpr double kQuantileOfNoise = 0.66;
constexpr float kLowestLevel = 0.001f;   // darker blocks are left out (clipping at black)
constexpr float kClipLevel = 0.97f;      // blocks with a sample above this are left out

// The demosaic's effect on a pixel's noise, as deviations relative to the
// mosaic's independent samples (measured on flat noisy generated mosaics
// developed by stages/demosaic, see tests/stages/noise_estimate_test.cpp;
// the residual interpolation of red and blue leaves less colour noise and
// more luminance noise than colour-difference interpolation did).
constexpr float kDemosaicLuma = 1.08f;
constexpr float kDemosaicChroma = 0.32f;
// The colour-difference noise of a developed image over what the
// differences of pixels two apart show (measured on LibRaw's AHD
// developments of flat noisy generated mosaics).
constexpr float kDevelopedChroma = 0.9f;

struct Block {
    float level;
    float variance;
};

// One block from an accessor of its samples: value(i, j) for i, j in
// [0, kBlock), false for a sample that is not usable (clipped, not finite).
template <class Value>
bool measureBlock(Value value, float level, Block& out)
{
    float v[kBlock][kBlock];
    for (int j = 0; j < kBlock; ++j) {
        for (int i = 0; i < kBlock; ++i) {
            if (!value(i, j, v[j][i])) {
                return false;
            }
        }
    }
    double sum = 0.0;
    for (int j = 1; j < kBlock - 1; ++j) {
        for (int i = 1; i < kBlock - 1; ++i) {
            const double r =
                double(v[j][i]) - 0.25 * (double(v[j][i - 1]) + v[j][i + 1] + v[j - 1][i] + v[j + 1][i]);
            sum += r * r;
        }
    }
    constexpr int kResiduals = (kBlock - 2) * (kBlock - 2);
    out.level = level;
    out.variance = float(sum / (kResiduals * kResidualGain));
    return std::isfinite(out.variance);
}

struct BinPoint {
    double level = 0.0;
    double variance = 0.0;
    double count = 0.0;
};

int binOf(float level)
{
    return std::clamp(int(std::sqrt(std::max(level, 0.0f)) * kBins), 0, kBins - 1);
}

// Weighted least squares of variance = slope * level + floor through the
// bins (weights: count / variance^2, the bins' relative precision), with
// both terms kept non-negative.
NoiseLine fitPoints(const std::vector<BinPoint>& points)
{
    double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const BinPoint& p : points) {
        if (!(p.variance > 0.0)) {
            continue;
        }
        const double w = p.count / (p.variance * p.variance);
        sw += w;
        sx += w * p.level;
        sy += w * p.variance;
        sxx += w * p.level * p.level;
        sxy += w * p.level * p.variance;
    }
    NoiseLine line;
    if (!(sw > 0.0)) {
        return line;
    }
    const double det = sw * sxx - sx * sx;
    double slope = det > 1e-12 * sw * sxx ? (sw * sxy - sx * sy) / det : -1.0;
    double floor = det > 1e-12 * sw * sxx ? (sy - slope * sx) / sw : -1.0;
    if (slope < 0.0) {
        // No rise with level (or one bin only): shot noise through zero
        // when there is one level, else a constant.
        slope = 0.0;
        floor = sy / sw;
        if (points.size() == 1 && sx > 0.0) {
            slope = sxy / sxx;
            floor = 0.0;
        }
    } else if (floor < 0.0) {
        floor = 0.0;
        slope = sxx > 0.0 ? sxy / sxx : 0.0;
    }
    line.slope = float(slope);
    line.floor = float(floor);
    return line;
}

// The line through a set of blocks (see the file's opening); zero when too
// few bins hold enough blocks.
NoiseLine fitBlocks(std::vector<Block> blocks)
{
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const Block& a, const Block& b) { return binOf(a.level) < binOf(b.level); });
    // Each bin's low quantile of block variances, at the bin's mean level.
    std::vector<BinPoint> points;
    std::vector<float> variances;
    for (std::size_t i = 0; i < blocks.size();) {
        const int bin = binOf(blocks[i].level);
        std::size_t end = i;
        double levels = 0.0;
        variances.clear();
        while (end < blocks.size() && binOf(blocks[end].level) == bin) {
            levels += blocks[end].level;
            variances.push_back(blocks[end].variance);
            ++end;
        }
        if (variances.size() >= std::size_t(kMinBlocksInBin)) {
            auto at = variances.begin() + std::ptrdiff_t(double(variances.size()) * kQuantile);
            std::nth_element(variances.begin(), at, variances.end());
            points.push_back({levels / double(variances.size()), double(*at) / kQuantileOfNoise,
                              double(variances.size())});
        }
        i = end;
    }
    return fitPoints(points);
}

// The line through the larger of two lines' variances at a dark and a
// bright level (near the larger one everywhere between).
NoiseLine largerOf(const NoiseLine& a, const NoiseLine& b)
{
    constexpr float kDark = 0.05f, kBright = 0.6f;
    auto variance = [](const NoiseLine& l, float level) { return l.slope * level + l.floor; };
    const float dark = std::max(variance(a, kDark), variance(b, kDark));
    const float bright = std::max(variance(a, kBright), variance(b, kBright));
    NoiseLine line;
    line.slope = std::max(0.0f, (bright - dark) / (kBright - kDark));
    line.floor = std::max(0.0f, dark - line.slope * kDark);
    return line;
}

// The block grid: blocks of `span` pixels a side, every `step`-th one in
// each direction so that at most kMaxBlocks are measured.
struct BlockGrid {
    int across = 0, down = 0, step = 1;
};

BlockGrid gridFor(int width, int height, int span)
{
    BlockGrid g;
    g.across = width / span;
    g.down = height / span;
    const double total = double(g.across) * double(g.down);
    while (total / (double(g.step) * g.step) > kMaxBlocks) {
        ++g.step;
    }
    return g;
}

}  // namespace

float NoiseLine::sigmaAt(float level) const
{
    const float v = slope * std::max(level, 0.0f) + floor;
    return v > 0.0f ? std::sqrt(v) : 0.0f;
}

MosaicNoise estimateMosaicNoise(const BayerMosaic& m)
{
    MosaicNoise result;
    const std::size_t stride = m.rawStride != 0 ? m.rawStride : std::size_t(m.rawWidth);
    if (m.raw == nullptr || m.width < 2 * kBlock || m.height < 2 * kBlock || m.left < 0 || m.top < 0 ||
        m.left + m.width > m.rawWidth || m.top + m.height > m.rawHeight) {
        return result;
    }
    float minBlack = m.blackAt[0][0];
    float minMul = m.wbMultiplier[0];
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            minBlack = std::min(minBlack, m.blackAt[r][c]);
        }
    }
    for (float mul : m.wbMultiplier) {
        minMul = std::min(minMul, mul);
    }
    const float range = m.white - minBlack;
    if (!(range > 0.0f) || !(minMul > 0.0f) || !std::isfinite(range)) {
        return result;
    }
    const float clipRaw = minBlack + kClipLevel * range;
    // Where each colour lies in the 2 x 2 cell: red, blue and the two greens.
    int at[4][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            const int colour = m.cfa[r][c];
            const int slot = colour == 1 ? (at[1][0] < 0 ? 1 : 3) : colour;
            if (colour < 0 || colour > 2 || at[slot][0] >= 0) {
                return result;
            }
            at[slot][0] = r;
            at[slot][1] = c;
        }
    }
    if (at[0][0] < 0 || at[1][0] < 0 || at[2][0] < 0 || at[3][0] < 0) {
        return result;
    }
    // Per block, on its 8 x 8 cells: the two greens' difference, and red and
    // blue less the cell's mean green. The scene's texture is mostly shared
    // by the colours of a cell, so these differences carry little of it.
    std::vector<Block> greens, reds, blues;
    std::vector<float> greenLevelOfRed, greenLevelOfBlue;
    const BlockGrid grid = gridFor(m.width, m.height, 2 * kBlock);
    float cell[4][kBlock][kBlock];
    for (int by = 0; by < grid.down; by += grid.step) {
        for (int bx = 0; bx < grid.across; bx += grid.step) {
            bool usable = true;
            double sums[4] = {0, 0, 0, 0};
            for (int k = 0; k < 4 && usable; ++k) {
                const int r = at[k][0];
                const int c = at[k][1];
                const float black = m.blackAt[r][c];
                const float scale = m.wbMultiplier[m.cfa[r][c]] / minMul / range;
                const std::uint16_t* origin = m.raw + std::size_t(m.top + by * 2 * kBlock + r) * stride +
                                              std::size_t(m.left + bx * 2 * kBlock + c);
                for (int j = 0; j < kBlock && usable; ++j) {
                    for (int i = 0; i < kBlock; ++i) {
                        const float raw = float(origin[std::size_t(2 * j) * stride + std::size_t(2 * i)]);
                        usable = usable && raw < clipRaw;
                        cell[k][j][i] = (raw - black) * scale;
                        sums[k] += cell[k][j][i];
                    }
                }
            }
            if (!usable) {
                continue;
            }
            constexpr double kCells = kBlock * kBlock;
            const float green = float((sums[1] + sums[3]) / (2.0 * kCells));
            const float red = float(sums[0] / kCells);
            const float blue = float(sums[2] / kCells);
            Block b;
            // Var(G1 - G2) = 2 s_G^2.
            auto greenDiff = [&](int i, int j, float& v) {
                v = (cell[1][j][i] - cell[3][j][i]) * 0.70710678f;
                return true;
            };
            if (green >= kLowestLevel && measureBlock(greenDiff, green, b)) {
                greens.push_back(b);
            }
            // Var(R - (G1 + G2) / 2) = s_R^2 + s_G^2 / 2, the green part
            // taken off once the green line is known.
            for (const int k : {0, 2}) {
                const float level = k == 0 ? red : blue;
                auto difference = [&](int i, int j, float& v) {
                    v = cell[k][j][i] - 0.5f * (cell[1][j][i] + cell[3][j][i]);
                    return true;
                };
                if (level >= kLowestLevel && measureBlock(difference, level, b)) {
                    (k == 0 ? reds : blues).push_back(b);
                    (k == 0 ? greenLevelOfRed : greenLevelOfBlue).push_back(green);
                }
            }
        }
    }
    result.channel[1] = fitBlocks(std::move(greens));
    auto withoutGreen = [&](std::vector<Block>& blocks, const std::vector<float>& greenLevels) {
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            // Taken off at the quantile's scale, as the fit divides by it.
            const float g = result.channel[1].sigmaAt(greenLevels[i]);
            blocks[i].variance -= float(0.5 * kQuantileOfNoise) * g * g;
        }
        return fitBlocks(std::move(blocks));
    };
    result.channel[0] = withoutGreen(reds, greenLevelOfRed);
    result.channel[2] = withoutGreen(blues, greenLevelOfBlue);
    result.valid = true;
    for (int c = 0; c < 3; ++c) {
        result.valid = result.valid && result.channel[c].sigmaAt(0.5f) > 0.0f;
    }
    return result;
}

DevelopedNoise developedNoise(const MosaicNoise& mosaic, const float rgbFromCamera[3][3])
{
    DevelopedNoise n;
    if (!mosaic.valid) {
        return n;
    }
    constexpr float kLuma[3] = {0.2126f, 0.7152f, 0.0722f};
    NoiseLine red, blue;
    // At a pixel of luminance Y the white-balanced camera channels are near
    // Y each (the matrix keeps white white), so each channel's variance is
    // taken at Y and carried through the matrix's weights.
    for (int c = 0; c < 3; ++c) {
        float k = 0.0f;
        for (int i = 0; i < 3; ++i) {
            k += kLuma[i] * rgbFromCamera[i][c];
        }
        const float dr = rgbFromCamera[0][c] - k;
        const float db = rgbFromCamera[2][c] - k;
        const NoiseLine& line = mosaic.channel[c];
        n.luma.slope += k * k * line.slope;
        n.luma.floor += k * k * line.floor;
        red.slope += dr * dr * line.slope;
        red.floor += dr * dr * line.floor;
        blue.slope += db * db * line.slope;
        blue.floor += db * db * line.floor;
    }
    // The colour stage's scales must hold the noisier of the two colour
    // differences (blue's, mostly: its white balance gain is the larger).
    n.chroma = largerOf(red, blue);
    n.luma.slope *= kDemosaicLuma * kDemosaicLuma;
    n.luma.floor *= kDemosaicLuma * kDemosaicLuma;
    n.chroma.slope *= kDemosaicChroma * kDemosaicChroma;
    n.chroma.floor *= kDemosaicChroma * kDemosaicChroma;
    return n;
}

DevelopedNoise estimateDevelopedNoise(const FloatImage& image)
{
    DevelopedNoise n;
    if (image.rgba == nullptr || image.width < 2 * kBlock || image.height < 2 * kBlock) {
        return n;
    }
    const std::size_t w = std::size_t(image.width);
    std::vector<Block> luma;
    std::vector<Block> redChroma;
    std::vector<Block> blueChroma;
    const BlockGrid grid = gridFor(image.width, image.height, 2 * kBlock);
    for (int by = 0; by < grid.down; by += grid.step) {
        for (int bx = 0; bx < grid.across; bx += grid.step) {
            const float* origin = image.rgba + (std::size_t(by) * 2 * kBlock * w + std::size_t(bx) * 2 * kBlock) * 4;
            auto pixel = [&](int i, int j) { return origin + (std::size_t(2 * j) * w + std::size_t(2 * i)) * 4; };
            // Luminance first: its mean is the block's level for all three.
            double sum = 0.0;
            auto lumaOf = [&](int i, int j, float& v) {
                const float* p = pixel(i, j);
                v = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
                sum += v;
                return std::isfinite(v) && p[0] < kClipLevel && p[1] < kClipLevel && p[2] < kClipLevel;
            };
            Block b;
            if (!measureBlock(lumaOf, 0.0f, b)) {
                continue;
            }
            const float level = float(sum / (kBlock * kBlock));
            if (level < kLowestLevel) {
                continue;
            }
            b.level = level;
            luma.push_back(b);
            for (int channel : {0, 2}) {
                std::vector<Block>& into = channel == 0 ? redChroma : blueChroma;
                auto difference = [&](int i, int j, float& v) {
                    const float* p = pixel(i, j);
                    v = p[channel] - (0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]);
                    return true;
                };
                if (measureBlock(difference, level, b)) {
                    into.push_back(b);
                }
            }
        }
    }
    n.luma = fitBlocks(std::move(luma));
    const NoiseLine red = fitBlocks(std::move(redChroma));
    const NoiseLine blue = fitBlocks(std::move(blueChroma));
    n.chroma = largerOf(red, blue);
    // The differences between pixels two apart, after a demosaic spread
    // the noise over neighbours, show the colour noise only roughly.
    n.chroma.slope *= kDevelopedChroma * kDevelopedChroma;
    n.chroma.floor *= kDevelopedChroma * kDevelopedChroma;
    return n;
}

DevelopedNoise noiseForSigma(float sigmaAtWhite)
{
    DevelopedNoise n;
    if (!(sigmaAtWhite > 0.0f) || !std::isfinite(sigmaAtWhite)) {
        return n;
    }
    const float v = sigmaAtWhite * sigmaAtWhite;
    n.luma = NoiseLine{0.9f * v, 0.1f * v};
    n.chroma = n.luma;
    return n;
}

}  // namespace rawkiln
