// SPDX-License-Identifier: GPL-3.0-or-later
// Writing DNG opcode lists in the tests: a big-endian byte writer and the
// parameter layouts of WarpRectilinear, FixVignetteRadial and GainMap.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "dng/opcodes.h"

namespace rawkiln::testing {


// Appends values big-endian and returns itself so that calls chain. f64 and f32 write the float's
// bit pattern, most significant byte first.
struct Blob {
    std::vector<std::uint8_t> bytes;
    Blob& u32(std::uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8) {
            bytes.push_back(std::uint8_t(v >> s));
        }
        return *this;
    }
    Blob& f64(double v)
    {
        std::uint64_t bits;
        std::memcpy(&bits, &v, 8);
        for (int s = 56; s >= 0; s -= 8) {
            bytes.push_back(std::uint8_t(bits >> s));
        }
        return *this;
    }
    Blob& f32(float v)
    {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    Blob& raw(const std::vector<std::uint8_t>& more)
    {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
};

struct RawOpcode {
    std::uint32_t id;
    std::uint32_t flags;
    std::vector<std::uint8_t> params;
};

inline std::vector<std::uint8_t> list(const std::vector<RawOpcode>& ops)
{
    Blob b;
    b.u32(std::uint32_t(ops.size()));
    for (const RawOpcode& op : ops) {
        // Each opcode is written as id, the fixed version word, flags, the parameter byte count,
        // then the parameters, after a leading count of opcodes.
        b.u32(op.id).u32(0x01030000).u32(op.flags).u32(std::uint32_t(op.params.size())).raw(op.params);
    }
    return b.bytes;
}

struct WarpPlane {
    double kr[4];
    double kt[2];
};

inline RawOpcode warpOp(const std::vector<WarpPlane>& planes, double cx = 0.5, double cy = 0.5)
{
    Blob b;
    // Each plane contributes four radial and two tangential coefficients, after the plane count
    // and before the centre.
    b.u32(std::uint32_t(planes.size()));
    for (const WarpPlane& p : planes) {
        for (double k : p.kr) b.f64(k);
        for (double k : p.kt) b.f64(k);
    }
    b.f64(cx).f64(cy);
    return {kOpWarpRectilinear, 0, b.bytes};
}

inline RawOpcode vignetteOp(const double (&k)[5], double cx = 0.5, double cy = 0.5)
{
    Blob b;
    // Five coefficients, then the centre, which defaults to the image middle.
    for (double v : k) b.f64(v);
    b.f64(cx).f64(cy);
    return {kOpFixVignetteRadial, 0, b.bytes};
}

struct GainMapSpec {
    std::uint32_t top = 0, left = 0, bottom = 0, right = 0;
    std::uint32_t plane = 0, planes = 1, rowPitch = 1, colPitch = 1;
    std::uint32_t pointsV = 2, pointsH = 2;
    double spacingV = 1, spacingH = 1, originV = 0, originH = 0;
    std::uint32_t mapPlanes = 1;
    std::vector<float> gains;  // empty: pointsV * pointsH * mapPlanes ones
};

inline RawOpcode gainMapOp(const GainMapSpec& g)
{
    Blob b;
    b.u32(g.top).u32(g.left).u32(g.bottom).u32(g.right).u32(g.plane).u32(g.planes);
    b.u32(g.rowPitch).u32(g.colPitch).u32(g.pointsV).u32(g.pointsH);
    b.f64(g.spacingV).f64(g.spacingH).f64(g.originV).f64(g.originH).u32(g.mapPlanes);
    // Empty gains become ones, so the gain count matches the point grid. The defaults give 2 * 2 *
    // 1 = four values of 1.0f.
    std::vector<float> gains = g.gains;
    if (gains.empty()) {
        gains.assign(std::size_t(g.pointsV) * g.pointsH * g.mapPlanes, 1.0f);
    }
    for (float v : gains) b.f32(v);
    return {kOpGainMap, 0, b.bytes};
}

}  // namespace rawkiln::testing
