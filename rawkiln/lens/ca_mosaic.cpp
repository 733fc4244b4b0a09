// SPDX-License-Identifier: GPL-3.0-or-later
// Lateral chromatic aberration corrected on the mosaic (see ca_mosaic.h):
// per band of rows, a pipeline of rings of rows (levelled samples, the red
// and blue sites' second differences, the full green plane, the sites'
// colour differences), each stage some rows behind the one it reads, and
// the corrected sites of the row at its end.
#include "lens/ca_mosaic.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/parallel_rows.h"

namespace rawkiln {

namespace {

// Scales further from 1 than this are not a lens's (the estimate stops at
// 0.4 %).
constexpr double kLargestOffset = 0.01;
// Keeps the direction weights defined where both directions are flat
// (fourth powers of differences).
constexpr float kFlat = 1e-12f;
// The local linear fit of a colour on green (as the demosaic's): where
// green varies by less than this (a variance) over the fit's sites, the
// slope falls back to 1, a plain colour difference; it is kept within
// +-kMaxSlope.
constexpr float kFitEps = 1e-4f;
constexpr float kMaxSlope = 4.0f;

int mirror(int i, int n)
{
    if (i < 0) {
        i = -i;
    }
    if (i >= n) {
        i = 2 * (n - 1) - i;
    }
    return i;
}

struct Mosaic {
    const std::uint16_t* raw;
    std::size_t stride;
    int width, height;
    int colour[2][2];  // 0 red, 1 green, 2 blue
    float black[2][2];
    float gain[2][2];  // of the site's colour
    float cx, cy;
    // Red's and blue's scale at n = radius * inverseNorm: model[c][0] +
    // (model[c][1] + model[c][2] * n) * n; `radial` where the terms are not 0.
    float model[2][3];
    bool radial[2];
    float inverseNorm;
    // Rows a source position may lie from its own row, rounded up, and
    // three more (the fit's lattice rows around the bilinear cell, Catmull-
    // Rom's).
    int reach;

    // The first red or blue site of row y, and how many a row holds.
    int firstSite(int y) const { return colour[y & 1][0] == 1 ? 1 : 0; }
    int sites(int y) const { return (width - firstSite(y) + 1) / 2; }
    // Row y's red or blue: 0 or 1.
    int colourOf(int y) const { return colour[y & 1][firstSite(y)] / 2; }
    // Colour c's scale at (dx, dy) from the centre.
    float scaleAt(int c, float dx, float dy) const
    {
        if (!radial[c]) {
            return model[c][0];
        }
        const float n = std::sqrt(dx * dx + dy * dy) * inverseNorm;
        return model[c][0] + (model[c][1] + model[c][2] * n) * n;
    }
};

// The rows of a plane kept in a ring, addressed by image row; each row
// with `pad` entries before and after it.
struct Ring {
    std::vector<float> data;
    int rows = 0;
    std::size_t pitch = 0, pad = 0;

    void reset(int ringRows, std::size_t rowWidth, std::size_t rowPad = 0)
    {
        rows = ringRows;
        pad = rowPad;
        pitch = rowWidth + 2 * rowPad;
        data.assign(std::size_t(ringRows) * pitch, 0.0f);
    }
    float* row(int y) { return data.data() + std::size_t(y % rows) * pitch + pad; }
    const float* row(int y) const { return data.data() + std::size_t(y % rows) * pitch + pad; }
};

// Sites s = begin..end - 1 of a row whose source column is stride * s +
// offset and whose source row is `row` (runs over which the loops read
// their rows contiguously).
struct Run {
    int begin, end, offset, row;
};

// Where the sites of one row take their sources: each site's fractions
// between its source columns and rows, its first source column less
// stride * site, its first source row, and the runs of sites those give.
struct SiteRuns {
    std::vector<float> fraction, fractionV;
    std::vector<int> offset, sourceRow;
    std::vector<Run> runs;

    void reset(std::size_t sites)
    {
        fraction.resize(sites);
        fractionV.resize(sites);
        offset.resize(sites);
        sourceRow.resize(sites);
    }
};

// A band's rings and scratch rows.
struct Work {
    Ring value;       // levelled samples, two mirrored ones either side
    Ring second;      // at the red or blue sites: the row's second differences, then the column's
    Ring green;       // every pixel, one mirrored either side
    Ring difference;  // at the red or blue sites
    Ring moments;     // at the red or blue sites: sums over the row's sites s - 1..s + 2 of C, G, C G and G G
    // The red or blue sites' sources on their own lattice, made once a row
    // (its green and its corrected sites read them), kept as the rings are.
    std::vector<SiteRuns> lattice;
    SiteRuns toGreen;  // their sources on green, for the row at hand
    SiteRuns& latticeOf(int y) { return lattice[std::size_t(y) % lattice.size()]; }
};

// The runs of a row's n sites, from `source(s, fu, fv, row)`, which gives
// site s's first source column, its first source row and the fractions.
template <class Source>
void siteRuns(int n, int stride, Source source, SiteRuns& out)
{
    int* offset = out.offset.data();
    int* sourceRow = out.sourceRow.data();
    float* fu = out.fraction.data();
    float* fv = out.fractionV.data();
    for (int s = 0; s < n; ++s) {
        offset[s] = source(s, fu[s], fv[s], sourceRow[s]) - stride * s;
    }
    out.runs.clear();
    int begin = 0;
    for (int s = 1; s <= n; ++s) {
        if (s == n || offset[s] != offset[begin] || sourceRow[s] != sourceRow[begin]) {
            out.runs.push_back({begin, s, offset[begin], sourceRow[begin]});
            begin = s;
        }
    }
}

// Position p clamped to 0..count - 1, the first of the two samples around
// it (at most count - 2) and the fraction between them.
inline int cell(float p, int count, float& fraction)
{
    p = p > 0.0f ? std::min(p, float(count - 1)) : 0.0f;
    const int i = std::min(int(p), count - 2);
    fraction = p - float(i);
    return i;
}

// Runs of row y's red or blue sites by where their source positions,
// centre + scale * (site - centre), lie on their colour's lattice (the
// sites of the rows and columns of that parity): the lattice column and
// row of the bilinear cell's first corner, and the fractions.
void latticeRuns(const Mosaic& m, int y, SiteRuns& out)
{
    const int ox = m.firstSite(y), oy = y & 1, c = m.colourOf(y);
    const int columns = (m.width - ox + 1) / 2, rows = (m.height - oy + 1) / 2;
    const float dy = float(y) - m.cy;
    siteRuns(m.sites(y), 1, [&](int s, float& fu, float& fv, int& j) {
        const float dx = float(ox + 2 * s) - m.cx;
        const float k = m.scaleAt(c, dx, dy);
        j = cell(0.5f * (m.cy + k * dy - float(oy)), rows, fv);
        return cell(0.5f * (m.cx + k * dx - float(ox)), columns, fu);
    }, out);
}

// Runs of row y's red or blue sites q by where green shows what q's colour
// shows, centre + (q - centre) / scale at that point's radius (the scale
// at q's radius, then at the radius that gives): the pixel column and row
// of the cell's first corner and the fractions.
void greenRuns(const Mosaic& m, int y, SiteRuns& out)
{
    const int first = m.firstSite(y), c = m.colourOf(y);
    const float dy = float(y) - m.cy;
    siteRuns(m.sites(y), 2, [&](int s, float& fu, float& fv, int& row) {
        const float dx = float(first + 2 * s) - m.cx;
        float inverse = 1.0f / m.scaleAt(c, dx, dy);
        if (m.radial[c]) {
            inverse = 1.0f / m.scaleAt(c, dx * inverse, dy * inverse);
        }
        row = cell(m.cy + dy * inverse, m.height, fv);
        return cell(m.cx + dx * inverse, m.width, fu);
    }, out);
}

// Row y levelled and clipped as the demosaic loads it.
void valueRow(const Mosaic& m, int y, float* out)
{
    const std::uint16_t* raw = m.raw + std::size_t(y) * m.stride;
    const int w = m.width;
    const float black0 = m.black[y & 1][0], black1 = m.black[y & 1][1];
    const float gain0 = m.gain[y & 1][0], gain1 = m.gain[y & 1][1];
    for (int x = 0; x + 1 < w; x += 2) {
        out[x] = std::min(1.0f, std::max(0.0f, (float(raw[x]) - black0) * gain0));
        out[x + 1] = std::min(1.0f, std::max(0.0f, (float(raw[x + 1]) - black1) * gain1));
    }
    if (w & 1) {
        out[w - 1] = std::min(1.0f, std::max(0.0f, (float(raw[w - 1]) - black0) * gain0));
    }
    out[-2] = out[2];
    out[-1] = out[1];
    out[w] = out[w - 2];
    out[w + 1] = out[w - 3];
}

// At each red or blue site of row y, its colour's second difference along
// the row and along the column (its own lattice's neighbours).
void secondRow(const Mosaic& m, const Ring& value, int y, float* out)
{
    const int n = m.sites(y), first = m.firstSite(y);
    const float* row = value.row(y);
    const float* up = value.row(mirror(y - 2, m.height));
    const float* down = value.row(mirror(y + 2, m.height));
    for (int s = 0, x = first; s < n; ++s, x += 2) {
        const float c2 = 2.0f * row[x];
        out[s] = c2 - row[x - 2] - row[x + 2];
        out[n + s] = c2 - up[x] - down[x];
    }
}

// Green at every pixel of row y: the green sites' samples; at a red or
// blue site the two green neighbours' mean along the row or the column,
// plus a quarter of the site colour's second difference that way (taken at
// the site's corrected position, where that colour shows what green shows
// here; held to the two neighbours' range), the two blended by how little
// green and that colour change each way.
void greenRow(const Mosaic& m, Work& work, int y, float* g)
{
    const int w = m.width, first = m.firstSite(y), n = m.sites(y);
    const float* row = work.value.row(y);
    const float* up = work.value.row(mirror(y - 1, m.height));
    const float* down = work.value.row(mirror(y + 1, m.height));
    for (int x = 1 - first; x < w; x += 2) {
        g[x] = row[x];
    }
    SiteRuns& lattice = work.latticeOf(y);
    latticeRuns(m, y, lattice);
    const float* fraction = lattice.fraction.data();
    const float* fractionV = lattice.fractionV.data();
    for (const Run& run : lattice.runs) {
        const float* s0 = work.second.row((y & 1) + 2 * run.row);
        const float* s1 = work.second.row((y & 1) + 2 * run.row + 2);
        const float* rowTop = s0 + run.offset;
        const float* rowBottom = s1 + run.offset;
        const float* columnTop = s0 + n + run.offset;
        const float* columnBottom = s1 + n + run.offset;
        for (int s = run.begin; s < run.end; ++s) {
            const float fu = fraction[s], fv = fractionV[s];
            const int x = first + 2 * s;
            const float rt = rowTop[s] + fu * (rowTop[s + 1] - rowTop[s]);
            const float rb = rowBottom[s] + fu * (rowBottom[s + 1] - rowBottom[s]);
            const float ct = columnTop[s] + fu * (columnTop[s + 1] - columnTop[s]);
            const float cb = columnBottom[s] + fu * (columnBottom[s + 1] - columnBottom[s]);
            const float alongRow = rt + fv * (rb - rt), alongColumn = ct + fv * (cb - ct);
            const float left = row[x - 1], right = row[x + 1], above = up[x], below = down[x];
            const float dh = std::fabs(left - right) + std::fabs(alongRow);
            const float dv = std::fabs(above - below) + std::fabs(alongColumn);
            const float h2 = dh * dh, v2 = dv * dv;
            const float h4 = h2 * h2 + kFlat, v4 = v2 * v2 + kFlat;
            const float byRow = v4 / (h4 + v4);
            const float eh = std::clamp(0.5f * (left + right) + 0.25f * alongRow, std::min(left, right), std::max(left, right));
            const float ev = std::clamp(0.5f * (above + below) + 0.25f * alongColumn, std::min(above, below), std::max(above, below));
            g[x] = byRow * eh + (1.0f - byRow) * ev;
        }
    }
    g[-1] = g[1];
    g[w] = g[w - 2];
}

void cubicWeights(float t, float w[4])
{
    const float t2 = t * t, t3 = t2 * t;
    w[0] = 0.5f * (-t + 2.0f * t2 - t3);
    w[1] = 0.5f * (2.0f - 5.0f * t2 + 3.0f * t3);
    w[2] = 0.5f * (t + 4.0f * t2 - 3.0f * t3);
    w[3] = 0.5f * (-t2 + t3);
}

// Each red or blue site q of row y: its colour difference to green where
// green shows what q's colour shows, C(q) - G(centre + (q - centre) / k),
// green Catmull-Rom there (so that a thin line's green keeps the height
// the red and blue samples on it have); and the sums the fit of the colour
// on that green takes from this row. The source positions of a row lie on
// one row: green is interpolated down the columns first.
void differenceRow(const Mosaic& m, Work& work, int y, float* d, float* moments)
{
    const int first = m.firstSite(y);
    greenRuns(m, y, work.toGreen);
    const float* row = work.value.row(y);
    const float* fraction = work.toGreen.fraction.data();
    const float* fractionV = work.toGreen.fractionV.data();
    for (const Run& run : work.toGreen.runs) {
        const float* rows[4];
        for (int b = 0; b < 4; ++b) {
            rows[b] = work.green.row(mirror(run.row - 1 + b, m.height)) + run.offset - 1;
        }
        for (int s = run.begin; s < run.end; ++s) {
            float wx[4], wy[4];
            cubicWeights(fraction[s], wx);
            cubicWeights(fractionV[s], wy);
            const int at = 2 * s;
            float g = 0.0f;
            for (int a = 0; a < 4; ++a) {
                const float column = wy[0] * rows[0][at + a] + wy[1] * rows[1][at + a] + wy[2] * rows[2][at + a] +
                                     wy[3] * rows[3][at + a];
                g += wx[a] * column;
            }
            d[s] = row[first + 2 * s] - g;
        }
    }
    // Each site's window s - 1..s + 2, the row's ends repeated.
    const int n = m.sites(y);
    float* sc = moments;
    float* sg = moments + n;
    float* scg = moments + 2 * n;
    float* sgg = moments + 3 * n;
    const auto site = [&](int s, float& c, float& g) {
        s = std::min(std::max(s, 0), n - 1);
        c = row[first + 2 * s];
        g = c - d[s];
    };
    for (int s = 0; s < n; ++s) {
        float c0, g0, c1, g1, c2, g2, c3, g3;
        if (s >= 1 && s + 2 < n) {
            c0 = row[first + 2 * s - 2], c1 = row[first + 2 * s], c2 = row[first + 2 * s + 2], c3 = row[first + 2 * s + 4];
            g0 = c0 - d[s - 1], g1 = c1 - d[s], g2 = c2 - d[s + 1], g3 = c3 - d[s + 2];
        } else {
            site(s - 1, c0, g0);
            site(s, c1, g1);
            site(s + 1, c2, g2);
            site(s + 2, c3, g3);
        }
        sc[s] = (c0 + c1) + (c2 + c3);
        sg[s] = (g0 + g1) + (g2 + g3);
        scg[s] = (c0 * g0 + c1 * g1) + (c2 * g2 + c3 * g3);
        sgg[s] = (g0 * g0 + g1 * g1) + (g2 * g2 + g3 * g3);
    }
}

// The corrected red or blue sites of row y, in raw units: the colour's
// four samples around the source position, bilinear, plus green's detail
// here beyond green's the same way where those samples show the scene,
// scaled by the slope of a linear fit of the colour on that green over the
// 4 x 4 sites around (1, a colour difference, where green is flat): so a
// dark rim beside a light coloured ground takes the rim's colour, not the
// ground's.
void correctedRow(const Mosaic& m, Work& work, int y, std::uint16_t* out)
{
    const int first = m.firstSite(y), oy = y & 1;
    const float* g = work.green.row(y) + first;
    const float gain = m.gain[oy][first], black = m.black[oy][first];
    // Raw units the demosaic levels to 1 or more.
    const float clipped = std::min(65535.0f, std::ceil(black + 1.0f / gain) + 1.5f);
    // Made when the row's green was (greenRow).
    const SiteRuns& lattice = work.latticeOf(y);
    const float* fraction = lattice.fraction.data();
    const float* fractionV = lattice.fractionV.data();
    const std::size_t n = std::size_t(m.sites(y));
    for (const Run& run : lattice.runs) {
        const int y0 = oy + 2 * run.row;
        const float* fit[4];
        for (int b = 0; b < 4; ++b) {
            fit[b] = work.moments.row(mirror(y0 - 2 + 2 * b, m.height));
        }
        const float* v0 = work.value.row(y0) + first + 2 * run.offset;
        const float* v1 = work.value.row(y0 + 2) + first + 2 * run.offset;
        const float* d0 = work.difference.row(y0) + run.offset;
        const float* d1 = work.difference.row(y0 + 2) + run.offset;
        const float* f0 = fit[0] + run.offset;
        const float* f1 = fit[1] + run.offset;
        const float* f2 = fit[2] + run.offset;
        const float* f3 = fit[3] + run.offset;
        for (int s = run.begin; s < run.end; ++s) {
            const float fu = fraction[s], fv = fractionV[s];
            const float a = v0[2 * s], b = v0[2 * s + 2], c = v1[2 * s], e = v1[2 * s + 2];
            // Green where the four samples show the scene.
            const float ga = a - d0[s], gb = b - d0[s + 1], gc = c - d1[s], ge = e - d1[s + 1];
            const float ct = a + fu * (b - a), cb = c + fu * (e - c);
            const float gt = ga + fu * (gb - ga), gbt = gc + fu * (ge - gc);
            const float own = ct + fv * (cb - ct), greenThere = gt + fv * (gbt - gt);
            const float sc = (f0[s] + f1[s]) + (f2[s] + f3[s]);
            const float sg = (f0[n + s] + f1[n + s]) + (f2[n + s] + f3[n + s]);
            const float scg = (f0[2 * n + s] + f1[2 * n + s]) + (f2[2 * n + s] + f3[2 * n + s]);
            const float sgg = (f0[3 * n + s] + f1[3 * n + s]) + (f2[3 * n + s] + f3[3 * n + s]);
            const float meanC = sc * (1.0f / 16.0f), meanG = sg * (1.0f / 16.0f);
            const float covariance = scg * (1.0f / 16.0f) - meanC * meanG;
            const float variance = std::max(0.0f, sgg * (1.0f / 16.0f) - meanG * meanG);
            const float slope = std::min(kMaxSlope, std::max(-kMaxSlope, (covariance + kFitEps) / (variance + kFitEps)));
            const float here = g[2 * s];
            const float guidedResult = own + slope * (here - greenThere);
            // Within the four samples' range, widened by as much as green
            // here lies beyond the range of green where they show the scene
            // (times the slope): detail finer than the sites' spacing that
            // green has (a thin line between them) comes through, a colour
            // edge's green step is kept out of a flat red or blue.
            const float lo = std::min(std::min(a, b), std::min(c, e));
            const float hi = std::max(std::max(a, b), std::max(c, e));
            const float gLo = std::min(std::min(ga, gb), std::min(gc, ge));
            const float gHi = std::max(std::max(ga, gb), std::max(gc, ge));
            const float below = std::max(0.0f, gLo - here), above = std::max(0.0f, here - gHi);
            const float low = lo - std::max(slope * below, -slope * above);
            const float high = hi + std::max(slope * above, -slope * below);
            // Where a sample, green here or green where a sample shows the
            // scene is clipped, the colour's own samples only, bilinear.
            const bool guided = std::max(std::max(hi, here), gHi) < 1.0f;
            const float result = guided ? std::min(high, std::max(low, guidedResult)) : own;
            // To the nearest raw unit (truncating from half a unit above).
            const float raw = result >= 1.0f ? clipped : result / gain + black + 0.5f;
            out[s] = std::uint16_t(std::min(65535.0f, std::max(0.0f, raw)));
        }
    }
}

// Rows begin..end. The stages run `reach` + 1 rows apart (what each reads
// of the one before: second differences two rows either side, the others
// a source position's reach and the interpolation's rows), each ring as
// deep as what reads it looks back. Only the first stage reads the
// samples, rows begin - span..end + span; a result is written back at
// once, but those of the rows within `span` of either end (which the bands
// beside this one read) only after sync().
void correctBand(const Mosaic& m, std::uint16_t* samples, int begin, int end, const std::function<void()>& sync)
{
    const int lag = m.reach + 1;
    // Row t's samples come in at step t; its second differences at t + 2;
    // its green at t + 2 + lag; its colour differences at t + 2 + 2 lag;
    // its corrected sites at t + span.
    const int span = 2 + 3 * lag;
    const std::size_t siteWidth = std::size_t(m.width + 1) / 2;
    Work r;
    r.value.reset(span + lag + 3, std::size_t(m.width), 2);
    r.second.reset(2 * lag + 3, 2 * siteWidth);
    r.green.reset(2 * lag + 3, std::size_t(m.width), 1);
    r.difference.reset(2 * lag + 3, siteWidth);
    r.moments.reset(2 * lag + 3, 4 * siteWidth);
    // A row's corrected sites come 2 lag steps after its green.
    r.lattice.resize(std::size_t(2 * lag + 3));
    for (SiteRuns& row : r.lattice) {
        row.reset(siteWidth);
    }
    r.toGreen.reset(siteWidth);
    const int heldTop = std::min(end, begin + span);
    const int heldBottom = std::max(heldTop, end - span);
    std::vector<std::uint16_t> held(std::size_t(heldTop - begin + end - heldBottom) * siteWidth);
    std::vector<std::uint16_t> result(siteWidth);
    const auto writeBack = [&](int y, const std::uint16_t* row) {
        std::uint16_t* dest = samples + std::size_t(y) * m.stride;
        for (int n = 0, x = m.firstSite(y); x < m.width; ++n, x += 2) {
            dest[x] = row[n];
        }
    };
    const auto inImage = [&](int y, int from) { return y >= std::max(0, from) && y < m.height; };
    for (int t = begin - span; t < end + span; ++t) {
        if (inImage(t, begin - span)) {
            valueRow(m, t, r.value.row(t));
        }
        if (const int y = t - 2; inImage(y, begin - span + 2) && y < end + span - 2) {
            secondRow(m, r.value, y, r.second.row(y));
        }
        if (const int y = t - 2 - lag; inImage(y, begin - 2 * lag) && y < end + 2 * lag) {
            greenRow(m, r, y, r.green.row(y));
        }
        if (const int y = t - 2 - 2 * lag; inImage(y, begin - lag) && y < end + lag) {
            differenceRow(m, r, y, r.difference.row(y), r.moments.row(y));
        }
        if (const int y = t - span; y >= begin && y < end) {
            const bool keep = y < heldTop || y >= heldBottom;
            std::uint16_t* out = keep ? held.data() + std::size_t(y < heldTop ? y - begin : heldTop - begin + y - heldBottom) * siteWidth
                                      : result.data();
            correctedRow(m, r, y, out);
            if (!keep) {
                writeBack(y, out);
            }
        }
    }
    sync();
    for (int y = begin; y < end; ++y) {
        if (y < heldTop || y >= heldBottom) {
            writeBack(y, held.data() + std::size_t(y < heldTop ? y - begin : heldTop - begin + y - heldBottom) * siteWidth);
        }
    }
}

}  // namespace

bool correctLateralCaOnMosaic(const CaMosaic& c, const LateralCa& ca, std::uint16_t* samples)
{
    if (c.raw == nullptr || samples == nullptr || c.width < 64 || c.height < 64 || c.stride < std::size_t(c.width)) {
        return false;
    }
    const float models[2][3] = {{ca.red, ca.redTerms[0], ca.redTerms[1]}, {ca.blue, ca.blueTerms[0], ca.blueTerms[1]}};
    for (const auto& model : models) {
        for (const float v : model) {
            if (!std::isfinite(v)) {
                return false;
            }
        }
    }
    if (lateralCaIsNone(ca)) {
        return false;
    }
    // The largest offset of a scale from 1 (and of its inverse) up to the
    // corner, and the largest shift across the rows it makes (at most the
    // radius and half the height).
    const double cx = 0.5 * double(c.width - 1), cy = 0.5 * double(c.height - 1);
    const double corner = std::hypot(cx, cy), inverseNorm = 1.0 / (0.5 * double(std::min(c.width, c.height)));
    double offset = 0, rowShift = 0;
    for (const auto& model : models) {
        for (int k = 0; k <= 256; ++k) {
            const double r = corner * k / 256.0, n = r * inverseNorm;
            const double s = double(model[0]) + (double(model[1]) + double(model[2]) * n) * n;
            const double o = std::max(std::fabs(s - 1.0), std::fabs(1.0 / s - 1.0));
            offset = std::max(offset, o);
            rowShift = std::max(rowShift, o * std::min(r, cy));
        }
    }
    if (!(offset <= kLargestOffset)) {
        return false;
    }
    Mosaic m{};
    int counts[3] = {};
    for (int r = 0; r < 2; ++r) {
        for (int k = 0; k < 2; ++k) {
            const int colour = c.cfa[r][k];
            if (colour < 0 || colour > 2) {
                return false;
            }
            ++counts[colour];
            m.colour[r][k] = colour;
            m.black[r][k] = c.black[r][k];
            m.gain[r][k] = c.gain[colour];
        }
    }
    // One red, one blue, the greens on a diagonal: each row holds green
    // and one other colour.
    const bool greensOnADiagonal = (m.colour[0][0] == 1 && m.colour[1][1] == 1) || (m.colour[0][1] == 1 && m.colour[1][0] == 1);
    if (counts[0] != 1 || counts[2] != 1 || !greensOnADiagonal) {
        return false;
    }
    m.raw = c.raw;
    m.stride = c.stride;
    m.width = c.width;
    m.height = c.height;
    m.cx = 0.5f * float(c.width - 1);
    m.cy = 0.5f * float(c.height - 1);
    for (int k = 0; k < 2; ++k) {
        for (int t = 0; t < 3; ++t) {
            m.model[k][t] = models[k][t];
        }
        m.radial[k] = models[k][1] != 0.0f || models[k][2] != 0.0f;
    }
    m.inverseNorm = float(inverseNorm);
    // (Rounding in the sites' positions and the inverse's one refinement:
    // a hundredth of a pixel more.)
    m.reach = int(std::ceil(rowShift + 0.01)) + 3;
    parallelRowsSynced(m.height, [&](int begin, int end, const std::function<void()>& sync) {
        correctBand(m, samples, begin, end, sync);
    });
    return true;
}

}  // namespace rawkiln
