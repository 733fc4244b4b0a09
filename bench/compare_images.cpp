// SPDX-License-Identifier: GPL-3.0-or-later
// compare_images <a.kvt16> <b.ppm|b.kvt16>
//
// Compares a KVT16 file with LibRaw's 16-bit PPM development (dcraw_emu -4)
// or another KVT16 file of the same size, and prints the mean absolute
// difference per channel and overall as a percentage of full scale, the
// largest difference, and the share of samples that differ by more than 1%.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Holds samples as interleaved 16-bit RGB, three per pixel, row-major.
struct Image {
    unsigned width = 0, height = 0;
    std::vector<std::uint16_t> samples;
};

bool readFile(const char* path, std::vector<unsigned char>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

// The 16-byte header is the 8-byte tag followed by width and height, each copied as 4 bytes in
// host byte order. The file must be exactly the header plus two bytes per sample, and the samples
// are also copied in host byte order.
bool parseKvt16(const std::vector<unsigned char>& b, Image& img)
{
    if (b.size() < 16 || std::memcmp(b.data(), "KVT16RGB", 8) != 0) {
        return false;
    }
    std::memcpy(&img.width, b.data() + 8, 4);
    std::memcpy(&img.height, b.data() + 12, 4);
    const std::size_t count = std::size_t(img.width) * img.height * 3;
    if (b.size() != 16 + count * 2) {
        return false;
    }
    img.samples.resize(count);
    std::memcpy(img.samples.data(), b.data() + 16, count * 2);
    return true;
}

// Only maxval 65535 is accepted, as written by dcraw_emu -4. Samples are read high byte first,
// after the single whitespace byte that ends the header; bytes after the samples are ignored.
bool parsePpm16(const std::vector<unsigned char>& b, Image& img)
{
    unsigned maxval = 0;
    int used = 0;
    const std::string head(b.begin(), b.begin() + std::min<std::size_t>(b.size(), 64));
    if (std::sscanf(head.c_str(), "P6 %u %u %u%n", &img.width, &img.height, &maxval, &used) != 3 ||
        maxval != 65535) {
        return false;
    }
    const std::size_t offset = std::size_t(used) + 1;
    const std::size_t count = std::size_t(img.width) * img.height * 3;
    if (b.size() < offset + count * 2) {
        return false;
    }
    img.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        img.samples[i] = std::uint16_t(b[offset + 2 * i] << 8 | b[offset + 2 * i + 1]);
    }
    return true;
}

bool load(const char* path, Image& img)
{
    std::vector<unsigned char> bytes;
    // KVT16 is tried first, and PPM only when that fails, so either argument may be in either
    // format.
    return readFile(path, bytes) && (parseKvt16(bytes, img) || parsePpm16(bytes, img));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("Usage: compare_images <a.kvt16> <b.ppm|b.kvt16>\n", stderr);
        return 2;
    }
    Image a, b;
    if (!load(argv[1], a) || !load(argv[2], b)) {
        std::fputs("compare_images: cannot read one of the images\n", stderr);
        return 1;
    }
    if (a.width != b.width || a.height != b.height) {
        std::fprintf(stderr, "compare_images: sizes differ: %ux%u and %ux%u\n", a.width, a.height,
                     b.width, b.height);
        return 1;
    }
    double sum[3] = {0, 0, 0};
    unsigned largest = 0;
    std::size_t over = 0;
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
        const unsigned d = unsigned(std::abs(int(a.samples[i]) - int(b.samples[i])));
        // Samples are interleaved, so i % 3 picks the channel whose sum this difference joins.
        sum[i % 3] += d;
        largest = std::max(largest, d);
        // 655 is 1 % of 65535 rounded down, so a difference counts as over 1 % from 656 upward.
        over += d > 655;
    }
    // n is the pixel count, so each channel's sum over n is that channel's mean, and the overall
    // mean divides by all samples.
    const double n = double(a.samples.size()) / 3.0;
    const double mean = (sum[0] + sum[1] + sum[2]) / (3.0 * n);
    std::printf("mean_abs_pct %.4f r %.4f g %.4f b %.4f max_pct %.3f over1pct_share %.5f\n",
                100.0 * mean / 65535.0, 100.0 * sum[0] / n / 65535.0,
                100.0 * sum[1] / n / 65535.0, 100.0 * sum[2] / n / 65535.0,
                100.0 * largest / 65535.0, double(over) / double(a.samples.size()));
    return 0;
}
