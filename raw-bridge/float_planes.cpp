// Shared plane filters for the development stages (see float_planes.h).
#include "float_planes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "parallel_rows.h"

namespace rawkiln {

namespace {

// Column passes walk the image in strips of this many adjacent columns, so each row read inside a
// strip is contiguous; row passes copy at most this many pixels into a stack buffer at a time.
constexpr int kStrip = 64;   // columns a column pass handles at once
constexpr int kChunk = 512;  // pixels a row pass handles at once

// Out-of-range indices snap to the nearest edge, which makes the borders repeat the edge pixel:
// with n = 10, -2 gives 0 and 12 gives 9.
inline int clampIndex(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

}  // namespace

std::unique_ptr<float[]> allocateFloats(std::size_t count)
{
    // A zero count still allocates one float, so null means only a failed allocation; nothrow
    // turns that failure into null for the caller to check.
    return std::unique_ptr<float[]>(new (std::nothrow) float[count == 0 ? 1 : count]);
}

void lumaRow(const FloatImage& image, int y, float* out, float lo, float hi, float fallback)
{
    // The row offset is computed in size_t, so y * width * 4 cannot overflow int on large images.
    const float* __restrict px = image.rgba + std::size_t(y) * std::size_t(image.width) * 4;
    float* __restrict dst = out;
    const int w = image.width;
    // One branch-free pass that the compiler vectorises; only a row that
    // holds a non-finite pixel takes the second, carrying pass.
    int bad = 0;
    for (int x = 0; x < w; ++x) {
        const float* p = px + 4 * std::size_t(x);
        const float v = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
        // v * 0 equals 0 only for finite v, because infinity times zero and NaN both give NaN,
        // which compares unequal.
        bad |= int(!(v * 0.0f == 0.0f));
        // A NaN v fails both comparisons and is stored as is; the second pass below overwrites it.
        dst[x] = v < lo ? lo : (hi < v ? hi : v);
    }
    if (bad == 0) {
        return;
    }
    // Each non-finite pixel takes the last finite clamped luma to its left, or the fallback at the
    // start of the row: lumas 0.3, NaN, 0.5 become 0.3, 0.3, 0.5.
    float last = fallback;
    for (int x = 0; x < w; ++x) {
        const float v = pixelLuma(px + 4 * std::size_t(x));
        if (v * 0.0f == 0.0f) {  // finite, so are R, G and B
            last = std::clamp(v, lo, hi);
        }
        dst[x] = last;
    }
}

void scaleRgbRow(float* rgba, const float* gain, int width)
{
    float* __restrict px = rgba;
    const float* __restrict g = gain;
    for (int x = 0; x < width; ++x) {
        px[4 * x + 0] *= g[x];
        px[4 * x + 1] *= g[x];
        px[4 * x + 2] *= g[x];
    }
}

// Applies the symmetric kernel taps[0..radius], with taps spaced step pixels apart, in place on
// rows y0 to y1 - 1, repeating the edge pixels; radius * step must not exceed
// kMaxConvolutionReach, which sizes the stack buffers.
void convolveRows(const Plane& p, const float* taps, int radius, int step, int y0, int y1)
{
    const int reach = radius * step;
    const int w = p.width;
    float buf[kChunk + 2 * kMaxConvolutionReach];
    float carry[kMaxConvolutionReach];
    for (int y = y0; y < y1; ++y) {
        float* row = p.row(y);
        // The row is overwritten as it goes, so carry keeps the original values left of the next
        // chunk; for the first chunk it repeats pixel 0.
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
            std::memcpy(buf + reach, row + c, std::size_t(inRow) * sizeof(float));
            for (int i = reach + inRow; i < n + 2 * reach; ++i) {
                buf[i] = row[w - 1];
            }
            for (int i = 0; i < reach; ++i) {
                // buf[n + i] is the original at x = c + n - reach + i, exactly the reach pixels
                // left of the next chunk at c + n.
                carry[i] = buf[n + i];
            }
            const float* centre = buf + reach;
            float* out = row + c;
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

// Walks each strip downwards, writing in place: rows below y are still original, and rows above y
// come from history. The slot history[y % reach] still holds row y - reach when row y reads it,
// because it is refilled only after row y is computed.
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
                const int up = std::max(0, y - k * step);
                const float* above = up == y ? cur : history[up % reach];
                const float* below = p.row(std::min(h - 1, y + k * step)) + c;
                for (int j = 0; j < n; ++j) {
                    out[j] += taps[k] * (above[j] + below[j]);
                }
            }
            float* row = p.row(y) + c;
            // With reach 0 only taps[0] applies and no history is needed; skipping this block also
            // avoids y % 0.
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

void convolveSeparable(const Plane& p, const float* taps, int radius, int step, bool threaded)
{
    if (!threaded) {
        convolveRows(p, taps, radius, step, 0, p.height);
        convolveColumns(p, taps, radius, step, 0, p.width);
        return;
    }
    parallelRows(p.height, [&](int y0, int y1) { convolveRows(p, taps, radius, step, y0, y1); });
    const int strips = (p.width + kStrip - 1) / kStrip;
    // Each strip gets 16 items. A range [s0, s1) handles strips s0 / 16 up to s1 / 16, so
    // neighbouring ranges meet without overlap, and a range inside one strip does nothing. With 3
    // strips and ranges [0, 24) and [24, 48), the first handles x 0..63 and the second handles x
    // 64 to the width.
    parallelRows(strips * 16, [&](int s0, int s1) {
        const int x0 = std::min(p.width, (s0 / 16) * kStrip);
        const int x1 = std::min(p.width, (s1 / 16) * kStrip);
        if (x0 < x1) {
            convolveColumns(p, taps, radius, step, x0, x1);
        }
    });
}

// Each tap k > 0 is used on both sides, so the normalisation counts it twice. With sigma 1 and
// radius 1, the raw taps 1 and 0.6065 sum to 2.213, giving 0.452 and 0.274.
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

// A horizontal running sum over 2 * radius + 1 clamped pixels goes into tmp, then a vertical one
// goes into dst, so the cost does not grow with the radius. The accumulators are double to limit
// drift from the repeated add and subtract. With radius 1, the row 1, 2, 3 gives 4/3, 2, 8/3.
void boxMean(const Plane& src, const Plane& dst, const Plane& tmp, int radius)
{
    const int w = src.width;
    const int h = src.height;
    const double norm = 1.0 / double(2 * radius + 1);
    parallelRows(h, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* in = src.row(y);
            float* out = tmp.row(y);
            double acc = 0.0;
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

// For each full-resolution index, finds the two small-grid samples and the weight of the upper
// one, with sample centres aligned. With factor 4, index 5 maps to 0.875, giving lo 0, hi 1 and
// weight 0.875. Index 0 maps to -0.375, which is clamped to 0. Returns false if any allocation
// failed.
bool UpsampleAxis::build(int fullSize, int factor)
{
    smallSize = downsampledSize(fullSize, factor);
    lo.reset(new (std::nothrow) int[std::size_t(std::max(1, fullSize))]);
    hi.reset(new (std::nothrow) int[std::size_t(std::max(1, fullSize))]);
    weight = allocateFloats(std::size_t(std::max(1, fullSize)));
    if (!lo || !hi || !weight) {
        return false;
    }
    for (int i = 0; i < fullSize; ++i) {
        const float f = std::clamp((float(i) + 0.5f) / float(factor) - 0.5f, 0.0f,
                                   float(smallSize - 1));
        const int a = std::min(int(f), smallSize - 1);
        lo[i] = a;
        hi[i] = std::min(a + 1, smallSize - 1);
        weight[i] = f - float(a);
    }
    return true;
}

}  // namespace rawkiln
