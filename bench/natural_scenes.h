// SPDX-License-Identifier: GPL-3.0-or-later
// Photographs as ground truth for the natural-image benches: a camera JPEG
// taken to linear light and averaged 4 x 4 (so that its own demosaic,
// sharpening and compression artefacts vanish), the generated test scene, the
// developers' results read back (KVT16 or 16-bit PPM), and the measures
// against the scene (CPSNR of linear and sRGB-encoded values, a*b* error on
// the strongest edges).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace natural {

// Border of the results left out of every measure (pixels).
constexpr int kBorder = 8;

struct Image {
    int width = 0, height = 0;
    std::vector<float> rgb;  // linear sRGB, 3 a pixel
};

double srgbToLinear(double v);
double linearToSrgb(double v);

// The photograph in linear light, averaged 4 x 4 and exposed so that its
// brightest 0.5 % lie above 0.8 of white; false for a file that is not a
// JPEG of at least 1024 pixels a side.
bool groundTruthFromJpeg(const std::string& path, Image& out);
// The generated test scene (patches, line pairs, zone plate).
Image syntheticGroundTruth(int width, int height);
// Scenes the corpus has few photographs of, made to stand beside them:
// bright saturated orange and blue blobs and lines on a near-white ground,
// smooth saturated surfaces, and fine texture (asphalt, foliage, fabric).
// Each is drawn with 4 x 4 samples a pixel, as a lens would soften it.
struct NamedImage {
    std::string name;
    Image image;
};
std::vector<NamedImage> madeScenes();
// A developer's result: a KVT16 file or a 16-bit binary PPM.
bool loadResult(const std::string& path, Image& img);

// An uncompressed little-endian 16-bit RGB TIFF with sRGB-encoded values
// (what rawtherapee-cli -t -b16 writes), decoded to linear values.
bool loadSrgbTiff(const std::string& path, Image& img);
// rawtherapee leaves out a few pixels at each side of the frame: its result
// put back in place inside a width x height frame, edge pixels repeated
// over the missing border (which the measures leave out).
bool centreInFrame(Image& img, int width, int height);

// CIELAB (D65) of a linear sRGB pixel.
std::array<double, 3> labOf(const float* rgb);
// Pixel indices of the strongest 10 % of the scene's edges (Sobel of L*).
std::vector<std::size_t> strongestEdges(const Image& truth);

struct Scores {
    double linear = 0, encoded = 0, edgeChroma = 0;
};
Scores measure(const Image& truth, const Image& result, const std::vector<std::size_t>& edges);
// Energy of the finest detail, near two pixels a period: the fourth
// difference of each sRGB-encoded channel along rows and along columns,
// squared and summed, the border left out. A pattern of one or two pixels
// that the scene does not have (dots, a maze) raises it above the scene's;
// blur lowers it.
double fineBandEnergy(const Image& img);

// A shell word for `s`, and a command run with its output discarded.
std::string quoted(const std::string& s);
bool run(const std::string& command);

}  // namespace natural
