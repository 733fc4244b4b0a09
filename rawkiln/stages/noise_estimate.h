// SPDX-License-Identifier: GPL-3.0-or-later
// Stage: the file's own noise, measured from its data. On a Bayer mosaic,
// before demosaicing, each colour channel's noise is fitted as a
// Poisson-Gaussian model, variance = slope * level + floor, in the units the
// demosaic works in (1.0 = raw white after white balance). Blocks of 8 x 8
// cells of 2 x 2 pixels on a subsampled grid give a level (their mean) and a
// noise variance (of the differences between a cell's colours, against the
// neighbouring cells', which cancels shared texture, flat shading and
// gradients); blocks are binned by level, each bin takes a low quantile of
// its blocks' variances (textured blocks lie above it), and a line is fitted
// through the bins. The camera matrix then gives the
// noise of the developed image's luminance and colour differences, which the
// noise stages follow. Files LibRaw develops itself are measured on the
// developed image instead, in the same way.
//
// The pass reads at most 8000 blocks (about 2 million samples, a few
// milliseconds) on one thread, so its result does not depend on the thread
// count.
//
// Example:
//   const MosaicNoise m = estimateMosaicNoise(mosaic);
//   const DevelopedNoise n = developedNoise(m, rgbFromCamera);
//   applyLumaDenoise(image, 0.5f, n);
#pragma once

#include "base/float_image.h"
#include "stages/demosaic.h"

namespace rawkiln {

// Noise of one channel: variance = slope * level + floor.
struct NoiseLine {
    float slope = 0.0f;
    float floor = 0.0f;

    float sigmaAt(float level) const;
};

// The mosaic's noise per colour channel (0 red, 1 green, 2 blue); `valid`
// is false when the mosaic had too few flat blocks to fit.
struct MosaicNoise {
    NoiseLine channel[3];
    bool valid = false;
};

// Noise of one pixel of the developed image (linear sRGB, 1.0 = raw white)
// at luminance Y: of its luminance and of its colour differences R - Y and
// B - Y (the larger of the two). Zero lines mean no noise is known: the noise
// stages then leave the image alone.
struct DevelopedNoise {
    NoiseLine luma;
    NoiseLine chroma;

    bool known() const { return luma.sigmaAt(1.0f) > 0.0f; }
};

// Fits the mosaic's noise (see above).
MosaicNoise estimateMosaicNoise(const BayerMosaic& mosaic);

// The developed image's noise for a mosaic's noise, through the camera
// matrix (camera RGB after white balance to linear sRGB) and the demosaic,
// which averages part of each pixel's noise with its neighbours'.
DevelopedNoise developedNoise(const MosaicNoise& mosaic, const float rgbFromCamera[3][3]);

// For images our demosaic did not make: the luminance and colour-difference
// noise measured on the developed image itself, at every other pixel (the
// demosaic's own smoothing makes neighbouring pixels' noise alike). Zero
// lines when it has too few flat blocks.
DevelopedNoise estimateDevelopedNoise(const FloatImage& image);

// The noise model the noise stages assumed before they measured it: a
// luminance deviation `sigmaAtWhite` at raw white, variance
// sigmaAtWhite^2 * (0.1 + 0.9 Y), for luminance and colour alike.
DevelopedNoise noiseForSigma(float sigmaAtWhite);

}  // namespace rawkiln
