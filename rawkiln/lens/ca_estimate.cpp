// SPDX-License-Identifier: GPL-3.0-or-later
// Lateral chromatic aberration from the image (see ca_estimate.h): edge
// samples across the radius, a shift of red and blue against green at
// each, and a robust fit of the radial scale to the shifts.
#include "lens/ca_estimate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/parallel_rows.h"

namespace rawkiln {

namespace {

// Candidate pixels are taken on a grid of about this many pixels.
constexpr double kCandidates = 250000.0;
// A profile along the radius: samples every half pixel, this many either
// side of the edge's pixel.
constexpr int kHalfSamples = 12;
constexpr float kSampleStep = 0.5f;
// Edges nearer the centre than this fraction of the corner's radius say
// little about a scale and are not used.
constexpr double kInnerRadius = 0.25;
// Profiles with a value above this (in any channel) may be clipped.
constexpr float kClipLevel = 0.95f;
// Fewest edges a scale is fitted on, and the largest scale's offset from 1
// taken for a lens's (beyond it the fit has found something else).
constexpr std::size_t kFewestEdges = 64;
constexpr double kLargestOffset = 0.004;
// A scale that would move no pixel by more than this is no correction.
constexpr double kSmallestShift = 0.05;
// Passes on red and blue rescaled by the scales so far: until a pass moves
// the corners' shift by less than this many pixels, at most kMostPasses.
// (On generated files the second pass settles; on the corpus's camera
// files each pass finds only part of what is left.)
constexpr double kSettledShift = 0.01;
// The radius's square and cube join the fit where they change the fitted
// shift by more than this many pixels within the edges' radii, and those
// span this much of half the shorter side (from the 5th to the 95th
// percentile).
constexpr double kTermShift = 0.05;
constexpr double kNarrowestSpan = 0.3;
// And where that change is this many times its standard error as the
// edges' scatter gives it (taking each edge for independent). Both by
// measurement: false changes of 0.03 px at 10 errors (pure scales drawn
// without a mosaic), of 0.05 px at 4.6 (the generated DNG's default chart
// without aberration, whose pixel-sharp edges read false shifts); the
// G2's red 0.17 px at 18 errors, its blue 0.06-0.1 px at 9-12.
constexpr double kTermErrors = 8.0;
constexpr int kMostPasses = 6;

struct Plane {
    const float* rgba;
    int width, height, channel;

    float at(int x, int y) const { return rgba[4 * (std::size_t(y) * std::size_t(width) + std::size_t(x)) + std::size_t(channel)]; }

    // Bilinear, positions clamped to the image.
    float bilinear(float x, float y) const
    {
        // (NaN to the first pixel, so the conversions below are defined.)
        x = x > 0.0f ? std::min(x, float(width - 1)) : 0.0f;
        y = y > 0.0f ? std::min(y, float(height - 1)) : 0.0f;
        const int x0 = std::min(int(x), width - 2), y0 = std::min(int(y), height - 2);
        const float fx = x - float(x0), fy = y - float(y0);
        const float top = at(x0, y0) + fx * (at(x0 + 1, y0) - at(x0, y0));
        const float bottom = at(x0, y0 + 1) + fx * (at(x0 + 1, y0 + 1) - at(x0, y0 + 1));
        return top + fy * (bottom - top);
    }
};

// The developed image's channels.
struct DevelopedSampler {
    Plane g, rb[2];

    float greenAt(int x, int y) const { return g.at(x, y); }
    float green(float x, float y) const { return g.bilinear(x, y); }
    float channel(int c, float x, float y) const { return rb[c].bilinear(x, y); }
    // Every channel is known at every pixel: red and blue are measured
    // against green itself.
    float reference(int, bool, float x, float y) const { return g.bilinear(x, y); }
};

// One colour's sites of a mosaic: the lattice of every other pixel of every
// other row from (ox, oy), bilinear between its own samples.
struct Lattice {
    const std::uint16_t* raw;
    std::size_t stride;
    int ox, oy, nx, ny;  // first site; sites a row and a column
    float black, gain;

    float site(int i, int j) const
    {
        return (float(raw[std::size_t(oy + 2 * j) * stride + std::size_t(ox + 2 * i)]) - black) * gain;
    }

    // At visible position (x, y), clamped to the lattice.
    float bilinear(float x, float y) const
    {
        float u = 0.5f * (x - float(ox)), v = 0.5f * (y - float(oy));
        u = u > 0.0f ? std::min(u, float(nx - 1)) : 0.0f;
        v = v > 0.0f ? std::min(v, float(ny - 1)) : 0.0f;
        const int i = std::min(int(u), nx - 2), j = std::min(int(v), ny - 2);
        const float fu = u - float(i), fv = v - float(j);
        const float top = site(i, j) + fu * (site(i + 1, j) - site(i, j));
        const float bottom = site(i, j + 1) + fu * (site(i + 1, j + 1) - site(i, j + 1));
        return top + fv * (bottom - top);
    }
};

// The mosaic's channels, each from its own sites: green the mean of its two
// lattices (whose offsets cancel each other's sampling phase).
struct MosaicSampler {
    Lattice greens[2], rb[2];

    float green(float x, float y) const { return 0.5f * (greens[0].bilinear(x, y) + greens[1].bilinear(x, y)); }

    // At a pixel (two or more pixels inside the area, as the edge test asks
    // for): a green site's own sample, else the mean of its four green
    // neighbours.
    float greenAt(int x, int y) const
    {
        for (const Lattice& l : greens) {
            if ((x & 1) == l.ox && (y & 1) == l.oy) {
                return l.site((x - l.ox) / 2, (y - l.oy) / 2);
            }
        }
        // The green on this row, and the one on the rows above and below.
        const int row = greens[0].oy == (y & 1) ? 0 : 1;
        const Lattice& across = greens[row];
        const Lattice& along = greens[1 - row];
        return 0.25f * (across.site((x - 1 - across.ox) / 2, (y - across.oy) / 2) +
                        across.site((x + 1 - across.ox) / 2, (y - across.oy) / 2) +
                        along.site((x - along.ox) / 2, (y - 1 - along.oy) / 2) +
                        along.site((x - along.ox) / 2, (y + 1 - along.oy) / 2));
    }
    float channel(int c, float x, float y) const { return rb[c].bilinear(x, y); }

    // Green as channel c's own lattice would see it, for an edge that runs
    // mostly along the rows (`alongRows`) or the columns: the green lattice
    // that shares c's rows (columns), read one pixel along the row (column)
    // either side of (x, y), the two averaged. Moved by that pixel, the
    // green sites lie where c's do, so a sharp edge falls between the same
    // pair of sites in both and both interpolations place it alike (at the
    // pair's midpoint, up to half a pixel off the edge); and the edge moves
    // by as much one way as the other, so the mean stays where it was.
    float reference(int c, bool alongRows, float x, float y) const
    {
        const Lattice& own = rb[c];
        const Lattice& l = alongRows ? (greens[0].oy == own.oy ? greens[0] : greens[1])
                                     : (greens[0].ox == own.ox ? greens[0] : greens[1]);
        const float dx = alongRows ? 1.0f : 0.0f, dy = alongRows ? 0.0f : 1.0f;
        return 0.5f * (l.bilinear(x + dx, y + dy) + l.bilinear(x - dx, y - dy));
    }
};

// One edge: its radius and the shift of red and blue along the radius
// (outwards positive); NaN where the channel's fit was refused.
struct EdgeShift {
    float radius;
    float shift[2];
};

constexpr int kProfile = 2 * kHalfSamples + 1;

// A place where green has an edge across the radius: the pixel, the
// radius's direction, green's profile along it, and the green profiles red
// and blue are measured against (Sampler::reference()).
struct EdgeSite {
    int x, y;
    float radius, ux, uy;
    bool alongRows;  // the edge runs closer to the rows than to the columns
    float green[kProfile];
    float reference[2][kProfile];
};

struct Geometry {
    float cx, cy, cornerRadius;
    float norm;  // half the shorter side: the models' unit radius
    int step;
};

// One colour's model as the passes sample it: scale(r) = v + (c + b n) n,
// n = r / norm.
struct Radial {
    double v = 1.0, c = 0.0, b = 0.0;

    float at(float r, float inverseNorm) const
    {
        const float n = r * inverseNorm;
        return float(v) + (float(c) + float(b) * n) * n;
    }
};

// Whether the green gradient at (x, y) is an edge across the radius: strong
// against the local level and mostly along the radius; with whether the
// edge runs closer to the rows (the gradient closer to the columns).
template <class Sampler>
bool radialEdge(const Sampler& s, int x, int y, float ux, float uy, bool& alongRows)
{
    const float gx = s.greenAt(x + 1, y) - s.greenAt(x - 1, y);
    const float gy = s.greenAt(x, y + 1) - s.greenAt(x, y - 1);
    const float radial = gx * ux + gy * uy;
    const float across = gy * ux - gx * uy;
    const float level = s.greenAt(x, y) + 0.02f;
    alongRows = std::fabs(gy) > std::fabs(gx);
    return std::fabs(radial) > 0.1f * level && std::fabs(radial) > 2.0f * std::fabs(across);
}

// Whether a green profile may be one clean edge: a clear rise between two
// flat ends (tested before red and blue are sampled at all).
bool cleanGreenEdge(const float* green)
{
    constexpr int n = kProfile;
    const float g0 = (green[0] + green[1] + green[2]) / 3.0f;
    const float g1 = (green[n - 1] + green[n - 2] + green[n - 3]) / 3.0f;
    const float rise = g1 - g0;
    if (!(std::fabs(rise) > 0.1f * (std::fabs(g0) + std::fabs(g1)) + 0.01f)) {
        return false;
    }
    for (int k = 0; k < 3; ++k) {
        if (std::fabs(green[k] - g0) > 0.05f * std::fabs(rise) || std::fabs(green[n - 1 - k] - g1) > 0.05f * std::fabs(rise)) {
            return false;
        }
    }
    return true;
}

// The shift d of `c` against `reference` along a profile across one edge
// (samples at t = -kHalfSamples..kHalfSamples half-pixels), for
// c(t) = a + b * reference(t - d): a and b from the flat ends of the
// profile, d from the area between c and a + b * reference, over the
// edge's height. The area is kept by any linear interpolation of the
// samples, as the demosaic's of red and blue between their sites. Whether
// the edge is one to measure is judged against `green`, one clean edge
// (cleanGreenEdge()), of which `reference` is c's own view
// (Sampler::reference()); NaN when `c` is not such an edge.
float profileShift(const float* green, const float* reference, const float* c)
{
    constexpr int n = kProfile;
    const float g0 = (green[0] + green[1] + green[2]) / 3.0f;
    const float g1 = (green[n - 1] + green[n - 2] + green[n - 3]) / 3.0f;
    const float c0 = (c[0] + c[1] + c[2]) / 3.0f;
    const float c1 = (c[n - 1] + c[n - 2] + c[n - 3]) / 3.0f;
    const float rise = g1 - g0;
    // The channel's ends flat too.
    for (int k = 0; k < 3; ++k) {
        if (std::fabs(c[k] - c0) > 0.1f * std::fabs(rise) || std::fabs(c[n - 1 - k] - c1) > 0.1f * std::fabs(rise)) {
            return NAN;
        }
    }
    // Nearly neutral edges only: colour edges break the demosaic's
    // assumption of smooth colour differences, and their red and blue
    // are shifted by it.
    const double b = double(c1 - c0) / double(rise);
    if (!(b > 0.8 && b < 1.25) || std::fabs(c0 - g0) > 0.15f * std::fabs(rise) ||
        std::fabs(c1 - g1) > 0.15f * std::fabs(rise)) {
        return NAN;
    }
    // The reference rises as green does (it is green, from fewer sites).
    const float r0 = (reference[0] + reference[1] + reference[2]) / 3.0f;
    const float r1 = (reference[n - 1] + reference[n - 2] + reference[n - 3]) / 3.0f;
    if (!((r1 - r0) / rise > 0.5f)) {
        return NAN;
    }
    const double scale = double(c1 - c0) / double(r1 - r0);
    double area = 0;
    for (int k = 0; k < n; ++k) {
        area += double(c[k] - c0) - scale * double(reference[k] - r0);
    }
    const double d = -area * kSampleStep / double(c1 - c0);
    return std::fabs(d) < 2.0 ? float(d) : NAN;
}

// The green edges of rows begin..end of the candidate grid.
template <class Sampler>
void edgeSitesOfRows(const Sampler& s, int width, const Geometry& geo, int begin, int end, std::vector<EdgeSite>& out)
{
    const int margin = kHalfSamples + 4;
    for (int j = begin; j < end; ++j) {
        const int y = margin + j * geo.step;
        for (int x = margin; x < width - margin; x += geo.step) {
            const float dx = float(x) - geo.cx, dy = float(y) - geo.cy;
            const float r = std::sqrt(dx * dx + dy * dy);
            if (r < float(kInnerRadius) * geo.cornerRadius) {
                continue;
            }
            const float ux = dx / r, uy = dy / r;
            bool alongRows = false;
            if (!radialEdge(s, x, y, ux, uy, alongRows)) {
                continue;
            }
            EdgeSite e{x, y, r, ux, uy, alongRows, {}, {}};
            bool clipped = false;
            for (int k = 0; k < kProfile; ++k) {
                const float t = kSampleStep * float(k - kHalfSamples);
                e.green[k] = s.green(float(x) + t * ux, float(y) + t * uy);
                clipped = clipped || e.green[k] > kClipLevel;
            }
            if (clipped || !cleanGreenEdge(e.green)) {
                continue;
            }
            for (int k = 0; k < kProfile; ++k) {
                const float t = kSampleStep * float(k - kHalfSamples);
                for (int c = 0; c < 2; ++c) {
                    e.reference[c][k] = s.reference(c, alongRows, float(x) + t * ux, float(y) + t * uy);
                }
            }
            out.push_back(e);
        }
    }
}

// Red's and blue's shifts at one green edge, sampled at
// centre + scale(|p - centre|) * (p - centre); false when neither is usable.
template <class Sampler>
bool edgeShift(const Sampler& s, const Geometry& geo, const Radial model[2], const EdgeSite& e, EdgeShift& out)
{
    float c[2][kProfile];
    const float inverseNorm = 1.0f / geo.norm;
    for (int k = 0; k < kProfile; ++k) {
        const float t = kSampleStep * float(k - kHalfSamples);
        const float px = float(e.x) + t * e.ux, py = float(e.y) + t * e.uy;
        const float r = std::hypot(px - geo.cx, py - geo.cy);
        for (int ch = 0; ch < 2; ++ch) {
            const float scale = model[ch].at(r, inverseNorm);
            c[ch][k] = s.channel(ch, geo.cx + scale * (px - geo.cx), geo.cy + scale * (py - geo.cy));
            if (c[ch][k] > kClipLevel) {
                return false;
            }
        }
    }
    out.radius = e.radius;
    out.shift[0] = profileShift(e.green, e.reference[0], c[0]);
    out.shift[1] = profileShift(e.green, e.reference[1], c[1]);
    return out.shift[0] == out.shift[0] || out.shift[1] == out.shift[1];
}

double median(std::vector<double> v)
{
    if (v.empty()) {
        return 0.0;
    }
    const std::size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(mid), v.end());
    return v[mid];
}

// A fit of one channel's shifts over the radius: shift = norm * (a[0] n +
// a[1] n^2 + a[2] n^3), n = r / norm, the first `terms` of a non-zero.
struct ShiftFit {
    bool found = false;
    int terms = 0;
    double a[3] = {0.0, 0.0, 0.0};
    double normal[3][3] = {};  // the last round's normal matrix
    double deviation = 0;      // and its kept edges' robust deviation (pixels)

    double at(double n) const { return ((a[2] * n + a[1]) * n + a[0]) * n; }
};

// Solves the terms x terms system m x = v (Gaussian elimination with
// partial pivoting); false when it is singular.
bool solve(double m[3][3], double v[3], int terms, double x[3])
{
    for (int col = 0; col < terms; ++col) {
        int pivot = col;
        for (int row = col + 1; row < terms; ++row) {
            if (std::fabs(m[row][col]) > std::fabs(m[pivot][col])) {
                pivot = row;
            }
        }
        if (!(std::fabs(m[pivot][col]) > 1e-12)) {
            return false;
        }
        std::swap(m[pivot], m[col]);
        std::swap(v[pivot], v[col]);
        for (int row = col + 1; row < terms; ++row) {
            const double f = m[row][col] / m[col][col];
            for (int k = col; k < terms; ++k) {
                m[row][k] -= f * m[col][k];
            }
            v[row] -= f * v[col];
        }
    }
    for (int row = terms - 1; row >= 0; --row) {
        double sum = v[row];
        for (int k = row + 1; k < terms; ++k) {
            sum -= m[row][k] * x[k];
        }
        x[row] = sum / m[row][row];
    }
    return true;
}

// Least squares of the shifts y (in units of norm) on the first `terms`
// powers of n, starting from `fit`, refitted `rounds` times on the edges
// within three robust deviations of the fit so far (`norm` turns the
// residuals into pixels). Not found when fewer than kFewestEdges are kept.
ShiftFit robustFit(const std::vector<double>& n, const std::vector<double>& y, double norm, int terms, ShiftFit fit,
                   int rounds)
{
    fit.terms = terms;
    fit.found = false;
    std::vector<double> residual(n.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < n.size(); ++i) {
            residual[i] = norm * std::fabs(y[i] - fit.at(n[i]));
        }
        const double limit = 3.0 * 1.4826 * median(residual) + 1e-6;
        double m[3][3] = {}, v[3] = {};
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n.size(); ++i) {
            if (residual[i] <= limit) {
                const double p[3] = {n[i], n[i] * n[i], n[i] * n[i] * n[i]};
                for (int r = 0; r < terms; ++r) {
                    for (int c = 0; c < terms; ++c) {
                        m[r][c] += p[r] * p[c];
                    }
                    v[r] += p[r] * y[i];
                }
                ++kept;
            }
        }
        double x[3] = {0.0, 0.0, 0.0}, normal[3][3];
        std::copy(&m[0][0], &m[0][0] + 9, &normal[0][0]);
        if (kept < kFewestEdges * std::size_t(terms) || !solve(m, v, terms, x)) {
            return fit;
        }
        for (int k = 0; k < 3; ++k) {
            fit.a[k] = x[k];
        }
        std::copy(&normal[0][0], &normal[0][0] + 9, &fit.normal[0][0]);
        std::vector<double> left;
        for (std::size_t i = 0; i < n.size(); ++i) {
            if (residual[i] <= limit) {
                left.push_back(norm * std::fabs(y[i] - fit.at(n[i])));
            }
        }
        fit.deviation = 1.4826 * median(left);
    }
    fit.found = true;
    return fit;
}

// The fit of one channel's shifts: the scale alone (shift = s * radius),
// from the median of the edges' own scales; with the radius's square and
// cube too where they change the fitted shift by more than kTermShift
// pixels somewhere between the 5th and the 95th percentile of the edges'
// radii, and those span at least kNarrowestSpan of the unit radius. Not
// found when too few edges.
ShiftFit fitShifts(const std::vector<EdgeShift>& edges, int channel, double norm)
{
    std::vector<double> n, y;
    for (const EdgeShift& e : edges) {
        if (e.shift[channel] == e.shift[channel]) {
            n.push_back(double(e.radius) / norm);
            y.push_back(double(e.shift[channel]) / norm);
        }
    }
    if (n.size() < kFewestEdges) {
        return {};
    }
    std::vector<double> ratios(n.size());
    for (std::size_t i = 0; i < n.size(); ++i) {
        ratios[i] = y[i] / n[i];
    }
    ShiftFit start;
    start.a[0] = median(ratios);
    ShiftFit chosen = robustFit(n, y, norm, 1, start, 3);
    if (!chosen.found) {
        return chosen;
    }
    std::vector<double> sorted = n;
    std::sort(sorted.begin(), sorted.end());
    const double lo = sorted[sorted.size() / 20], hi = sorted[sorted.size() - 1 - sorted.size() / 20];
    if (hi - lo < kNarrowestSpan) {
        return chosen;
    }
    for (int terms = 2; terms <= 3; ++terms) {
        const ShiftFit more = robustFit(n, y, norm, terms, chosen, 4);
        if (!more.found) {
            break;
        }
        // The largest change, and its standard error as the kept edges'
        // scatter would give it were they independent (they are not: an
        // edge is met at many points of the grid, so it is only a relative
        // measure).
        double largest = 0, largestAt = lo;
        for (int k = 0; k <= 16; ++k) {
            const double at = lo + (hi - lo) * k / 16.0;
            const double d = norm * std::fabs(more.at(at) - chosen.at(at));
            if (d > largest) {
                largest = d;
                largestAt = at;
            }
        }
        double normal[3][3], p[3] = {largestAt, largestAt * largestAt, largestAt * largestAt * largestAt};
        double rhs[3] = {p[0], p[1], p[2]}, w[3] = {0.0, 0.0, 0.0};
        std::copy(&more.normal[0][0], &more.normal[0][0] + 9, &normal[0][0]);
        double q = 0;
        if (solve(normal, rhs, terms, w)) {
            for (int k = 0; k < terms; ++k) {
                q += p[k] * w[k];
            }
        }
        const double error = more.deviation * std::sqrt(std::max(q, 0.0));
        if (largest > kTermShift && largest > kTermErrors * error) {
            chosen = more;
        }
    }
    return chosen;
}
// The largest |shift| in pixels of scale(r) - 1 over radii from `from` to
// `to`, and the largest |scale(r) - 1| there.
void modelExtent(const Radial& m, double norm, double from, double to, double& shift, double& offset)
{
    shift = 0;
    offset = 0;
    for (int k = 0; k <= 64; ++k) {
        const double r = from + (to - from) * k / 64.0;
        const double n = r / norm;
        const double o = m.v - 1.0 + (m.c + m.b * n) * n;
        shift = std::max(shift, std::fabs(o * r));
        offset = std::max(offset, std::fabs(o));
    }
}

Geometry geometryOf(int width, int height)
{
    Geometry geo;
    geo.cx = 0.5f * float(width - 1);
    geo.cy = 0.5f * float(height - 1);
    geo.cornerRadius = std::hypot(geo.cx, geo.cy);
    geo.norm = 0.5f * float(std::min(width, height));
    geo.step = std::max(2, int(std::lround(std::sqrt(double(width) * height / kCandidates))));
    return geo;
}

// The green edges of the whole candidate grid, in row order whatever the
// threads.
template <class Sampler>
std::vector<EdgeSite> edgeSites(const Sampler& sampler, int width, int height, const Geometry& geo)
{
    const int margin = kHalfSamples + 4;
    const int rows = (height - 2 * margin + geo.step - 1) / geo.step;
    std::vector<std::vector<EdgeSite>> byRow(std::size_t(std::max(rows, 0)));
    parallelRows(rows, [&](int begin, int end) {
        for (int j = begin; j < end; ++j) {
            edgeSitesOfRows(sampler, width, geo, j, j + 1, byRow[std::size_t(j)]);
        }
    });
    std::vector<EdgeSite> sites;
    for (const std::vector<EdgeSite>& row : byRow) {
        sites.insert(sites.end(), row.begin(), row.end());
    }
    return sites;
}

// Each site's shifts sampled through `model`, in the sites' order; only the
// usable ones.
template <class Sampler>
std::vector<EdgeShift> shiftsOf(const Sampler& sampler, const Geometry& geo, const Radial model[2],
                                const std::vector<EdgeSite>& sites)
{
    std::vector<EdgeShift> shifts(sites.size());
    std::vector<char> usable(sites.size());
    parallelRows(int(sites.size()), [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            usable[std::size_t(i)] = edgeShift(sampler, geo, model, sites[std::size_t(i)], shifts[std::size_t(i)]);
        }
    });
    std::vector<EdgeShift> edges;
    for (std::size_t i = 0; i < sites.size(); ++i) {
        if (usable[i]) {
            edges.push_back(shifts[i]);
        }
    }
    return edges;
}

// The passes and the plausibility rules on a width x height image.
template <class Sampler>
LateralCa estimate(const Sampler& sampler, int width, int height)
{
    const Geometry geo = geometryOf(width, height);
    const double norm = geo.norm, corner = geo.cornerRadius;
    const std::vector<EdgeSite> sites = edgeSites(sampler, width, height, geo);
    Radial model[2];
    bool found[2] = {false, false};
    for (int pass = 0; pass < kMostPasses; ++pass) {
        const std::vector<EdgeShift> edges = shiftsOf(sampler, geo, model, sites);
        double largest = 0;
        for (int ch = 0; ch < 2; ++ch) {
            const ShiftFit f = fitShifts(edges, ch, norm);
            found[ch] = f.found;
            if (found[ch]) {
                // A shift of d(n) more at green's radius n is a scale of
                // d(n) / n more there.
                model[ch].v += f.a[0];
                model[ch].c += f.a[1];
                model[ch].b += f.a[2];
                const Radial step{1.0 + f.a[0], f.a[1], f.a[2]};
                double shift = 0, offset = 0;
                modelExtent(step, norm, 0.0, corner, shift, offset);
                largest = std::max(largest, shift);
            }
        }
        if (pass > 0 && largest < kSettledShift) {
            break;
        }
    }
    LateralCa ca;
    for (int ch = 0; ch < 2; ++ch) {
        double shift = 0, offset = 0, unused = 0;
        modelExtent(model[ch], norm, 0.0, corner, shift, unused);
        modelExtent(model[ch], norm, kInnerRadius * corner, corner, unused, offset);
        const bool plausible = found[ch] && shift >= kSmallestShift && offset <= kLargestOffset;
        float& scale = ch == 0 ? ca.red : ca.blue;
        float* terms = ch == 0 ? ca.redTerms : ca.blueTerms;
        scale = plausible ? float(model[ch].v) : 1.0f;
        terms[0] = plausible ? float(model[ch].c) : 0.0f;
        terms[1] = plausible ? float(model[ch].b) : 0.0f;
    }
    return ca;
}

}  // namespace

LateralCa estimateLateralCa(const FloatImage& image)
{
    if (image.rgba == nullptr || image.width < 64 || image.height < 64) {
        return {};
    }
    const DevelopedSampler sampler{{image.rgba, image.width, image.height, 1},
                                   {{image.rgba, image.width, image.height, 0}, {image.rgba, image.width, image.height, 2}}};
    return estimate(sampler, image.width, image.height);
}

float lateralCaScale(const LateralCa& ca, int colour, float radius, int width, int height)
{
    const float* terms = colour == 0 ? ca.redTerms : ca.blueTerms;
    const float n = radius / (0.5f * float(std::max(1, std::min(width, height))));
    return (colour == 0 ? ca.red : ca.blue) + (terms[0] + terms[1] * n) * n;
}

bool lateralCaIsNone(const LateralCa& ca)
{
    return ca.red == 1.0f && ca.blue == 1.0f && ca.redTerms[0] == 0.0f && ca.redTerms[1] == 0.0f &&
           ca.blueTerms[0] == 0.0f && ca.blueTerms[1] == 0.0f;
}

namespace {

// The mosaic's sampler; false when it is not one the estimate reads.
bool mosaicSampler(const CaMosaic& m, MosaicSampler& sampler)
{
    if (m.raw == nullptr || m.width < 64 || m.height < 64 || m.stride < std::size_t(m.width)) {
        return false;
    }
    // The sites of each colour: one red, one blue, two greens in the 2x2.
    int greens = 0, reds = 0, blues = 0;
    sampler = MosaicSampler{};
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            const int colour = m.cfa[r][c];
            if (colour < 0 || colour > 2) {
                return false;
            }
            Lattice l{m.raw, m.stride, c, r, (m.width - c + 1) / 2, (m.height - r + 1) / 2, m.black[r][c], m.gain[colour]};
            if (colour == 1) {
                if (greens < 2) {
                    sampler.greens[greens] = l;
                }
                ++greens;
            } else {
                sampler.rb[colour / 2] = l;
                ++(colour == 0 ? reds : blues);
            }
        }
    }
    return greens == 2 && reds == 1 && blues == 1;
}

}  // namespace

LateralCa estimateLateralCaOnMosaic(const CaMosaic& m)
{
    MosaicSampler sampler;
    if (!mosaicSampler(m, sampler)) {
        return {};
    }
    return estimate(sampler, m.width, m.height);
}

std::vector<LateralCaEdge> lateralCaEdgesOnMosaic(const CaMosaic& m)
{
    MosaicSampler sampler;
    if (!mosaicSampler(m, sampler)) {
        return {};
    }
    const Geometry geo = geometryOf(m.width, m.height);
    const Radial none[2];
    std::vector<LateralCaEdge> out;
    for (const EdgeShift& e : shiftsOf(sampler, geo, none, edgeSites(sampler, m.width, m.height, geo))) {
        out.push_back({e.radius, {e.shift[0], e.shift[1]}});
    }
    return out;
}

}  // namespace rawkiln
