// SPDX-License-Identifier: GPL-3.0-or-later
#include "natural_scenes.h"

#include "testkit/synthetic_dng.h"

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace natural {
namespace {

// Scene level a photograph's highlights are brought to (its brightest
// 0.5 % of pixels lie above it): below 1 so that saturated colours do not
// clip in the camera's channels. Dark photographs are brightened up to
// kMostGain, as a camera would have exposed them.
constexpr double kExposure = 0.8;
constexpr double kMostGain = 8.0;

// The libjpeg error manager must be the first member, because jpegFail gets only a pointer to it
// and casts that pointer back to the whole struct to reach the jump buffer.
struct JpegError {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// Stands in for libjpeg's error_exit, which must not return to the library; it jumps back to the
// setjmp in decodeJpeg, which then gives false.
void jpegFail(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}


// 8-bit RGB of a JPEG file; false when libjpeg refuses it.
bool decodeJpeg(const std::string& path, std::vector<std::uint8_t>& pixels, int& width, int& height)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    jpeg_decompress_struct info;
    JpegError error;
    info.err = jpeg_std_error(&error.base);
    error.base.error_exit = jpegFail;
    // Non-zero only when jpegFail jumps here. It must be armed before the first libjpeg call that
    // can fail, so that a corrupt or non-JPEG file releases the decoder and the FILE instead of
    // ending the program.
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        std::fclose(file);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    // Asks for three samples a pixel, which the buffer sized below and the row addressing both
    // assume.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    width = int(info.output_width);
    height = int(info.output_height);
    pixels.resize(std::size_t(width) * std::size_t(height) * 3);
    // Decodes one scanline at a time straight into its own row of `pixels`, so no second copy of
    // the image is needed.
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels.data() + std::size_t(info.output_scanline) * std::size_t(width) * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return true;
}

// Reads the whole file into memory; false only when it cannot be opened, so an empty file comes
// back as zero bytes.
bool readFile(const std::string& path, std::vector<unsigned char>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

}  // namespace

// The sRGB decoding curve: linear below 0.04045, a 2.4 power above it; 0.5 decodes to about 0.214.
double srgbToLinear(double v)
{
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// Clamps first, so results outside 0..1 encode as 0 or 1 rather than giving negative or above-1
// values (the power of a negative number would be NaN).
double linearToSrgb(double v)
{
    v = std::clamp(v, 0.0, 1.0);
    return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}


// The photograph in linear light, averaged 4 x 4 and exposed (kExposure;
// even sizes, as the DNG writer needs).
bool groundTruthFromJpeg(const std::string& path, Image& out)
{
    std::vector<std::uint8_t> pixels;
    int width = 0, height = 0;
    // A short side of at least 1024 pixels leaves at least 256 pixels a side after the 4 x 4
    // averaging.
    if (!decodeJpeg(path, pixels, width, height) || std::min(width, height) < 1024) {
        return false;
    }
    // Each byte is looked up 48 times for each output pixel (16 samples in 3 channels), so the 256
    // possible values are decoded once.
    double linear[256];
    for (int i = 0; i < 256; ++i) {
        linear[i] = srgbToLinear(i / 255.0);
    }
    // Division binds tighter than &, so a 4030-pixel width gives 1007 and then 1006; source rows
    // and columns past 4 x the output size are dropped.
    out.width = width / 4 & ~1;
    out.height = height / 4 & ~1;
    out.rgb.assign(std::size_t(out.width) * std::size_t(out.height) * 3, 0.0f);
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                // Averages the decoded linear values, not the bytes, so the result is what a
                // sensor with pixels four times as large would collect.
                for (int dy = 0; dy < 4; ++dy) {
                    const std::uint8_t* row = pixels.data() + (std::size_t(4 * y + dy) * std::size_t(width) + std::size_t(4 * x)) * 3;
                    for (int dx = 0; dx < 4; ++dx) {
                        sum += linear[row[3 * dx + c]];
                    }
                }
                out.rgb[(std::size_t(y) * std::size_t(out.width) + std::size_t(x)) * 3 + std::size_t(c)] = float(sum / 16.0);
            }
        }
    }
    // Each pixel's largest channel, so a saturated colour counts by the channel that would clip
    // first.
    std::vector<float> brightest(out.rgb.size() / 3);
    for (std::size_t i = 0; i < brightest.size(); ++i) {
        brightest[i] = std::max({out.rgb[3 * i], out.rgb[3 * i + 1], out.rgb[3 * i + 2]});
    }
    // The index with 0.5 % of pixels above it: with 100000 pixels, 100000 - 1 - 500 = 99499.
    // nth_element puts the value of that rank there without sorting the rest.
    const std::size_t rank = brightest.size() - 1 - brightest.size() / 200;
    std::nth_element(brightest.begin(), brightest.begin() + std::ptrdiff_t(rank), brightest.end());
    // The 1e-6 floor keeps an all-black image from dividing by zero; it then gets kMostGain. The
    // gain can also be below 1: a 0.5 % point of 1.0 gives 0.8.
    const double gain = std::min(kMostGain, kExposure / std::max(1e-6, double(brightest[rank])));
    // Clipping to 1 after the gain only affects pixels above the 0.5 % point, since that point
    // itself lands on kExposure or lower.
    for (float& v : out.rgb) {
        v = float(std::min(1.0, v * gain));
    }
    return true;
}


// The generated test scene as the DNG writer samples it (pixel centres).
Image syntheticGroundTruth(int width, int height)
{
    // Only the size is set, and defaultScene is sampled at pixel centres, so this matches the
    // clean image the DNG writer draws when no scene function is given.
    synth::DngOptions options;
    options.width = std::uint32_t(width);
    options.height = std::uint32_t(height);
    Image out;
    out.width = width;
    out.height = height;
    out.rgb.resize(std::size_t(width) * std::size_t(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const synth::Rgb v = synth::defaultScene(options, x + 0.5, y + 0.5);
            float* p = out.rgb.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
            p[0] = float(v.r);
            p[1] = float(v.g);
            p[2] = float(v.b);
        }
    }
    return out;
}


namespace {

// Scrambles a 64-bit value so that neighbouring inputs give unrelated outputs; the same input
// always gives the same output, which keeps every made scene the same from run to run.
std::uint64_t mix(std::uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// A uniform number in [0, 1) for (seed, i).
double hashed(std::uint64_t seed, std::uint64_t i)
{
    // Keeps the top 53 bits of the mixed value and scales them by 2^-53, which gives a double in
    // [0, 1) that holds every such value exactly.
    return double(mix(seed * 0x2545f4914f6cdd1dull + i) >> 11) * 0x1.0p-53;
}

// Smooth value noise in [0, 1) at (x, y), features `cell` pixels apart.
double valueNoise(std::uint64_t seed, double x, double y, double cell)
{
    // Corners lie on a lattice of `cell` pixels, and the fractions are passed through the
    // smoothstep 3t^2 - 2t^3, so the slope is zero at every lattice line and no creases show.
    const double fx = x / cell, fy = y / cell;
    const double x0 = std::floor(fx), y0 = std::floor(fy);
    const double tx = fx - x0, ty = fy - y0;
    const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
    auto at = [&](double cx, double cy) {
        // The corner key depends only on the integer corner, so two neighbouring cells read the
        // same value at their shared corner and the noise stays continuous across cell borders.
        return hashed(seed, std::uint64_t(std::int64_t(cx) * 73856093 ^ std::int64_t(cy) * 19349663) & 0xffffffffffull);
    };
    const double a = at(x0, y0), b = at(x0 + 1, y0), c = at(x0, y0 + 1), d = at(x0 + 1, y0 + 1);
    // Bilinear blend of the four corners: at tx = ty = 0 it returns a, and at sx = sy = 0.5 it
    // returns (a + b + c + d) / 4. As a weighted mean it stays within [0, 1).
    return a + (b - a) * sx + (c - a) * sy + (a - b - c + d) * sx * sy;
}

// An ellipse: its centre, its radii along its own axes and its rotation in radians.
struct Blob {
    double x, y, rx, ry, angle;
    synth::Rgb colour;
};

// Rotates the point into the blob's frame and divides by the radii; the point is inside, boundary
// included, when it falls in the unit circle.
bool insideBlob(const Blob& b, double x, double y)
{
    const double c = std::cos(b.angle), s = std::sin(b.angle);
    const double u = ((x - b.x) * c + (y - b.y) * s) / b.rx, v = (-(x - b.x) * s + (y - b.y) * c) / b.ry;
    return u * u + v * v <= 1.0;
}

// Distance from (x, y) to the segment from (x0, y0) to (x1, y1).
double segmentDistance(double x, double y, double x0, double y0, double x1, double y1)
{
    // Projects the point onto the segment's line; clamping t to [0, 1] makes points beyond an end
    // measure to the nearer endpoint.
    const double dx = x1 - x0, dy = y1 - y0;
    const double t = std::clamp(((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(x - x0 - t * dx, y - y0 - t * dy);
}

// The image of `scene` drawn with 4 x 4 samples a pixel.
template <typename Scene>
Image drawn(int width, int height, Scene scene)
{
    // Each pixel averages 16 samples at (i + 0.5) / 4 offsets, so hard shape edges come out as
    // partial coverage rather than stair steps.
    Image out;
    out.width = width;
    out.height = height;
    out.rgb.resize(std::size_t(width) * std::size_t(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double r = 0, g = 0, b = 0;
            for (int j = 0; j < 4; ++j) {
                for (int i = 0; i < 4; ++i) {
                    const synth::Rgb v = scene(x + (i + 0.5) / 4, y + (j + 0.5) / 4);
                    r += v.r;
                    g += v.g;
                    b += v.b;
                }
            }
            float* p = out.rgb.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
            p[0] = float(r / 16);
            p[1] = float(g / 16);
            p[2] = float(b / 16);
        }
    }
    return out;
}

// Orange and blue markings on white, as on a fish, a sign or a jersey: the
// ground from 0.7 to 0.95 of raw white across the frame, blobs of 2 to 40
// pixels and lines 1 to 4 pixels wide at every angle.
Image saturatedOnWhite()
{
    // Given at full strength; the markings are scaled below by ground / 0.95, so they reach these
    // values only at the right edge, where the ground is 0.95.
    const synth::Rgb orange{0.92, 0.30, 0.03}, blue{0.03, 0.18, 0.80};
    std::vector<Blob> blobs;
    for (int i = 0; i < 260; ++i) {
        // Squaring the uniform number favours small blobs: it spans 2 to 40 pixels, and a hash of
        // 0.5 gives 2 + 38 x 0.25 = 11.5.
        const double size = 2.0 + 38.0 * std::pow(hashed(5, 10 * i), 2.0);
        // Each blob draws five numbers (10 i to 10 i + 4) from seed 5: its position in the 768 x
        // 512 frame, one radius, the other at 0.3 to 1 of it, and an angle below pi. The colours
        // alternate.
        blobs.push_back({768 * hashed(5, 10 * i + 1), 512 * hashed(5, 10 * i + 2), size,
                         size * (0.3 + 0.7 * hashed(5, 10 * i + 3)), 3.14159 * hashed(5, 10 * i + 4),
                         i % 2 ? orange : blue});
    }
    struct Line {
        double x0, y0, x1, y1, width;
        synth::Rgb colour;
    };
    std::vector<Line> lines;
    // Lines use seed 6: lengths of 20 to 140 pixels, widths of 1 to 4, angles below pi, and the
    // opposite colour order to the blobs.
    for (int i = 0; i < 120; ++i) {
        const double x = 768 * hashed(6, 10 * i), y = 512 * hashed(6, 10 * i + 1);
        const double a = 3.14159 * hashed(6, 10 * i + 2), l = 20 + 120 * hashed(6, 10 * i + 3);
        lines.push_back({x, y, x + l * std::cos(a), y + l * std::sin(a), 1.0 + 3.0 * hashed(6, 10 * i + 4),
                         i % 2 ? blue : orange});
    }
    // The first match wins, so lines lie over blobs and blobs over the ground.
    return drawn(768, 512, [&](double x, double y) {
        // The white ground rises from 0.7 at the left edge to 0.95 at x = 768.
        const double ground = 0.7 + 0.25 * x / 768;
        for (const Line& l : lines) {
            if (segmentDistance(x, y, l.x0, l.y0, l.x1, l.y1) <= 0.5 * l.width) {
                // Scaling by ground / 0.95 keeps each marking in step with the ground: at x = 0
                // the orange's red is 0.92 x 0.7 / 0.95, about 0.68.
                return synth::Rgb{l.colour.r * ground / 0.95, l.colour.g * ground / 0.95, l.colour.b * ground / 0.95};
            }
        }
        for (const Blob& b : blobs) {
            if (insideBlob(b, x, y)) {
                return synth::Rgb{b.colour.r * ground / 0.95, b.colour.g * ground / 0.95, b.colour.b * ground / 0.95};
            }
        }
        return synth::Rgb{ground, ground, ground};
    });
}

// Smooth saturated surfaces (painted metal, plastic toys): large shaded
// shapes of deep red, green, blue, yellow and magenta on a dark ground.
Image smoothSaturated()
{
    // Six colours spread over 14 shapes by i % 6, so the first two colours appear three times each
    // and the others twice.
    const synth::Rgb colours[] = {{0.60, 0.03, 0.02}, {0.04, 0.35, 0.05}, {0.03, 0.06, 0.55},
                                  {0.70, 0.55, 0.02}, {0.50, 0.04, 0.40}, {0.02, 0.30, 0.45}};
    std::vector<Blob> shapes;
    for (int i = 0; i < 14; ++i) {
        const double size = 60 + 140 * hashed(7, 10 * i);
        shapes.push_back({768 * hashed(7, 10 * i + 1), 512 * hashed(7, 10 * i + 2), size,
                          size * (0.5 + 0.5 * hashed(7, 10 * i + 3)), 3.14159 * hashed(7, 10 * i + 4),
                          colours[i % 6]});
    }
    return drawn(768, 512, [&](double x, double y) {
        // Searches from the last shape back, so later shapes cover earlier ones where they
        // overlap.
        for (int i = int(shapes.size()) - 1; i >= 0; --i) {
            const Blob& b = shapes[std::size_t(i)];
            if (insideBlob(b, x, y)) {
                // Lit from the upper left: brighter towards it, a soft highlight.
                const double d = std::hypot(x - (b.x - 0.4 * b.rx), y - (b.y - 0.4 * b.ry)) / (1.6 * b.rx);
                // Shade falls from 1 at the lit point to 0.35 once d reaches 1. The sheen is added
                // alike to all three channels, so the highlight is lighter and less saturated; the
                // yellow's red can reach 0.95.
                const double shade = 0.35 + 0.65 * std::max(0.0, 1.0 - d * d);
                const double sheen = 0.25 * std::exp(-d * d * 40.0);
                return synth::Rgb{b.colour.r * shade + sheen, b.colour.g * shade + sheen, b.colour.b * shade + sheen};
            }
        }
        // A nearly black ground, 0.04 at the top to 0.07 at the bottom, with a little less green
        // and blue than red.
        const double g = 0.04 + 0.03 * y / 512;
        return synth::Rgb{g, g * 0.95, g * 0.9};
    });
}

// Fine texture: asphalt (grey grain of 1 to 8 pixels with light stones),
// foliage (small leaves of many greens with dark gaps) and fabric (a weave
// of threads 3 to 4 pixels apart), a third of the frame each.
Image fineTexture()
{
    return drawn(768, 512, [](double x, double y) {
        // Asphalt: four octaves at cells 1.2 to 9 pixels, weighted 0.5, 0.3, 0.18 and 0.108, then
        // divided by their total so v stays in [0, 1).
        if (x < 256) {
            double v = 0.0;
            double amplitude = 0.5, total = 0.0;
            for (double cell : {1.2, 2.5, 5.0, 9.0}) {
                v += amplitude * valueNoise(11, x, y, cell);
                total += amplitude;
                amplitude *= 0.6;
            }
            v /= total;
            // Sparse light stones where a second, finer noise exceeds 0.93; each adds 0.25.
            const double stone = valueNoise(12, x, y, 1.5) > 0.93 ? 0.25 : 0.0;
            // Squaring v darkens most of the grain: level runs from 0.06 to 0.22, or 0.47 on a
            // stone.
            const double level = 0.06 + 0.16 * v * v + stone;
            return synth::Rgb{level, level * 0.98, level * 0.95};
        }
        if (x < 512) {
            // Leaves: cells of 6 pixels, each a leaf of its own green and light.
            const double cell = 6.0;
            // Each 6-pixel cell holds one random point; the nearest point among the 3 x 3
            // surrounding cells picks the leaf. The x distance counts 1.6 times, so leaves are
            // narrower across than down.
            const double cx = std::floor(x / cell), cy = std::floor(y / cell);
            double best = 1e9, light = 0, hue = 0;
            for (int j = -1; j <= 1; ++j) {
                for (int i = -1; i <= 1; ++i) {
                    const std::uint64_t k = std::uint64_t(std::int64_t(cx + i) * 7919 + std::int64_t(cy + j) * 104729) & 0xffffffffull;
                    const double px = (cx + i + hashed(13, 3 * k)) * cell, py = (cy + j + hashed(13, 3 * k + 1)) * cell;
                    const double d = std::hypot((x - px) * 1.6, y - py);
                    if (d < best) {
                        best = d;
                        light = hashed(14, k);
                        hue = hashed(15, k);
                    }
                }
            }
            // Full brightness within about 0.66 pixels of the leaf's point, fading to zero at
            // about 3.96 (1.2 - d / 3.3), which leaves the dark gaps between leaves.
            const double edge = std::clamp(1.2 - best / (0.55 * cell), 0.0, 1.0);
            // The 0.01 floor keeps the gaps off pure black.
            const double l = (0.05 + 0.35 * light) * edge + 0.01;
            return synth::Rgb{l * (0.25 + 0.5 * hue), l, l * (0.15 + 0.15 * hue)};
        }
        // A weave: warp and weft threads with a twill shift, two colours.
        const double u = x * 0.97 + y * 0.24, v = -x * 0.24 + y * 0.97;
        const double warp = 0.5 + 0.5 * std::cos(2 * 3.14159265 * u / 3.4);
        const double weft = 0.5 + 0.5 * std::cos(2 * 3.14159265 * v / 3.8);
        // Which thread lies on top in each warp-weft cell, chosen by the sum of the cell indices
        // mod 3; this moves diagonally from row to row, as in a twill.
        const bool over = (int(std::floor(u / 3.4)) + int(std::floor(v / 3.8))) % 3 == 0;
        const double t = over ? warp : weft;
        const synth::Rgb a{0.45, 0.12, 0.10}, b{0.10, 0.14, 0.35};
        const double shade = 0.35 + 0.65 * t;
        return synth::Rgb{(over ? a.r : b.r) * shade, (over ? a.g : b.g) * shade, (over ? a.b : b.b) * shade};
    });
}

}  // namespace

// Three 768 x 512 scenes; their names become the bench's row labels and file name prefixes.
std::vector<NamedImage> madeScenes()
{
    return {{"made-saturated-on-white", saturatedOnWhite()},
            {"made-smooth-saturated", smoothSaturated()},
            {"made-fine-texture", fineTexture()}};
}


// A KVT16 file (rawkiln) or a 16-bit binary PPM (dcraw_emu -4), as linear
// floats with 1.0 = 65535.
bool loadResult(const std::string& path, Image& img)
{
    std::vector<unsigned char> b;
    // At least 16 bytes, the size of the KVT16 header that is read next.
    if (!readFile(path, b) || b.size() < 16) {
        return false;
    }
    // KVT16: eight magic bytes, width and height as raw 4-byte values in host order, then the
    // samples as 16-bit little-endian values; any other file size is refused.
    if (std::memcmp(b.data(), "KVT16RGB", 8) == 0) {
        std::uint32_t w = 0, h = 0;
        std::memcpy(&w, b.data() + 8, 4);
        std::memcpy(&h, b.data() + 12, 4);
        const std::size_t count = std::size_t(w) * h * 3;
        if (b.size() != 16 + 2 * count) {
            return false;
        }
        img.width = int(w);
        img.height = int(h);
        img.rgb.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Low byte first: the bytes 0xff and 0x7f make 32767, about 0.5.
            img.rgb[i] = float(unsigned(b[16 + 2 * i] | b[17 + 2 * i] << 8) / 65535.0);
        }
        return true;
    }
    unsigned w = 0, h = 0, maxval = 0;
    int used = 0;
    const std::string head(b.begin(), b.begin() + std::min<std::size_t>(b.size(), 64));
    // %n stores how many header characters the scan used, so the pixel data can be found; only a
    // maxval of 65535 is accepted.
    if (std::sscanf(head.c_str(), "P6 %u %u %u%n", &w, &h, &maxval, &used) != 3 || maxval != 65535) {
        return false;
    }
    // Skips the single whitespace character that ends a PPM header; PPM samples are high byte
    // first, the reverse of KVT16.
    const std::size_t offset = std::size_t(used) + 1;
    const std::size_t count = std::size_t(w) * h * 3;
    if (b.size() < offset + 2 * count) {
        return false;
    }
    img.width = int(w);
    img.height = int(h);
    img.rgb.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        img.rgb[i] = float(unsigned(b[offset + 2 * i] << 8 | b[offset + 2 * i + 1]) / 65535.0);
    }
    return true;
}


// Linear sRGB to XYZ, divided by the D65 white (Y needs no division since white's Y is 1), then
// CIELAB; white (1, 1, 1) gives L* of about 100 and a*, b* of about 0.
std::array<double, 3> labOf(const float* rgb)
{
    const double r = rgb[0], g = rgb[1], b = rgb[2];
    const double xyz[3] = {(0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047,
                           0.2126 * r + 0.7152 * g + 0.0722 * b,
                           (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883};
    double f[3];
    for (int i = 0; i < 3; ++i) {
        const double t = xyz[i];
        // Below 216/24389 the cube root is replaced by a straight line, which keeps very dark
        // values finite and smooth.
        f[i] = t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0;
    }
    return {116.0 * f[1] - 16.0, 500.0 * (f[0] - f[1]), 200.0 * (f[1] - f[2])};
}


namespace {

// Reads a 2- or 4-byte little-endian value; a read past the end gives 0 rather than touching
// memory outside the buffer.
unsigned tiffValue(const std::vector<unsigned char>& b, std::size_t at, int bytes)
{
    if (at + std::size_t(bytes) > b.size()) {
        return 0;
    }
    return bytes == 2 ? unsigned(b[at] | b[at + 1] << 8)
                      : unsigned(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | unsigned(b[at + 3]) << 24);
}

}  // namespace

// An uncompressed little-endian 16-bit RGB TIFF with sRGB-encoded values
// (what rawtherapee-cli -t -b16 writes), decoded to linear values.
bool loadSrgbTiff(const std::string& path, Image& img)
{
    std::ifstream f(path, std::ios::binary);
    const std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Only little-endian TIFF ("II" and 42) is read; a big-endian file is refused.
    if (b.size() < 8 || std::memcmp(b.data(), "II*\0", 4) != 0) {
        return false;
    }
    // The first IFD's offset sits at byte 4; only that first IFD is read.
    const std::size_t ifd = tiffValue(b, 4, 4);
    const unsigned entries = tiffValue(b, ifd, 2);
    unsigned width = 0, height = 0, bits = 0, samples = 0, compression = 1, rowsPerStrip = 0;
    unsigned offsetsType = 0, offsetsCount = 0, offsetsAt = 0;
    // Each entry is 12 bytes: tag, type, count and a 4-byte field. A SHORT (type 3) value sits in
    // the field's first two bytes.
    for (unsigned e = 0; e < entries; ++e) {
        const std::size_t at = ifd + 2 + 12 * std::size_t(e);
        const unsigned tag = tiffValue(b, at, 2), type = tiffValue(b, at + 2, 2);
        const unsigned count = tiffValue(b, at + 4, 4);
        const unsigned value = type == 3 ? tiffValue(b, at + 8, 2) : tiffValue(b, at + 8, 4);
        switch (tag) {
        case 256: width = value; break;
        case 257: height = value; break;
        // With several samples, the field holds an offset to the BitsPerSample array, and only its
        // first value is checked.
        case 258: bits = count == 1 ? value : tiffValue(b, tiffValue(b, at + 8, 4), 2); break;
        case 259: compression = value; break;
        // A single strip offset sits inline in the entry's field; with several, the field points
        // to an array whose element size comes from the type.
        case 273: offsetsType = type; offsetsCount = count; offsetsAt = count == 1 ? unsigned(at + 8) : tiffValue(b, at + 8, 4); break;
        case 277: samples = value; break;
        case 278: rowsPerStrip = value; break;
        default: break;
        }
    }
    if (width == 0 || height == 0 || bits != 16 || samples < 3 || compression != 1 || offsetsCount == 0) {
        return false;
    }
    // A missing or oversized RowsPerStrip means one strip holds every row.
    if (rowsPerStrip == 0 || rowsPerStrip > height) {
        rowsPerStrip = height;
    }
    const int offsetBytes = offsetsType == 3 ? 2 : 4;
    const std::size_t rowSamples = std::size_t(width) * samples;
    img.width = int(width);
    img.height = int(height);
    img.rgb.assign(std::size_t(width) * height * 3, 0.0f);
    for (unsigned y = 0; y < height; ++y) {
        // Row y lies in strip y / rowsPerStrip, at row y % rowsPerStrip within it: with 8 rows a
        // strip, y = 19 is row 3 of strip 2, starting at that strip's offset plus 3 x 2 x
        // rowSamples bytes.
        const unsigned strip = y / rowsPerStrip;
        if (strip >= offsetsCount) {
            return false;
        }
        const std::size_t start = tiffValue(b, offsetsAt + std::size_t(offsetBytes) * strip, offsetBytes) +
                                  2 * rowSamples * (y % rowsPerStrip);
        if (start + 2 * rowSamples > b.size()) {
            return false;
        }
        for (unsigned x = 0; x < width; ++x) {
            // Only the first three samples of each pixel are read; the `samples` stride steps over
            // any extra channel such as alpha.
            for (unsigned c = 0; c < 3; ++c) {
                const std::size_t i = start + 2 * (std::size_t(x) * samples + c);
                img.rgb[(std::size_t(y) * width + x) * 3 + c] =
                    float(srgbToLinear(double(b[i] | b[i + 1] << 8) / 65535.0));
            }
        }
    }
    return true;
}

// Pads an image to width x height with equal margins of 0 to kBorder pixels, filled by repeating
// the edge pixels. An odd or too-large difference returns false and leaves img unchanged.
bool centreInFrame(Image& img, int width, int height)
{
    const int bx = (width - img.width) / 2, by = (height - img.height) / 2;
    if (bx < 0 || by < 0 || bx > kBorder || by > kBorder || img.width + 2 * bx != width ||
        img.height + 2 * by != height) {
        return false;
    }
    std::vector<float> rgb(std::size_t(width) * std::size_t(height) * 3);
    for (int y = 0; y < height; ++y) {
        const int sy = std::clamp(y - by, 0, img.height - 1);
        for (int x = 0; x < width; ++x) {
            const int sx = std::clamp(x - bx, 0, img.width - 1);
            for (int c = 0; c < 3; ++c) {
                rgb[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3 + std::size_t(c)] =
                    img.rgb[(std::size_t(sy) * std::size_t(img.width) + std::size_t(sx)) * 3 + std::size_t(c)];
            }
        }
    }
    img.width = width;
    img.height = height;
    img.rgb.swap(rgb);
    return true;
}

// Where the scene's edges are strongest: the inner pixels whose Sobel
// gradient of L* lies in the top 10 %.
std::vector<std::size_t> strongestEdges(const Image& truth)
{
    // L* is worked out once for each pixel, since each Sobel response reads eight of them.
    const int w = truth.width, h = truth.height;
    std::vector<double> lightness(std::size_t(w) * std::size_t(h));
    for (std::size_t i = 0; i < lightness.size(); ++i) {
        lightness[i] = labOf(truth.rgb.data() + 3 * i)[0];
    }
    auto at = [&](int x, int y) { return lightness[std::size_t(y) * std::size_t(w) + std::size_t(x)]; };
    std::vector<std::pair<double, std::size_t>> strength;
    // The Sobel reads neighbours one pixel away, which stay in the image as long as kBorder is at
    // least 1.
    for (int y = kBorder; y < h - kBorder; ++y) {
        for (int x = kBorder; x < w - kBorder; ++x) {
            const double gx = at(x + 1, y - 1) + 2 * at(x + 1, y) + at(x + 1, y + 1) - at(x - 1, y - 1) -
                              2 * at(x - 1, y) - at(x - 1, y + 1);
            const double gy = at(x - 1, y + 1) + 2 * at(x, y + 1) + at(x + 1, y + 1) - at(x - 1, y - 1) -
                              2 * at(x, y - 1) - at(x + 1, y - 1);
            strength.push_back({std::hypot(gx, gy), std::size_t(y) * std::size_t(w) + std::size_t(x)});
        }
    }
    // Keeps a tenth of the inner pixels, but at least one. With the greater-first order,
    // nth_element moves the `keep` strongest in front of that position.
    const std::size_t keep = std::max<std::size_t>(1, strength.size() / 10);
    std::nth_element(strength.begin(), strength.begin() + std::ptrdiff_t(keep), strength.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::size_t> where;
    for (std::size_t i = 0; i < keep; ++i) {
        where.push_back(strength[i].second);
    }
    return where;
}

Scores measure(const Image& truth, const Image& result, const std::vector<std::size_t>& edges)
{
    // CPSNR with a peak of 1: n / sum is the reciprocal of the mean squared error over all three
    // channels, so an MSE of 1e-4 gives 40 dB; the 1e-30 floor caps identical images at 300 dB.
    double sumLinear = 0, sumEncoded = 0;
    std::size_t n = 0;
    for (int y = kBorder; y < truth.height - kBorder; ++y) {
        for (int x = kBorder; x < truth.width - kBorder; ++x) {
            const std::size_t i = (std::size_t(y) * std::size_t(truth.width) + std::size_t(x)) * 3;
            for (int c = 0; c < 3; ++c) {
                const double t = truth.rgb[i + std::size_t(c)], r = result.rgb[i + std::size_t(c)];
                sumLinear += (t - r) * (t - r);
                // The encoded score compares sRGB-encoded values, so an error in the shadows
                // weighs more here than in the linear score.
                const double d = linearToSrgb(t) - linearToSrgb(r);
                sumEncoded += d * d;
                ++n;
            }
        }
    }
    double chroma = 0;
    for (std::size_t i : edges) {
        const auto a = labOf(truth.rgb.data() + 3 * i);
        const auto b = labOf(result.rgb.data() + 3 * i);
        // edgeChroma is the mean a*b* distance over the edge pixels only, where demosaicing and
        // colour noise reduction most often shift colour.
        chroma += std::hypot(a[1] - b[1], a[2] - b[2]);
    }
    Scores s;
    s.linear = 10.0 * std::log10(double(n) / std::max(sumLinear, 1e-30));
    s.encoded = 10.0 * std::log10(double(n) / std::max(sumEncoded, 1e-30));
    s.edgeChroma = chroma / double(std::max<std::size_t>(1, edges.size()));
    return s;
}

double fineBandEnergy(const Image& img)
{
    std::vector<double> encoded(img.rgb.size());
    for (std::size_t i = 0; i < img.rgb.size(); ++i) {
        encoded[i] = linearToSrgb(img.rgb[i]);
    }
    // One row's stride in floats; p[c ± 3] and p[c ± 6] are horizontal neighbours and p[c ± row]
    // vertical ones. The reads two pixels out need a kBorder of at least 2.
    const std::ptrdiff_t row = std::ptrdiff_t(img.width) * 3;
    double sum = 0;
    for (int y = kBorder; y < img.height - kBorder; ++y) {
        for (int x = kBorder; x < img.width - kBorder; ++x) {
            const double* p = encoded.data() + (std::size_t(y) * std::size_t(img.width) + std::size_t(x)) * 3;
            for (int c = 0; c < 3; ++c) {
                // (-1 4 -6 4 -1) / 16: gain sin^4(pi f), 1 at two pixels a
                // period, 0.25 at four, under 0.05 below 0.15 cycles a pixel.
                const double h = (6.0 * p[c] - 4.0 * (p[c - 3] + p[c + 3]) + p[c - 6] + p[c + 6]) / 16.0;
                const double v = (6.0 * p[c] - 4.0 * (p[c - row] + p[c + row]) + p[c - 2 * row] + p[c + 2 * row]) / 16.0;
                sum += h * h + v * v;
            }
        }
    }
    return sum;
}

std::string quoted(const std::string& s)
{
    // Wraps the string in single quotes for a POSIX shell; each quote inside becomes '\'' (close,
    // escaped quote, reopen), so it's becomes 'it'\''s'.
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

bool run(const std::string& command)
{
    // Discards the command's output; true only when std::system returns 0, which a shell gives
    // when the command exits with status 0.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace natural
