// Bicubic resampling through a per-row source map (see resample.h).
// The image's R, G and B are copied into three planes (12 bytes a pixel),
// so that the four taps of a row are one vector load. Each worker asks the
// map for a chunk of a row at a time into a buffer on its stack.
#include "lens/resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/parallel_rows.h"

namespace rawkiln {

namespace {

// Pixels whose source positions are asked for at once (a buffer on the
// worker's stack).
constexpr int kChunk = 512;

struct Taps {
    int index[4];
    float weight[4];
};

// Catmull-Rom weights for the four samples around `pos` (pixel centres at
// integers), with indices clamped to 0..size-1.
inline void cubicTaps(float pos, int size, Taps& t)
{
    // Far outside positions are pinned first, so the integer conversion
    // below is always defined (NaN goes to the first pixel).
    if (!(pos > -2.0f)) {
        pos = -2.0f;
    } else if (pos > float(size) + 1.0f) {
        pos = float(size) + 1.0f;
    }
    // floor without a library call (pos > -2 here).
    int i = static_cast<int>(pos);
    if (float(i) > pos) {
        --i;
    }
    const float f = pos - float(i);
    const float f2 = f * f;
    const float f3 = f2 * f;
    t.weight[0] = 0.5f * (-f3 + 2.0f * f2 - f);
    t.weight[1] = 0.5f * (3.0f * f3 - 5.0f * f2 + 2.0f);
    t.weight[2] = 0.5f * (-3.0f * f3 + 4.0f * f2 + f);
    t.weight[3] = 0.5f * (f3 - f2);
    for (int k = 0; k < 4; ++k) {
        int j = i - 1 + k;
        j = j < 0 ? 0 : (j >= size ? size - 1 : j);
        t.index[k] = j;
    }
}

// Four floats as one value, so that the compiler keeps them in a vector
// register.
typedef float Float4 __attribute__((vector_size(16)));

// One channel at the taps, from a plane of `width` floats a row: each row's
// four taps are one vector (one load where they are side by side).
inline float sample(const float* plane, std::size_t width, const Taps& tx, const Taps& ty)
{
    const bool together = tx.index[3] - tx.index[0] == 3;
    Float4 acc = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int ky = 0; ky < 4; ++ky) {
        const float* row = plane + std::size_t(ty.index[ky]) * width;
        Float4 v;
        if (together) {
            std::memcpy(&v, row + tx.index[0], sizeof v);
        } else {
            v = Float4{row[tx.index[0]], row[tx.index[1]], row[tx.index[2]], row[tx.index[3]]};
        }
        acc += v * ty.weight[ky];
    }
    const Float4 w = {tx.weight[0], tx.weight[1], tx.weight[2], tx.weight[3]};
    const Float4 r = acc * w;
    return (r[0] + r[1]) + (r[2] + r[3]);
}

// Source positions of a row, from the map directly (step 1) or between the
// map's rows at multiples of the step. Keeps the two map rows around the
// current row; without memory for them it asks the map for every row.
class CoarseRows {
public:
    CoarseRows(const SourceRowMap& map, int width, int height, int step)
        : map_(map), width_(width), height_(height), step_(step)
    {
        if (step_ > 1) {
            const std::size_t n = 6 * std::size_t(width);
            upper_.reset(new (std::nothrow) float[n]);
            lower_.reset(new (std::nothrow) float[n]);
            if (!upper_ || !lower_) {
                step_ = 1;
            }
        }
    }

    void positions(int row, int x0, int count, float* xy)
    {
        const int g0 = row / step_ * step_;
        const int g1 = std::min(g0 + step_, height_ - 1);
        if (step_ == 1 || row == g0 || g1 <= g0) {
            map_(row, x0, count, xy);
            return;
        }
        if (g0 != upperRow_) {
            if (g0 == lowerRow_) {
                std::swap(upper_, lower_);
                upperRow_ = lowerRow_;
            } else {
                map_(g0, 0, width_, upper_.get());
                upperRow_ = g0;
            }
        }
        if (g1 != lowerRow_) {
            map_(g1, 0, width_, lower_.get());
            lowerRow_ = g1;
        }
        const float t = float(row - g0) / float(g1 - g0);
        const float* a = upper_.get() + 6 * std::size_t(x0);
        const float* b = lower_.get() + 6 * std::size_t(x0);
        for (int i = 0; i < 6 * count; ++i) {
            xy[i] = a[i] + t * (b[i] - a[i]);
        }
    }

private:
    const SourceRowMap& map_;
    int width_, height_, step_;
    std::unique_ptr<float[]> upper_, lower_;
    int upperRow_ = -1, lowerRow_ = -1;
};

}  // namespace

void ScratchFree::operator()(float* p) const
{
    std::free(p);
}

ScratchImage allocateScratchImage(int width, int height)
{
    if (width <= 0 || height <= 0) {
        return nullptr;
    }
    const std::size_t bytes = std::size_t(12) * std::size_t(width) * std::size_t(height);
    return ScratchImage(static_cast<float*>(std::malloc(bytes)));
}

bool resampleImage(const FloatImage& image, const SourceRowMap& sourceRow, float* scratch,
                   int rowStep)
{
    if (image.rgba == nullptr || image.width <= 0 || image.height <= 0 || rowStep < 1) {
        return false;
    }
    const std::size_t width = std::size_t(image.width);
    const std::size_t stride = 4 * width;
    ScratchImage owned;
    if (scratch == nullptr) {
        owned = allocateScratchImage(image.width, image.height);
        scratch = owned.get();
        if (scratch == nullptr) {
            return false;
        }
    }
    // R, G and B are copied into planes of their own (alpha is not needed),
    // on every core: taking a fresh buffer's pages from the system costs
    // more than the copying itself.
    const std::size_t planeSize = width * std::size_t(image.height);
    float* planes[3] = {scratch, scratch + planeSize, scratch + 2 * planeSize};
    parallelRows(image.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            const float* in = image.rgba + std::size_t(row) * stride;
            float* r = planes[0] + std::size_t(row) * width;
            float* g = planes[1] + std::size_t(row) * width;
            float* b = planes[2] + std::size_t(row) * width;
            for (std::size_t x = 0; x < width; ++x, in += 4) {
                r[x] = in[0];
                g[x] = in[1];
                b[x] = in[2];
            }
        }
    });

    parallelRows(image.height, [&](int begin, int end) {
        float xy[6 * kChunk];
        // With a row step, positions come from the map on every step-th
        // row only (and the last row), linearly between them.
        CoarseRows coarse(sourceRow, image.width, image.height, rowStep);
        for (int row = begin; row < end; ++row) {
            float* out = image.rgba + std::size_t(row) * stride;
            for (int x0 = 0; x0 < image.width; x0 += kChunk) {
                const int count = std::min(kChunk, image.width - x0);
                coarse.positions(row, x0, count, xy);
                for (int i = 0; i < count; ++i) {
                    const float* p = xy + 6 * i;
                    float* px = out + 4 * std::size_t(x0 + i);
                    Taps tx, ty;
                    if (p[0] == p[2] && p[2] == p[4] && p[1] == p[3] && p[3] == p[5]) {
                        cubicTaps(p[0], image.width, tx);
                        cubicTaps(p[1], image.height, ty);
                        for (int c = 0; c < 3; ++c) {
                            px[c] = sample(planes[c], width, tx, ty);
                        }
                        continue;
                    }
                    for (int c = 0; c < 3; ++c) {
                        cubicTaps(p[2 * c], image.width, tx);
                        cubicTaps(p[2 * c + 1], image.height, ty);
                        px[c] = sample(planes[c], width, tx, ty);
                    }
                }
            }
        }
    });
    return true;
}

}  // namespace rawkiln
