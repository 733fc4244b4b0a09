// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers shared by the synthetic DNG and tool tests: a LibRaw development of
// a DNG held in memory (linear 16-bit sRGB, as-shot white balance, the file's
// own matrix and white level), a minimal TIFF tag reader, and file helpers.
#pragma once

#include "testkit/synthetic_dng.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testhelp {

// What LibRaw reads and develops from a file.
struct Developed {
    uint32_t width = 0, height = 0;  // developed size, orientation applied
    std::vector<uint16_t> rgb;       // width * height * 3, row 0 at the top
    std::string make, model;
    uint32_t rawWidth = 0, rawHeight = 0;
    unsigned black = 0, maximum = 0;
    float iso = 0, aperture = 0, focalLength = 0;
    std::string lens;
    int flip = 0;
    float camMul[4] = {0, 0, 0, 0};
    std::string filterPattern;       // e.g. "RGGB", top-left 2x2 of the mosaic
};

// Opens `dng` with LibRaw and, when `process` is set, develops it linearly
// with the given interpolation quality (0 bilinear, 3 AHD). False on failure.
bool develop(const std::vector<uint8_t>& dng, int quality, bool process, Developed& out);

// Mean of one channel (0 R, 1 G, 2 B) over a rectangle of the developed image, in [0,1].
double channelMean(const Developed& image, const synth::PixelRect& rect, int channel);

struct TiffField {
    uint16_t type = 0;
    uint32_t count = 0;
    std::vector<uint8_t> bytes;  // count values, file order (little-endian)
};
using TiffIfd = std::map<uint16_t, TiffField>;

// Reads the IFD at `offset` of a little-endian TIFF; empty on a malformed file.
TiffIfd readIfd(const std::vector<uint8_t>& file, uint32_t offset);
uint32_t fieldUint(const TiffField& field, uint32_t index);  // SHORT, LONG or BYTE value
double fieldReal(const TiffField& field, uint32_t index);    // RATIONAL or SRATIONAL value
uint32_t le32(const std::vector<uint8_t>& data, size_t at);

std::vector<uint8_t> readFile(const std::string& path);
bool writeFile(const std::string& path, const std::vector<uint8_t>& data);
// Runs a shell command line; its exit status, or -1 when it did not exit normally.
int runCommand(const std::string& commandLine);
std::string quoted(const std::string& text);

}  // namespace testhelp
