// SPDX-License-Identifier: GPL-3.0-or-later
// Demosaic benchmark: times the Bayer demosaic stage on a generated mosaic
// (default 6000 x 4000, every orientation class) with one thread and with
// all cores, beside LibRaw's unpack + AHD dcraw_process of a DNG holding the
// same mosaic; then, for each RAW file named on the command line, develops
// it both ways and prints the mean absolute difference (after the same
// colour matrix) and the two times.
//
//   demosaic_bench [--size WIDTHxHEIGHT] [--runs N] [file.raw ...]
#include "stages/color_matrix.h"
#include "engine/libraw/mosaic.h"
#include "stages/demosaic.h"
#include "testkit/synthetic_dng.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorting and taking index size / 2 gives the upper of the two middle values for an even count;
// runs is at least 1, so the vector is never empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Sets up linear, 16-bit output with no automatic brightening, the camera's white balance and
// matrix, no highlight rebuilding and no maximum adjustment, so that LibRaw's result and the
// stage's differ mainly in demosaicing.
void configure(LibRaw& raw, int quality)
{
    libraw_output_params_t& p = raw.imgdata.params;
    p.output_bps = 16;
    p.gamm[0] = p.gamm[1] = 1.0;
    p.no_auto_bright = 1;
    // Camera RGB out of LibRaw: sRGB output with an identity matrix (see
    // keepCameraRgb); output_color 0 crashes LibRaw 0.20's convert_to_rgb,
    // which reads the colour-space name table at index -1.
    p.output_color = 1;
    p.use_camera_wb = 1;
    p.use_camera_matrix = 1;
    // user_qual selects LibRaw's interpolation; 3 is AHD, which every caller here passes.
    p.user_qual = quality;
    p.adjust_maximum_thr = 0.0f;
    p.highlight = 0;
}

// LibRaw's unpacked Bayer data as the stage's input (the mapping the engine
// uses); an empty string when it fits, otherwise why not.
std::string mosaicFromLibRaw(LibRaw& raw, rawkiln::BayerMosaic& m, float matrix[3][3], int& flip)
{
    // bayerMosaicFrom signals success with a null reason, which this turns into an empty string.
    const char* why = rawkiln::bayerMosaicFrom(raw, m, matrix, flip);
    return why == nullptr ? std::string() : std::string(why);
}

// px holds four floats a pixel (RGBA), so rows are width * 16 bytes; millis is the time from open
// to the finished conversion.
struct Developed {
    int width = 0, height = 0;
    std::vector<float> px;
    double millis = 0;
};

// open + unpack + dcraw_process + colour-matrix stage.
bool developLibRaw(const std::function<int(LibRaw&)>& open, int quality, Developed& out)
{
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    configure(*raw, quality);
    // Timing starts before open, so the measured time includes reading and unpacking the file as
    // well as processing.
    const auto start = Clock::now();
    float matrix[3][4];
    if (open(*raw) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS) {
        return false;
    }
    // The matrix is taken after unpack and before dcraw_process, and the same colour-matrix stage
    // then applies it to LibRaw's demosaiced camera RGB. This gives both developments the same
    // colour conversion.
    rawkiln::keepCameraRgb(*raw, matrix);
    if (raw->dcraw_process() != LIBRAW_SUCCESS) {
        return false;
    }
    const libraw_data_t& d = raw->imgdata;
    rawkiln::CameraRgb cam;
    cam.pixels = &d.image[0][0];
    cam.width = d.sizes.width;
    cam.height = d.sizes.height;
    cam.colors = d.idata.colors;
    // Only the low three bits of LibRaw's flip are passed on as the orientation.
    cam.orientationBits = d.sizes.flip & 7;
    for (int i = 0; i < 3; ++i) {
        for (int c = 0; c < 4; ++c) {
            cam.rgbFromCamera[i][c] = matrix[i][c];
        }
    }
    out.width = rawkiln::orientedWidth(cam);
    out.height = rawkiln::orientedHeight(cam);
    out.px.resize(std::size_t(out.width) * out.height * 4);
    rawkiln::convertCameraToSrgb(cam, out.px.data(), std::size_t(out.width) * 16, out.width,
                                 out.height);
    out.millis = millisSince(start);
    return true;
}

// open + unpack + the stage.
std::string developStage(const std::function<int(LibRaw&)>& open, Developed& out)
{
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    // Quality 3 only keeps open and unpack configured as in developLibRaw; the stage does its own
    // demosaicing.
    configure(*raw, 3);
    const auto start = Clock::now();
    if (open(*raw) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS) {
        return "LibRaw could not unpack";
    }
    rawkiln::BayerMosaic m;
    float matrix[3][3];
    int flip = 0;
    const std::string why = mosaicFromLibRaw(*raw, m, matrix, flip);
    if (!why.empty()) {
        return why;
    }
    out.width = rawkiln::demosaicOutputWidth(m, flip);
    out.height = rawkiln::demosaicOutputHeight(m, flip);
    out.px.resize(std::size_t(out.width) * out.height * 4);
    if (!rawkiln::demosaicBayerToSrgb(m, matrix, flip, out.px.data(), std::size_t(out.width) * 16)) {
        return "stage refused the mosaic";
    }
    out.millis = millisSince(start);
    return "";
}

// Mean absolute difference over RGB, leaving out alpha and a 4-pixel border where demosaicers
// handle edges differently. Both images are indexed with a's width and height, so callers must
// pass developments of the same size.
double meanAbsDifference(const Developed& a, const Developed& b)
{
    double sum = 0;
    std::size_t n = 0;
    for (int y = 4; y < a.height - 4; ++y) {
        for (int x = 4; x < a.width - 4; ++x) {
            for (int c = 0; c < 3; ++c) {
                const std::size_t i = (std::size_t(y) * a.width + x) * 4 + c;
                sum += std::fabs(double(a.px[i]) - double(b.px[i]));
                ++n;
            }
        }
    }
    return n ? sum / double(n) : 0.0;
}

}  // namespace

int main(int argc, char** argv)
{
    int width = 6000, height = 4000, runs = 5;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--size" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 16 || height < 16) {
                std::fprintf(stderr, "bad --size\n");
                return 2;
            }
        } else if (arg == "--runs" && i + 1 < argc) {
            // Any count below 1, including text that atoi reads as 0, becomes 1 run.
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            files.push_back(arg);
        }
    }

    // A generated mosaic: the default scene with noise, written as a DNG so
    // LibRaw can develop the very same samples.
    synth::DngOptions options;
    // Clearing the low bit rounds each side down to an even number, so the mosaic holds whole 2 x
    // 2 Bayer cells; for example, 6001 becomes 6000.
    options.width = std::uint32_t(width) & ~1u;
    options.height = std::uint32_t(height) & ~1u;
    options.noiseSigma = 8.0;
    const std::vector<std::uint8_t> dng = synth::makeDng(options);
    const auto openDng = [&dng](LibRaw& raw) { return raw.open_buffer(const_cast<std::uint8_t*>(dng.data()), dng.size()); };
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    configure(*raw, 3);
    if (openDng(*raw) != LIBRAW_SUCCESS || raw->unpack() != LIBRAW_SUCCESS) {
        std::fprintf(stderr, "LibRaw could not read the generated DNG\n");
        return 1;
    }
    rawkiln::BayerMosaic m;
    float matrix[3][3];
    int flip = 0;
    if (!mosaicFromLibRaw(*raw, m, matrix, flip).empty()) {
        std::fprintf(stderr, "generated DNG is not a plain mosaic\n");
        return 1;
    }
    const double mp = double(m.width) * m.height / 1e6;
    // Sized for width × height pixels of four floats, which fits both orientations timed below
    // because turning only swaps the sides.
    std::vector<float> out(std::size_t(m.width) * m.height * 4);
    std::printf("demosaic stage, %dx%d (%.1f MP), median of %d runs:\n", m.width, m.height, mp, runs);
    for (int bits : {0, 6}) {
        for (int threads : {1, 0}) {
            std::vector<double> t;
            for (int r = 0; r < runs; ++r) {
                const auto start = Clock::now();
                // The row length depends on the orientation value, since a value that swaps the
                // sides changes the output width.
                const std::size_t rowBytes = std::size_t(rawkiln::demosaicOutputWidth(m, bits)) * 16;
                if (!rawkiln::demosaicBayerToSrgb(m, matrix, bits, out.data(), rowBytes, threads)) {
                    std::fprintf(stderr, "stage refused the mosaic\n");
                    return 1;
                }
                t.push_back(millisSince(start));
            }
            // ms × 10⁶ gives nanoseconds, and mp × 10⁶ gives pixels; for example, 240 ms on 24 MP
            // is 10 ns a pixel.
            std::printf("  orientation %d, %s: %8.1f ms  (%.1f ns a pixel)\n", bits,
                        threads == 1 ? "1 thread  " : "all cores ", median(t),
                        median(t) * 1e6 / (mp * 1e6));
        }
    }

    std::vector<double> ahd, ours;
    Developed a, o;
    // At most three whole developments are timed; a and o keep the last run, which the difference
    // below compares.
    for (int r = 0; r < std::min(runs, 3); ++r) {
        if (!developLibRaw(openDng, 3, a) || !developStage(openDng, o).empty()) {
            std::fprintf(stderr, "development failed\n");
            return 1;
        }
        ahd.push_back(a.millis);
        ours.push_back(o.millis);
    }
    std::printf("whole development of the generated DNG (open + unpack + demosaic + matrix):\n"
                "  LibRaw AHD dcraw_process: %8.1f ms\n  stage:                    %8.1f ms\n"
                "  mean |stage - AHD|: %.5f\n",
                median(ahd), median(ours), meanAbsDifference(a, o));

    if (!files.empty()) {
        std::printf("files (stage vs LibRaw AHD, same matrix):\n");
    }
    for (const std::string& file : files) {
        const auto openFile = [&file](LibRaw& r) { return r.open_file(file.c_str()); };
        Developed fa, fo;
        // The stage goes first, so files it cannot take, such as non-Bayer ones, are skipped
        // without running LibRaw's development.
        const std::string why = developStage(openFile, fo);
        if (!why.empty()) {
            std::printf("  %-50s not for the stage: %s\n", file.c_str(), why.c_str());
            continue;
        }
        // Both developments must come out the same size, because meanAbsDifference indexes both
        // with the first one's width and height.
        if (!developLibRaw(openFile, 3, fa) || fa.width != fo.width || fa.height != fo.height) {
            std::printf("  %-50s LibRaw developed it differently (size)\n", file.c_str());
            continue;
        }
        std::printf("  %-50s %5dx%-5d mean |diff| %.5f  AHD %7.1f ms  stage %7.1f ms\n",
                    file.c_str(), fo.width, fo.height, meanAbsDifference(fa, fo), fa.millis,
                    fo.millis);
    }
    return 0;
}
