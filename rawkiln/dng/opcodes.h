// SPDX-License-Identifier: GPL-3.0-or-later
// DNG opcode lists (the OpcodeList1, 2 and 3 tags): a bounded, checked parser.
//
// A list is big-endian: a 32-bit opcode count, then for each opcode its id,
// the DNG version it was written for, its flags (bit 0: optional, bit 1: may
// be left out of previews), the byte count of its parameters and the
// parameters themselves. parseOpcodeList() reads a list from a byte buffer
// through a small bounds-checked reader, with one parameter parser per known
// id (a table from id to parser). The result is all or nothing:
//   - an unknown opcode marked optional is skipped (and counted);
//   - an unknown opcode not marked optional makes the whole list unusable,
//     since the image is not right without it;
//   - a malformed list (truncated, a count or byte count beyond the buffer,
//     parameters that do not fill their byte count exactly, NaN or infinite
//     numbers, coefficients or gains beyond 1000 in size, negative gains,
//     gain maps whose size does not match their bytes or that are absurdly
//     large) is rejected as a whole.
// Nothing is allocated beyond what the buffer's own bytes justify.
//
// Example:
//   OpcodeList list;
//   std::string why;
//   if (parseOpcodeList(bytes.data(), bytes.size(), list, &why)) { ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace rawkiln {

enum OpcodeId : std::uint32_t {
    kOpWarpRectilinear = 1,
    kOpFixVignetteRadial = 3,
    kOpFixBadPixelsConstant = 4,
    kOpTrimBounds = 6,
    kOpGainMap = 9,
};

constexpr std::uint32_t kOpcodeFlagOptional = 1;
constexpr std::uint32_t kOpcodeFlagPreviewSkip = 2;

// Radial and tangential distortion, per plane (one set for all planes, or
// one a plane). Maps a corrected pixel to where it lies in the distorted
// image; the centre is relative to the image (0..1 across and down).
struct WarpRectilinear {
    struct Plane {
        double kr[4];  // radial: kr0 + kr1 r^2 + kr2 r^4 + kr3 r^6
        double kt[2];  // tangential
    };
    std::vector<Plane> planes;  // 1 to 4
    double centreX = 0.5;
    double centreY = 0.5;
};

// Gain 1 + k0 r^2 + k1 r^4 + k2 r^6 + k3 r^8 + k4 r^10, r from the centre
// (relative to the image), 1 at the farthest corner.
struct FixVignetteRadial {
    double k[5];
    double centreX = 0.5;
    double centreY = 0.5;
};

// Pixels of the raw mosaic holding `constant` are defective.
struct FixBadPixelsConstant {
    std::uint32_t constant = 0;
    std::uint32_t bayerPhase = 0;  // 0: red top-left, 1: green (red row), 2: green (blue row), 3: blue
};

// Crop to the rectangle (rows top..bottom-1, columns left..right-1).
struct TrimBounds {
    std::uint32_t top = 0, left = 0, bottom = 0, right = 0;
};

// A grid of gains over the image, interpolated between its points, applied
// to the pixels of the area rows top..bottom-1, columns left..right-1 taken
// every rowPitch rows and colPitch columns, in planes plane..plane+planes-1.
// Grid positions are relative to the whole image (0..1).
struct GainMap {
    std::uint32_t top = 0, left = 0, bottom = 0, right = 0;
    std::uint32_t plane = 0, planes = 1;
    std::uint32_t rowPitch = 1, colPitch = 1;
    std::uint32_t pointsV = 0, pointsH = 0;
    double spacingV = 0, spacingH = 0;
    double originV = 0, originH = 0;
    std::uint32_t mapPlanes = 1;
    std::vector<float> gains;  // [row][column][mapPlane]

    float at(std::uint32_t row, std::uint32_t col, std::uint32_t mapPlane) const
    {
        return gains[(std::size_t(row) * pointsH + col) * mapPlanes + mapPlane];
    }
};

struct Opcode {
    std::uint32_t id = 0;
    std::uint32_t flags = 0;
    std::variant<WarpRectilinear, FixVignetteRadial, FixBadPixelsConstant, TrimBounds, GainMap>
        params;
};

struct OpcodeList {
    std::vector<Opcode> opcodes;      // known opcodes, in list order
    std::uint32_t skippedOptional = 0;  // unknown optional opcodes left out
};

// Lists larger than this are not read at all.
constexpr std::size_t kMaxOpcodeListBytes = std::size_t(64) << 20;

// Parses the list in `data` into `out`. False (and `out` empty) when the
// list is malformed or holds an opcode it needs but that is not known here;
// `why`, when given, then says what was wrong.
bool parseOpcodeList(const std::uint8_t* data, std::size_t size, OpcodeList& out,
                     std::string* why = nullptr);

// A short name for an opcode id ("WarpRectilinear"; "opcode 17" when unknown).
std::string opcodeName(std::uint32_t id);

}  // namespace rawkiln
