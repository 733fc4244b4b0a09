// SPDX-License-Identifier: GPL-3.0-or-later
// Lateral chromatic aberration measured from the image itself, for lenses
// whose profile has none: the red and the blue image of such a lens are the
// green one magnified about the centre by a factor a little off 1.
//
// estimateLateralCa() looks at edges that run across the radius (on a
// subsampled grid of the image outside its central quarter) and, at each,
// finds how far the red (blue) profile along the radius lies from the
// green one: with red = a + b * green(t - d), a and b from the profile's
// flat ends and d from the area between red and a + b * green (an area
// that the demosaic's linear interpolation of red and blue keeps). Only
// clean, nearly neutral edges count: not near clipping, flat on both
// sides, with red (blue) and green alike on either side. The shifts d
// against the radius r give the scale (d = (k - 1) r) by least squares,
// refitted three times on the edges within three robust deviations, and
// the whole is repeated on red and blue rescaled by the estimate so far
// until a pass changes the corners' shift by less than 0.01 pixels (at
// least twice, at most six times: on camera files each pass finds only part
// of what is left). A scale whose shift would stay below
// 0.05 pixels at the corners, one beyond 0.4 %, or one found on fewer than
// 64 edges is 1 exactly. The result is the same whatever the number of
// threads.
//
// estimateLateralCaOnMosaic() does the same on a Bayer mosaic before it is
// demosaiced: each channel is interpolated from its own samples only (red
// from the red sites, green from the two green lattices, blue from the
// blue sites), so no channel's edge leaks into another's, and the scale is
// the lens's own (on a generated DNG within 0.02 % of the drawn one).
//
// On the mosaic, red (blue) is measured against green as its own lattice
// sees it: the green lattice that shares its columns for an edge closer to
// the columns (its rows for one closer to the rows), read a pixel along
// the edge either side of the profile. Interpolated between sites two
// pixels apart, a pixel-sharp edge is placed at the middle of the two
// sites it falls between, up to half a pixel off, one way or the other
// with the parity of its position (and opposite ways for red and blue,
// whose sites lie a pixel apart). Against green from all its sites, such
// edges read a shift that is not there (on a chart of squares whose edges
// sit at fixed parities, scales up to 0.3 % off 1); against green on the
// lattice's own columns (rows), both are placed alike and the shift is
// nil. An aberration on such an edge reads nil as well until it carries
// the edge across one of the channel's sites, for until then the samples
// are those the file would hold without it (a pixel-sharp chart drawn with
// under half a pixel of aberration reads 1).
//
// The model about the centre of the visible area is the same in the developed
// image whatever its orientation (a flip or a transpose maps the centre to
// the centre and keeps distances and the shorter side), so it applies
// there as it is.
// estimateLateralCa() on the developed image stays for the files whose
// mosaic our demosaic does not take (LibRaw develops them). A demosaic's
// green at a red or blue site follows that channel, which draws some of a
// red or blue edge's offset into green: through ours, the developed-image
// estimate found 40-70 % of the drawn scale on generated DNGs (it is exact
// on an image drawn without a mosaic).
//
// Correcting: the red of the output pixel whose green comes from p comes
// from centre + k_red(|p - centre|) * (p - centre) (centre: the middle of
// the image, integers at pixel centres).
#pragma once

#include "base/float_image.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rawkiln {

// Each colour's image of a point green draws at radius r from the centre
// lies at radius r * (scale + terms[0] * n + terms[1] * n * n), n = r over
// half the image's shorter side (lensfun's poly3 model of TCA: scale its v,
// the terms its c and b). Terms of 0 are a pure magnification; 1 and no
// terms, no aberration.
struct LateralCa {
    float red = 1.0f;   // red's scale against green's, near the centre
    float blue = 1.0f;
    float redTerms[2] = {0.0f, 0.0f};
    float blueTerms[2] = {0.0f, 0.0f};
};

// Colour `colour`'s (0 red, 1 blue) scale at `radius` pixels from the centre
// of a width x height image.
float lateralCaScale(const LateralCa& ca, int colour, float radius, int width, int height);

// Whether `ca` moves nothing (both scales 1, no terms).
bool lateralCaIsNone(const LateralCa& ca);

// One measured edge: its radius and red's and blue's shift along the radius
// against green (pixels, outwards positive; NaN where not measured).
struct LateralCaEdge {
    float radius;
    float shift[2];
};

// A 2x2 Bayer mosaic as the estimate reads it: value = (raw - black) * gain
// of the site's colour, 1.0 the raw white after white balance.
struct CaMosaic {
    const std::uint16_t* raw = nullptr;  // visible pixel (0, 0); rows `stride` samples apart
    std::size_t stride = 0;
    int width = 0, height = 0;           // the visible area
    int cfa[2][2] = {{0, 1}, {1, 2}};    // colour of visible pixel (row & 1, col & 1): 0 R, 1 G, 2 B
    float black[2][2] = {};              // black level of visible pixel (row & 1, col & 1)
    float gain[3] = {1.0f, 1.0f, 1.0f};  // per colour
};

LateralCa estimateLateralCa(const FloatImage& image);

// 1 and 1 when the mosaic is not a 2x2 pattern of one red, one blue and two
// greens, or smaller than 64 x 64.
LateralCa estimateLateralCaOnMosaic(const CaMosaic& mosaic);

// The edges the mosaic estimate measures and each one's shifts as the
// mosaic shows them (no model applied), in a fixed order: what the fit
// sees on its first pass, for looking at how the aberration varies with
// the radius. Empty where the estimate gives 1 and 1 unread.
std::vector<LateralCaEdge> lateralCaEdgesOnMosaic(const CaMosaic& mosaic);

}  // namespace rawkiln
