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
    p.ring = allocateScratchImage(p.width, p.ringRows + kRingRepeat);
    p.rowStart.resize(std::size_t(p.height) + 2 * kRowPad);
    for (int row = -kRowPad; row < p.height + kRowPad; ++row) {
        p.rowStart[std::size_t(row + kRowPad)] =
            std::size_t(std::clamp(row, 0, p.height - 1) % p.ringRows) * std::size_t(p.width);
    }
    return p.ring != nullptr;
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
            return false;
        }
    }
    parts_ = std::move(p);
    return true;
}

bool Resampler::prepare(int width, int height, const SourceGrid& grid)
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
    if (!takeRing(*p, gridRowReach(grid, width, height))) {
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
