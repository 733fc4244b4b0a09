// Bicubic resampling through a per-row source map (see resample.h), in
// place, a band of rows at a time: the source rows a band can reach are
// kept in a ring of R, G and B planes, so that the four taps of a row are
// one vector load. Each worker asks the map for a chunk of a row at a time
// into a buffer on its stack.
#include "lens/resample.h"

#include <algorithm>
#include <atomic>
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
// Output rows resampled at a time.
constexpr int kBandRows = 128;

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
inline float sample(const float* plane, std::size_t width, int ringRows, const Taps& tx, const Taps& ty)
{
    const bool together = tx.index[3] - tx.index[0] == 3;
    Float4 acc = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int ky = 0; ky < 4; ++ky) {
        const float* row = plane + std::size_t(ty.index[ky] % ringRows) * width;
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

// The rows of the map at multiples of the step (and the last row) that a
// band of output rows interpolates between, each asked of the map for the
// whole row once.
struct CoarseTable {
    int firstRow = 0;  // the table's first map row
    int step = 1;
    int count = 0;
    std::size_t width = 0;
    std::unique_ptr<float[]> xy;  // count rows of 6 * width floats

    const float* row(int mapRow) const { return xy.get() + 6 * width * std::size_t((mapRow - firstRow) / step); }
};

int mapRowAbove(int row, int step) { return row / step * step; }
int mapRowBelow(int row, int step, int height) { return std::min(mapRowAbove(row, step) + step, height - 1); }

// Whether the positions of `row` come from the map itself (in runs of
// kChunk pixels) rather than from two map rows of the table.
bool askedDirectly(int row, int step, int height)
{
    return step == 1 || row == mapRowAbove(row, step) ||
           mapRowBelow(row, step, height) <= mapRowAbove(row, step);
}

// Positions of pixels x0..x0+count-1 of `row`.
void positionsOf(const SourceRowMap& map, const CoarseTable& table, int height, int row, int x0,
                 int count, float* xy)
{
    if (askedDirectly(row, table.step, height)) {
        map(row, x0, count, xy);
        return;
    }
    const int g0 = mapRowAbove(row, table.step);
    const int g1 = mapRowBelow(row, table.step, height);
    const float t = float(row - g0) / float(g1 - g0);
    const float* a = table.row(g0) + 6 * std::size_t(x0);
    // The last row, when not a multiple of the step, has the table's slot
    // after the multiple above it.
    const float* b = (g1 == height - 1 && g1 % table.step != 0 ? table.row(g1 - g1 % table.step + table.step)
                                                                 : table.row(g1)) +
                     6 * std::size_t(x0);
    for (int i = 0; i < 6 * count; ++i) {
        xy[i] = a[i] + t * (b[i] - a[i]);
    }
}

// How far (in rows) any output pixel's source lies from its own row,
// plus the reach of the taps: a bound the whole map keeps to. Positions
// between map rows are linear mixes of two map rows, so the map rows
// bound them; rows asked of the map directly are asked here too.
int rowReach(const SourceRowMap& map, int width, int height, int step)
{
    std::atomic<int> reach{0};
    parallelRows(height, [&](int begin, int end) {
        std::unique_ptr<float[]> xy(new (std::nothrow) float[6 * std::size_t(width)]);
        float chunk[6 * kChunk];
        int local = 0;
        auto take = [&](int row, const float* p, int count) {
            for (int i = 0; i < count; ++i) {
                for (int c = 0; c < 3; ++c) {
                    const float y = p[6 * i + 2 * c + 1];
                    const float d = std::fabs(y - float(row));
                    // Not finite or far outside: the taps are pinned to the
                    // image's edge rows, anywhere in the image.
                    local = std::isfinite(d) && d < float(height) ? std::max(local, int(d) + 1) : height;
                }
            }
        };
        for (int row = begin; row < end; ++row) {
            if (askedDirectly(row, step, height)) {
                for (int x0 = 0; x0 < width; x0 += kChunk) {
                    const int count = std::min(kChunk, width - x0);
                    map(row, x0, count, chunk);
                    take(row, chunk, count);
                }
            }
            const bool mapRow = row % step == 0 || row == height - 1;
            if (step > 1 && mapRow) {
                if (!xy) {
                    local = height;
                    continue;
                }
                map(row, 0, width, xy.get());
                take(row, xy.get(), width);
            }
        }
        for (int seen = reach.load(); local > seen && !reach.compare_exchange_weak(seen, local);) {
        }
    });
    // The four taps reach from one row above the position to two below.
    return std::min(height, reach.load() + 3);
}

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

struct Resampler::Parts {
    const SourceRowMap* map = nullptr;
    int width = 0, height = 0, step = 1;
    int bandRows = 0;  // output rows done at a time
    int ringRows = 0;  // source rows kept: a band and the map's reach either side
    ScratchImage ring;  // three planes of ringRows rows (R, G, B)
    CoarseTable table;
};

Resampler::Resampler() = default;
Resampler::~Resampler() = default;

bool Resampler::prepare(int width, int height, const SourceRowMap& map, int rowStep)
{
    parts_.reset();
    if (width <= 0 || height <= 0 || rowStep < 1) {
        return false;
    }
    auto p = std::make_unique<Parts>();
    p->map = &map;
    p->width = width;
    p->height = height;
    p->step = rowStep;
    p->bandRows = std::min(height, kBandRows);
    const int reach = rowReach(map, width, height, rowStep);
    p->ringRows = std::min(height, p->bandRows + 2 * reach + 1);
    p->ring = allocateScratchImage(width, p->ringRows);
    // The map rows one band interpolates between: those from the row above
    // its first row to the one below its last.
    if (rowStep > 1) {
        p->table.step = rowStep;
        p->table.width = std::size_t(width);
        p->table.count = p->bandRows / rowStep + 3;
        p->table.xy.reset(new (std::nothrow) float[6 * std::size_t(width) * std::size_t(p->table.count)]);
    }
    if (!p->ring || (rowStep > 1 && !p->table.xy)) {
        return false;
    }
    parts_ = std::move(p);
    return true;
}

void Resampler::run(const FloatImage& image)
{
    Parts& p = *parts_;
    const std::size_t width = std::size_t(p.width);
    const std::size_t stride = 4 * width;
    const std::size_t planeSize = width * std::size_t(p.ringRows);
    float* planes[3] = {p.ring.get(), p.ring.get() + planeSize, p.ring.get() + 2 * planeSize};
    const int ringRows = p.ringRows;
    const int reach = (ringRows - p.bandRows - 1) / 2;
    // Source rows are copied into the ring (R, G and B in planes of their
    // own, so that a row's four taps are one vector load) before the band
    // that overwrites them is written; a ring slot is reused only for a row
    // that no later band can reach.
    int copied = 0;
    auto copyUpTo = [&](int last) {
        last = std::min(last, p.height);
        if (last <= copied) {
            return;
        }
        const int first = copied;
        parallelRows(last - first, [&](int begin, int end) {
            for (int row = first + begin; row < first + end; ++row) {
                const float* in = image.rgba + std::size_t(row) * stride;
                const std::size_t slot = std::size_t(row % ringRows) * width;
                float* r = planes[0] + slot;
                float* g = planes[1] + slot;
                float* b = planes[2] + slot;
                for (std::size_t x = 0; x < width; ++x, in += 4) {
                    r[x] = in[0];
                    g[x] = in[1];
                    b[x] = in[2];
                }
            }
        });
        copied = last;
    };
    for (int r0 = 0; r0 < p.height; r0 += p.bandRows) {
        const int r1 = std::min(p.height, r0 + p.bandRows);
        copyUpTo(ringRows == p.height ? p.height : r1 + reach);
        if (p.step > 1) {
            // The band's map rows, each asked of the map once.
            CoarseTable& t = p.table;
            t.firstRow = mapRowAbove(r0, p.step);
            const int lastRow = std::min(mapRowAbove(r1 - 1, p.step) + p.step, p.height - 1 + p.step);
            const int rows = (lastRow - t.firstRow) / p.step + 1;
            parallelRows(rows * 16, [&](int begin, int end) {
                for (int k = (begin + 15) / 16; k < (end + 15) / 16 && k < rows; ++k) {
                    const int g = std::min(t.firstRow + k * p.step, p.height - 1);
                    (*p.map)(g, 0, p.width, t.xy.get() + 6 * width * std::size_t(k));
                }
            });

        }
        parallelRows(r1 - r0, [&](int begin, int end) {
            float xy[6 * kChunk];
            for (int row = r0 + begin; row < r0 + end; ++row) {
                float* out = image.rgba + std::size_t(row) * stride;
                for (int x0 = 0; x0 < p.width; x0 += kChunk) {
                    const int count = std::min(kChunk, p.width - x0);
                    positionsOf(*p.map, p.table, p.height, row, x0, count, xy);

                    for (int i = 0; i < count; ++i) {
                        const float* q = xy + 6 * i;
                        float* px = out + 4 * std::size_t(x0 + i);
                        Taps tx, ty;
                        if (q[0] == q[2] && q[2] == q[4] && q[1] == q[3] && q[3] == q[5]) {
                            cubicTaps(q[0], p.width, tx);
                            cubicTaps(q[1], p.height, ty);
                            for (int c = 0; c < 3; ++c) {
                                px[c] = sample(planes[c], width, ringRows, tx, ty);
                            }
                            continue;
                        }
                        for (int c = 0; c < 3; ++c) {
                            cubicTaps(q[2 * c], p.width, tx);
                            cubicTaps(q[2 * c + 1], p.height, ty);
                            px[c] = sample(planes[c], width, ringRows, tx, ty);
                        }
                    }
                }
            }
        });
    }
}

bool resampleImage(const FloatImage& image, const SourceRowMap& sourceRow, int rowStep)
{
    if (image.rgba == nullptr) {
        return false;
    }
    Resampler resampler;
    if (!resampler.prepare(image.width, image.height, sourceRow, rowStep)) {
        return false;
    }
    resampler.run(image);
    return true;
}

}  // namespace rawkiln
