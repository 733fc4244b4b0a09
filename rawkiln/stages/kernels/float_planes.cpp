// SPDX-License-Identifier: GPL-3.0-or-later
// Shared plane filters for the development stages (see float_planes.h).
#include "stages/kernels/float_planes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "base/huge_pages.h"
#include "base/out_of_memory.h"
#include "base/parallel_rows.h"

namespace rawkiln {

namespace {

// Column passes work on strips of 64 columns, so convolveColumns keeps its row history
// (kMaxConvolutionReach x 64 floats) on the stack, and the threaded column passes hand out whole
// strips.
constexpr int kStrip = 64;   // columns a column pass handles at once
// A row pass copies 512 pixels at a time into a stack buffer with kMaxConvolutionReach values of
// margin on each side.
constexpr int kChunk = 512;  // pixels a row pass handles at once

// Replicates the edge: for n = 5, i = -3 gives 0 and i = 7 gives 4. boxMean uses it for its window
// ends.
inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

}  // namespace

// A request for zero floats still allocates one, so a null result always means failure, which is
// noted before returning. The pages are also advised for huge pages and touched in advance.
std::unique_ptr<float[]> allocateFloats(std::size_t count)
{
    std::unique_ptr<float[]> floats(new (std::nothrow) float[count == 0 ? 1 : count]);
    if (!floats) {
        noteAllocationFailed();
    }
    adviseHugePages(floats.get(), count * sizeof(float));
    prefaultPages(floats.get(), count * sizeof(float));
    return floats;
}

// Unlike allocateFloats, no page is touched here; the workers that first write the plane map their
// own parts.
std::unique_ptr<float[]> allocateFloatsUnmapped(std::size_t count)
{
    std::unique_ptr<float[]> floats(new (std::nothrow) float[count == 0 ? 1 : count]);
    if (!floats) {
        noteAllocationFailed();
    }
    adviseHugePages(floats.get(), count * sizeof(float));
    return floats;
}

// Luminance uses the Rec. 709 weights that pixelLuma uses, so both passes give the same value for
// a finite pixel.
void lumaRow(const FloatImage& image, int y, float* out, float lo, float hi, float fallback)
{
    const float* __restrict px = image.rgba + std::size_t(y) * std::size_t(image.width) * 4;
    float* __restrict dst = out;
    const int w = image.width;
    // One branch-free pass that the compiler vectorises; only a row that
    // holds a non-finite pixel takes the second, carrying pass.
    int bad = 0;
    for (int x = 0; x < w; ++x) {
        const float* p = px + 4 * std::size_t(x);
        const float v = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
        // v * 0 is 0 for a finite v and NaN for an infinity or NaN, so bad becomes 1 only on a row
        // that holds a non-finite sum.
        bad |= int(!(v * 0.0f == 0.0f));
        // A NaN fails both comparisons and is stored as it is; the carrying pass below then
        // overwrites every entry of such a row.
        dst[x] = v < lo ? lo : (hi < v ? hi : v);
    }
    if (bad == 0) {
        return;
    }
    // With fallback 0, the row [0.5, NaN, 0.3] becomes [0.5, 0.5, 0.3]; a row starting with NaN
    // gives 0 until its first finite pixel.
    float last = fallback;
    for (int x = 0; x < w; ++x) {
        const float v = pixelLuma(px + 4 * std::size_t(x));
        if (v * 0.0f == 0.0f) {  // finite, so are R, G and B
            last = std::clamp(v, lo, hi);
        }
        dst[x] = last;
    }
}

namespace {

// A pixel's R, G, B and A as one vector (a GCC / Clang extension); loads and
// stores go through memcpy, so alignment never matters.
typedef float PixelVector __attribute__((vector_size(16)));

inline PixelVector loadPixel(const float* p)
{
    PixelVector v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void storePixel(float* p, PixelVector v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

// The alpha lane is multiplied by 1, so A keeps its value while R, G and B take the gain.
void scaleRgbRow(float* rgba, const float* gain, int width)
{
    for (int x = 0; x < width; ++x) {
        const float k = gain[x];
        const PixelVector scale = {k, k, k, 1.0f};
        float* px = rgba + 4 * std::size_t(x);
        storePixel(px, loadPixel(px) * scale);
    }
}

void scaleFiniteRgbRow(float* rgba, const float* gain, int width)
{
    for (int x = 0; x < width; ++x) {
        float* px = rgba + 4 * std::size_t(x);
        const PixelVector v = loadPixel(px);
        // The lanes of v * 0 sum to 0 only when R, G and B are all finite (alpha is not checked);
        // otherwise k is 1 and the pixel is multiplied by 1.
        const PixelVector zero = v * 0.0f;
        const float k = zero[0] + zero[1] + zero[2] == 0.0f ? gain[x] : 1.0f;
        const PixelVector scale = {k, k, k, 1.0f};
        storePixel(px, v * scale);
    }
}

// The whole pixel is loaded first so that A goes back unchanged in the single 4-float store.
void storeRgbRow(float* rgba, const float* r, const float* g, const float* b, int width)
{
    for (int x = 0; x < width; ++x) {
        float* px = rgba + 4 * std::size_t(x);
        PixelVector v = loadPixel(px);
        v[0] = r[x];
        v[1] = g[x];
        v[2] = b[x];
        storePixel(px, v);
    }
}

void convolveRows(const Plane& p, const float* taps, int radius, int step, int y0, int y1)
{
    convolveRowsFrom(p, p, taps, radius, step, y0, y1);
}

// Requires radius * step <= kMaxConvolutionReach, the size of carry and of buf's margins. Writes
// go only to x = c .. c + n - 1, so the right context of a chunk is still original when it is
// read. Its left context was written by the previous chunk and comes from carry.
void convolveRowsFrom(const Plane& src, const Plane& p, const float* taps, int radius, int step,
                      int y0, int y1)
{
    const int reach = radius * step;
    const int w = p.width;
    float buf[kChunk + 2 * kMaxConvolutionReach];
    float carry[kMaxConvolutionReach];
    for (int y = y0; y < y1; ++y) {
        // Every value is read into buf before its place is written, so src
        // may be p itself.
        const float* row = src.row(y);
        float* outRow = p.row(y);
        // Left of x = 0 the row's first value is repeated.
        for (int i = 0; i < reach; ++i) {
            carry[i] = row[0];
        }
        for (int c = 0; c < w; c += kChunk) {
            const int n = std::min(kChunk, w - c);
            // buf[i] holds the original value at x = c - reach + i.
            for (int i = 0; i < reach; ++i) {
                buf[i] = carry[i];
            }
            // Values at x = c .. c + n + reach - 1: in the row up to its end,
            // then the last pixel repeated.
            const int inRow = std::min(n + reach, w - c);
            // For w = 1000 and c = 512, n = 488 and inRow = 488, so all reach right-hand values
            // are row[999].
            std::memcpy(buf + reach, row + c, std::size_t(inRow) * sizeof(float));
            for (int i = reach + inRow; i < n + 2 * reach; ++i) {
                buf[i] = row[w - 1];
            }
            // buf[n + i] is the original at x = c + n - reach + i, exactly the left context the
            // next chunk (starting at c + n) needs, saved before this chunk's writes cover it.
            for (int i = 0; i < reach; ++i) {
                carry[i] = buf[n + i];
            }
            const float* centre = buf + reach;
            float* out = outRow + c;
            // The parentheses add the terms in the same order as the general loop, so this path
            // gives the same bits as the loop would.
            if (radius == 2) {
                // The a-trous filters' radius in one pass, the sums in the
                // order of the general loop below.
                const float t0 = taps[0], t1 = taps[1], t2 = taps[2];
                const float* __restrict at = centre;
                float* __restrict to = out;
                for (int j = 0; j < n; ++j) {
                    to[j] = (t0 * at[j] + t1 * (at[j - step] + at[j + step])) +
                            t2 * (at[j - 2 * step] + at[j + 2 * step]);
                }
                continue;
            }
            for (int j = 0; j < n; ++j) {
                out[j] = taps[0] * centre[j];
            }
            for (int k = 1; k <= radius; ++k) {
                const float t = taps[k];
                const float* left = centre - k * step;
                const float* right = centre + k * step;
                for (int j = 0; j < n; ++j) {
                    out[j] += t * (left[j] + right[j]);
                }
            }
        }
    }
}

// Each strip is filtered top to bottom in place. Rows below y are still original and are read from
// p. Rows above y are already overwritten, so their originals come from history, a ring of reach
// slots holding the last reach rows.
void convolveColumns(const Plane& p, const float* taps, int radius, int step, int x0, int x1)
{
    const int reach = radius * step;
    const int h = p.height;
    // history[r % reach] keeps the original of row r for the rows above the
    // current one, which have already been overwritten.
    float history[kMaxConvolutionReach][kStrip];
    float out[kStrip];
    for (int c = x0; c < x1; c += kStrip) {
        const int n = std::min(kStrip, x1 - c);
        for (int y = 0; y < h; ++y) {
            const float* cur = p.row(y) + c;
            for (int j = 0; j < n; ++j) {
                out[j] = taps[0] * cur[j];
            }
            for (int k = 1; k <= radius; ++k) {
                // With reach = 4 and y = 6, the k * step = 4 term reads row 2 from slot 2, which
                // row 6 overwrites only after this read. up equals y only at y = 0, where the
                // current row is still original.
                const int up = std::max(0, y - k * step);
                const float* above = up == y ? cur : history[up % reach];
                const float* below = p.row(std::min(h - 1, y + k * step)) + c;
                for (int j = 0; j < n; ++j) {
                    out[j] += taps[k] * (above[j] + below[j]);
                }
            }
            float* row = p.row(y) + c;
            // With radius or step 0 there is no history, and the test also avoids a modulo by
            // zero.
            if (reach > 0) {
                float* keep = history[y % reach];
                for (int j = 0; j < n; ++j) {
                    keep[j] = row[j];
                }
            }
            for (int j = 0; j < n; ++j) {
                row[j] = out[j];
            }
        }
    }
}

// The additions are ordered as in convolveColumns and rows are clamped the same way, so the
// results match it value for value.
void convolveColumnsFrom(const Plane& src, const Plane& dst, const float* taps, int radius, int step)
{
    const int h = src.height;
    const int w = src.width;
    for (int y = 0; y < h; ++y) {
        const float* __restrict cur = src.row(y);
        float* __restrict out = dst.row(y);
        if (radius == 2) {
            // In one pass, the sums in the order of the general loop below.
            const float t0 = taps[0], t1 = taps[1], t2 = taps[2];
            const float* __restrict a1 = src.row(std::max(0, y - step));
            const float* __restrict b1 = src.row(std::min(h - 1, y + step));
            const float* __restrict a2 = src.row(std::max(0, y - 2 * step));
            const float* __restrict b2 = src.row(std::min(h - 1, y + 2 * step));
            for (int x = 0; x < w; ++x) {
                out[x] = (t0 * cur[x] + t1 * (a1[x] + b1[x])) + t2 * (a2[x] + b2[x]);
            }
            continue;
        }
        for (int x = 0; x < w; ++x) {
            out[x] = taps[0] * cur[x];
        }
        for (int k = 1; k <= radius; ++k) {
            const float t = taps[k];
            const float* __restrict above = src.row(std::max(0, y - k * step));
            const float* __restrict below = src.row(std::min(h - 1, y + k * step));
            for (int x = 0; x < w; ++x) {
                out[x] += t * (above[x] + below[x]);
            }
        }
    }
}

// Rows are filtered before columns in both branches, so the threaded result equals the
// single-threaded one.
void convolveSeparable(const Plane& p, const float* taps, int radius, int step, bool threaded)
{
    if (!threaded) {
        convolveRows(p, taps, radius, step, 0, p.height);
        convolveColumns(p, taps, radius, step, 0, p.width);
        return;
    }
    parallelRows(p.height, [&](int y0, int y1) { convolveRows(p, taps, radius, step, y0, y1); });
    const int strips = (p.width + kStrip - 1) / kStrip;
    // Each strip is split into 16 items, and strip k goes to the range that holds item 16k + 15.
    // When the ranges partition [0, 16 strips), every strip is filtered once, whatever range sizes
    // parallelRows picks; a range covering no such item does nothing.
    parallelRows(strips * 16, [&](int s0, int s1) {
        const int x0 = std::min(p.width, (s0 / 16) * kStrip);
        const int x1 = std::min(p.width, (s1 / 16) * kStrip);
        if (x0 < x1) {
            convolveColumns(p, taps, radius, step, x0, x1);
        }
    });
}

// The taps are scaled so that taps[0] + 2 (taps[1] + ... + taps[radius]) is 1. For sigma 1 and
// radius 1, t = [1, 0.6065], sum 2.2131, and taps = [0.4519, 0.2741]. Requires radius <=
// kMaxConvolutionReach.
void gaussianTaps(float sigma, int radius, float* taps)
{
    double sum = 0.0;
    double t[kMaxConvolutionReach + 1];
    for (int k = 0; k <= radius; ++k) {
        t[k] = std::exp(-0.5 * double(k) * double(k) / (double(sigma) * double(sigma)));
        sum += k == 0 ? t[k] : 2.0 * t[k];
    }
    for (int k = 0; k <= radius; ++k) {
        taps[k] = float(t[k] / sum);
    }
}

void boxMean(const Plane& src, const Plane& dst, const Plane& tmp, int radius)
{
    const int w = src.width;
    const int h = src.height;
    // Running sums are kept in double so that adding and dropping values along a long row or
    // column adds little drift.
    const double norm = 1.0 / double(2 * radius + 1);
    parallelRows(h, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* in = src.row(y);
            float* out = tmp.row(y);
            double acc = 0.0;
            // The first window uses clamped indices. For radius 1 and row [a, b, c], acc starts at
            // 2a + b, and the outputs are (2a + b) / 3, (a + b + c) / 3 and (b + 2c) / 3.
            for (int k = -radius; k <= radius; ++k) {
                acc += in[clampIndex(k, w)];
            }
            for (int x = 0; x < w; ++x) {
                out[x] = float(acc * norm);
                acc += double(in[clampIndex(x + radius + 1, w)]) - double(in[clampIndex(x - radius, w)]);
            }
        }
    });
    const int strips = (w + kStrip - 1) / kStrip;
    parallelRows(strips * 16, [&](int s0, int s1) {
        // The same 16-items-per-strip split as in convolveSeparable. Each column's sum runs down
        // the whole height in one worker.
        for (int c = (s0 / 16) * kStrip; c < std::min(w, (s1 / 16) * kStrip); c += kStrip) {
            const int n = std::min(kStrip, w - c);
            double acc[kStrip];
            for (int j = 0; j < n; ++j) {
                acc[j] = 0.0;
            }
            for (int k = -radius; k <= radius; ++k) {
                const float* in = tmp.row(clampIndex(k, h)) + c;
                for (int j = 0; j < n; ++j) {
                    acc[j] += in[j];
                }
            }
            for (int y = 0; y < h; ++y) {
                float* out = dst.row(y) + c;
                const float* add = tmp.row(clampIndex(y + radius + 1, h)) + c;
                const float* sub = tmp.row(clampIndex(y - radius, h)) + c;
                for (int j = 0; j < n; ++j) {
                    out[j] = float(acc[j] * norm);
                    acc[j] += double(add[j]) - double(sub[j]);
                }
            }
        }
    });
}

// Returns false when any ring or the halo cannot be allocated; taps_ holds at most
// kMaxConvolutionReach + 1 taps.
bool RootBlurRows::init(const FloatImage& image, const float* taps, int radius, int reachRoot,
                        int reachSoft, int y0, int y1, bool laplacian)
{
    image_ = image;
    radius_ = radius;
    for (int k = 0; k <= radius; ++k) {
        taps_[k] = taps[k];
    }
    w_ = image.width;
    h_ = image.height;
    y0_ = y0;
    y1_ = y1;
    reachSoft_ = reachSoft;
    reachRoot_ = reachRoot;
    laplacian_ = laplacian;
    const int lap = laplacian ? 1 : 0;
    // A soft row at y + reachSoft needs line rows radius further, and the Laplacian one more root
    // row. For radius 2, reachSoft 1, reachRoot 2 and laplacian, margin is 4, and the rings hold
    // 11, 8 and 4 rows.
    margin_ = std::max(reachRoot, reachSoft + radius + lap);
    // The rings hold every row between the oldest one read and the newest
    // one made; rows are kept by index modulo the ring's size (all >= 0).
    rootRows_ = 2 * margin_ + 3;
    lineRows_ = 2 * (reachSoft + radius) + 2;
    softRows_ = 2 * reachSoft + 2;
    const std::size_t row = std::size_t(std::max(1, w_));
    rootRing_ = allocateFloats(std::size_t(rootRows_) * row);
    lineRing_ = allocateFloats(std::size_t(lineRows_) * row);
    softRing_ = allocateFloats(std::size_t(softRows_) * row);
    halo_ = allocateFloats(2 * std::size_t(margin_) * row);
    // Each counter starts at the lowest row that any read from this band needs, clamped to 0.
    nextRoot_ = std::max(0, y0 - margin_);
    nextLine_ = std::max(0, y0 - reachSoft - radius);
    nextSoft_ = std::max(0, y0 - reachSoft);
    return rootRing_ && lineRing_ && softRing_ && halo_;
}

// Root rows of the neighbouring bands are made here, before any band writes the image, and later
// reads take them from halo_. Rows outside the image are skipped because every read is clamped to
// it.
void RootBlurRows::snapshot()
{
    for (int i = 0; i < margin_; ++i) {
        const int above = y0_ - margin_ + i;
        if (above >= 0 && above < h_) {
            makeRoot(above, halo_.get() + std::size_t(i) * w_);
        }
        const int below = y1_ + i;
        if (below < h_) {
            makeRoot(below, halo_.get() + std::size_t(margin_ + i) * w_);
        }
    }
}

// Luminance is clamped to [0, 64] before the square root, so P lies in [0, 8]; non-finite pixels
// read as 0 at a row's start.
void RootBlurRows::makeRoot(int r, float* out) const
{
    lumaRow(image_, r, out, 0.0f, 64.0f, 0.0f);
    for (int x = 0; x < w_; ++x) {
        out[x] = fastSqrt(out[x]);
    }
}

void RootBlurRows::addRootRow()
{
    const int r = nextRoot_++;
    float* root = rootRing_.get() + slot(r, rootRows_);
    // Rows outside this band come from the halo, because another band may already have changed
    // them in the image.
    if (r < y0_) {
        std::memcpy(root, halo_.get() + std::size_t(r - (y0_ - margin_)) * w_, std::size_t(w_) * sizeof(float));
    } else if (r >= y1_) {
        std::memcpy(root, halo_.get() + std::size_t(margin_ + r - y1_) * w_, std::size_t(w_) * sizeof(float));
    } else {
        makeRoot(r, root);
    }
}

void RootBlurRows::addBlurredRow()
{
    const int r = nextLine_++;
    // The Laplacian reads the row below r, so P is made one row further.
    const int lastRoot = std::min(h_ - 1, r + (laplacian_ ? 1 : 0));
    while (nextRoot_ <= lastRoot) {
        addRootRow();
    }
    float* __restrict line = lineRing_.get() + slot(r, lineRows_);
    const float* __restrict mid = root(r);
    if (!laplacian_) {
        std::memcpy(line, mid, std::size_t(w_) * sizeof(float));
    } else {
        const float* __restrict up = root(r - 1);
        const float* __restrict down = root(r + 1);
        auto at = [&](int x, float left, float right) {
            line[x] = std::fabs(4.0f * mid[x] - left - right - up[x] - down[x]);
        };
        // The ends repeat the edge pixel; for a one-pixel row both neighbours are mid[0].
        at(0, mid[0], mid[std::min(w_ - 1, 1)]);
        for (int x = 1; x < w_ - 1; ++x) {
            at(x, mid[x - 1], mid[x + 1]);
        }
        // Skipped for w = 1, where x = 0 is also the last pixel and mid[w_ - 2] would lie before
        // the row.
        if (w_ > 1) {
            at(w_ - 1, mid[w_ - 2], mid[w_ - 1]);
        }
    }
    // The one-row plane uses convolveRows' edge handling and tap order, so the blurred row equals
    // the row pass over the full plane.
    convolveRows(Plane{line, w_, 1}, taps_, radius_, 1, 0, 1);
}

void RootBlurRows::advanceTo(int y)
{
    // Soft rows are made up to reachSoft below y, each after the line rows it reads, radius below
    // it, exist.
    const int lastSoft = std::min(h_ - 1, y + reachSoft_);
    while (nextSoft_ <= lastSoft) {
        const int v = nextSoft_++;
        const int lastLine = std::min(h_ - 1, v + radius_);
        while (nextLine_ <= lastLine) {
            addBlurredRow();
        }
        // The column pass of convolveColumns, for one row.
        float* __restrict out = softRing_.get() + slot(v, softRows_);
        const float* __restrict centre = lineRing_.get() + slot(v, lineRows_);
        for (int x = 0; x < w_; ++x) {
            out[x] = taps_[0] * centre[x];
        }
        for (int k = 1; k <= radius_; ++k) {
            const float t = taps_[k];
            // Clamping rows repeats the edge rows, as convolveColumns does with its min and max.
            const float* __restrict above = lineRing_.get() + slot(clampRow(v - k), lineRows_);
            const float* __restrict below = lineRing_.get() + slot(clampRow(v + k), lineRows_);
            for (int x = 0; x < w_; ++x) {
                out[x] += t * (above[x] + below[x]);
            }
        }
    }
    // Rows of P within reach below y that no blurred row needed yet.
    const int lastRoot = std::min(h_ - 1, y + reachRoot_);
    while (nextRoot_ <= lastRoot) {
        addRootRow();
    }
}

bool UpsampleAxis::build(int fullSize, int factor)
{
    // Each full coordinate maps to the small plane by pixel centres: f = (i + 0.5) / factor - 0.5,
    // clamped to [0, smallSize - 1].
    smallSize = downsampledSize(fullSize, factor);
    lo.reset(new (std::nothrow) int[std::size_t(std::max(1, fullSize))]);
    hi.reset(new (std::nothrow) int[std::size_t(std::max(1, fullSize))]);
    weight = allocateFloats(std::size_t(std::max(1, fullSize)));
    if (!lo || !hi || !weight) {
        noteAllocationFailed();
        return false;
    }
    for (int i = 0; i < fullSize; ++i) {
        const float f = std::clamp((float(i) + 0.5f) / float(factor) - 0.5f, 0.0f,
                                   float(smallSize - 1));
        // For fullSize 10 and factor 4 (smallSize 3), i = 5 gives f = 0.875 (lo 0, hi 1, weight
        // 0.875), and i = 9 gives f = 1.875 (lo 1, hi 2). At f = smallSize - 1, lo and hi are both
        // the last sample, with weight 0.
        const int a = std::min(int(f), smallSize - 1);
        lo[i] = a;
        hi[i] = std::min(a + 1, smallSize - 1);
        weight[i] = f - float(a);
    }
    return true;
}

}  // namespace rawkiln
