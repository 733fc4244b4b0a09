// SPDX-License-Identifier: GPL-3.0-or-later
// Lateral chromatic aberration corrected on a Bayer mosaic before it is
// demosaiced, by the model estimateLateralCaOnMosaic() measured there.
//
// The red sample of site q shows the scene at centre + (q - centre) /
// k_red, where green shows it at q itself (k_red the red scale at the
// radius of that point: lateralCaScale(); found from q's radius and one
// refinement). So the colour difference
// d(q) = R(q) - G(centre + (q - centre) / k_red) is the scene's own, free
// of the aberration. Each red site p takes
// R'(p) = G(p) + d(centre + k_red * (p - centre)) (k_red at p's radius),
// d interpolated
// bilinearly between the red sites' own differences: red where green has
// it, and the detail between the red sites from green, not a bilinear
// blur of red (which gives thin lines coloured halos once demosaiced).
// The detail is scaled by the slope of a regularised linear fit of red on
// that green over the 4 x 4 red sites around (1 where green is flat, as
// the demosaic's residual interpolation), so that a coloured edge does not
// lend its light side's colour to its dark side. Blue likewise. Green for
// this is a full plane: the green sites' samples,
// and at a red or blue site the Hamilton-Adams estimate along the row and
// the column (the two neighbours' mean and a quarter of the site colour's
// second difference, taken at the site's corrected position and held to
// the neighbours' range), softly weighted by how much green and that
// colour change each way; between pixels it is interpolated Catmull-Rom,
// so that a thin line keeps its height. A result is held to the range of
// the four red (blue) samples around its source position, widened by as
// much as green at p lies beyond green's range where those four show the
// scene (times the slope): a thin line between the sites comes through, a
// colour edge's green step is kept out of a flat red or blue. Where a sample involved is
// clipped (the levels' 1.0) the colour difference means nothing, and the
// site takes the bilinear interpolation of its own colour. Values are
// levelled as the demosaic levels them (CaMosaic: black off, white
// balance, 0..1) and written back in raw units, rounded. Green sites are
// not touched; with scales of 1 nothing is.
//
// The mosaic is corrected in place in row bands, one a core: a band writes
// the rows the bands beside it read only once every band has read them.
// Extra memory is some tens of rows a band. The result is the same
// whatever the number of threads.
//
// Example:
//   const LateralCa ca = estimateLateralCaOnMosaic(mosaic);
//   correctLateralCaOnMosaic(mosaic, ca, writableSamples);  // then demosaic
#pragma once

#include "lens/ca_estimate.h"

#include <cstdint>

namespace rawkiln {

// Rewrites the red and blue sites of `samples`: the mosaic's own samples
// (mosaic.raw's memory, writable; the same layout), or a copy of them in a
// buffer of the same stride. False, changing nothing, when `ca` moves
// nothing (lateralCaIsNone()), a value is not finite, a scale up to the
// corner lies beyond 1 +- 1 %, or the mosaic is not one the estimate reads.
bool correctLateralCaOnMosaic(const CaMosaic& mosaic, const LateralCa& ca, std::uint16_t* samples);

}  // namespace rawkiln
