// SPDX-License-Identifier: GPL-3.0-or-later
// Synthetic DNG writer: the default test scene, the colour maths that turns
// scene linear sRGB into raw values, and the little-endian TIFF layout.
//
// File layout: 8-byte TIFF header, IFD0 (the raw image, NewSubFileType 0)
// and its out-of-line values, the Exif IFD and its values, then the mosaic as
// one uncompressed 16-bit strip. Everything is computed from the options
// alone (no clock, no random device), so the same options give the same bytes.
#include "testkit/synthetic_dng.h"

#include "testkit/lossless_jpeg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

namespace synth {
namespace {

// The sRGB (D65) -> XYZ matrix, with the digits LibRaw uses, so that a
// development through LibRaw inverts exactly what is written here.
constexpr double kSrgbToXyz[3][3] = {{0.412453, 0.357580, 0.180423},
                                     {0.212671, 0.715160, 0.072169},
                                     {0.019334, 0.119193, 0.950227}};

// ColorMatrix1 is written as SRATIONALs over 10000. The colour maths rounds to the same grid, so
// that it matches what a reader decodes.
constexpr double kMatrixDenominator = 10000.0;    // ColorMatrix1 SRATIONAL denominator
constexpr double kNeutralDenominator = 1000000.0;  // AsShotNeutral RATIONAL denominator

// ---- default scene -------------------------------------------------------

//  The default scene, relative to the sensor image (x right, y down):
//
//   y 0.02 +-------------------------------------------------+
//          |  6 x 4 patch grid (neutrals / primaries+second- |
//          |  aries / skin and natural / further colours)    |
//   y 0.56 +-------------------------------------------------+
//   y 0.60 | neutral ramp 0.02 (left) .. 0.90 (right)        |
//   y 0.70 +-------------------------------------------------+
//   y 0.74 | line pairs, periods 2 3 4 6 8 16 px  |  zone    |
//          | (top half: vertical lines,           |  plate   |
//          |  bottom half: horizontal lines)      |          |
//   y 0.98 +--------------------------------------+----------+
//         x 0.02                              0.60 0.64    0.98
//
// Everything else is a neutral background of 0.10.
SceneLayout makeLayout() {
    // Rectangles are fractions of the image width and height. The background, ramp and bar levels
    // keep the SceneLayout defaults.
    SceneLayout l;
    l.patchGrid = {0.02, 0.02, 0.98, 0.56};
    l.gradient = {0.02, 0.60, 0.98, 0.70};
    l.bars = {0.02, 0.74, 0.60, 0.98};
    l.barPeriods = {2, 3, 4, 6, 8, 16};
    l.zonePlate = {0.64, 0.74, 0.98, 0.98};
    return l;
}

constexpr int kGridColumns = 6;
constexpr int kGridRows = 4;
constexpr double kPatchInset = 0.08;  // fraction of a cell left as background on each side

std::vector<Patch> makePatches() {
    struct Entry {
        const char* name;
        Rgb value;
    };
    static const Entry entries[kGridRows * kGridColumns] = {
        // Row 0: neutrals.
        {"white 0.90", {0.90, 0.90, 0.90}},
        {"neutral 0.59", {0.59, 0.59, 0.59}},
        {"neutral 0.36", {0.36, 0.36, 0.36}},
        {"middle grey 0.18", {0.18, 0.18, 0.18}},
        {"neutral 0.09", {0.09, 0.09, 0.09}},
        {"black 0.03", {0.03, 0.03, 0.03}},
        // Row 1: saturated primaries and secondaries.
        {"red", {0.70, 0.04, 0.03}},
        {"green", {0.05, 0.55, 0.06}},
        {"blue", {0.04, 0.06, 0.65}},
        {"cyan", {0.04, 0.50, 0.60}},
        {"magenta", {0.60, 0.05, 0.50}},
        {"yellow", {0.80, 0.70, 0.04}},
        // Row 2: skin tones and natural colours.
        {"dark skin", {0.17, 0.09, 0.06}},
        {"light skin", {0.60, 0.36, 0.27}},
        {"medium skin", {0.40, 0.22, 0.15}},
        {"sky", {0.12, 0.19, 0.33}},
        {"foliage", {0.10, 0.15, 0.05}},
        {"blue flower", {0.23, 0.21, 0.43}},
        // Row 3: further colours.
        {"orange", {0.68, 0.20, 0.03}},
        {"purplish blue", {0.06, 0.10, 0.39}},
        {"moderate red", {0.52, 0.08, 0.11}},
        {"purple", {0.10, 0.04, 0.15}},
        {"yellow green", {0.34, 0.51, 0.05}},
        {"orange yellow", {0.75, 0.37, 0.02}},
    };
    const RelRect grid = makeLayout().patchGrid;
    // Cells are 0.96 / 6 = 0.16 wide and 0.54 / 4 = 0.135 high. Patch 0 therefore spans x 0.0328
    // to 0.1672, inside a margin of 8% of the cell.
    const double cellW = (grid.x1 - grid.x0) / kGridColumns;
    const double cellH = (grid.y1 - grid.y0) / kGridRows;
    std::vector<Patch> patches;
    // Entries are laid out row-major, so entry 7 ("green") sits in row 1, column 1.
    for (int i = 0; i < kGridRows * kGridColumns; ++i) {
        const int col = i % kGridColumns;
        const int row = i / kGridColumns;
        const double x0 = grid.x0 + col * cellW;
        const double y0 = grid.y0 + row * cellH;
        patches.push_back({entries[i].name, entries[i].value,
                           {x0 + kPatchInset * cellW, y0 + kPatchInset * cellH,
                            x0 + (1 - kPatchInset) * cellW, y0 + (1 - kPatchInset) * cellH}});
    }
    return patches;
}

bool inside(const RelRect& r, double u, double v) {
    // The intervals are half-open, so a point on a right or bottom edge belongs to whatever lies
    // beyond.
    return u >= r.x0 && u < r.x1 && v >= r.y0 && v < r.y1;
}

Rgb grey(double v) { return {v, v, v}; }

double squareWave(double offset, double period, double low, double high) {
    // The phase is the offset modulo the period, kept in [0, period) even for negative offsets.
    // With period 3 and offset 4, the phase is 1, below 1.5, so the result is high.
    const double phase = offset - period * std::floor(offset / period);
    return phase < period / 2 ? high : low;
}

Rgb barsAt(const SceneLayout& l, double width, double height, double x, double y) {
    // Bar geometry is snapped to whole pixels so that line periods land on pixel boundaries.
    const double bx0 = std::floor(l.bars.x0 * width);
    const double bx1 = std::floor(l.bars.x1 * width);
    const double by0 = std::floor(l.bars.y0 * height);
    const double by1 = std::floor(l.bars.y1 * height);
    const int groups = static_cast<int>(l.barPeriods.size());
    const double slot = (bx1 - bx0) / groups;
    // The min keeps x at the region's right edge in the last group rather than one past it.
    const int g = std::min(groups - 1, static_cast<int>((x - bx0) / slot));
    const double gx0 = std::floor(bx0 + g * slot);
    const double gx1 = std::floor(bx0 + g * slot + 0.85 * slot);  // a gap of background between groups
    if (x >= gx1) return grey(l.background);
    const double period = l.barPeriods[g];
    // Rows midY - 1 and midY are left as background between the vertical lines above and the
    // horizontal lines below. The horizontal lines' phase starts at midY + 1.
    const double midY = std::floor((by0 + by1) / 2);
    if (y < midY - 1) return grey(squareWave(x - gx0, period, l.barLow, l.barHigh));
    if (y >= midY + 1) return grey(squareWave(y - (midY + 1), period, l.barLow, l.barHigh));
    return grey(l.background);
}

Rgb zonePlateAt(const SceneLayout& l, double width, double height, double x, double y) {
    const double x0 = l.zonePlate.x0 * width, x1 = l.zonePlate.x1 * width;
    const double y0 = l.zonePlate.y0 * height, y1 = l.zonePlate.y1 * height;
    const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    // The plate is a disc of half the region's shorter side; outside it the pixel shows
    // background.
    const double radius = std::min(x1 - x0, y1 - y0) / 2;
    const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
    if (r2 > radius * radius) return grey(l.background);
    // Phase pi r^2 / (2 R): the local frequency r / (2 R) cycles per pixel
    // reaches the sensor's Nyquist frequency at the rim.
    const double pi = 3.14159265358979323846;
    return grey(l.zoneMean + l.zoneAmplitude * std::cos(pi * r2 / (2 * radius)));
}

// ---- colour ----------------------------------------------------------------

using Matrix = std::array<std::array<double, 3>, 3>;

double roundTo(double v, double denominator) { return std::round(v * denominator) / denominator; }

// ColorMatrix1 (as written) times sRGB -> XYZ, before the white normalisation.
Matrix srgbToCameraUnscaled(const DngOptions& o) {
    // Multiplies the rounded XYZ-to-camera matrix by sRGB-to-XYZ, giving rows that map scene sRGB
    // to each camera channel.
    Matrix m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double sum = 0;
            for (int k = 0; k < 3; ++k) sum += roundTo(o.colorMatrix1[i * 3 + k], kMatrixDenominator) * kSrgbToXyz[k][j];
            m[i][j] = sum;
        }
    return m;
}

// sRGB -> camera, scaled so that white gives camera green 1.0.
Matrix srgbToCamera(const DngOptions& o) {
    Matrix m = srgbToCameraUnscaled(o);
    // This is the camera green of sRGB white (1, 1, 1). After the division, white drives green to
    // exactly the white level in fillRows.
    const double greenOfWhite = m[1][0] + m[1][1] + m[1][2];
    for (auto& row : m)
        for (double& v : row) v /= greenOfWhite;
    return m;
}

// ---- noise -------------------------------------------------------------------

uint64_t splitMix(uint64_t x) {
    // A 64-bit mixer whose output depends only on its input, so noise is the same on every run and
    // every thread split.
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// A standard normal deviate that depends only on (seed, index).
double gaussian(uint64_t seed, uint64_t index) {
    const uint64_t a = splitMix(seed * 0xd1342543de82ef95ull + index);
    const uint64_t b = splitMix(a ^ 0x5851f42d4c957f2dull);
    // Shifting by 11 keeps 53 bits. Adding 1 puts u1 in (0, 1], so the log never sees 0, and the
    // Box-Muller step turns u1 and u2 into one normal deviate.
    const double u1 = (static_cast<double>(a >> 11) + 1.0) * 0x1.0p-53;  // (0, 1]
    const double u2 = static_cast<double>(b >> 11) * 0x1.0p-53;          // [0, 1)
    const double pi = 3.14159265358979323846;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * pi * u2);
}

// A uniform deviate in [0, 1) that depends only on (seed, index), drawn
// apart from gaussian()'s.
double uniform(uint64_t seed, uint64_t index) {
    // A different multiplier and offset from gaussian() keep this stream apart from that one for
    // the same seed and index.
    const uint64_t a = splitMix(seed * 0x9fb21c651e98df25ull + index + 0x2545f4914f6cdd1dull);
    return static_cast<double>(a >> 11) * 0x1.0p-53;
}

// Electrons a pixel holds for a mean of `mean` (Poisson): by inversion of
// the distribution below 64 electrons, a rounded normal deviate of the same
// variance above (where the two differ by little).
double photonCount(uint64_t seed, uint64_t index, double mean) {
    // Means that are zero, negative or NaN give no electrons.
    if (!(mean > 0)) return 0;
    // The normal approximation uses a different seed from the read noise that fillRows adds with
    // gaussian(o.seed, index), so the two do not correlate. Negative results clamp to 0.
    if (mean >= 64) return std::max(0.0, std::round(mean + std::sqrt(mean) * gaussian(seed ^ 0x7f4a7c15ull, index)));
    const double u = uniform(seed, index);
    double p = std::exp(-mean), cumulative = p;
    int k = 0;
    // Adds Poisson probabilities until they pass u. For a mean of 2 and u = 0.5: 0.135, then
    // 0.406, then 0.677, so the result is k = 2. The k cap bounds the loop.
    while (cumulative <= u && k < 1000) {
        ++k;
        p *= mean / k;
        cumulative += p;
    }
    return k;
}

// ---- mosaic ----------------------------------------------------------------

int cfaColour(char c) { return c == 'R' ? 0 : c == 'G' ? 1 : 2; }

// Threads share one job without changing it. Each thread writes only the rows of its own band into
// out.
struct MosaicJob {
    const DngOptions* options;
    Matrix toCamera;
    int colours[4];  // CFA colour of (row & 1) * 2 + (col & 1)
    uint8_t* out;    // width * height little-endian uint16
};

Rgb sceneAt(const DngOptions& o, double x, double y) {
    return o.scene ? o.scene(x, y) : defaultScene(o, x, y);
}

// A colour's lateral chromatic aberration: scale v + c n + b n^2 at n = the
// radius green draws a point at over half the sensor's shorter side.
struct Radial {
    double v = 1.0, c = 0.0, b = 0.0;
};

// The scene point a colour's image shows at (sx, sy): the one green draws
// at radius rg, where rg * scale(rg) is (sx, sy)'s radius (found by
// iterating rg = r / scale(rg), which the small scales settle at once).
void sceneSource(const DngOptions& o, const Radial& m, double sx, double sy, double& px, double& py) {
    // Radii are measured from the sensor centre and normalised by half the shorter side.
    const double cx = 0.5 * o.width, cy = 0.5 * o.height;
    const double norm = 0.5 * std::min(o.width, o.height);
    const double r = std::hypot(sx - cx, sy - cy);
    double scale = m.v;
    // With only v set, the loop is skipped and scale is v. For v = 1.01, each point shows the
    // scene point 1% nearer the centre, so that colour's image is magnified by 1%.
    for (int i = 0; i < 6 && (m.c != 0.0 || m.b != 0.0); ++i) {
        const double n = r / scale / norm;
        scale = m.v + (m.c + m.b * n) * n;
    }
    px = cx + (sx - cx) / scale;
    py = cy + (sy - cy) / scale;
}

// The scene a pixel sees: at its centre, or the mean of supersampling^2
// points spread over it, through the colour's aberration about the
// sensor's centre (a red or blue site's lateral chromatic aberration: that
// colour's image is the lens's image for its band, all of the scene's
// colours in it).
Rgb pixelScene(const DngOptions& o, uint32_t x, uint32_t y, const Radial& model) {
    const bool none = model.v == 1.0 && model.c == 0.0 && model.b == 0.0;
    // Without supersampling or aberration, the pixel takes one sample at its centre.
    if (o.supersampling <= 1 && none) return sceneAt(o, x + 0.5, y + 0.5);
    // n is at least 1, so an aberrated pixel with supersampling 0 still takes one sample. For n =
    // 2, samples sit at offsets 0.25 and 0.75 in each direction.
    const uint32_t n = std::max(1u, o.supersampling);
    Rgb sum;
    for (uint32_t j = 0; j < n; ++j) {
        for (uint32_t i = 0; i < n; ++i) {
            const double sx = x + (i + 0.5) / n, sy = y + (j + 0.5) / n;
            double px = sx, py = sy;
            if (!none) sceneSource(o, model, sx, sy, px, py);
            const Rgb v = sceneAt(o, px, py);
            sum.r += v.r;
            sum.g += v.g;
            sum.b += v.b;
        }
    }
    const double count = double(n) * n;
    return {sum.r / count, sum.g / count, sum.b / count};
}

void fillRows(const MosaicJob& job, uint32_t rowBegin, uint32_t rowEnd) {
    const DngOptions& o = *job.options;
    // Computed in double so that the difference cannot wrap, even though checkOptions already
    // requires black below white.
    const double range = static_cast<double>(o.white) - o.black;
    for (uint32_t y = rowBegin; y < rowEnd; ++y) {
        uint8_t* dst = job.out + static_cast<size_t>(y) * o.width * 2;
        for (uint32_t x = 0; x < o.width; ++x) {
            const int colour = job.colours[(y & 1) * 2 + (x & 1)];
            // Only red and blue sites are displaced; green is the reference image that the
            // aberration is measured against.
            const Radial model = colour == 0   ? Radial{o.caRed, o.caRedTerms[0], o.caRedTerms[1]}
                                 : colour == 2 ? Radial{o.caBlue, o.caBlueTerms[0], o.caBlueTerms[1]}
                                               : Radial{};
            const Rgb rgb = pixelScene(o, x, y, model);
            const auto& m = job.toCamera[colour];
            const double cam = m[0] * rgb.r + m[1] * rgb.g + m[2] * rgb.b;
            // A camera value of 1.0 maps to the white level and 0 to black.
            double raw = o.black + range * cam;
            // With a full well set, the value is a Poisson electron count plus read noise, scaled
            // back to raw units. Negative camera values count as no light. This replaces the
            // simpler noise model below.
            if (o.fullWell > 0) {
                const uint64_t index = static_cast<uint64_t>(y) * o.width + x;
                const double electrons = photonCount(o.seed, index, std::max(0.0, cam) * o.fullWell) +
                                         o.readNoise * gaussian(o.seed, index);
                raw = o.black + range * electrons / o.fullWell;
            } else if (o.noiseSigma > 0) {
                const double c = std::clamp(cam, 0.0, 1.0);
                // Noise grows with signal: at c = 0 sigma is about 0.32 * noiseSigma, and at c = 1
                // it is the full noiseSigma.
                const double sigma = o.noiseSigma * std::sqrt(0.1 + 0.9 * c);
                raw += sigma * gaussian(o.seed, static_cast<uint64_t>(y) * o.width + x);
            }
            // Each channel clips at its own fraction of the range. With black 512, white 16383 and
            // saturation 0.9, that is 512 + 0.9 * 15871, about 14796.
            const double saturated = o.black + range * o.saturation[std::size_t(colour)];
            if (raw > saturated) {
                raw = saturated;
                if (o.noiseSigma > 0) {
                    // Read noise on a full well: a few values below it.
                    raw -= std::fabs(0.002 * range *
                                     gaussian(o.seed ^ 0x5a5a5a5aull, static_cast<uint64_t>(y) * o.width + x));
                }
            }
            // Clip before converting so NaN or huge scene values stay defined.
            if (!(raw > 0)) raw = 0;
            if (raw > o.white) raw = o.white;
            // Rounds half up. The value already lies in [0, white].
            const auto v = static_cast<uint16_t>(std::floor(raw + 0.5));
            // Stored little-endian, as the header's "II" declares.
            dst[2 * x] = static_cast<uint8_t>(v & 0xff);
            dst[2 * x + 1] = static_cast<uint8_t>(v >> 8);
        }
    }
}

// Rows are split into bands over a few threads; each pixel depends only on
// its position, so the result does not depend on the split.
void fillMosaic(const MosaicJob& job) {
    const uint32_t height = job.options->height;
    unsigned threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    // Images under a million pixels are filled on one thread, and at most eight threads are ever
    // used.
    if (static_cast<uint64_t>(job.options->width) * height < 1000000) threads = 1;
    // The 64-bit product avoids overflow. For height 1000 and 3 threads, the bands are rows 0-333,
    // 333-666 and 666-1000.
    auto bandStart = [&](unsigned t) { return static_cast<uint32_t>(static_cast<uint64_t>(height) * t / threads); };
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads; ++t) {
        try {
            workers.emplace_back(fillRows, std::cref(job), bandStart(t), bandStart(t + 1));
        } catch (const std::system_error&) {
            // If a thread cannot be created, its band is filled on the calling thread before the
            // loop goes on, so every band is still written.
            fillRows(job, bandStart(t), bandStart(t + 1));  // no thread available: do the band here
        }
    }
    // The calling thread fills band 0 itself, and the joins ensure all rows are written before the
    // job's buffer is used.
    fillRows(job, 0, bandStart(1));
    for (auto& w : workers) w.join();
}

// ---- TIFF ------------------------------------------------------------------

enum : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7, kSRational = 10 };

struct Entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    // count is the number of values of the field's type, not the byte length of data.
    std::vector<uint8_t> data;  // the values, little-endian
};

void put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v & 0xff));
    b.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xff));
}

Entry shorts(uint16_t tag, std::initializer_list<uint32_t> values) {
    Entry e{tag, kShort, static_cast<uint32_t>(values.size()), {}};
    // put16 keeps only the low 16 bits of each value.
    for (uint32_t v : values) put16(e.data, v);
    return e;
}

Entry longs(uint16_t tag, std::initializer_list<uint32_t> values) {
    Entry e{tag, kLong, static_cast<uint32_t>(values.size()), {}};
    for (uint32_t v : values) put32(e.data, v);
    return e;
}

Entry bytes(uint16_t tag, uint16_t type, const std::vector<uint8_t>& values) {
    return {tag, type, static_cast<uint32_t>(values.size()), values};
}

Entry ascii(uint16_t tag, const std::string& text) {
    std::vector<uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    return bytes(tag, kAscii, data);
}

Entry rationals(uint16_t tag, const std::vector<double>& values, double denominator) {
    Entry e{tag, kRational, static_cast<uint32_t>(values.size()), {}};
    for (double v : values) {
        // The numerator is the rounded scaled value, so an f-number of 2.8 over 100 is written as
        // 280/100.
        put32(e.data, static_cast<uint32_t>(std::llround(v * denominator)));
        put32(e.data, static_cast<uint32_t>(denominator));
    }
    return e;
}

Entry srationals(uint16_t tag, const std::vector<double>& values, double denominator) {
    Entry e{tag, kSRational, static_cast<uint32_t>(values.size()), {}};
    for (double v : values) {
        // A negative numerator is stored as its two's complement; -0.5 over 10000 becomes -5000.
        put32(e.data, static_cast<uint32_t>(static_cast<int32_t>(std::llround(v * denominator))));
        put32(e.data, static_cast<uint32_t>(denominator));
    }
    return e;
}

// Rounds up to an even size, so 5 becomes 6 and 6 stays 6, keeping every out-of-line value on a
// word boundary.
size_t padded(size_t n) { return (n + 1) & ~size_t{1}; }

// Bytes an IFD takes with its out-of-line values.
size_t ifdSize(const std::vector<Entry>& entries) {
    // Two bytes of count, 12 per entry and 4 for the next-IFD pointer. Values of 4 bytes or fewer
    // sit inside their entry and add nothing more.
    size_t size = 2 + 12 * entries.size() + 4;
    for (const auto& e : entries)
        if (e.data.size() > 4) size += padded(e.data.size());
    return size;
}

// Appends the IFD (entries sorted by tag) and its values at the end of `file`,
// which must be at its final offset already.
void appendIfd(std::vector<uint8_t>& file, std::vector<Entry> entries, uint32_t nextIfd) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    const size_t start = file.size();
    // Out-of-line values start right after the next-IFD pointer. They are placed in entry order,
    // the same order the second loop appends them, and file offsets are absolute because the
    // header is at byte 0.
    size_t valueAt = start + 2 + 12 * entries.size() + 4;
    put16(file, static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) {
        put16(file, e.tag);
        put16(file, e.type);
        put32(file, e.count);
        if (e.data.size() <= 4) {
            // Inline values are left-justified and padded with zeros to four bytes.
            for (size_t i = 0; i < 4; ++i) file.push_back(i < e.data.size() ? e.data[i] : 0);
        } else {
            put32(file, static_cast<uint32_t>(valueAt));
            valueAt += padded(e.data.size());
        }
    }
    // Every IFD written here ends the chain; the Exif IFD is reached only through tag 34665.
    put32(file, nextIfd);
    for (const auto& e : entries)
        if (e.data.size() > 4) {
            file.insert(file.end(), e.data.begin(), e.data.end());
            if (e.data.size() % 2) file.push_back(0);
        }
}

std::vector<Entry> exifEntries(const DngOptions& o) {
    std::vector<Entry> exif;
    // ExifVersion is always present, so the Exif IFD is never empty; the other tags appear only
    // when set.
    exif.push_back(bytes(36864, kUndefined, {'0', '2', '3', '0'}));  // ExifVersion
    if (o.iso > 0) exif.push_back(shorts(34855, {o.iso}));           // ISOSpeedRatings
    if (o.fNumber > 0) exif.push_back(rationals(33437, {o.fNumber}, 100));
    if (o.focalLength > 0) exif.push_back(rationals(37386, {o.focalLength}, 100));
    if (!o.lensMake.empty()) exif.push_back(ascii(42035, o.lensMake));
    if (!o.lensModel.empty()) exif.push_back(ascii(42036, o.lensModel));
    return exif;
}

bool isAsciiText(const std::string& s) {
    // Allows only bytes 0x20 to 0x7e, and an empty string passes.
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

const SceneLayout& defaultLayout() {
    // Built once on first use and shared by every later call.
    static const SceneLayout layout = makeLayout();
    return layout;
}

const std::vector<Patch>& defaultPatches() {
    static const std::vector<Patch> patches = makePatches();
    return patches;
}

Rgb defaultScene(const DngOptions& options, double x, double y) {
    const SceneLayout& l = defaultLayout();
    const double width = options.width, height = options.height;
    // x and y are pixel coordinates. They are normalised so that the layout works at any image
    // size, and regions are tried in order.
    const double u = x / width, v = y / height;
    if (inside(l.patchGrid, u, v)) {
        for (const Patch& p : defaultPatches())
            if (inside(p.rect, u, v)) return p.value;
        // Gaps between patches inside the grid show background.
        return grey(l.background);
    }
    if (inside(l.gradient, u, v)) {
        // t runs from 0 at the ramp's left edge to 1 at its right, interpolating between
        // gradientLow and gradientHigh.
        const double t = (u - l.gradient.x0) / (l.gradient.x1 - l.gradient.x0);
        return grey(l.gradientLow + t * (l.gradientHigh - l.gradientLow));
    }
    if (inside(l.bars, u, v)) return barsAt(l, width, height, x, y);
    if (inside(l.zonePlate, u, v)) return zonePlateAt(l, width, height, x, y);
    return grey(l.background);
}

PixelRect toPixels(const RelRect& rect, uint32_t width, uint32_t height) {
    auto at = [](double rel, uint32_t size) {
        // ceil(rel * size - 0.5) is the first pixel whose centre p + 0.5 reaches rel * size. At
        // rel 0.1 and size 100, that is pixel 10, since pixel 9's centre 9.5 is below 10. The x1
        // and y1 ends are therefore exclusive.
        return static_cast<uint32_t>(std::clamp(std::ceil(rel * size - 0.5), 0.0, static_cast<double>(size)));
    };
    // Pixels whose centres fall inside the rectangle.
    return {at(rect.x0, width), at(rect.y0, height), at(rect.x1, width), at(rect.y1, height)};
}

PixelRect patchCentre(const Patch& patch, uint32_t width, uint32_t height, double fraction) {
    const double cx = (patch.rect.x0 + patch.rect.x1) / 2, cy = (patch.rect.y0 + patch.rect.y1) / 2;
    // fraction scales the patch about its centre; 0.5 keeps the middle half in each direction.
    const double hw = (patch.rect.x1 - patch.rect.x0) * fraction / 2;
    const double hh = (patch.rect.y1 - patch.rect.y0) * fraction / 2;
    return toPixels({cx - hw, cy - hh, cx + hw, cy + hh}, width, height);
}

void orientedPosition(uint16_t orientation, uint32_t width, uint32_t height, uint32_t x, uint32_t y,
                      uint32_t& outX, uint32_t& outY) {
    // Orientations 5 to 8 swap the axes, so the output image is height by width. With 6 and a
    // 4000x3000 sensor, sensor pixel (0, 0) lands at (2999, 0).
    const uint32_t w1 = width - 1, h1 = height - 1;
    switch (orientation) {
        case 2: outX = w1 - x; outY = y; break;       // mirrored left-right
        case 3: outX = w1 - x; outY = h1 - y; break;  // rotated 180
        case 4: outX = x; outY = h1 - y; break;       // mirrored top-bottom
        case 5: outX = y; outY = x; break;            // transposed
        case 6: outX = h1 - y; outY = x; break;       // rotate 90 clockwise to view
        case 7: outX = h1 - y; outY = w1 - x; break;  // transverse
        case 8: outX = y; outY = w1 - x; break;       // rotate 90 counter-clockwise to view
        default: outX = x; outY = y; break;
    }
}

std::array<double, 3> cameraResponse(const DngOptions& options, const Rgb& rgb) {
    // Uses the normalised matrix, so white gives a green response of exactly 1.
    const Matrix m = srgbToCamera(options);
    std::array<double, 3> out{};
    for (int i = 0; i < 3; ++i) out[i] = m[i][0] * rgb.r + m[i][1] * rgb.g + m[i][2] * rgb.b;
    return out;
}

std::array<double, 3> asShotNeutral(const DngOptions& options) {
    std::array<double, 3> n = cameraResponse(options, {1, 1, 1});
    // Rounded to the RATIONAL grid AsShotNeutral is written on, so that values tests compute match
    // the file's.
    for (double& v : n) v = roundTo(v, kNeutralDenominator);
    return n;
}

// Returns an empty string when every option is acceptable, or the first problem found; makeDng
// refuses any options that produce a message.
std::string checkOptions(const DngOptions& o) {
    if (o.width < 16 || o.height < 16 || o.width % 2 || o.height % 2)
        return "width and height must be even and at least 16";
    // Keeps the strip under 4 GiB with room for the headers. It also keeps width * height * 2,
    // computed in 32 bits in makeDng, from wrapping.
    if (static_cast<uint64_t>(o.width) * o.height * 2 > 0xF0000000ull) return "image too large for one TIFF strip";
    if (o.cfa != "RGGB" && o.cfa != "BGGR" && o.cfa != "GRBG" && o.cfa != "GBRG")
        return "cfa must be RGGB, BGGR, GRBG or GBRG";
    if (o.black >= o.white) return "black level must be below the white level";
    // The conditions are written negated so that NaN is rejected as well.
    for (double s : o.saturation)
        if (!(s > 0.0 && s <= 1.0)) return "saturation must lie in (0, 1]";
    if (o.orientation < 1 || o.orientation > 8) return "orientation must be 1..8";
    if (o.iso > 65535) return "iso must be at most 65535";
    if (!(o.noiseSigma >= 0) || !std::isfinite(o.noiseSigma)) return "noise must be a finite number >= 0";
    if (!(o.fullWell >= 0) || !std::isfinite(o.fullWell) || !(o.readNoise >= 0) || !std::isfinite(o.readNoise))
        return "full well and read noise must be finite numbers >= 0";
    if (!(o.focalLength >= 0 && o.focalLength < 1e7) || !(o.fNumber >= 0 && o.fNumber < 1e7))
        return "focal length and f-number must be >= 0";
    for (double v : o.colorMatrix1)
        if (!std::isfinite(v) || std::fabs(v) > 100) return "colour matrix values must be finite and within +-100";
    for (const std::string* s : {&o.make, &o.model, &o.uniqueCameraModel, &o.lensMake, &o.lensModel})
        if (!isAsciiText(*s)) return "text fields must be printable ASCII";
    const Matrix m = srgbToCameraUnscaled(o);
    const std::array<double, 3> white = {m[0][0] + m[0][1] + m[0][2], m[1][0] + m[1][1] + m[1][2],
                                         m[2][0] + m[2][1] + m[2][2]};
    // Every camera channel must respond positively to white, since the as-shot neutral divides by
    // these responses.
    if (!(white[1] > 0) || !(white[0] > 0) || !(white[2] > 0))
        return "colour matrix must give a positive camera response to white";
    if (white[0] > white[1] * 4000 || white[2] > white[1] * 4000) return "colour matrix white response out of range";
    if (!(o.caRed >= 0.9 && o.caRed <= 1.1) || !(o.caBlue >= 0.9 && o.caBlue <= 1.1))
        return "chromatic aberration scales must lie in 0.9..1.1";
    for (double t : {o.caRedTerms[0], o.caRedTerms[1], o.caBlueTerms[0], o.caBlueTerms[1]})
        if (!(std::fabs(t) <= 0.1)) return "chromatic aberration terms must lie in -0.1..0.1";
    if (o.supersampling > 16) return "supersampling must be at most 16";
    if (o.cropWidth > 0 || o.cropHeight > 0) {
        // The crop must have both sizes. cropX is checked against width before width - cropX is
        // formed, so that subtraction cannot wrap.
        if (o.cropWidth == 0 || o.cropHeight == 0 || o.cropX > o.width || o.cropY > o.height ||
            o.cropWidth > o.width - o.cropX || o.cropHeight > o.height - o.cropY)
            return "default crop must lie inside the image";
    }
    return {};
}

// The file with the mosaic as lossless-JPEG tiles: the uncompressed strip's
// tags replaced by the tile tags, the tiles after the IFDs.
std::vector<uint8_t> tiledLosslessDng(const DngOptions& o, std::vector<Entry> ifd0,
                                      const std::vector<Entry>& exif, const int (&colours)[4]) {
    const uint32_t kTile = o.losslessJpegTile;
    // The mosaic is rendered as little-endian bytes exactly as for a strip, then turned into
    // 16-bit samples for the encoder, and the byte buffer is released.
    std::vector<uint8_t> raw(static_cast<size_t>(o.width) * o.height * 2);
    MosaicJob job{&o, srgbToCamera(o), {colours[0], colours[1], colours[2], colours[3]}, raw.data()};
    fillMosaic(job);
    std::vector<uint16_t> mosaic(static_cast<size_t>(o.width) * o.height);
    for (size_t i = 0; i < mosaic.size(); ++i) mosaic[i] = static_cast<uint16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
    raw = {};

    // Tile counts round up; 1000 pixels with 256-pixel tiles gives 4 across, and the encoder
    // repeats edge samples in the last tile.
    const uint32_t across = (o.width + kTile - 1) / kTile, down = (o.height + kTile - 1) / kTile;
    std::vector<std::vector<uint8_t>> tiles(size_t(across) * down);
    unsigned threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> workers;
    // Worker t encodes tiles t, t + threads and so on, row-major, so each tile's slot is written
    // by exactly one thread.
    auto encodeFrom = [&](unsigned first) {
        for (size_t t = first; t < tiles.size(); t += threads)
            tiles[t] = encodeLosslessJpegTile(mosaic.data(), o.width, o.height, uint32_t(t % across) * kTile,
                                              uint32_t(t / across) * kTile, kTile, kTile, o.losslessJpegStyle);
    };
    for (unsigned t = 1; t < threads; ++t) {
        try {
            workers.emplace_back(encodeFrom, t);
        } catch (const std::system_error&) {
            threads = t;
            break;
        }
    }
    encodeFrom(0);
    for (auto& w : workers) w.join();

    // The strip tags 273, 278 and 279 give way to the tile tags 322 to 325.
    std::erase_if(ifd0, [](const Entry& e) { return e.tag == 273 || e.tag == 278 || e.tag == 279; });
    for (auto& e : ifd0)
        if (e.tag == 259) e = shorts(259, {7});  // Compression: lossless JPEG
    // Offsets start as zeros so that the IFD's size is known before any tile position is.
    Entry offsets{324, kLong, static_cast<uint32_t>(tiles.size()), {}};
    Entry counts{325, kLong, static_cast<uint32_t>(tiles.size()), {}};
    for (const auto& tile : tiles) {
        put32(offsets.data, 0);
        put32(counts.data, static_cast<uint32_t>(tile.size()));
    }
    ifd0.push_back(longs(322, {kTile}));
    ifd0.push_back(longs(323, {kTile}));
    ifd0.push_back(offsets);
    ifd0.push_back(counts);

    const size_t ifd0At = 8;
    const size_t exifAt = ifd0At + ifdSize(ifd0);
    // Tile data starts on a 16-byte boundary after both IFDs.
    size_t at = (exifAt + ifdSize(exif) + 15) & ~size_t{15};
    const size_t dataAt = at;
    for (size_t t = 0; t < tiles.size(); ++t) {
        // Each tile offset is written little-endian into the copy held here.
        for (int b = 0; b < 4; ++b) offsets.data[4 * t + b] = static_cast<uint8_t>(at >> (8 * b));
        at += tiles[t].size();
    }
    if (at > 0xFFFFFFFFull) return {};
    // The offsets pushed earlier were a copy, so the entry is replaced. Only values change, not
    // sizes, so the exifAt and dataAt computed above stay valid.
    for (auto& e : ifd0) {
        if (e.tag == 324) e = offsets;
        if (e.tag == 34665) e.data = {}, put32(e.data, static_cast<uint32_t>(exifAt));
    }
    std::vector<uint8_t> file;
    file.reserve(at);
    file.insert(file.end(), {'I', 'I', 42, 0});
    put32(file, static_cast<uint32_t>(ifd0At));
    appendIfd(file, ifd0, 0);
    appendIfd(file, exif, 0);
    // Zero bytes fill the gap up to the aligned tile data.
    file.resize(dataAt, 0);
    for (const auto& tile : tiles) file.insert(file.end(), tile.begin(), tile.end());
    return file;
}

std::vector<uint8_t> makeDng(const DngOptions& o) {
    if (!checkOptions(o).empty()) return {};
    try {
        const std::array<double, 3> neutral = asShotNeutral(o);
        // checkOptions bounds this product, so it fits in 32 bits.
        const uint32_t stripBytes = o.width * o.height * 2;
        uint8_t pattern[4];
        int colours[4];
        for (int i = 0; i < 4; ++i) {
            // CFAPattern uses 0, 1 and 2 for red, green and blue, matching the CFAPlaneColor
            // written below.
            colours[i] = cfaColour(o.cfa[i]);
            pattern[i] = static_cast<uint8_t>(colours[i]);
        }

        std::vector<Entry> ifd0;
        ifd0.push_back(longs(254, {0}));         // NewSubFileType: main image
        ifd0.push_back(longs(256, {o.width}));
        ifd0.push_back(longs(257, {o.height}));
        ifd0.push_back(shorts(258, {16}));       // BitsPerSample
        ifd0.push_back(shorts(259, {1}));        // Compression: none
        ifd0.push_back(shorts(262, {32803}));    // PhotometricInterpretation: CFA
        ifd0.push_back(ascii(271, o.make));
        ifd0.push_back(ascii(272, o.model));
        ifd0.push_back(longs(273, {0}));         // StripOffsets, filled in below
        ifd0.push_back(shorts(274, {o.orientation}));
        ifd0.push_back(shorts(277, {1}));        // SamplesPerPixel
        ifd0.push_back(longs(278, {o.height}));  // RowsPerStrip: one strip
        ifd0.push_back(longs(279, {stripBytes}));
        ifd0.push_back(shorts(284, {1}));        // PlanarConfiguration: chunky
        ifd0.push_back(ascii(305, "rawkiln synthetic_dng"));
        ifd0.push_back(shorts(33421, {2, 2}));   // CFARepeatPatternDim
        ifd0.push_back(bytes(33422, kByte, {pattern, pattern + 4}));
        ifd0.push_back(longs(34665, {0}));       // ExifIFD, filled in below
        ifd0.push_back(bytes(50706, kByte, {1, 4, 0, 0}));  // DNGVersion
        ifd0.push_back(bytes(50707, kByte, {1, 1, 0, 0}));  // DNGBackwardVersion
        // Falls back to make and model joined by a space.
        ifd0.push_back(ascii(50708, o.uniqueCameraModel.empty() ? o.make + " " + o.model : o.uniqueCameraModel));
        ifd0.push_back(bytes(50710, kByte, {0, 1, 2}));     // CFAPlaneColor
        ifd0.push_back(shorts(50711, {1}));                 // CFALayout: rectangular
        ifd0.push_back(shorts(50713, {1, 1}));              // BlackLevelRepeatDim
        ifd0.push_back(shorts(50714, {o.black}));
        ifd0.push_back(shorts(50717, {o.white}));
        // checkOptions guarantees the height is set whenever the width is.
        if (o.cropWidth > 0) {
            ifd0.push_back(longs(50719, {o.cropX, o.cropY}));
            ifd0.push_back(longs(50720, {o.cropWidth, o.cropHeight}));
        }
        ifd0.push_back(srationals(50721, {o.colorMatrix1.begin(), o.colorMatrix1.end()}, kMatrixDenominator));
        if (o.writeAsShotNeutral) {
            ifd0.push_back(rationals(50728, {neutral.begin(), neutral.end()}, kNeutralDenominator));
        }
        ifd0.push_back(shorts(50778, {21}));                // CalibrationIlluminant1: D65
        if (!o.opcodeList1.empty()) ifd0.push_back(bytes(51008, kUndefined, o.opcodeList1));
        if (!o.opcodeList2.empty()) ifd0.push_back(bytes(51009, kUndefined, o.opcodeList2));
        if (!o.opcodeList3.empty()) ifd0.push_back(bytes(51022, kUndefined, o.opcodeList3));
        const std::vector<Entry> exif = exifEntries(o);
        if (o.losslessJpeg) return tiledLosslessDng(o, ifd0, exif, colours);

        const size_t ifd0At = 8;
        const size_t exifAt = ifd0At + ifdSize(ifd0);
        // The strip starts on a 16-byte boundary after both IFDs.
        const size_t stripAt = (exifAt + ifdSize(exif) + 15) & ~size_t{15};
        if (stripAt + stripBytes > 0xFFFFFFFFull) return {};
        for (auto& e : ifd0) {
            // Both entries hold one LONG stored inline, so patching them keeps the IFD sizes that
            // the offsets were computed from.
            if (e.tag == 273) e.data = {}, put32(e.data, static_cast<uint32_t>(stripAt));
            if (e.tag == 34665) e.data = {}, put32(e.data, static_cast<uint32_t>(exifAt));
        }

        std::vector<uint8_t> file;
        file.reserve(stripAt + stripBytes);
        file.insert(file.end(), {'I', 'I', 42, 0});
        put32(file, static_cast<uint32_t>(ifd0At));
        appendIfd(file, ifd0, 0);
        appendIfd(file, exif, 0);
        // The strip is zero-filled and then rendered in place by fillMosaic, with no second copy.
        file.resize(stripAt + stripBytes, 0);

        MosaicJob job{&o, srgbToCamera(o), {colours[0], colours[1], colours[2], colours[3]}, file.data() + stripAt};
        fillMosaic(job);
        return file;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

bool writeDng(const std::string& path, const DngOptions& options) {
    // Invalid options produce no data, so no file is created.
    const std::vector<uint8_t> data = makeDng(options);
    if (data.empty()) return false;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    const bool closed = std::fclose(f) == 0;
    // A failed write or close removes the partial file before returning false.
    if (!(written && closed)) {
        std::remove(path.c_str());
        return false;
    }
    return true;
}

}  // namespace synth
