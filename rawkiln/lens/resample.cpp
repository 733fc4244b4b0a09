// Eight-tap resampling through a per-row source map (see resample.h), in
// place, a band of rows at a time: the source rows a band can reach are
// kept in a ring of R, G and B planes, so that the eight taps of a row are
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
#include <vector>

#include "base/parallel_rows.h"

namespace rawkiln {

namespace {

// Pixels whose source positions are asked for at once (a buffer on the
// worker's stack).
constexpr int kChunk = 512;
// Output rows resampled at a time.
constexpr int kBandRows = 128;
// Sub-pixel phases of the weight table (weights between two phases are
// mixed linearly), and the half-width of the window of the sinc, in pixels.
constexpr int kPhases = 1024;
constexpr double kWindow = 4.25;
// Rows of padding either side of the row table, beyond the reach of the
// taps of a pinned position.
constexpr int kRowPad = 8;

// Eight weights a phase, for the samples floor(pos) - 3 .. floor(pos) + 4,
// and the change to the next phase's.
struct WeightTable {
    alignas(32) float w[kPhases + 1][8];
    alignas(32) float dw[kPhases][8];
};

double sincOf(double x)
{
    return x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
}

// A sinc under a Lanczos window of kWindow pixels, normalised to sum 1.
WeightTable makeWeightTable()
{
    WeightTable t;
    for (int q = 0; q <= kPhases; ++q) {
        double w[8], sum = 0;
        for (int k = 0; k < 8; ++k) {
            const double d = double(k - 3) - double(q) / kPhases;
            w[k] = std::fabs(d) < kWindow ? sincOf(d) * sincOf(d / kWindow) : 0.0;
            sum += w[k];
        }
        for (int k = 0; k < 8; ++k) {
            t.w[q][k] = float(w[k] / sum);
        }
    }
    // Whole pixels are copied exactly.
    for (int k = 0; k < 8; ++k) {
        t.w[0][k] = k == 3 ? 1.0f : 0.0f;
        t.w[kPhases][k] = k == 4 ? 1.0f : 0.0f;
    }
    for (int q = 0; q < kPhases; ++q) {
        for (int k = 0; k < 8; ++k) {
            t.dw[q][k] = t.w[q + 1][k] - t.w[q][k];
        }
    }
    return t;
}

const WeightTable& weightTable()
{
    static const WeightTable table = makeWeightTable();
    return table;
}

struct AxisTaps {
    int first;  // index of the first of the eight samples (not clamped)
    alignas(32) float weight[8];
};

// Eight floats as one value, so that the compiler keeps them in a vector
// register (only ever a local, never passed by value).
typedef float Float8 __attribute__((vector_size(32)));

// The taps around `pos` (pixel centres at integers).
__attribute__((always_inline)) inline void axisTaps(const WeightTable& table, float pos, int size, AxisTaps& t)
{
    // Far outside positions are pinned first, so the integer conversion
    // below is always defined (NaN goes to the first pixel).
    if (!(pos > -4.0f)) {
        pos = -4.0f;
    } else if (pos > float(size) + 3.0f) {
        pos = float(size) + 3.0f;
    }
    // floor without a library call (pos > -4 here).
    int i = static_cast<int>(pos);
    if (float(i) > pos) {
        --i;
    }
    const float phase = (pos - float(i)) * float(kPhases);
    const int q = std::min(static_cast<int>(phase), kPhases - 1);
    const float mix = phase - float(q);
    Float8 w, dw;
    std::memcpy(&w, table.w[q], sizeof w);
    std::memcpy(&dw, table.dw[q], sizeof dw);
    w += dw * mix;
    std::memcpy(t.weight, &w, sizeof w);
    t.first = i - 3;
}

// Whether four values along an axis (the nearest two in the middle) rise
// to a crest between the outer two (above) or fall to a trough (below).
inline bool crestAlong(const float* v, bool above)
{
    return above ? v[0] < std::max(v[1], v[2]) && v[3] < std::max(v[1], v[2])
                 : v[0] > std::min(v[1], v[2]) && v[3] > std::min(v[1], v[2]);
}

// A result v beyond [lo, hi], the range of the nearest 2 x 2 samples, is
// ringing, held to that range, unless the samples around rise to it (or
// fall to it) from both sides along an axis, as they do at the crest of
// fine detail but not beside an edge: along x, the sums of the two nearest
// rows' samples in the four middle columns; along y, the sums of the two
// nearest columns' samples in the four middle rows. `near` holds the
// samples of rows 2..5 in columns 2..5 of the 8 x 8 taps.
float heldAgainstRinging(float v, float lo, float hi, const float near[4][4])
{
    const bool above = v > hi;
    const float along[4] = {near[1][0] + near[2][0], near[1][1] + near[2][1], near[1][2] + near[2][2],
                            near[1][3] + near[2][3]};
    const float across[4] = {near[0][1] + near[0][2], near[1][1] + near[1][2], near[2][1] + near[2][2],
                             near[3][1] + near[3][2]};
    if (crestAlong(along, above) || crestAlong(across, above)) {
        return v;
    }
    return above ? hi : lo;
}

// Eight floats read from anywhere a float may lie.
typedef float Float8Unaligned __attribute__((vector_size(32), aligned(4), may_alias));

// (By reference: a 32-byte vector passed or returned by value would change
// the calling convention between the AVX2 and the portable build.)
inline void load8(const float* p, Float8& v)
{
    v = *reinterpret_cast<const Float8Unaligned*>(p);
}

// One channel at the taps, from a plane of `width` floats a row whose rows
// start at plane + rowStart[row] (rows -kRowPad .. height + kRowPad - 1,
// clamped to the image): each row's eight taps are one vector.
__attribute__((always_inline)) inline float sample(const float* plane, const std::size_t* rowStart, int width, const AxisTaps& tx,
                    const AxisTaps& ty)
{
    const float* rows[8];
    for (int k = 0; k < 8; ++k) {
        rows[k] = plane + rowStart[ty.first + k];
    }
    Float8 wx, acc, v8;
    load8(tx.weight, wx);
    // The samples of rows 2..5 in columns 2..5 (what the hold against
    // ringing looks at), row-major.
    float near[4][4];
    if (tx.first >= 0 && tx.first + 8 <= width) {
        const int x = tx.first;
        load8(rows[0] + x, v8);
        acc = v8 * ty.weight[0];
        for (int k = 1; k < 8; ++k) {
            load8(rows[k] + x, v8);
            acc += v8 * ty.weight[k];
        }
        const float lo = std::min(std::min(rows[3][x + 3], rows[3][x + 4]), std::min(rows[4][x + 3], rows[4][x + 4]));
        const float hi = std::max(std::max(rows[3][x + 3], rows[3][x + 4]), std::max(rows[4][x + 3], rows[4][x + 4]));
        const Float8 p = acc * wx;
        const float v = ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
        if ((v >= lo && v <= hi) || v != v) {
            return v;
        }
        for (int j = 0; j < 4; ++j) {
            for (int i = 0; i < 4; ++i) {
                near[j][i] = rows[j + 2][x + i + 2];
            }
        }
        return heldAgainstRinging(v, lo, hi, near);
    }
    int index[8];
    for (int k = 0; k < 8; ++k) {
        index[k] = std::clamp(tx.first + k, 0, width - 1);
    }
    Float8 r[8];
    for (int k = 0; k < 8; ++k) {
        const float* row = rows[k];
        r[k] = Float8{row[index[0]], row[index[1]], row[index[2]], row[index[3]],
                      row[index[4]], row[index[5]], row[index[6]], row[index[7]]};
    }
    acc = r[0] * ty.weight[0];
    for (int k = 1; k < 8; ++k) {
        acc += r[k] * ty.weight[k];
    }
    const float lo = std::min(std::min(r[3][3], r[3][4]), std::min(r[4][3], r[4][4]));
    const float hi = std::max(std::max(r[3][3], r[3][4]), std::max(r[4][3], r[4][4]));
    const Float8 p = acc * wx;
    const float v = ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
    if ((v >= lo && v <= hi) || v != v) {
        return v;
    }
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            near[j][i] = r[j + 2][i + 2];
        }
    }
    return heldAgainstRinging(v, lo, hi, near);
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
    // The eight taps reach from three rows above the position to four below.
    return std::min(height, reach.load() + 5);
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
    // Where each source row (clamped to the image) starts in a plane,
    // indexed from row -kRowPad.
    std::vector<std::size_t> rowStart;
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
    p->rowStart.resize(std::size_t(height) + 2 * kRowPad);
    for (int row = -kRowPad; row < height + kRowPad; ++row) {
        p->rowStart[std::size_t(row + kRowPad)] =
            std::size_t(std::clamp(row, 0, height - 1) % p->ringRows) * std::size_t(width);
    }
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
    const std::size_t* rowStart = p.rowStart.data() + kRowPad;
    const WeightTable& table = weightTable();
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
                        AxisTaps tx, ty;
                        if (q[0] == q[2] && q[2] == q[4] && q[1] == q[3] && q[3] == q[5]) {
                            axisTaps(table, q[0], p.width, tx);
                            axisTaps(table, q[1], p.height, ty);
                            for (int c = 0; c < 3; ++c) {
                                px[c] = sample(planes[c], rowStart, p.width, tx, ty);
                            }
                            continue;
                        }
                        for (int c = 0; c < 3; ++c) {
                            axisTaps(table, q[2 * c], p.width, tx);
                            axisTaps(table, q[2 * c + 1], p.height, ty);
                            px[c] = sample(planes[c], rowStart, p.width, tx, ty);
                        }
                    }
                }
            }
        });
    }
}

ResampleTaps resampleTaps(float pos, int size)
{
    AxisTaps t;
    axisTaps(weightTable(), pos, size, t);
    ResampleTaps out;
    out.first = t.first;
    std::memcpy(out.weight, t.weight, sizeof out.weight);
    return out;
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
