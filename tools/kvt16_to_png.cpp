// SPDX-License-Identifier: GPL-3.0-or-later
// kvt16_to_png (installed as kvt16-to-png): preview a KVT16 render as an 8-bit sRGB PNG.
//
//   kvt16-to-png <in.kvt16> <out.png> [--exposure EV]
//
// A KVT16 file is a 16-byte header ("KVT16RGB", width and height as uint32
// little-endian) followed by width*height*3 uint16 little-endian samples
// (R, G, B per pixel, row 0 at the top), linear light, 65535 = 1.0. Each
// sample is scaled by 2^EV, clipped to [0, 1], encoded with the sRGB transfer
// curve and rounded to 8 bits. The header is checked against the file's
// length before anything is written; a short or inconsistent file is refused
// with a message and exit status 1 (usage errors give status 2). The image is
// converted row by row, so memory stays small for any size.
#include <png.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr char kMagic[8] = {'K', 'V', 'T', '1', '6', 'R', 'G', 'B'};
constexpr uint64_t kHeaderBytes = 16;

struct Arguments {
    std::string input, output;
    double exposure = 0;
};

void printUsage() {
    std::fprintf(stderr, "usage: kvt16-to-png <in.kvt16> <out.png> [--exposure EV]\n");
}

bool parseNumber(const char* text, double& value) {
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && errno == 0 && std::isfinite(value);
}

bool parseArguments(int argc, char** argv, Arguments& args) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--exposure") {
            if (i + 1 >= argc || !parseNumber(argv[i + 1], args.exposure)) {
                std::fprintf(stderr, "kvt16-to-png: --exposure needs a number of stops\n");
                return false;
            }
            ++i;
        } else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
            std::fprintf(stderr, "kvt16-to-png: unknown option %s\n", arg.c_str());
            return false;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) return false;
    args.input = positional[0];
    args.output = positional[1];
    return true;
}

uint32_t readLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Opens the input and checks its header against its length. On success the
// file is positioned at the first sample.
FILE* openKvt16(const std::string& path, uint32_t& width, uint32_t& height) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "kvt16-to-png: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "kvt16-to-png: %s is not a regular file\n", path.c_str());
        return nullptr;
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "kvt16-to-png: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    unsigned char header[kHeaderBytes];
    if (std::fread(header, 1, sizeof header, f) != sizeof header || std::memcmp(header, kMagic, 8) != 0) {
        std::fprintf(stderr, "kvt16-to-png: %s is not a KVT16 file\n", path.c_str());
        std::fclose(f);
        return nullptr;
    }
    width = readLe32(header + 8);
    height = readLe32(header + 12);
    // Compared as pixel counts: width * height * 6 can overflow 64 bits.
    const uint64_t pixels = static_cast<uint64_t>(width) * height;
    const auto payload = static_cast<uint64_t>(st.st_size) - kHeaderBytes;  // st_size >= 16 here
    if (width == 0 || height == 0) {
        std::fprintf(stderr, "kvt16-to-png: %s has an empty image (%ux%u)\n", path.c_str(), width, height);
    } else if (payload % 6 != 0 || payload / 6 != pixels) {
        std::fprintf(stderr, "kvt16-to-png: %s has %llu bytes of samples but a %ux%u image needs %llu pixels of 6\n",
                     path.c_str(), static_cast<unsigned long long>(payload), width, height,
                     static_cast<unsigned long long>(pixels));
    } else {
        return f;
    }
    std::fclose(f);
    return nullptr;
}

double srgbEncode(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; }

// The 8-bit value of every possible 16-bit sample at this exposure.
std::vector<uint8_t> makeTable(double exposure) {
    const double scale = std::exp2(exposure);
    std::vector<uint8_t> table(65536);
    for (uint32_t s = 0; s < table.size(); ++s) {
        double v = s / 65535.0 * scale;
        if (!(v > 0)) v = 0;  // also catches 0 * inf
        if (v > 1) v = 1;
        table[s] = static_cast<uint8_t>(std::lround(srgbEncode(v) * 255));
    }
    return table;
}

void pngError(png_structp png, png_const_charp message) {
    std::fprintf(stderr, "kvt16-to-png: PNG error: %s\n", message);
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// Streams the samples of `in` into `out` as PNG. Only plain C objects live in
// this frame, as libpng reports errors by longjmp. The buffers come from the
// caller: `samples` holds one input row (width * 6 bytes), `pixels` one output
// row (width * 3 bytes).
bool writePng(FILE* in, FILE* out, uint32_t width, uint32_t height, const uint8_t* table, unsigned char* samples,
              png_bytep pixels) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_write_info(png, info);
    const size_t rowSamples = static_cast<size_t>(width) * 3;
    for (uint32_t y = 0; y < height; ++y) {
        if (std::fread(samples, 2, rowSamples, in) != rowSamples) {
            std::fprintf(stderr, "kvt16-to-png: input ended early at row %u\n", y);
            png_destroy_write_struct(&png, &info);
            return false;
        }
        for (size_t i = 0; i < rowSamples; ++i) pixels[i] = table[samples[2 * i] | samples[2 * i + 1] << 8];
        png_write_row(png, pixels);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

int runConvert(const Arguments& args) {
    uint32_t width = 0, height = 0;
    FILE* in = openKvt16(args.input, width, height);
    if (!in) return 1;
    FILE* out = std::fopen(args.output.c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "kvt16-to-png: cannot create %s: %s\n", args.output.c_str(), std::strerror(errno));
        std::fclose(in);
        return 1;
    }
    const std::vector<uint8_t> table = makeTable(args.exposure);
    std::vector<unsigned char> samples(static_cast<size_t>(width) * 6);
    std::vector<png_byte> pixels(static_cast<size_t>(width) * 3);
    bool ok = writePng(in, out, width, height, table.data(), samples.data(), pixels.data());
    std::fclose(in);
    if (std::fclose(out) != 0) ok = false;
    if (!ok) {
        std::fprintf(stderr, "kvt16-to-png: could not write %s\n", args.output.c_str());
        std::remove(args.output.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    if (!parseArguments(argc, argv, args)) {
        printUsage();
        return 2;
    }
    return runConvert(args);
}
