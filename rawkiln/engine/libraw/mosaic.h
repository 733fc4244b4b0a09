// SPDX-License-Identifier: GPL-3.0-or-later
// The LibRaw side of our own demosaic: whether an unpacked file is a plain
// 2x2 Bayer mosaic our demosaic takes, and its samples, levels, white
// balance, matrix and orientation as the demosaic's input; and the identity
// conversion that makes LibRaw's own processing hand back camera RGB.
#pragma once

#include "lens/ca_estimate.h"
#include "stages/demosaic.h"

class LibRaw;

namespace rawkiln {

// The colour LibRaw's `filters` word gives a visible pixel: 0 red, 1 green,
// 2 blue, 3 the second green.
inline int filterColour(unsigned filters, int row, int col)
{
    return int(filters >> ((((row << 1) & 14) | (col & 1)) << 1) & 3);
}

// Null when `raw` (after unpack()) is a mosaic our demosaic takes, with `m`,
// `matrix` (camera to sRGB) and `flip` (orientation bits) filled in;
// otherwise why not.
const char* bayerMosaicFrom(LibRaw& raw, BayerMosaic& m, float matrix[3][3], int& flip);

// Whether the file records an as-shot white balance the way
// bayerMosaicFrom reads one (applied by the camera, the 8x8 white sums, or
// the camera's multipliers); without one LibRaw offers daylight.
bool recordsWhiteBalance(const LibRaw& raw);

// The mosaic's visible samples as the lateral-CA estimate reads them,
// levelled as the demosaic levels them (1.0 the raw white after white
// balance).
CaMosaic caMosaicOf(const BayerMosaic& m);

// Makes LibRaw's colour conversion an identity (call after unpack(), before
// dcraw_process()), so processing gives white-balanced camera RGB, and
// gives the camera matrix it held.
void keepCameraRgb(LibRaw& raw, float matrix[3][4]);

}  // namespace rawkiln
