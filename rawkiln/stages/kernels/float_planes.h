// SPDX-License-Identifier: GPL-3.0-or-later
// Float planes and the few filters the development stages share: a
// luminance row read from an image, in-place symmetric convolutions along
// rows and columns (with holes for a-trous wavelets), a box mean through a
// scratch plane, block-average downsampling and bilinear upsampling tables.
//
// Every filter computes each output from the same inputs in the same order
// whatever the number of threads (rows are split for row passes, columns for
// column passes, and running sums are kept per row or per column), so the
// stages that use them give the same bytes on any machine. Edges replicate
// the outermost pixel. Nothing here allocates except allocateFloats, which
// returns null instead of throwing.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/float_image.h"

namespace rawkiln {

struct Plane {
    float* data;
    int width;
    int height;

    float* row(int y) const { return data + std::size_t(y) * std::size_t(width); }
};

// The largest radius * step the in-place convolutions accept.
inline constexpr int kMaxConvolutionReach = 32;

std::unique_ptr<float[]> allocateFloats(std::size_t count);
// The same without mapping the pages in advance where the process has no
// huge pages (see base/huge_pages.h): for a plane whose parts the workers
// first write, each mapping its own part (prefaultPages) in parallel.
std::unique_ptr<float[]> allocateFloatsUnmapped(std::size_t count);

inline float pixelLuma(const float* px)
{
    return 0.2126f * px[0] + 0.7152f * px[1] + 0.0722f * px[2];
}

// True when R, G and B are all finite (x * 0 is NaN for an infinity or NaN).
inline bool finiteRgb(const float* px)
{
    return px[0] * 0.0f + px[1] * 0.0f + px[2] * 0.0f == 0.0f;
}

// Square root for x >= 0 (0 for anything else) by a bit-level guess of
// 1/sqrt and three Newton steps: within a few units in the last place, and
// unlike std::sqrt it vectorises.
inline float fastSqrt(float x)
{
    x = x > 0.0f ? x : 0.0f;
    const float safe = x > 1e-30f ? x : 1e-30f;
    std::uint32_t bits;
    std::memcpy(&bits, &safe, sizeof bits);
    bits = 0x5f375a86u - (bits >> 1);
    float y;
    std::memcpy(&y, &bits, sizeof y);
    for (int i = 0; i < 3; ++i) {
        y = y * (1.5f - 0.5f * safe * y * y);
    }
    return x * y;
}

// log2(x) for finite x > 0 and 2^x for |x| < 100, to about 1e-5 (a
// series on the mantissa): used for gains, where this is far below what
// the eye sees, at a fraction of the library's cost.
inline float fastLog2(float x)
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const float e = float(int((bits >> 23) & 0xffu) - 127);
    bits = (bits & 0x007fffffu) | 0x3f800000u;
    float m;
    std::memcpy(&m, &bits, sizeof m);  // m in [1, 2)
    // log2(m) = log2((1 + t) / (1 - t)) with t = (m - 1) / (m + 1), odd series.
    const float t = (m - 1.0f) / (m + 1.0f);
    const float t2 = t * t;
    const float series = 2.8853900818f + t2 * (0.9617966939f + t2 * (0.5770780163f + t2 * (0.4121985831f + t2 * 0.3205988980f)));
    return e + t * series;
}

constexpr float fastExp2(float x)
{
    x = x > -100.0f ? x : -100.0f;  // NaN goes to -100
    x = x < 100.0f ? x : 100.0f;
    // Nearest whole number by the 1.5 * 2^23 trick (exact for |x| < 2^22):
    // without SSE4.1, std::floor is a library call.
    const float whole = (x + 12582912.0f) - 12582912.0f;
    const float f = x - whole;  // [-0.5, 0.5]
    // 2^f by its Taylor series to degree 7 (error below 1e-8 on the range).
    const float p = 1.0f + f * (0.6931471806f + f * (0.2402265070f + f * (0.0555041087f +
                    f * (0.0096181291f + f * (0.0013333558f + f * (0.0001540353f + f * 0.0000152527f))))));
    const std::uint32_t bits = std::uint32_t(int(whole) + 127) << 23;
    return p * std::bit_cast<float>(bits);
}

// c ? a : b by bit masks. In a pixel loop the compiler would otherwise move
// the work for `a` under a branch, which then keeps the loop from vectorising;
// the masks keep it unconditional (and the result is the same bits).
// Several conditions combine as masks (maskOf(a) & maskOf(b)), each mask
// made from one comparison: that is the form the vectoriser takes.
inline std::uint32_t maskOf(bool c) { return 0u - std::uint32_t(c); }

inline float pickMasked(std::uint32_t mask, float a, float b)
{
    std::uint32_t ua;
    std::uint32_t ub;
    std::memcpy(&ua, &a, sizeof ua);
    std::memcpy(&ub, &b, sizeof ub);
    const std::uint32_t r = (ua & mask) | (ub & ~mask);
    float out;
    std::memcpy(&out, &r, sizeof out);
    return out;
}

inline float pick(bool c, float a, float b) { return pickMasked(maskOf(c), a, b); }

// Row y's luminance clamped to [lo, hi]. A pixel with a non-finite channel
// takes the value of the finite pixel before it on the row (`fallback` at
// the row's start), so that a NaN never reaches a filter.
void lumaRow(const FloatImage& image, int y, float* out, float lo, float hi, float fallback);

// R, G and B of each pixel of a row multiplied by gain[x] (A untouched). A
// stage that leaves a pixel alone gives it gain 1, which keeps its bytes.
void scaleRgbRow(float* rgba, const float* gain, int width);
// The same, but a pixel with a non-finite R, G or B keeps its bytes whatever
// its gain: for stages whose gains come from luminance planes, which hold a
// neighbour's value in place of a non-finite pixel's.
void scaleFiniteRgbRow(float* rgba, const float* gain, int width);

// Writes the planes r, g and b into R, G and B of a row of RGBA pixels,
// alpha kept: a pixel at a time as one 4-float vector, which stores far
// faster than three strided scalar stores.
void storeRgbRow(float* rgba, const float* r, const float* g, const float* b, int width);

// out[x] = taps[0] in[x] + sum_k taps[k] (in[x - k step] + in[x + k step]),
// k = 1..radius, in place on rows y0..y1-1 (or columns x0..x1-1).
void convolveRows(const Plane& p, const float* taps, int radius, int step, int y0, int y1);
// The row pass from src into p (same size; src may be p).
void convolveRowsFrom(const Plane& src, const Plane& p, const float* taps, int radius, int step,
                      int y0, int y1);
void convolveColumns(const Plane& p, const float* taps, int radius, int step, int x0, int x1);
// The same column convolution from src into dst (distinct planes of one
// size), every column: the same values as convolveColumns gives in place,
// without its row history.
void convolveColumnsFrom(const Plane& src, const Plane& dst, const float* taps, int radius, int step);
// Normalised Gaussian taps[0..radius] of standard deviation sigma.
void gaussianTaps(float sigma, int radius, float* taps);
// Both passes over the whole plane, on all cores when `threaded`.
void convolveSeparable(const Plane& p, const float* taps, int radius, int step, bool threaded);

// dst = mean of src over a (2 radius + 1)^2 window; tmp is scratch. The three
// planes have the same size and are distinct.
void boxMean(const Plane& src, const Plane& dst, const Plane& tmp, int radius);

// P = sqrt(luminance clamped to [0, 64]) of an image, and P blurred by a
// symmetric separable filter (the same values as convolveSeparable on the
// whole plane), made row by row for one band of rows [y0, y1) that the caller
// changes in place as it goes: a few rows at a time live in small rings, so
// no full-size plane is written or read. Rows of the neighbouring bands come
// from a snapshot that snapshot() takes before anyone writes (the caller
// synchronises the bands after it). Out-of-image rows repeat the edge row.
class RootBlurRows {
public:
    // reachRoot / reachSoft: how far above and below the current row the
    // caller reads P and the blurred P.
    // With `laplacian`, the rows that are blurred are |Laplacian of P|
    // (4 P - the four neighbours, edges repeated) instead of P itself.
    bool init(const FloatImage& image, const float* taps, int radius, int reachRoot, int reachSoft,
              int y0, int y1, bool laplacian = false);
    void snapshot();
    // Makes the rows that output row y reads available (y0 <= y < y1, in
    // increasing order); must be called before row y of the image changes.
    void advanceTo(int y);
    const float* root(int r) const { return rootRing_.get() + slot(clampRow(r), rootRows_); }
    const float* soft(int r) const { return softRing_.get() + slot(clampRow(r), softRows_); }

private:
    int clampRow(int r) const { return r < 0 ? 0 : (r >= h_ ? h_ - 1 : r); }
    std::size_t slot(int r, int rows) const { return std::size_t(r % rows) * std::size_t(w_); }
    void makeRoot(int r, float* out) const;
    void addRootRow();
    void addBlurredRow();

    FloatImage image_{};
    float taps_[kMaxConvolutionReach + 1] = {};
    int radius_ = 0;
    int w_ = 0;
    int h_ = 0;
    int y0_ = 0;
    int y1_ = 0;
    int margin_ = 0;  // rows of a neighbouring band that this band reads
    int reachSoft_ = 0;
    int reachRoot_ = 0;
    int rootRows_ = 0;
    int lineRows_ = 0;
    int softRows_ = 0;
    bool laplacian_ = false;
    int nextRoot_ = 0;  // next row of P
    int nextLine_ = 0;  // next row that is blurred along its row
    int nextSoft_ = 0;  // next row of the blurred P
    std::unique_ptr<float[]> rootRing_;
    std::unique_ptr<float[]> lineRing_;  // rows blurred along the row only
    std::unique_ptr<float[]> softRing_;
    std::unique_ptr<float[]> halo_;      // margin_ rows above y0, then below y1
};

// Size of a plane downsampled by block averages of factor x factor.
inline int downsampledSize(int full, int factor) { return (full + factor - 1) / factor; }

// Bilinear interpolation positions of a block-averaged plane for each
// full-resolution coordinate along one axis.
struct UpsampleAxis {
    std::unique_ptr<int[]> lo;
    std::unique_ptr<int[]> hi;        // lo + 1, clamped to the last sample
    std::unique_ptr<float[]> weight;  // weight of hi
    int smallSize = 0;

    bool build(int fullSize, int factor);
    float at(const float* smallRow, int i) const
    {
        const float a = smallRow[lo[i]];
        return a + weight[i] * (smallRow[hi[i]] - a);
    }
};

}  // namespace rawkiln
