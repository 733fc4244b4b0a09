// SPDX-License-Identifier: GPL-3.0-or-later
// make_sample_dng: write a synthetic DNG of the default test scene.
//
//   make_sample_dng <out.dng> [--width W] [--height H] [--cfa RGGB|BGGR|GRBG|GBRG]
//                   [--orientation 1..8] [--iso N] [--noise SIGMA] [--seed N]
//                   [--black N] [--white N] [--make TEXT] [--model TEXT]
//                   [--unique-model TEXT] [--lens-make TEXT] [--lens-model TEXT]
//                   [--focal MM] [--fnumber N] [--compression none|ljpeg]
//                   [--ca-red SCALE] [--ca-blue SCALE] [--supersample N]
//
// With no options it writes the bundled samples/kiln_sample.dng byte for byte
// (600 x 400, RGGB, no noise); larger sizes serve the benchmarks, e.g.
// --width 4240 --height 2832 for 12 MP. The scene and the colour data are
// described in testkit/synthetic_dng.h. Exit status: 0 written,
// 1 the file could not be written or the options were refused, 2 usage error.
#include "testkit/synthetic_dng.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void printUsage() {
    std::fprintf(stderr,
                 "usage: make_sample_dng <out.dng> [--width W] [--height H] [--cfa RGGB|BGGR|GRBG|GBRG]\n"
                 "                       [--orientation 1..8] [--iso N] [--noise SIGMA] [--seed N]\n"
                 "                       [--black N] [--white N] [--make TEXT] [--model TEXT]\n"
                 "                       [--unique-model TEXT] [--lens-make TEXT] [--lens-model TEXT]\n"
                 "                       [--focal MM] [--fnumber N] [--compression none|ljpeg]\n"
                 "                       [--ca-red SCALE] [--ca-blue SCALE] [--supersample N]\n");
}

bool parseUnsigned(const char* text, uint64_t max, uint64_t& value) {
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0' || errno != 0 || v > max) return false;
    value = v;
    return true;
}

bool parseDouble(const char* text, double& value) {
    errno = 0;
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && errno == 0;
}

// Applies one "--name value" pair; false when the name is unknown or the value malformed.
bool applyOption(const std::string& name, const char* value, synth::DngOptions& o) {
    uint64_t n = 0;
    if (name == "--width" && parseUnsigned(value, 0xFFFFFFFFu, n)) return o.width = static_cast<uint32_t>(n), true;
    if (name == "--height" && parseUnsigned(value, 0xFFFFFFFFu, n)) return o.height = static_cast<uint32_t>(n), true;
    if (name == "--orientation" && parseUnsigned(value, 0xFFFF, n)) return o.orientation = static_cast<uint16_t>(n), true;
    if (name == "--iso" && parseUnsigned(value, 0xFFFFFFFFu, n)) return o.iso = static_cast<uint32_t>(n), true;
    if (name == "--seed" && parseUnsigned(value, UINT64_MAX, n)) return o.seed = n, true;
    if (name == "--black" && parseUnsigned(value, 0xFFFF, n)) return o.black = static_cast<uint16_t>(n), true;
    if (name == "--white" && parseUnsigned(value, 0xFFFF, n)) return o.white = static_cast<uint16_t>(n), true;
    if (name == "--noise") return parseDouble(value, o.noiseSigma);
    if (name == "--cfa") return o.cfa = value, true;
    if (name == "--make") return o.make = value, true;
    if (name == "--model") return o.model = value, true;
    if (name == "--unique-model") return o.uniqueCameraModel = value, true;
    if (name == "--lens-make") return o.lensMake = value, true;
    if (name == "--lens-model") return o.lensModel = value, true;
    if (name == "--focal") return parseDouble(value, o.focalLength);
    if (name == "--fnumber") return parseDouble(value, o.fNumber);
    if (name == "--ca-red") return parseDouble(value, o.caRed);
    if (name == "--ca-blue") return parseDouble(value, o.caBlue);
    if (name == "--supersample" && parseUnsigned(value, 16, n)) return o.supersampling = static_cast<uint32_t>(n), true;
    if (name == "--compression") {
        if (std::string(value) == "none") return o.losslessJpeg = false, true;
        if (std::string(value) == "ljpeg") return o.losslessJpeg = true, true;
        return false;
    }
    return false;
}

int runMakeSample(int argc, char** argv) {
    synth::DngOptions options;
    std::string output;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc || !applyOption(arg, argv[i + 1], options)) {
                std::fprintf(stderr, "make_sample_dng: bad option %s\n", arg.c_str());
                printUsage();
                return 2;
            }
            ++i;
        } else if (output.empty()) {
            output = arg;
        } else {
            printUsage();
            return 2;
        }
    }
    if (output.empty()) {
        printUsage();
        return 2;
    }
    const std::string problem = synth::checkOptions(options);
    if (!problem.empty()) {
        std::fprintf(stderr, "make_sample_dng: %s\n", problem.c_str());
        return 1;
    }
    if (!synth::writeDng(output, options)) {
        std::fprintf(stderr, "make_sample_dng: could not write %s\n", output.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runMakeSample(argc, argv); }
