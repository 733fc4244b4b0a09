// SPDX-License-Identifier: GPL-3.0-or-later
// camera_render_compare <camera.jpg> <candidate>... [--row out.png]
// camera_render_compare --stack <out.png> <row.png>...
//
// Measures how close developments of a RAW file come to the camera's own
// rendering, its embedded JPEG. Each candidate (a KVT16 file, linear light;
// or an 8- or 16-bit PNG, PPM or JPEG, sRGB-encoded) is brought to the JPEG's
// size by area averaging and aligned with it (the scale within ±4 % and the
// shift within ±12 pixels that correlate the two lightness images best; a
// candidate in portrait where the JPEG is landscape is tried turned either
// way). Over the aligned frame less a 4 % border it prints, per candidate,
// the L* 1st, 50th and 99th percentiles, the 95th percentile of CIELAB
// chroma over the camera's, and the mean CIEDE2000 against the camera; the
// first line gives the camera's own percentiles.
//
// With --row, writes a PNG strip: the camera's JPEG and each aligned
// candidate at half the JPEG's size. --stack puts such strips one under
// another (a contact sheet).
#include "testkit/colour_difference.h"
#include "testkit/kvt16_reader.h"

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Linear sRGB, three floats a pixel.
struct Image {
    // Pixels are stored row-major with three floats each, so the vector holds width * height * 3
    // values and the image is empty when either side is 0.
    int width = 0, height = 0;
    std::vector<float> rgb;
    // The pixel's first float sits at (y * width + x) * 3; for example, in an image 4 pixels wide,
    // (1, 2) starts at (2 * 4 + 1) * 3 = 27, with green and blue after it.
    float* at(int x, int y) { return &rgb[(std::size_t(y) * width + x) * 3]; }
    const float* at(int x, int y) const { return &rgb[(std::size_t(y) * width + x) * 3]; }
};

// Applies the piecewise sRGB decoding curve to a value in 0..1: it is linear below 0.04045 and a
// 2.4 power above, so 0.5 decodes to about 0.214.
float decodeSrgb(float v)
{
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

float encodeSrgb(float v)
{
    // The clamp comes first so that out-of-range linear values encode to exactly 0 or 1, and
    // writePng then stores them as 0 or 255 rather than wrapping.
    v = std::clamp(v, 0.0f, 1.0f);
    return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

// Reads the whole file into memory; it fails only when the file cannot be opened, so an empty file
// still returns true with no bytes.
bool readBytes(const std::string& path, std::vector<unsigned char>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

// Decodes the JPEG one scanline at a time into linear sRGB floats, with each 8-bit sample scaled
// to 0..1 and then decoded.
bool readJpeg(const std::vector<unsigned char>& bytes, Image& img)
{
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    // Asking for RGB output makes greyscale and YCbCr files alike come back as three samples a
    // pixel, which the row buffer and the Image layout need.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    img.width = int(cinfo.output_width);
    img.height = int(cinfo.output_height);
    img.rgb.resize(std::size_t(img.width) * img.height * 3);
    std::vector<unsigned char> row(std::size_t(img.width) * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        // The row index is taken before the read because jpeg_read_scanlines advances
        // output_scanline.
        const int y = int(cinfo.output_scanline);
        unsigned char* p = row.data();
        jpeg_read_scanlines(&cinfo, &p, 1);
        for (int i = 0; i < img.width * 3; ++i) {
            img.rgb[std::size_t(y) * img.width * 3 + i] = decodeSrgb(row[i] / 255.0f);
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// Uses libpng's simplified reader, setting the format only after begin_read so that libpng
// converts whatever the file holds to packed 8-bit RGB; a 16-bit PNG therefore comes back with 8
// bits of precision.
bool readPng(const std::vector<unsigned char>& bytes, Image& img)
{
    png_image pi;
    std::memset(&pi, 0, sizeof pi);
    pi.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&pi, bytes.data(), bytes.size())) {
        return false;
    }
    pi.format = PNG_FORMAT_RGB;  // 8-bit sRGB-encoded
    // A row stride of 0 in finish_read means tightly packed rows, which matches this buffer size
    // and the Image layout.
    std::vector<unsigned char> buf(PNG_IMAGE_SIZE(pi));
    if (!png_image_finish_read(&pi, nullptr, buf.data(), 0, nullptr)) {
        return false;
    }
    img.width = int(pi.width);
    img.height = int(pi.height);
    img.rgb.resize(buf.size());
    for (std::size_t i = 0; i < buf.size(); ++i) {
        img.rgb[i] = decodeSrgb(buf[i] / 255.0f);
    }
    return true;
}

// Only binary P6 files are read; the header must fit in the first 64 bytes, and %n records where
// the maxval ends.
bool readPpm(const std::vector<unsigned char>& b, Image& img)
{
    unsigned w = 0, h = 0, maxval = 0;
    int used = 0;
    const std::string head(b.begin(), b.begin() + std::min<std::size_t>(b.size(), 64));
    if (std::sscanf(head.c_str(), "P6 %u %u %u%n", &w, &h, &maxval, &used) != 3 || maxval == 0 ||
        maxval > 65535) {
        return false;
    }
    // The single byte after maxval is the whitespace that ends the header, so the samples start
    // one byte further on.
    const std::size_t start = std::size_t(used) + 1;
    // With a maxval above 255 each sample takes two bytes, high byte first; for example, maxval
    // 65535 with bytes 0x80 0x00 gives 32768 / 65535, about 0.5, which is then decoded as sRGB.
    const std::size_t bytesPer = maxval > 255 ? 2 : 1;
    const std::size_t count = std::size_t(w) * h * 3;
    if (b.size() < start + count * bytesPer) {
        return false;
    }
    img.width = int(w);
    img.height = int(h);
    img.rgb.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned v = bytesPer == 2 ? (b[start + 2 * i] << 8) | b[start + 2 * i + 1] : b[start + i];
        img.rgb[i] = decodeSrgb(float(v) / float(maxval));
    }
    return true;
}

// KVT16 samples are already linear light, so each one is only divided by 65535, with no sRGB
// decoding.
bool readKvt16(const std::vector<unsigned char>& b, Image& img)
{
    rawkiln::testing::Kvt16 file;
    if (!rawkiln::testing::parseKvt16(std::string(b.begin(), b.end()), file)) {
        return false;
    }
    img.width = int(file.width);
    img.height = int(file.height);
    img.rgb.resize(file.samples.size());
    for (std::size_t i = 0; i < file.samples.size(); ++i) {
        img.rgb[i] = file.samples[i] / 65535.0f;
    }
    return true;
}

// Chooses the decoder by the file's first bytes, not by its extension; files shorter than 16 bytes
// are turned away first, which keeps the 8-byte comparison and the two-byte checks inside the
// buffer.
bool readImage(const std::string& path, Image& img)
{
    std::vector<unsigned char> b;
    if (!readBytes(path, b) || b.size() < 16) {
        return false;
    }
    if (std::memcmp(b.data(), "KVT16RGB", 8) == 0) {
        return readKvt16(b, img);
    }
    if (b[0] == 0xFF && b[1] == 0xD8) {
        return readJpeg(b, img);
    }
    if (b[0] == 0x89 && b[1] == 'P') {
        return readPng(b, img);
    }
    if (b[0] == 'P' && b[1] == '6') {
        return readPpm(b, img);
    }
    return false;
}

// Encodes linear floats back to 8-bit sRGB with rounding and writes a packed RGB PNG; it returns
// false when libpng cannot write the file.
bool writePng(const std::string& path, const Image& img)
{
    std::vector<unsigned char> buf(img.rgb.size());
    for (std::size_t i = 0; i < buf.size(); ++i) {
        buf[i] = static_cast<unsigned char>(std::lround(encodeSrgb(img.rgb[i]) * 255.0f));
    }
    png_image pi;
    std::memset(&pi, 0, sizeof pi);
    pi.version = PNG_IMAGE_VERSION;
    pi.width = unsigned(img.width);
    pi.height = unsigned(img.height);
    pi.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&pi, path.c_str(), 0, buf.data(), 0, nullptr) != 0;
}

// Turns the image a quarter turn, so width and height swap. Turning clockwise sends (x, y) to
// (height - 1 - y, x): in a 4 x 2 image, the top-left pixel ends up top-right at (1, 0). Turning
// the other way sends it to (0, 3), the bottom-left.
Image turned(const Image& src, bool clockwise)
{
    Image out;
    out.width = src.height;
    out.height = src.width;
    out.rgb.resize(src.rgb.size());
    for (int y = 0; y < src.height; ++y) {
        for (int x = 0; x < src.width; ++x) {
            const int nx = clockwise ? src.height - 1 - y : y;
            const int ny = clockwise ? x : src.width - 1 - x;
            std::copy_n(src.at(x, y), 3, out.at(nx, ny));
        }
    }
    return out;
}

// Area-averaged resampling to w x h.
Image resized(const Image& src, int w, int h)
{
    Image out;
    out.width = w;
    out.height = h;
    out.rgb.assign(std::size_t(w) * h * 3, 0.0f);
    // Each output pixel covers the source rectangle from x * sx to (x + 1) * sx. For example, when
    // 6 columns become 4, sx = 1.5, so output column 1 takes half of source column 1 and all of
    // column 2, and is divided by their total weight of 1.5. The same holds when enlarging.
    const double sx = double(src.width) / w, sy = double(src.height) / h;
    for (int y = 0; y < h; ++y) {
        const double y0 = y * sy, y1 = (y + 1) * sy;
        for (int x = 0; x < w; ++x) {
            const double x0 = x * sx, x1 = (x + 1) * sx;
            double acc[3] = {0, 0, 0}, wsum = 0;
            // Rows are cut at the source height because ceil of the far edge can reach one past
            // the last row.
            for (int yy = int(y0); yy < std::min(src.height, int(std::ceil(y1))); ++yy) {
                const double wy = std::min(y1, yy + 1.0) - std::max(y0, double(yy));
                for (int xx = int(x0); xx < std::min(src.width, int(std::ceil(x1))); ++xx) {
                    const double wgt = wy * (std::min(x1, xx + 1.0) - std::max(x0, double(xx)));
                    const float* p = src.at(xx, yy);
                    for (int c = 0; c < 3; ++c) {
                        acc[c] += wgt * p[c];
                    }
                    wsum += wgt;
                }
            }
            for (int c = 0; c < 3; ++c) {
                out.at(x, y)[c] = float(acc[c] / wsum);
            }
        }
    }
    return out;
}

using Lab = rawkiln::testing::LabColour;
using rawkiln::testing::deltaE2000;

// Negative channels (colour outside sRGB) count as 0, as a JPEG holds them.
Lab labOf(const float* rgb)
{
    return rawkiln::testing::labOfLinearSrgb(std::max(rgb[0], 0.0f), std::max(rgb[1], 0.0f),
                                             std::max(rgb[2], 0.0f));
}

// Gives the CIELAB L* of every pixel, row-major, as the signal that alignment correlates.
std::vector<float> lightness(const Image& img)
{
    std::vector<float> l(std::size_t(img.width) * img.height);
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            const float* p = img.at(x, y);
            l[std::size_t(y) * img.width + x] = float(labOf(p).l);
        }
    }
    return l;
}

// Correlation of the camera's lightness with the candidate's at an offset,
// over the camera's frame less a border of `margin`.
double correlation(const std::vector<float>& ref, int w, int h, const std::vector<float>& cand, int cw,
                   int ch, int ox, int oy, int margin)
{
    // Pearson correlation of the two L* images, sampling every second pixel in each direction.
    // Reference pixels whose shifted position falls outside the candidate are left out. With fewer
    // than 100 samples, or zero variance on either side, it returns -1, the lowest a real
    // correlation can reach.
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    long n = 0;
    for (int y = margin; y < h - margin; y += 2) {
        const int cy = y + oy;
        if (cy < 0 || cy >= ch) {
            continue;
        }
        for (int x = margin; x < w - margin; x += 2) {
            const int cx = x + ox;
            if (cx < 0 || cx >= cw) {
                continue;
            }
            const double a = ref[std::size_t(y) * w + x], b = cand[std::size_t(cy) * cw + cx];
            sa += a;
            sb += b;
            saa += a * a;
            sbb += b * b;
            sab += a * b;
            ++n;
        }
    }
    if (n < 100) {
        return -1;
    }
    // These are the summed squared deviations, Σa² − (Σa)² / n, so the ratio below is the
    // correlation coefficient without a separate pass for the means.
    const double va = saa - sa * sa / n, vb = sbb - sb * sb / n;
    return va > 0 && vb > 0 ? (sab - sa * sb / n) / std::sqrt(va * vb) : -1;
}

// The candidate resampled and shifted onto the camera's frame.
Image aligned(const Image& camera, const Image& candidate)
{
    // Searches every orientation tried, every scale from 0.96 to 1.04 in steps of 0.01, and every
    // shift of up to 12 pixels each way: 9 × 25 × 25 = 5625 correlations per orientation. It keeps
    // the candidate copy that correlates best with the camera.
    const std::vector<float> ref = lightness(camera);
    const int margin = 16;
    // Because best starts below -1, the first offset is always accepted, so the result has the
    // camera's size even when every correlation failed.
    double best = -2;
    Image bestImage;
    std::vector<Image> turns;
    // The orientations differ when exactly one of the two images is wider than it is tall; a
    // square image counts as not landscape.
    const bool crossed = (candidate.width > candidate.height) != (camera.width > camera.height);
    if (crossed) {
        turns.push_back(turned(candidate, true));
        turns.push_back(turned(candidate, false));
    } else {
        turns.push_back(candidate);
    }
    for (const Image& cand : turns) {
        for (int step = -4; step <= 4; ++step) {
            const double k = 1.0 + 0.01 * step;
            const int cw = int(std::lround(camera.width * k)), ch = int(std::lround(camera.height * k));
            const Image scaled = resized(cand, cw, ch);
            const std::vector<float> l = lightness(scaled);
            // The base offset centres the scaled candidate on the camera's frame; for example, a
            // camera 1000 pixels wide at k = 1.04 gives cw = 1040 and baseX = 20, and the ±12
            // shift is searched around that.
            const int baseX = (cw - camera.width) / 2, baseY = (ch - camera.height) / 2;
            for (int dy = -12; dy <= 12; ++dy) {
                for (int dx = -12; dx <= 12; ++dx) {
                    const double r = correlation(ref, camera.width, camera.height, l, cw, ch, baseX + dx,
                                                 baseY + dy, margin);
                    // A strictly greater test keeps the first offset found when two offsets tie.
                    if (r > best) {
                        best = r;
                        bestImage.width = camera.width;
                        bestImage.height = camera.height;
                        bestImage.rgb.assign(camera.rgb.size(), 0.0f);
                        for (int y = 0; y < camera.height; ++y) {
                            for (int x = 0; x < camera.width; ++x) {
                                // Coordinates are clamped, so any part of the camera's frame that
                                // the shifted candidate does not cover repeats the candidate's
                                // nearest edge pixel rather than staying black.
                                const int sx = std::clamp(x + baseX + dx, 0, cw - 1);
                                const int sy = std::clamp(y + baseY + dy, 0, ch - 1);
                                std::copy_n(scaled.at(sx, sy), 3, bestImage.at(x, y));
                            }
                        }
                    }
                }
            }
        }
    }
    return bestImage;
}

// l1, l50 and l99 are L* percentiles; c95 is the 95th percentile of chroma.
struct Figures {
    double l1 = 0, l50 = 0, l99 = 0, c95 = 0;
};

double percentile(std::vector<float> v, double q)
{
    const std::size_t i = std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(i), v.end());
    return v[i];
}

std::vector<Lab> frameLab(const Image& img)
{
    // The border is 1/25, that is 4 %, of each side; a 6000 x 4000 frame loses 240 and 160 pixels
    // on each edge.
    const int bx = img.width / 25, by = img.height / 25;
    std::vector<Lab> out;
    for (int y = by; y < img.height - by; ++y) {
        for (int x = bx; x < img.width - bx; ++x) {
            // Pixels go in row-major order, so for two images of the same size, entry i of each
            // list is the same position. The CIEDE2000 loop in main relies on this.
            out.push_back(labOf(img.at(x, y)));
        }
    }
    return out;
}

Figures figuresOf(const std::vector<Lab>& lab)
{
    std::vector<float> l, c;
    for (const Lab& p : lab) {
        l.push_back(p.l);
        // Chroma is the distance from the neutral axis in the a*b* plane.
        c.push_back(std::hypot(p.a, p.b));
    }
    return {percentile(l, 0.01), percentile(l, 0.50), percentile(l, 0.99), percentile(c, 0.95)};
}

// Shrinks every image to half of the first image's size and places them left to right with 4-pixel
// gaps. The background of 1.0 encodes as white; for example, three 6000 x 4000 images make a strip
// 3 × 3004 − 4 = 9008 pixels wide and 2000 high.
Image strip(const std::vector<Image>& images)
{
    const int w = images[0].width / 2, h = images[0].height / 2, gap = 4;
    Image out;
    out.width = int(images.size()) * (w + gap) - gap;
    out.height = h;
    out.rgb.assign(std::size_t(out.width) * h * 3, 1.0f);
    for (std::size_t i = 0; i < images.size(); ++i) {
        const Image half = resized(images[i], w, h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::copy_n(half.at(x, y), 3, out.at(int(i) * (w + gap) + x, y));
            }
        }
    }
    return out;
}

// argv[2] is the output and argv[3] onwards are the rows. The sheet is as wide as the widest row
// and as tall as all rows plus 4-pixel gaps, and narrower rows leave white to their right. Rows
// pass through readImage and writePng, so they are decoded to linear floats and encoded again.
int stack(int argc, char** argv)
{
    std::vector<Image> rows;
    int width = 0, height = 0;
    for (int i = 3; i < argc; ++i) {
        Image row;
        if (!readImage(argv[i], row)) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        width = std::max(width, row.width);
        height += row.height + (rows.empty() ? 0 : 4);
        rows.push_back(std::move(row));
    }
    Image out;
    out.width = width;
    out.height = height;
    out.rgb.assign(std::size_t(width) * height * 3, 1.0f);
    int top = 0;
    for (const Image& row : rows) {
        for (int y = 0; y < row.height; ++y) {
            std::copy_n(row.at(0, y), std::size_t(row.width) * 3, out.at(0, top + y));
        }
        top += row.height + 4;
    }
    return writePng(argv[2], out) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // --stack needs at least one row after the output path, hence argc of 4 or more.
    if (argc >= 4 && std::strcmp(argv[1], "--stack") == 0) {
        return stack(argc, argv);
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: camera_render_compare <camera.jpg> <candidate>... [--row out.png]\n");
        return 2;
    }
    std::string rowPath;
    std::vector<std::string> candidates;
    for (int i = 2; i < argc; ++i) {
        // --row may appear anywhere after the camera's file; a --row with nothing after it is
        // taken as a candidate path.
        if (std::strcmp(argv[i], "--row") == 0 && i + 1 < argc) {
            rowPath = argv[++i];
        } else {
            candidates.push_back(argv[i]);
        }
    }
    Image camera;
    if (!readImage(argv[1], camera)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const std::vector<Lab> camLab = frameLab(camera);
    const Figures cam = figuresOf(camLab);
    // The camera is compared with itself, so its chroma ratio is 1.00 and its ΔE is 0.0 by
    // definition.
    std::printf("camera\t%.1f\t%.1f\t%.1f\t1.00\t0.0\n", cam.l1, cam.l50, cam.l99);
    std::vector<Image> shown{camera};
    int status = 0;
    for (const std::string& path : candidates) {
        Image img;
        if (!readImage(path, img)) {
            std::printf("%s\tunreadable\n", path.c_str());
            // An unreadable candidate is reported and marks the exit status as failed, but the
            // remaining candidates are still measured.
            status = 1;
            continue;
        }
        // aligned returns an image of the camera's size, so lab has as many entries as camLab and
        // the two line up pixel for pixel.
        const Image a = aligned(camera, img);
        const std::vector<Lab> lab = frameLab(a);
        const Figures f = figuresOf(lab);
        double de = 0;
        for (std::size_t i = 0; i < lab.size(); ++i) {
            de += deltaE2000(camLab[i], lab[i]);
        }
        // The chroma figure is the candidate's 95th percentile over the camera's; it prints 0 when
        // the camera's own value is 0, which avoids a division by zero.
        std::printf("%s\t%.1f\t%.1f\t%.1f\t%.2f\t%.1f\n", path.c_str(), f.l1, f.l50, f.l99,
                    cam.c95 > 0 ? f.c95 / cam.c95 : 0.0, de / double(lab.size()));
        shown.push_back(a);
    }
    // The strip is written only when --row was given; a failed write also sets the exit status to
    // 1.
    if (!rowPath.empty() && !writePng(rowPath, strip(shown))) {
        status = 1;
    }
    return status;
}
