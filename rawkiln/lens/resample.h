// Geometric resampling for lens corrections: builds a corrected image from
// a map that gives, for every pixel of the result, where its red, green and
// blue lie in the image as it is.
//
// The map is asked for runs of a row (`sourceRow(row, x0, count, xy)` fills
// 6 floats for each of the pixels x0..x0+count-1: x, y of red, then green,
// then blue), in pixel coordinates whose integers are pixel centres. It is
// called from several threads at once and must not change shared state. Samples are bicubic (Catmull-Rom, 4 x 4
// taps); positions outside the image take the nearest edge pixel, so a
// border pixel is repeated rather than left empty. Alpha is not touched.
//
// The image's R, G and B are copied once (12 bytes a pixel of temporary
// memory, or the caller's `scratch` from allocateScratchImage()) and rows
// of the result are computed independently on every core, so the result is
// the same bytes whatever the number of threads. Returns false, changing
// nothing, when the copy cannot be allocated.
#pragma once

#include <functional>
#include <memory>

#include "base/float_image.h"

namespace rawkiln {

using SourceRowMap = std::function<void(int row, int x0, int count, float* xy)>;

// `rowStep` > 1: the map is asked only for rows at multiples of it (and the
// last row) and positions in between are interpolated linearly, for maps
// that are smooth and costly (a lens profile's).
bool resampleImage(const FloatImage& image, const SourceRowMap& sourceRow,
                   float* scratch = nullptr, int rowStep = 1);

// A buffer for resampleImage()'s copy of a width x height image (null when
// it cannot be had), for callers that must know the copy is there before
// they change anything.
struct ScratchFree {
    void operator()(float* p) const;
};
using ScratchImage = std::unique_ptr<float[], ScratchFree>;
ScratchImage allocateScratchImage(int width, int height);

}  // namespace rawkiln
