// SPDX-License-Identifier: GPL-3.0-or-later
// Eight-tap resampling through a per-row source map (see resample.h), in
// place, a band of rows at a time: the source rows a band can reach are
// kept in a ring of R, G and B planes, so that the eight taps of a row are
// one vector load. Each worker asks the map for a chunk of a row at a time
// into a buffer on its stack. The two passes take eight pixels at a time
// in vectors, each pixel's weights and neighbours loaded as rows and
// transposed (no gathers).
#include "lens/resample.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#ifdef __AVX__
#include <immintrin.h>
#endif

#include "base/out_of_memory.h"
#include "base/parallel_rows.h"

namespace rawkiln {

namespace {

// Pixels whose source positions are asked for at once (a buffer on the
// worker's stack).
constexpr int kChunk = 512;
// Output rows resampled at a time.
constexpr int kBandRows = 128;
// Intermediate rows made ahead of those an output row needs (half a band;
// the other half is the room ahead of the output rows still reading a ring
// row about to be replaced).
constexpr int kLeadRows = kBandRows / 2;
// Sub-pixel phases of the weight table (weights between two phases are
// mixed linearly), and the half-width of the window of the sinc, in pixels.
constexpr int kPhases = 1024;
constexpr double kWindow = 4.25;
// Rows of padding either side of the row table, beyond the reach of the
// taps of a pinned position (and of the ninth row the two passes load).
constexpr int kRowPad = 9;
// The ring's first slots are repeated after its last, so that the eight
// rows of any tap inside the image are consecutive in a plane.
constexpr int kRingRepeat = 7;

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

// The eight weights of a sinc under a Lanczos window of kWindow pixels for
// the samples floor(pos) - 3 .. floor(pos) + 4, at pos - floor(pos) =
// q / phases, normalised to sum 1.
void windowedSinc(int q, int phases, float* out)
{
    double w[8], sum = 0;
    for (int k = 0; k < 8; ++k) {
        const double d = double(k - 3) - double(q) / phases;
        w[k] = std::fabs(d) < kWindow ? sincOf(d) * sincOf(d / kWindow) : 0.0;
        sum += w[k];
    }
    for (int k = 0; k < 8; ++k) {
        out[k] = float(w[k] / sum);
    }
}

WeightTable makeWeightTable()
{
    WeightTable t;
    for (int q = 0; q <= kPhases; ++q) {
        windowedSinc(q, kPhases, t.w[q]);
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

typedef int Int8 __attribute__((vector_size(32)));

// axisTaps() for the six coordinates of a pixel at once (x, y of red,
// green, blue; `high` the sizes + 3 in the same lanes), the same
// operations lane by lane: t[2c] across and t[2c + 1] down for channel c.
__attribute__((always_inline)) inline void pixelTaps(const WeightTable& table, const float* q, const Float8& high,
                                                     AxisTaps* t)
{
    const Float8 low = {-4.0f, -4.0f, -4.0f, -4.0f, -4.0f, -4.0f, -4.0f, -4.0f};
    Float8 pos = {q[0], q[1], q[2], q[3], q[4], q[5], 0.0f, 0.0f};
    pos = pos > low ? pos : low;
    pos = pos > high ? high : pos;
    Int8 i = __builtin_convertvector(pos, Int8);
    i += __builtin_convertvector(i, Float8) > pos;  // (true is -1)
    const Float8 phase = (pos - __builtin_convertvector(i, Float8)) * float(kPhases);
    Int8 n = __builtin_convertvector(phase, Int8);
    const Int8 last = {kPhases - 1, kPhases - 1, kPhases - 1, kPhases - 1,
                       kPhases - 1, kPhases - 1, kPhases - 1, kPhases - 1};
    n = n > last ? last : n;
    const Float8 mix = phase - __builtin_convertvector(n, Float8);
    for (int k = 0; k < 6; ++k) {
        Float8 w, dw;
        std::memcpy(&w, table.w[n[k]], sizeof w);
        std::memcpy(&dw, table.dw[n[k]], sizeof dw);
        w += dw * mix[k];
        std::memcpy(t[k].weight, &w, sizeof w);
        t[k].first = i[k] - 3;
    }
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
// nearest columns' samples in the four middle rows. `near` is the sample
// of row 2, column 2 of the 8 x 8 taps, the next rows `stride` floats on.
float heldAgainstRinging(float v, float lo, float hi, const float* near, std::size_t stride)
{
    const bool above = v > hi;
    const float* n1 = near + stride;
    const float* n2 = near + 2 * stride;
    const float* n3 = near + 3 * stride;
    const float along[4] = {n1[0] + n2[0], n1[1] + n2[1], n1[2] + n2[2], n1[3] + n2[3]};
    const float across[4] = {near[1] + near[2], n1[1] + n1[2], n2[1] + n2[2], n3[1] + n3[2]};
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

// The sum of the eight products a[k] * b[k], always added in the same
// order: ((0 + 1) + (2 + 3)) + ((4 + 5) + (6 + 7)).
__attribute__((always_inline)) inline float dot8(const Float8& a, const Float8& b)
{
    const Float8 p = a * b;
    const Float8 pairs = p + __builtin_shufflevector(p, p, 1, 0, 3, 2, 5, 4, 7, 6);
    const Float8 quads = pairs + __builtin_shufflevector(pairs, pairs, 2, 3, 0, 1, 6, 7, 4, 5);
    return quads[0] + quads[4];
}

// The eight rows' weighted samples summed pairwise, always in the same
// order: ((0 + 1) + (2 + 3)) + ((4 + 5) + (6 + 7)) (a tree keeps the
// additions' chain short).
// (The sum by reference, as load8.)
__attribute__((always_inline)) inline void sum8(const Float8 (&t)[8], Float8& sum)
{
    sum = ((t[0] + t[1]) + (t[2] + t[3])) + ((t[4] + t[5]) + (t[6] + t[7]));
}

// One channel at the taps, from a plane of `width` floats a row whose rows
// start at plane + rowStart[row] (rows -kRowPad .. height + kRowPad - 1,
// clamped to the image): each row's eight taps are one vector.
__attribute__((always_inline)) inline float sample(const float* plane, const std::size_t* rowStart, int width,
                                                  int height, const AxisTaps& tx, const AxisTaps& ty)
{
    Float8 wx, acc, v8;
    load8(tx.weight, wx);
    // The samples of rows 2..5 in columns 2..5 (what the hold against
    // ringing looks at), row-major.
    float near[4][4];
    if (tx.first >= 0 && tx.first + 8 <= width && ty.first >= 0 && ty.first + 8 <= height) {
        // Inside the image: the eight rows follow each other in the plane.
        const float* p0 = plane + rowStart[ty.first] + tx.first;
        const std::size_t w = std::size_t(width);
        Float8 t[8];
        for (int k = 0; k < 8; ++k) {
            load8(p0 + std::size_t(k) * w, v8);
            t[k] = v8 * ty.weight[k];
        }
        sum8(t, acc);
        const float* r3 = p0 + 3 * w;
        const float* r4 = p0 + 4 * w;
        const float lo = std::min(std::min(r3[3], r3[4]), std::min(r4[3], r4[4]));
        const float hi = std::max(std::max(r3[3], r3[4]), std::max(r4[3], r4[4]));
        const float v = dot8(acc, wx);
        if (!(v < lo) && !(v > hi)) {  // (NaN too)
            return v;
        }
        return heldAgainstRinging(v, lo, hi, p0 + 2 * w + 2, w);
    }
    const float* rows[8];
    for (int k = 0; k < 8; ++k) {
        rows[k] = plane + rowStart[ty.first + k];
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
    Float8 t[8];
    for (int k = 0; k < 8; ++k) {
        t[k] = r[k] * ty.weight[k];
    }
    sum8(t, acc);
    const float lo = std::min(std::min(r[3][3], r[3][4]), std::min(r[4][3], r[4][4]));
    const float hi = std::max(std::max(r[3][3], r[3][4]), std::max(r[4][3], r[4][4]));
    const float v = dot8(acc, wx);
    if (!(v < lo) && !(v > hi)) {
        return v;
    }
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            near[j][i] = r[j + 2][i + 2];
        }
    }
    return heldAgainstRinging(v, lo, hi, &near[0][0], 4);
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

// The node of the grid at or before `pos` along an axis of `size` pixels,
// the next node and how far between them `pos` lies.
struct GridSpan {
    int node, next;
    float t;
};

GridSpan gridSpan(int pos, int size, int step, int nodes)
{
    GridSpan s;
    s.node = std::min(pos / step, nodes - 1);
    s.next = std::min(s.node + 1, nodes - 1);
    const int at = s.node * step, nextAt = std::min(at + step, size - 1);
    s.t = s.next > s.node ? float(pos - at) / float(nextAt - at) : 0.0f;
    return s;
}

// Positions (and gains, when the grid has them) of pixels x0..x0+count-1 of
// `row`: bilinear between the four nodes around each pixel, the rows of
// nodes mixed first, then the columns.
void gridPositions(const SourceGrid& grid, int width, int height, int row, int x0, int count, float* xy,
                   float* gain)
{
    const int columns = sourceGridNodes(width, grid.step);
    const int rows = sourceGridNodes(height, grid.step);
    const GridSpan sy = gridSpan(row, height, grid.step, rows);
    const float* top = grid.xy.data() + 6 * std::size_t(sy.node) * std::size_t(columns);
    const float* bottom = grid.xy.data() + 6 * std::size_t(sy.next) * std::size_t(columns);
    const float* gainTop = grid.gain.empty() ? nullptr : grid.gain.data() + std::size_t(sy.node) * std::size_t(columns);
    const float* gainBottom =
        grid.gain.empty() ? nullptr : grid.gain.data() + std::size_t(sy.next) * std::size_t(columns);
    const int end = x0 + count;
    for (int x = x0; x < end;) {
        const int i = std::min(x / grid.step, columns - 1);
        const int i1 = std::min(i + 1, columns - 1);
        const int at = i * grid.step, nextAt = std::min(at + grid.step, width - 1);
        float a[7] = {}, b[7] = {};
        for (int k = 0; k < 6; ++k) {
            a[k] = top[6 * i + k] + sy.t * (bottom[6 * i + k] - top[6 * i + k]);
            b[k] = top[6 * i1 + k] + sy.t * (bottom[6 * i1 + k] - top[6 * i1 + k]);
        }
        if (gainTop) {
            a[6] = gainTop[i] + sy.t * (gainBottom[i] - gainTop[i]);
            b[6] = gainTop[i1] + sy.t * (gainBottom[i1] - gainTop[i1]);
        }
        // The cell's pixels up to its next node (the last column's pixel
        // is the last cell's own).
        const int cellEnd = i1 > i ? std::max(x + 1, std::min(end, nextAt)) : end;
        const float span = i1 > i ? float(nextAt - at) : 1.0f;
        for (; x < cellEnd; ++x) {
            const float t = i1 > i ? float(x - at) / span : 0.0f;
            float* q = xy + 6 * (x - x0);
            for (int k = 0; k < 6; ++k) {
                q[k] = a[k] + t * (b[k] - a[k]);
            }
            if (gainTop) {
                gain[x - x0] = a[6] + t * (b[6] - a[6]);
            }
        }
    }
}

// The reach of a grid's positions (as rowReach): positions between nodes
// are mixes of the nodes around them, and so are their rows.
int gridRowReach(const SourceGrid& grid, int width, int height)
{
    const int columns = sourceGridNodes(width, grid.step);
    const int rows = sourceGridNodes(height, grid.step);
    int reach = 0;
    for (int j = 0; j < rows; ++j) {
        const float row = float(std::min(j * grid.step, height - 1));
        for (int i = 0; i < columns; ++i) {
            for (int c = 0; c < 3; ++c) {
                const float d = std::fabs(grid.xy[6 * (std::size_t(j) * columns + i) + 2 * c + 1] - row);
                reach = std::isfinite(d) && d < float(height) ? std::max(reach, int(d) + 1) : height;
            }
        }
    }
    return std::min(height, reach + 5);
}

// ---------------------------------------------------------------------------
// Two passes for a grid close to the identity (a lens's): pass 1 resamples
// each source row along x into an intermediate row of the output's width
// (output column u of source row y takes the x where the column's source
// positions cross row y), pass 2 resamples the intermediate rows down each
// output column at the source y of the pixel. Eight taps and eight taps
// instead of 8 x 8, of the same windowed sinc: a map without shear gives
// nearly what the 8 x 8 taps give (the phases are finer and the hold
// against ringing looks along each pass's own axis).

// Edge pixels repeated either side of a source row for pass 1: every tap
// of a pinned position falls in them.
constexpr int kEdge = 8;
// Workers of the two passes at most (each has its source row buffer).
constexpr int kMaxWorkers = 8;

// Sub-pixel phases of the two passes' weights, the nearest one taken (no
// mix between phases: half a phase is 1/8192 pixel; a position within that
// of a whole pixel copies it exactly).
constexpr int kFinePhases = 4096;
// Floats between the planar runs of positions (a run of kChunk and the
// eight the grid interpolation may write past it).
constexpr int kRun = kChunk + 8;

// The eight weights a phase (kFinePhases + 1 phases), for the samples
// floor(pos) - 3 .. floor(pos) + 4, half a cache line each.
struct FineTable {
    alignas(32) float w[kFinePhases + 1][8];
};

FineTable makeFineTable()
{
    FineTable t;
    for (int q = 0; q <= kFinePhases; ++q) {
        windowedSinc(q, kFinePhases, t.w[q]);
    }
    // Whole pixels are copied exactly.
    for (int k = 0; k < 8; ++k) {
        t.w[0][k] = k == 3 ? 1.0f : 0.0f;
        t.w[kFinePhases][k] = k == 4 ? 1.0f : 0.0f;
    }
    return t;
}

const FineTable& fineTable()
{
    static const FineTable table = makeFineTable();
    return table;
}

// Four floats read from anywhere a float may lie.
typedef float Float4 __attribute__((vector_size(16)));
typedef float Float4Unaligned __attribute__((vector_size(16), aligned(4), may_alias));

// The four floats at a in the low half, those at b in the high half.
__attribute__((always_inline)) inline void loadHalves(const float* a, const float* b, Float8& v)
{
    const Float4 lo = *reinterpret_cast<const Float4Unaligned*>(a);
    const Float4 hi = *reinterpret_cast<const Float4Unaligned*>(b);
    v = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}

// Runs of four floats of eight lanes, lane l's in the low half of x[l] and
// lane l + 4's in the high half of x[l] (l < 4), turned into t[m] holding
// element m of every lane's run in lane order: a transpose within each
// half, no shuffle across halves (gathers are slow on many x86 cores, and
// so are shuffles across halves on some).
__attribute__((always_inline)) inline void transposeHalves(const Float8 (&x)[4], Float8 (&t)[4])
{
    const Float8 a = __builtin_shufflevector(x[0], x[1], 0, 8, 1, 9, 4, 12, 5, 13);
    const Float8 b = __builtin_shufflevector(x[0], x[1], 2, 10, 3, 11, 6, 14, 7, 15);
    const Float8 c = __builtin_shufflevector(x[2], x[3], 0, 8, 1, 9, 4, 12, 5, 13);
    const Float8 d = __builtin_shufflevector(x[2], x[3], 2, 10, 3, 11, 6, 14, 7, 15);
    t[0] = __builtin_shufflevector(a, c, 0, 1, 8, 9, 4, 5, 12, 13);
    t[1] = __builtin_shufflevector(a, c, 2, 3, 10, 11, 6, 7, 14, 15);
    t[2] = __builtin_shufflevector(b, d, 0, 1, 8, 9, 4, 5, 12, 13);
    t[3] = __builtin_shufflevector(b, d, 2, 3, 10, 11, 6, 7, 14, 15);
}

// The four floats from run[l] + offset of eight lanes, element m of every
// lane in t[m] (as transposeHalves).
__attribute__((always_inline)) inline void lanesOfRuns(const float* const (&run)[8], int offset, Float8* t)
{
    Float8 x[4], y[4];
    for (int l = 0; l < 4; ++l) {
        loadHalves(run[l] + offset, run[l + 4] + offset, x[l]);
    }
    transposeHalves(x, y);
    for (int m = 0; m < 4; ++m) {
        t[m] = y[m];
    }
}

// Eight positions' sample index (floor) and nearest phase (0 ..
// kFinePhases).
struct LaneTaps {
    Int8 i, q;
};

__attribute__((always_inline)) inline void laneTaps(const float* positions, float high, LaneTaps& t)
{
    const Float8 low = {-4.0f, -4.0f, -4.0f, -4.0f, -4.0f, -4.0f, -4.0f, -4.0f};
    const Float8 top = {high, high, high, high, high, high, high, high};
    Float8 pos;
    load8(positions, pos);
    pos = pos > low ? pos : low;  // (NaN goes to the first pixel)
    pos = pos > top ? top : pos;
    t.i = __builtin_convertvector(pos, Int8);
    t.i += __builtin_convertvector(t.i, Float8) > pos;  // (true is -1)
    const Float8 phase = (pos - __builtin_convertvector(t.i, Float8)) * float(kFinePhases) + 0.5f;
    t.q = __builtin_convertvector(phase, Int8);  // (phase >= 0.5: truncation rounds)
}

// The eight lanes of v as integers in memory, for addresses lane by lane:
// one store and a load a lane instead of taking each lane out of the
// register (the empty asm keeps the compiler from doing the latter).
__attribute__((always_inline)) inline void laneValues(const Int8& v, Int8& out)
{
    out = v;
    asm("" : "+m"(out));
}

constexpr Int8 kLaneIndex = {0, 1, 2, 3, 4, 5, 6, 7};

// Whether every lane of v is 0 (one test where the build has AVX).
__attribute__((always_inline)) inline bool allZero(const Int8& v)
{
#ifdef __AVX__
    const __m256i bits = std::bit_cast<__m256i>(v);
    return _mm256_testz_si256(bits, bits) != 0;
#else
    std::uint64_t part[4];
    std::memcpy(part, &v, sizeof part);
    return (part[0] | part[1] | part[2] | part[3]) == 0;
#endif
}

// A one-axis result v of the samples around it (v4[1], v4[2] the nearest
// two) held against ringing as heldAgainstRinging() does along one axis.
inline float heldAlong(float v, const float* v4)
{
    const float lo = std::min(v4[1], v4[2]), hi = std::max(v4[1], v4[2]);
    if (!(v < lo) && !(v > hi)) {  // (NaN too)
        return v;
    }
    const bool above = v > hi;
    return crestAlong(v4, above) ? v : (above ? hi : lo);
}

// The sums of eight vectors' lanes, each in the order dot8() adds them:
// ((0 + 1) + (2 + 3)) + ((4 + 5) + (6 + 7)), sum k in lane k.
__attribute__((always_inline)) inline void sums8(const Float8 (&p)[8], Float8& sum)
{
    Float8 pairs[4], quads[2];
    for (int k = 0; k < 4; ++k) {
        pairs[k] = __builtin_shufflevector(p[2 * k], p[2 * k + 1], 0, 2, 8, 10, 4, 6, 12, 14) +
                   __builtin_shufflevector(p[2 * k], p[2 * k + 1], 1, 3, 9, 11, 5, 7, 13, 15);
    }
    // pairs[k]: (0 + 1), (2 + 3) of vector 2k, then of 2k + 1, then their
    // (4 + 5), (6 + 7).
    for (int k = 0; k < 2; ++k) {
        quads[k] = __builtin_shufflevector(pairs[2 * k], pairs[2 * k + 1], 0, 2, 8, 10, 4, 6, 12, 14) +
                   __builtin_shufflevector(pairs[2 * k], pairs[2 * k + 1], 1, 3, 9, 11, 5, 7, 13, 15);
    }
    // quads[k]: the low halves' sums of vectors 4k .. 4k + 3, then the high
    // halves'.
    sum = __builtin_shufflevector(quads[0], quads[1], 0, 1, 2, 3, 8, 9, 10, 11) +
          __builtin_shufflevector(quads[0], quads[1], 4, 5, 6, 7, 12, 13, 14, 15);
}

// The hold against ringing along one axis for eight results r, n[1] and
// n[2] each lane's nearest two samples, n[0] and n[3] the next ones out.
__attribute__((always_inline)) inline void holdEight(const Float8 (&n)[4], Float8& r)
{
    const Float8 lo = n[1] < n[2] ? n[1] : n[2];
    const Float8 hi = n[1] > n[2] ? n[1] : n[2];
    const Int8 crest = (n[0] < hi) & (n[3] < hi);
    const Int8 trough = (n[0] > lo) & (n[3] > lo);
    r = (r > hi) & ~crest ? hi : r;
    r = (r < lo) & ~trough ? lo : r;
}

// Pass 1 of `count` output columns of a source row: channel c at the
// positions xs[c * kRun ...] along src[c] (the row's plane, kEdge pixels
// of its edge repeated either side), into out[c] (whole vectors: the row
// has room up to the next multiple of eight).
void rowPass(const FineTable& table, const float* const src[3], int width, const float* xs, int count,
             float* const out[3])
{
    const float high = float(width) + 3.0f;
    for (int c = 0; c < 3; ++c) {
        for (int u = 0; u < count; u += 8) {
            LaneTaps t;
            laneTaps(xs + c * kRun + u, high, t);
            Int8 first, weights;
            laneValues(t.i, first);
            laneValues(t.q * 8, weights);
            Float8 prod[8];
            const float* at[8];
            for (int l = 0; l < 8; ++l) {
                Float8 w, v;
                at[l] = src[c] + first[l];
                load8(&table.w[0][0] + weights[l], w);
                load8(at[l] - 3, v);
                prod[l] = v * w;
            }
            Float8 r;
            sums8(prod, r);
            // Each lane's nearest samples, i - 1 .. i + 2: four loads where
            // the lanes' samples follow each other (the source as wide as
            // the output here), else four of each lane's and a transpose.
            Float8 n[4];
            if (allZero(t.i - (first[0] + kLaneIndex))) {
                for (int m = 0; m < 4; ++m) {
                    load8(at[0] + m - 1, n[m]);
                }
            } else {
                lanesOfRuns(at, -1, n);
            }
            holdEight(n, r);
            std::memcpy(out[c] + u, &r, sizeof r);
        }
    }
}

// Pass 2 of one channel for eight pixels of an output row: at the source
// rows ys[0..7] down the intermediate rows of `plane` (rows at plane +
// rowStart[row], clamped to the image, with eight columns from the
// pixels'), into r.
__attribute__((always_inline)) inline void columnEight(const FineTable& table, const float* plane,
                                                       const std::size_t* rowStart, float high, const float* ys,
                                                       Float8& r)
{
    LaneTaps t;
    laneTaps(ys, high, t);
    Int8 low = t.i, most = t.i;
    {
        const Int8 a = __builtin_shufflevector(low, low, 4, 5, 6, 7, 0, 1, 2, 3);
        const Int8 b = __builtin_shufflevector(most, most, 4, 5, 6, 7, 0, 1, 2, 3);
        low = low < a ? low : a;
        most = most > b ? most : b;
        const Int8 c = __builtin_shufflevector(low, low, 2, 3, 0, 1, 6, 7, 4, 5);
        const Int8 d = __builtin_shufflevector(most, most, 2, 3, 0, 1, 6, 7, 4, 5);
        low = low < c ? low : c;
        most = most > d ? most : d;
        const Int8 e = __builtin_shufflevector(low, low, 1, 0, 3, 2, 5, 4, 7, 6);
        const Int8 f = __builtin_shufflevector(most, most, 1, 0, 3, 2, 5, 4, 7, 6);
        low = low < e ? low : e;
        most = most > f ? most : f;
    }
    const int least = low[0];
    if (most[0] - least <= 1) {
        // The eight pixels' taps lie in nine rows: each row is one load,
        // its weights each pixel's weight for that row (zero for a pixel
        // whose taps start a row lower, or end a row higher): the eight
        // pixels' table rows transposed, weight k of every pixel in
        // tap[k], and for a pixel a row lower the one before.
        const Int8 lower = t.i != least;
        Int8 weights;
        laneValues(t.q * 8, weights);
        const float* phase[8];
        for (int l = 0; l < 8; ++l) {
            phase[l] = &table.w[0][0] + weights[l];
        }
        Float8 tap[8];
        lanesOfRuns(phase, 0, tap);
        lanesOfRuns(phase, 4, tap + 4);
        const Float8 zero = {};
        const float* rows = plane;
        const std::size_t* starts = rowStart + (least - 3);
        // Row k's products, summed as they come in the order
        // (((0 + 1) + (2 + 3)) + ((4 + 5) + (6 + 7))) + 8, and the rows
        // i - 1 .. i + 2 of each pixel kept for the hold (n[m] is row m + 2
        // of a pixel whose taps start at the first row, m + 3 of one a row
        // lower), so that few vectors are live at once.
        Float8 row, previous, w, n[4], pair, quad;
        const auto product = [&](int k, Float8& out) {
            load8(rows + starts[k], row);
            w = lower ? (k > 0 ? tap[k - 1] : zero) : (k < 8 ? tap[k] : zero);
            out = row * w;
            if (k >= 3 && k <= 6) {
                n[k - 3] = lower ? row : previous;
            }
            previous = row;
        };
        Float8 a, b;
        product(0, a);
        product(1, b);
        pair = a + b;
        product(2, a);
        product(3, b);
        quad = pair + (a + b);
        product(4, a);
        product(5, b);
        pair = a + b;
        product(6, a);
        product(7, b);
        r = quad + (pair + (a + b));
        product(8, a);
        r += a;
        holdEight(n, r);
        return;
    }
    for (int l = 0; l < 8; ++l) {
        Float8 w;
        std::memcpy(&w, table.w[t.q[l]], sizeof w);
        float v8[8];
        for (int k = 0; k < 8; ++k) {
            v8[k] = plane[rowStart[t.i[l] - 3 + k] + std::size_t(l)];
        }
        Float8 v;
        std::memcpy(&v, v8, sizeof v);
        r[l] = heldAlong(dot8(v, w), v8 + 2);
    }
}

// Pass 2 of `count` pixels of an output row from x0: channel c at the
// source rows ys[c * kRun ...] down the intermediate rows of planes[c]
// (every column there and up to the next multiple of eight), times gain[]
// when given, into the RGBA pixels at out (alpha kept).
void columnPass(const FineTable& table, float* const planes[3], const std::size_t* rowStart, int height,
                const float* ys, const float* gain, int x0, int count, float* out)
{
    const float high = float(height) + 3.0f;
    for (int u = 0; u < count; u += 8) {
        Float8 red, green, blue;
        columnEight(table, planes[0] + x0 + u, rowStart, high, ys + u, red);
        columnEight(table, planes[1] + x0 + u, rowStart, high, ys + kRun + u, green);
        columnEight(table, planes[2] + x0 + u, rowStart, high, ys + 2 * kRun + u, blue);
        if (gain != nullptr) {
            Float8 g;
            load8(gain + u, g);
            red *= g;
            green *= g;
            blue *= g;
        }
        float* px = out + 4 * std::size_t(u);
        if (count - u < 8) {
            float v[3][8];
            std::memcpy(v[0], &red, sizeof v[0]);
            std::memcpy(v[1], &green, sizeof v[1]);
            std::memcpy(v[2], &blue, sizeof v[2]);
            for (int l = 0; l < count - u; ++l) {
                px[4 * l] = v[0][l];
                px[4 * l + 1] = v[1][l];
                px[4 * l + 2] = v[2][l];
            }
            continue;
        }
        // R, G, B and the pixels' own alpha interleaved, two pixels a
        // vector.
        Float8 p0, p1, p2, p3;
        load8(px, p0);
        load8(px + 8, p1);
        load8(px + 16, p2);
        load8(px + 24, p3);
        const Float8 a01 = __builtin_shufflevector(p0, p1, 3, 7, 11, 15, 3, 7, 11, 15);
        const Float8 a23 = __builtin_shufflevector(p2, p3, 3, 7, 11, 15, 3, 7, 11, 15);
        // a: a0 a1 a2 a3 a4 a5 a6 a7 in the order the shuffles below take.
        const Float8 a = __builtin_shufflevector(a01, a23, 0, 1, 2, 3, 8, 9, 10, 11);
        const Float8 t0 = __builtin_shufflevector(red, green, 0, 8, 1, 9, 4, 12, 5, 13);
        const Float8 t1 = __builtin_shufflevector(red, green, 2, 10, 3, 11, 6, 14, 7, 15);
        const Float8 t2 = __builtin_shufflevector(blue, a, 0, 8, 1, 9, 4, 12, 5, 13);
        const Float8 t3 = __builtin_shufflevector(blue, a, 2, 10, 3, 11, 6, 14, 7, 15);
        p0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 2, 3, 10, 11);
        p1 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 2, 3, 10, 11);
        p2 = __builtin_shufflevector(t0, t2, 4, 5, 12, 13, 6, 7, 14, 15);
        p3 = __builtin_shufflevector(t1, t3, 4, 5, 12, 13, 6, 7, 14, 15);
        std::memcpy(px, &p0, sizeof p0);
        std::memcpy(px + 8, &p1, sizeof p1);
        std::memcpy(px + 16, &p2, sizeof p2);
        std::memcpy(px + 24, &p3, sizeof p3);
    }
}

// Quantities pick[0 .. N - 1] of a grid of `per` floats a node, bilinear
// as gridPositions() mixes them, at pixels x0 .. x0 + count - 1 of `row`,
// quantity k into out[k * kRun ...] (up to eight floats past a run written
// too). The two rows of nodes are mixed once a node, then each cell's
// pixels between its two nodes.
template <int N>
void gridRun(const float* nodes, int per, const int (&pick)[N], int step, int width, int height, int row, int x0,
             int count, float* out)
{
    const int columns = sourceGridNodes(width, step);
    const int rows = sourceGridNodes(height, step);
    const GridSpan sy = gridSpan(row, height, step, rows);
    const float* top = nodes + std::size_t(per) * std::size_t(sy.node) * std::size_t(columns);
    const float* bottom = nodes + std::size_t(per) * std::size_t(sy.next) * std::size_t(columns);
    const int end = x0 + count;
    // The nodes from the run's first cell to the next node after its last
    // pixel (at most kChunk + 2 of them).
    const int firstNode = std::min(x0 / step, columns - 1);
    const int lastNode = std::min(std::min((end - 1) / step, columns - 1) + 1, columns - 1);
    float mixed[kChunk + 2][N];
    for (int i = firstNode; i <= lastNode; ++i) {
        for (int k = 0; k < N; ++k) {
            const float t0 = top[per * i + pick[k]];
            const float b0 = bottom[per * i + pick[k]];
            mixed[i - firstNode][k] = t0 + sy.t * (b0 - t0);
        }
    }
    const Float8 lanes = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f};
    for (int x = x0; x < end;) {
        const int i = std::min(x / step, columns - 1);
        const int i1 = std::min(i + 1, columns - 1);
        const int at = i * step, nextAt = std::min(at + step, width - 1);
        const float* a = mixed[i - firstNode];
        const float* b = mixed[i1 - firstNode];
        float d[N];
        for (int k = 0; k < N; ++k) {
            d[k] = b[k] - a[k];
        }
        // The cell's pixels up to its next node, eight at a time (the last
        // eight may run into the next cell's, which that cell then writes).
        const int cellEnd = i1 > i ? std::max(x + 1, std::min(end, nextAt)) : end;
        const float span = i1 > i ? float(nextAt - at) : 1.0f;
        for (; x < cellEnd; x += 8) {
            Float8 t = (lanes + float(x - at)) / span;
            if (i1 == i) {
                t = lanes * 0.0f;
            }
            for (int k = 0; k < N; ++k) {
                const Float8 v = a[k] + t * d[k];
                std::memcpy(out + k * kRun + (x - x0), &v, sizeof v);
            }
        }
        x = cellEnd;
    }
}

// Where pass 1 samples each channel, at the grid's nodes: at node column
// u and node row y, the x of the channel's source position along the
// column where its source row is y (the column's positions are linear
// between its nodes, so this inverts them exactly at the nodes; beyond the
// first or last node the end segments go on). False when the grid is not
// near the identity down some column: a source row that does not go down
// between half a pixel and two a row, or drifts sideways by more than half
// a pixel a row, and pass 2 would not find the pixel where pass 1 put it.
bool invertColumns(const SourceGrid& grid, int width, int height, std::vector<float>& rowX)
{
    const int columns = sourceGridNodes(width, grid.step);
    const int rows = sourceGridNodes(height, grid.step);
    if (rows < 2) {
        return false;
    }
    rowX.assign(3 * std::size_t(columns) * std::size_t(rows), 0.0f);
    const auto nodeRow = [&](int j) { return float(std::min(j * grid.step, height - 1)); };
    for (int i = 0; i < columns; ++i) {
        for (int c = 0; c < 3; ++c) {
            const auto at = [&](int j, int k) {
                return grid.xy[6 * (std::size_t(j) * std::size_t(columns) + std::size_t(i)) + std::size_t(2 * c + k)];
            };
            for (int j = 0; j + 1 < rows; ++j) {
                const float dv = nodeRow(j + 1) - nodeRow(j);
                const float down = (at(j + 1, 1) - at(j, 1)) / dv;
                const float aside = (at(j + 1, 0) - at(j, 0)) / dv;
                if (!(down >= 0.5f && down <= 2.0f && std::fabs(aside) <= 0.5f)) {
                    return false;
                }
            }
            int s = 0;
            for (int j = 0; j < rows; ++j) {
                const float y = nodeRow(j);
                while (s + 2 < rows && at(s + 1, 1) <= y) {
                    ++s;
                }
                const float t = (y - at(s, 1)) / (at(s + 1, 1) - at(s, 1));
                rowX[3 * (std::size_t(j) * std::size_t(columns) + std::size_t(i)) + std::size_t(c)] =
                    at(s, 0) + t * (at(s + 1, 0) - at(s, 0));
            }
        }
    }
    return true;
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
    ScratchImage image(static_cast<float*>(std::malloc(bytes)));
    if (!image) {
        noteAllocationFailed();
    }
    return image;
}

int sourceGridNodes(int size, int step)
{
    return size <= 1 || step < 1 ? 1 : (size - 2) / step + 2;
}

void sourceGridRow(const SourceGrid& grid, int width, int height, int row, float* xy)
{
    for (int x0 = 0; x0 < width; x0 += kChunk) {
        float gain[kChunk];
        gridPositions(grid, width, height, row, x0, std::min(kChunk, width - x0), xy + 6 * std::size_t(x0),
                      gain);
    }
}

struct Resampler::Parts {
    const SourceRowMap* map = nullptr;
    const SourceGrid* grid = nullptr;  // instead of the map, when given
    int width = 0, height = 0, step = 1;
    int bandRows = 0;  // output rows done at a time
    int ringRows = 0;  // source rows kept: a band and the map's reach either side
    ScratchImage ring;  // three planes of ringRows + kRingRepeat rows (R, G, B)
    // Where each source row (clamped to the image) starts in a plane,
    // indexed from row -kRowPad.
    std::vector<std::size_t> rowStart;
    CoarseTable table;
    // The two passes (a grid near the identity): a ring row holds an
    // intermediate row, `stride` floats a plane (the width rounded up to
    // eight); where pass 1 samples, 3 floats a node of the grid; a source
    // row's three planes (with their repeated edges) for each worker.
    bool twoPass = false;
    int stride = 0;
    std::vector<float> rowX;
    std::unique_ptr<float[]> sourceRows;
    // The rows of both passes in the order they are taken (see
    // runTwoPass): y >= 0 the intermediate row of source row y, -1 - r
    // output row r; and whether each row of each pass is done.
    std::vector<int> order;
    std::unique_ptr<std::atomic<unsigned char>[]> done[2];
};

Resampler::Resampler() = default;
Resampler::~Resampler() = default;

namespace {

// The ring and its row table for a map whose positions lie within `reach`
// rows of their own.
bool takeRing(Resampler::Parts& p, int reach)
{
    p.bandRows = std::min(p.height, kBandRows);
    p.ringRows = std::min(p.height, p.bandRows + 2 * reach + 1);
    if (p.stride == 0) {
        p.stride = p.width;
    }
    p.ring = allocateScratchImage(p.stride, p.ringRows + kRingRepeat);
    p.rowStart.resize(std::size_t(p.height) + 2 * kRowPad);
    for (int row = -kRowPad; row < p.height + kRowPad; ++row) {
        p.rowStart[std::size_t(row + kRowPad)] =
            std::size_t(std::clamp(row, 0, p.height - 1) % p.ringRows) * std::size_t(p.stride);
    }
    return p.ring != nullptr;
}

// The order the two passes' rows are taken in: output row r after the
// intermediate rows it reaches (those within `reach` of it, or all of them
// when the ring holds the whole image) and half a band more, so that the
// workers taking the rows just before an output row are not still making
// the intermediate rows it needs. An intermediate row overwrites the ring
// row `ringRows` above it, which the output rows up to `reach` below that
// read: they come half a band earlier still in the order, the ring being a
// band and twice the reach.
bool orderRows(Resampler::Parts& p, int reach)
{
    const std::size_t rows = std::size_t(p.height);
    const int ahead = reach + 1 + kLeadRows;
    p.order.clear();
    p.order.reserve(2 * rows);
    int made = 0;
    for (int r = 0; r < p.height; ++r) {
        const int need = p.ringRows == p.height ? p.height : std::min(p.height, r + ahead);
        for (; made < need; ++made) {
            p.order.push_back(made);
        }
        p.order.push_back(-1 - r);
    }
    for (auto& d : p.done) {
        d.reset(new (std::nothrow) std::atomic<unsigned char>[rows]);
        if (!d) {
            noteAllocationFailed();
            return false;
        }
    }
    return true;
}

}  // namespace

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
    if (!takeRing(*p, rowReach(map, width, height, rowStep))) {
        return false;
    }
    // The map rows one band interpolates between: those from the row above
    // its first row to the one below its last.
    if (rowStep > 1) {
        p->table.step = rowStep;
        p->table.width = std::size_t(width);
        p->table.count = p->bandRows / rowStep + 3;
        p->table.xy.reset(new (std::nothrow) float[6 * std::size_t(width) * std::size_t(p->table.count)]);
        if (!p->table.xy) {
            noteAllocationFailed();
            return false;
        }
    }
    parts_ = std::move(p);
    return true;
}

bool Resampler::prepare(int width, int height, const SourceGrid& grid, bool twoPass)
{
    parts_.reset();
    if (width <= 0 || height <= 0 || grid.step < 1) {
        return false;
    }
    const std::size_t nodes = std::size_t(sourceGridNodes(width, grid.step)) * std::size_t(sourceGridNodes(height, grid.step));
    if (grid.xy.size() != 6 * nodes || (!grid.gain.empty() && grid.gain.size() != nodes)) {
        return false;
    }
    auto p = std::make_unique<Parts>();
    p->grid = &grid;
    p->width = width;
    p->height = height;
    p->twoPass = twoPass && invertColumns(grid, width, height, p->rowX);
    if (p->twoPass) {
        p->stride = (width + 7) / 8 * 8;
        p->sourceRows.reset(new (std::nothrow) float[std::size_t(kMaxWorkers) * 3 * (std::size_t(width) + 2 * kEdge)]);
        if (!p->sourceRows) {
            noteAllocationFailed();
            return false;
        }
    }
    const int reach = gridRowReach(grid, width, height);
    if (!takeRing(*p, reach)) {
        return false;
    }
    if (p->twoPass && !orderRows(*p, reach)) {
        return false;
    }
    parts_ = std::move(p);
    return true;
}

namespace {

// Rows of one pass done out of order: `leading` counts the rows from the
// first that are all done, and threads wait on it.
struct RowsDone {
    std::atomic<unsigned char>* done;  // a flag a row
    int rows;
    std::atomic<int> leading{0};

    void finish(int row)
    {
        done[row].store(1);
        int seen = leading.load();
        bool moved = false;
        while (seen < rows && done[seen].load()) {
            if (leading.compare_exchange_weak(seen, seen + 1)) {
                ++seen;
                moved = true;
            }
        }
        if (moved) {
            leading.notify_all();
        }
    }

    void awaitFirst(int count)
    {
        for (int seen = leading.load(); seen < count; seen = leading.load()) {
            leading.wait(seen);
        }
    }
};

// Pass 1 of source row `row` (still unchanged in the image) into its ring
// row, through the worker's source row buffer.
void intermediateRow(const Resampler::Parts& p, const FloatImage& image, float* const planes[3], float* rows,
                     int row)
{
    const std::size_t width = std::size_t(p.width);
    const std::size_t sourceRow = width + 2 * kEdge;
    float* const plane[3] = {rows + kEdge, rows + sourceRow + kEdge, rows + 2 * sourceRow + kEdge};
    const float* const src[3] = {plane[0], plane[1], plane[2]};
    float xs[3 * kRun] = {};
    const int pick[3] = {0, 1, 2};
    const float* in = image.rgba + std::size_t(row) * 4 * width;
    float* const red = plane[0];
    float* const green = plane[1];
    float* const blue = plane[2];
    std::size_t x = 0;
    for (; x + 8 <= width; x += 8) {
        // Eight RGBA pixels, transposed into R, G, B (and alpha) runs.
        const float* const pixel[8] = {in + 4 * x,      in + 4 * x + 4,  in + 4 * x + 8,  in + 4 * x + 12,
                                       in + 4 * x + 16, in + 4 * x + 20, in + 4 * x + 24, in + 4 * x + 28};
        Float8 channel[4];
        lanesOfRuns(pixel, 0, channel);
        std::memcpy(red + x, &channel[0], sizeof channel[0]);
        std::memcpy(green + x, &channel[1], sizeof channel[1]);
        std::memcpy(blue + x, &channel[2], sizeof channel[2]);
    }
    for (; x < width; ++x) {
        for (int c = 0; c < 3; ++c) {
            plane[c][x] = in[4 * x + std::size_t(c)];
        }
    }
    for (int c = 0; c < 3; ++c) {
        float* r = plane[c];
        for (int k = 1; k <= kEdge; ++k) {
            r[-k] = r[0];
            r[width - 1 + std::size_t(k)] = r[width - 1];
        }
    }
    const std::size_t slot = std::size_t(row % p.ringRows) * std::size_t(p.stride);
    for (int x0 = 0; x0 < p.width; x0 += kChunk) {
        const int count = std::min(kChunk, p.width - x0);
        gridRun(p.rowX.data(), 3, pick, p.grid->step, p.width, p.height, row, x0, count, xs);
        float* const out[3] = {planes[0] + slot + x0, planes[1] + slot + x0, planes[2] + slot + x0};
        rowPass(fineTable(), src, p.width, xs, count, out);
    }
    for (int c = 0; c < 3; ++c) {
        float* r = planes[c] + slot;
        for (int x = p.width; x < p.stride; ++x) {
            r[x] = r[p.width - 1];
        }
    }
}

// Pass 2 of output row `row` from the ring's intermediate rows into the
// image.
void outputRow(const Resampler::Parts& p, const FloatImage& image, float* const planes[3], int row)
{
    const SourceGrid& grid = *p.grid;
    const bool gains = !grid.gain.empty();
    const std::size_t* rowStart = p.rowStart.data() + kRowPad;
    float ys[3 * kRun] = {};
    float gain[kRun] = {};
    const int pick[3] = {1, 3, 5};
    const int own[1] = {0};
    float* out = image.rgba + std::size_t(row) * 4 * std::size_t(p.width);
    for (int x0 = 0; x0 < p.width; x0 += kChunk) {
        const int count = std::min(kChunk, p.width - x0);
        gridRun(grid.xy.data(), 6, pick, grid.step, p.width, p.height, row, x0, count, ys);
        if (gains) {
            gridRun(grid.gain.data(), 1, own, grid.step, p.width, p.height, row, x0, count, gain);
        }
        columnPass(fineTable(), planes, rowStart, p.height, ys, gains ? gain : nullptr, x0, count,
                   out + 4 * std::size_t(x0));
    }
}

// The two passes as one stream of rows taken in p.order by every worker in
// turn, each waiting until what its row needs is done: an output row, the
// intermediate rows it reaches (made from the source rows while the image
// still holds them); an intermediate row, the output rows that still read
// the ring row it overwrites. Every row is computed the same way whoever
// takes it, so the bytes do not depend on the number of workers; no
// worker waits at a band's end for the slowest.
void runTwoPass(Resampler::Parts& p, const FloatImage& image, int workers)
{
    const std::size_t planeSize = std::size_t(p.stride) * std::size_t(p.ringRows + kRingRepeat);
    float* const planes[3] = {p.ring.get(), p.ring.get() + planeSize, p.ring.get() + 2 * planeSize};
    const int height = p.height;
    const int ringRows = p.ringRows;
    const int reach = (ringRows - p.bandRows - 1) / 2;
    RowsDone made{p.done[0].get(), height};
    RowsDone written{p.done[1].get(), height};
    for (int row = 0; row < height; ++row) {
        made.done[row].store(0);
        written.done[row].store(0);
    }
    std::atomic<std::size_t> next{0};
    const std::size_t sourceRow = std::size_t(p.width) + 2 * kEdge;
    parallelWorkers(workers, [&](int worker) {
        float* rows = p.sourceRows.get() + std::size_t(worker) * 3 * sourceRow;
        for (std::size_t k = next.fetch_add(1); k < p.order.size(); k = next.fetch_add(1)) {
            const int task = p.order[k];
            if (task >= 0) {
                // Its ring row last held intermediate row task - ringRows.
                if (task >= ringRows) {
                    written.awaitFirst(std::min(height, task - ringRows + reach + 1));
                }
                intermediateRow(p, image, planes, rows, task);
                made.finish(task);
            } else {
                const int row = -1 - task;
                made.awaitFirst(ringRows == height ? height : std::min(height, row + reach + 1));
                outputRow(p, image, planes, row);
                written.finish(row);
            }
        }
    });
}

}  // namespace

bool Resampler::twoPass() const
{
    return parts_ != nullptr && parts_->twoPass;
}

void Resampler::run(const FloatImage& image, int workers)
{
    Parts& p = *parts_;
    if (p.twoPass) {
        // By default one worker a core, but none with fewer than 64 K
        // pixels: a thread costs more to start than a small image takes.
        const std::size_t pixels = std::size_t(p.width) * std::size_t(p.height);
        const int cores = int(std::min<std::size_t>(std::size_t(workerCount()), std::max<std::size_t>(1, pixels >> 16)));
        runTwoPass(p, image, std::clamp(workers > 0 ? workers : cores, 1, kMaxWorkers));
        return;
    }
    const std::size_t width = std::size_t(p.width);
    const std::size_t stride = 4 * width;
    const std::size_t planeSize = width * std::size_t(p.ringRows + kRingRepeat);
    float* planes[3] = {p.ring.get(), p.ring.get() + planeSize, p.ring.get() + 2 * planeSize};
    const int ringRows = p.ringRows;
    const std::size_t* rowStart = p.rowStart.data() + kRowPad;
    const WeightTable& table = weightTable();
    const int reach = (ringRows - p.bandRows - 1) / 2;
    const bool gains = p.grid != nullptr && !p.grid->gain.empty();
    const float w3 = float(p.width) + 3.0f, h3 = float(p.height) + 3.0f;
    const Float8 high = {w3, h3, w3, h3, w3, h3, 0.0f, 0.0f};
    // Source rows are copied into the ring (R, G and B in planes of their
    // own, so that a row's eight taps are one vector load) before the band
    // that overwrites them is written; a ring slot is reused only for a row
    // that no later band can reach. The first slots are written twice, the
    // second time after the last slot.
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
                const int slot = row % ringRows;
                float* r = planes[0] + std::size_t(slot) * width;
                float* g = planes[1] + std::size_t(slot) * width;
                float* b = planes[2] + std::size_t(slot) * width;
                for (std::size_t x = 0; x < width; ++x, in += 4) {
                    r[x] = in[0];
                    g[x] = in[1];
                    b[x] = in[2];
                }
                if (slot < kRingRepeat) {
                    const std::size_t again = std::size_t(ringRows) * width;
                    std::memcpy(r + again, r, width * sizeof(float));
                    std::memcpy(g + again, g, width * sizeof(float));
                    std::memcpy(b + again, b, width * sizeof(float));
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
            float gain[kChunk];
            for (int row = r0 + begin; row < r0 + end; ++row) {
                float* out = image.rgba + std::size_t(row) * stride;
                for (int x0 = 0; x0 < p.width; x0 += kChunk) {
                    const int count = std::min(kChunk, p.width - x0);
                    if (p.grid != nullptr) {
                        gridPositions(*p.grid, p.width, p.height, row, x0, count, xy, gain);
                    } else {
                        positionsOf(*p.map, p.table, p.height, row, x0, count, xy);
                    }
                    for (int i = 0; i < count; ++i) {
                        const float* q = xy + 6 * i;
                        float* px = out + 4 * std::size_t(x0 + i);
                        AxisTaps tx, ty;
                        if (q[0] == q[2] && q[2] == q[4] && q[1] == q[3] && q[3] == q[5]) {
                            axisTaps(table, q[0], p.width, tx);
                            axisTaps(table, q[1], p.height, ty);
                            for (int c = 0; c < 3; ++c) {
                                px[c] = sample(planes[c], rowStart, p.width, p.height, tx, ty);
                            }
                        } else {
                            AxisTaps t[6];
                            pixelTaps(table, q, high, t);
                            for (int c = 0; c < 3; ++c) {
                                px[c] = sample(planes[c], rowStart, p.width, p.height, t[2 * c], t[2 * c + 1]);
                            }
                        }
                        if (gains) {
                            px[0] *= gain[i];
                            px[1] *= gain[i];
                            px[2] *= gain[i];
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
