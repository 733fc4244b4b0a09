// Lateral chromatic aberration corrected on a Bayer mosaic before it is
// demosaiced, by the scales estimateLateralCaOnMosaic() measured there.
//
// The red sample of site q shows the scene at q_g = centre + (q - centre) /
// k_red, where green shows it at q itself. So the colour difference
// d(q) = R(q) - G(q_g) is the scene's own, free of the aberration, and is
// as smooth as the scene's colour. Each red site p takes
// R'(p) = G(p) + d(centre + k_red * (p - centre)), d interpolated
// bilinearly between the red sites' own differences: red where green has
// it, and the detail between the red sites from green, not a bilinear
// blur of red (which leaves thin lines with coloured halos once
// demosaiced). Blue likewise. Green is a full plane for this: the green
// sites' samples, and at red and blue sites the mean of the two green
// neighbours along the direction in which green and the site's own colour
// change least (soft weights), bilinear in between. A result is held to
// the range of the four red (blue) sites around its source position, so
// it cannot overshoot; where a sample involved is clipped (the levels'
// 1.0), the colour difference means nothing and the site takes the
// bilinear interpolation of its own colour there. Values are levelled as
// the demosaic levels them (CaMosaic: black off, white balance, 0..1) and
// written back in raw units, rounded. Green sites are not touched; with
// scales of 1 nothing is.
//
// The mosaic is corrected in place in row bands, one a core: each band
// keeps the rows of its results that the bands beside it still read until
// every band has reached that point, and its own rows until it has no
// further use of their old samples. Extra memory is a few rows a band.
// The result is the same whatever the number of threads.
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
// buffer of the same stride. False, changing nothing, when both scales are
// 1, a scale is not finite or beyond 1 +- 1 %, or the mosaic is not one the
// estimate reads.
bool correctLateralCaOnMosaic(const CaMosaic& mosaic, const LateralCa& ca, std::uint16_t* samples);

}  // namespace rawkiln
