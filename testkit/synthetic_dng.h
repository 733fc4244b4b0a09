// SPDX-License-Identifier: GPL-3.0-or-later
// Synthetic DNG writer for tests and benchmarks.
//
// makeDng() builds a small, valid, uncompressed DNG (little-endian TIFF, one
// raw IFD, 16-bit Bayer mosaic in a single strip) holding a known linear
// scene. The colour data (ColorMatrix1 under D65 and AsShotNeutral) is chosen
// so that a plain linear development -- black subtracted, as-shot white
// balance, camera matrix to sRGB -- gives back the scene's linear sRGB values.
// Tests use it to check colour, detail, orientation and metadata handling
// against values known in advance; the default scene and its layout are
// exposed so a test can sample the middle of each patch.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testkit/lossless_jpeg.h"

namespace synth {

// Linear-light sRGB (D65 white), scene-referred; (1,1,1) is the raw white.
struct Rgb {
    double r = 0, g = 0, b = 0;
};

// A rectangle in relative coordinates: x in [0,1] across the width, y in
// [0,1] down the height of the un-oriented sensor image. x1/y1 are exclusive.
struct RelRect {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// A rectangle in whole pixels of an image, x1/y1 exclusive.
struct PixelRect {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct DngOptions {
    uint32_t width = 600, height = 400;  // sensor size, both even, at least 16
    std::string make = "Kilnworks", model = "Synthetic One";
    std::string uniqueCameraModel;       // empty = make + " " + model
    std::string cfa = "RGGB";            // RGGB, BGGR, GRBG or GBRG (top-left 2x2, row-major)
    uint16_t black = 512, white = 16383; // raw levels, black < white
    // XYZ (D65) -> camera, row-major, as written to ColorMatrix1 (the values
    // are rounded to 1/10000 on writing, and the colour maths uses the rounded
    // values so that the file and the maths agree exactly).
    std::array<double, 9> colorMatrix1 = {0.7050, -0.1720, -0.0730,
                                          -0.4100, 1.1980,  0.2380,
                                          -0.0560, 0.1360,  0.6120};
    uint16_t orientation = 1;            // TIFF/Exif orientation 1..8, written as given
    uint32_t iso = 100;                  // Exif ISOSpeedRatings, written when > 0
    bool writeAsShotNeutral = true;      // AsShotNeutral (the as-shot white balance of sRGB white)
    // Noise in raw units: the standard deviation at the white level. The
    // variance is noiseSigma^2 * (0.1 + 0.9 * c) for a camera value c in
    // [0,1] (a read-noise floor plus shot noise). Seeded and deterministic:
    // each pixel's noise depends only on (seed, pixel position).
    double noiseSigma = 0.0;
    // Or, when fullWell > 0 (and noiseSigma is then ignored), a sensor's
    // noise in electrons: a camera value c holds c * fullWell electrons
    // (Poisson; drawn exactly below 64 electrons, as a normal deviate of
    // that variance above), plus a normal read noise of readNoise electrons.
    double fullWell = 0.0, readNoise = 0.0;
    uint64_t seed = 1;
    // Scene radiance at a point of the un-oriented sensor image, x and y in
    // pixels with (col + 0.5, row + 0.5) the centre of a pixel. Empty = the
    // default scene. It may be called from several threads at once, so it
    // must not change shared state.
    std::function<Rgb(double x, double y)> scene;
    // Raw big-endian opcode list blobs (tags 51008, 51009, 51022), each
    // written when non-empty.
    std::vector<uint8_t> opcodeList1, opcodeList2, opcodeList3;
    // Lens data in the Exif IFD, each written when set (non-empty / > 0).
    std::string lensMake, lensModel;
    double focalLength = 0, fNumber = 0;
    // Store the mosaic as lossless-JPEG-compressed tiles (Compression 7), as
    // most cameras' DNGs do, instead of one uncompressed strip: square tiles
    // of losslessJpegTile pixels (a multiple of 16), coded in the given style.
    bool losslessJpeg = false;
    uint32_t losslessJpegTile = 256;
    LosslessJpegStyle losslessJpegStyle;
    // DefaultCropOrigin / DefaultCropSize, written when cropWidth and
    // cropHeight are > 0 (the rectangle must lie inside the image).
    uint32_t cropX = 0, cropY = 0, cropWidth = 0, cropHeight = 0;
    // Lateral chromatic aberration: the camera's red and blue samples see
    // the scene magnified about the sensor's centre by these factors (a red
    // site at (x, y) sees the scene at centre + ((x, y) - centre) / caRed,
    // all its colours, through the red row of the colour matrix), green
    // sites see it as it is. 1 = none.
    double caRed = 1.0, caBlue = 1.0;
    // And how that magnification changes with the radius (lensfun's poly3
    // TCA model): the colour's image of a point green draws at radius r
    // lies at r * (caRed + caRedTerms[0] * n + caRedTerms[1] * n^2), n = r
    // over half the sensor's shorter side. 0 = a pure magnification.
    double caRedTerms[2] = {0.0, 0.0}, caBlueTerms[2] = {0.0, 0.0};
    // Each pixel the mean of supersampling x supersampling points over its
    // area (edges fall between pixels as a lens draws them, so that a
    // fraction of a pixel's aberration shows); 0 or 1: its centre only.
    uint32_t supersampling = 1;
    // Where each camera channel (R, G, B) saturates, as a share of the range
    // from black to white: its raw values stop there, spread over a few
    // values below it (about 0.2 % of the range, as real sensors' saturated
    // samples are) when noiseSigma > 0. 1 = at the white level.
    std::array<double, 3> saturation = {1.0, 1.0, 1.0};
};

// One flat colour patch of the default scene.
struct Patch {
    std::string name;
    Rgb value;     // linear sRGB of the patch
    RelRect rect;  // where it lies, relative to the sensor image
};

// Where the parts of the default scene lie (relative to the sensor image) and
// their parameters. See defaultLayout() in the source for the drawing.
struct SceneLayout {
    double background = 0.10;        // neutral level everywhere outside the parts below
    RelRect patchGrid;               // 6 x 4 cells, one patch in each (inset inside its cell)
    RelRect gradient;                // neutral ramp, gradientLow at x0 to gradientHigh at x1, linear in x
    double gradientLow = 0.02, gradientHigh = 0.90;
    RelRect bars;                    // line-pair groups (square waves), see barPeriods
    std::vector<double> barPeriods;  // period in pixels of each group, left to right
    double barLow = 0.05, barHigh = 0.80;
    RelRect zonePlate;               // circular zone plate, frequency reaches 0.5 cycles/pixel at its rim
    double zoneMean = 0.40, zoneAmplitude = 0.35;
};

const SceneLayout& defaultLayout();
// The 24 patches of the default scene, row by row (row 0: neutrals, row 1:
// primaries and secondaries, row 2: skin tones and natural colours, row 3:
// further saturated colours). All channel values lie in [0.02, 0.9].
const std::vector<Patch>& defaultPatches();
// The default scene's radiance at (x, y) pixels for an image of the options' size.
Rgb defaultScene(const DngOptions& options, double x, double y);

// The whole pixels of a relative rectangle in a width x height image.
PixelRect toPixels(const RelRect& rect, uint32_t width, uint32_t height);
// The pixels of the middle of a patch: its rectangle shrunk to `fraction` of
// its size around its centre (fraction 0.5 keeps the central half), so that
// demosaicing at its edges does not reach them.
PixelRect patchCentre(const Patch& patch, uint32_t width, uint32_t height, double fraction = 0.5);

// Where the sensor pixel (x, y) of a width x height image lands after the
// given orientation (1..8) is applied, as a viewer shows it. The oriented
// image is height x width for orientations 5..8.
void orientedPosition(uint16_t orientation, uint32_t width, uint32_t height,
                      uint32_t x, uint32_t y, uint32_t& outX, uint32_t& outY);

// The colour maths the writer uses. The camera response of a scene colour:
// ColorMatrix1 (as written) * (sRGB -> XYZ D65) * rgb, scaled so that scene
// white (1,1,1) gives camera green 1.0. The raw value of channel c is
// black + (white - black) * response[c], rounded and clipped to [0, white].
std::array<double, 3> cameraResponse(const DngOptions& options, const Rgb& rgb);
// AsShotNeutral as the writer wrote it: the camera response of white (green = 1),
// rounded to the rational written in the file.
std::array<double, 3> asShotNeutral(const DngOptions& options);

// An empty string when the options can be written, otherwise why not.
std::string checkOptions(const DngOptions& options);
// The whole DNG file; empty when checkOptions() refuses the options. The same
// options always give the same bytes.
std::vector<uint8_t> makeDng(const DngOptions& options);
// makeDng() written to a file; false when the options are refused or the
// file cannot be written.
bool writeDng(const std::string& path, const DngOptions& options);

}  // namespace synth
