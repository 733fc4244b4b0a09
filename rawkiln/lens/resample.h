// SPDX-License-Identifier: GPL-3.0-or-later
// Geometric resampling for lens corrections: builds a corrected image from
// a map that gives, for every pixel of the result, where its red, green and
// blue lie in the image as it is.
//
// The map is asked for runs of a row (`sourceRow(row, x0, count, xy)` fills
// 6 floats for each of the pixels x0..x0+count-1: x, y of red, then green,
// then blue), in pixel coordinates whose integers are pixel centres. It is
// called from several threads at once and must not change shared state.
// A smooth map (a lens's) may come instead as a SourceGrid of positions
// every few pixels, interpolated bilinearly, with a gain a node that
// multiplies the result (vignetting folded into the same pass).
//
// A grid near the identity (a lens's) is resampled in two passes: each
// source row along x into an intermediate row of the output's columns (at
// the x where the column's source positions cross that row), then each
// output column down the intermediate rows at the pixel's source y, eight
// taps each, the hold against ringing below along each pass's axis (the
// nearest two samples instead of 2 x 2), weights from 1/4096-pixel phases,
// the nearest. Other maps take the 8 x 8 taps described here.
//
// Samples take 8 x 8 taps: a sinc under a Lanczos window of 4.25 pixels,
// its weights tabled for 1/1024-pixel phases (whole pixels are copied
// exactly), the eight rows' products of a column summed pairwise and the
// columns likewise, so detail keeps at least 99 % of its contrast up to 0.35 cycles
// a pixel at every phase, where bicubic keeps 63 % half-way between pixels.
// Against ringing, a result beyond the range of the nearest 2 x 2 samples
// is held to that range unless, along one axis, the samples around rise
// (or fall) to it from both sides, as they do at the crest of fine detail
// but not beside an edge. Positions outside the image take the nearest edge
// pixel, so a border pixel is repeated rather than left empty. Alpha is not
// touched.
//
// The output is made in place, a band of rows at a time. How far any
// pixel's source lies from its own row is measured from the map first; the
// source rows (the intermediate rows, in two passes) within that reach of
// a band are kept in a ring of R, G and B
// planes (12 bytes a pixel of those rows only, about a band and twice the
// reach), so a mild distortion needs a small fraction of the image's size
// in temporary memory. In two passes the rows of both are one stream that
// every core takes from in order, an output row waiting only for the
// intermediate rows it reaches, an intermediate row for the output rows
// that still read the ring row it replaces. Rows of the result are
// computed independently on every core, so the result is the same bytes
// whatever the number of threads.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/float_image.h"

namespace rawkiln {

using SourceRowMap = std::function<void(int row, int x0, int count, float* xy)>;

// `rowStep` > 1: the map is asked only for rows at multiples of it (and the
// last row) and positions in between are interpolated linearly, for maps
// that are smooth and costly (a lens profile's).
//
// prepare() measures the map and takes the memory, changing no image;
// false when the memory cannot be had. run() then resamples an image of
// that size in place (the map must still be there).
// Positions for a map that is smooth over the image (a lens's): given at
// the nodes of a grid every `step` pixels across and down (the last node
// of a row or column at the image's last pixel, so sourceGridNodes() a
// side), row by row, 6 floats a node as a SourceRowMap gives them, and
// optionally a gain a node that multiplies the resampled R, G and B (a
// vignetting correction at the pixel's source). Positions and gains in
// between are interpolated bilinearly.
struct SourceGrid {
    int step = 16;
    std::vector<float> xy;
    std::vector<float> gain;  // empty: no gain
};
int sourceGridNodes(int size, int step);
// The interpolated positions of a whole row (6 * width floats).
void sourceGridRow(const SourceGrid& grid, int width, int height, int row, float* xy);

class Resampler {
public:
    struct Parts;
    Resampler();
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    bool prepare(int width, int height, const SourceRowMap& map, int rowStep = 1);
    // The same from a grid, which must stay there until run() returns.
    // A grid near the identity (a lens's) is resampled in two passes,
    // along the rows and then down the columns, unless `twoPass` is false
    // (the 8 x 8 taps, to compare).
    bool prepare(int width, int height, const SourceGrid& grid, bool twoPass = true);
    // Whether the prepared grid is resampled in two passes.
    bool twoPass() const;
    // `workers` threads for the two passes, at most eight (0: one a core,
    // fewer for a small image); the bytes are the same for any number.
    void run(const FloatImage& image, int workers = 0);

private:
    std::unique_ptr<Parts> parts_;
};

// prepare() and run() in one: false, changing nothing, when the memory
// cannot be had.
bool resampleImage(const FloatImage& image, const SourceRowMap& sourceRow, int rowStep = 1);

// The eight weights a direction of a position `pos` (pixel centres at
// integers) in a size of `size` pixels: for the samples first .. first + 7
// (clamped to 0 .. size - 1 when they are used).
struct ResampleTaps {
    int first = 0;
    float weight[8] = {};
};
ResampleTaps resampleTaps(float pos, int size);

// A buffer of 12 bytes a pixel (three float planes) for width x height.
struct ScratchFree {
    void operator()(float* p) const;
};
using ScratchImage = std::unique_ptr<float[], ScratchFree>;
ScratchImage allocateScratchImage(int width, int height);

}  // namespace rawkiln
