// SPDX-License-Identifier: GPL-3.0-or-later
// White balance for files that record none: an estimate from the picture.
//
// Grey world over the unclipped, near-neutral part of the mosaic, in two
// rounds over every fourth 2x2 cell in each direction whose samples all lie
// below 95% of raw white and whose mean is above 1% of it: the first
// averages all such cells; the second keeps only the cells whose balanced
// channels (by the first round's balance) lie within 1.4:1 of each other,
// so strongly coloured surfaces do not pull the estimate. The kept cells'
// sums give the multipliers (green 1). A serial pass in a fixed order: the
// same multipliers whatever the thread count.
#pragma once

#include "stages/demosaic.h"

namespace rawkiln {

// Replaces m.wbMultiplier with the estimate; false (and nothing changed)
// when too few cells qualify.
bool estimateAutoWhiteBalance(BayerMosaic& m);

}  // namespace rawkiln
