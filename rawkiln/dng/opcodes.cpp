// SPDX-License-Identifier: GPL-3.0-or-later
// The opcode list parser: a bounds-checked big-endian reader, one parameter
// parser per known opcode id, and the list walk that checks each opcode's
// byte count against the buffer before its parameters are read.
#include "dng/opcodes.h"

#include <cmath>
#include <cstring>

namespace rawkiln {

namespace {

// Largest gain map accepted, in samples (points down x across x planes), and
// largest coordinate of an area. Real files carry a few thousand samples.
constexpr std::uint64_t kMaxGainMapSamples = std::uint64_t(1) << 20;
// Caps an area's bottom and right edges (and so its top and left, which must lie below them) at
// 2^20, 1048576. parseGainMap also caps rowPitch and colPitch with it.
constexpr std::uint32_t kMaxCoordinate = std::uint32_t(1) << 20;
// Caps the plane count of a warp and of a gain map. For a gain map it also caps the sum of its
// first plane and its plane count.
constexpr std::uint32_t kMaxPlanes = 4;
// Largest magnitude of a warp or vignetting coefficient and largest gain:
// far beyond any lens, small enough that no gain or position overflows.
constexpr double kMaxCoefficient = 1000.0;
// Bytes of an opcode's header: id, version, flags, byte count.
constexpr std::size_t kOpcodeHeaderBytes = 16;

// Reads big-endian numbers from a window of bytes; every read checks the
// remaining length first, and a failed read leaves the reader failed.
class ByteReader {
public:
    // The reader borrows the bytes and copies nothing, so the buffer must outlive it and every
    // sub-reader made from it.
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // pos_ only ever advances through take(), which stays within size_, so this subtraction cannot
    // wrap.
    std::size_t remaining() const { return size_ - pos_; }
    bool failed() const { return failed_; }

    // A failed read returns 0, which is also a valid value. Callers must therefore test failed(),
    // not the result. For example, bytes 00 00 01 02 read as 258.
    std::uint32_t u32()
    {
        if (!take(4)) {
            return 0;
        }
        const std::uint8_t* p = data_ + pos_ - 4;
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
               (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
    }

    // The eight bytes are assembled most significant first into a 64-bit pattern, which memcpy
    // then reinterprets as a double. No pointer is cast.
    double f64()
    {
        if (!take(8)) {
            return 0.0;
        }
        const std::uint8_t* p = data_ + pos_ - 8;
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) {
            bits = (bits << 8) | p[i];
        }
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    // Goes through u32(), so a failed read yields bit pattern 0, which is 0.0f.
    float f32()
    {
        const std::uint32_t bits = u32();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    // A reader over the next `count` bytes, which this reader skips.
    ByteReader sub(std::size_t count)
    {
        // On failure this reader is marked failed and an empty reader is returned. Every read from
        // that empty reader then fails too.
        if (!take(count)) {
            return ByteReader(data_, 0);
        }
        return ByteReader(data_ + pos_ - count, count);
    }

private:
    // Compares count with size_ - pos_ rather than pos_ + count with size_, so a huge count cannot
    // overflow. Failure sticks: once set, every later read fails and returns zeros.
    bool take(std::size_t count)
    {
        if (failed_ || count > size_ - pos_) {
            failed_ = true;
            return false;
        }
        pos_ += count;
        return true;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// Returns false so that a caller can write return fail(...). The message is stored only when the
// caller passed a string.
bool fail(std::string* why, const std::string& text)
{
    if (why != nullptr) {
        *why = text;
    }
    return false;
}

bool allFinite(std::initializer_list<double> values)
{
    for (double v : values) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

// The negated comparison rejects NaN, since every comparison with NaN is false. Infinity fails
// because its magnitude exceeds 1000.
bool allPlausible(std::initializer_list<double> coefficients)
{
    for (double v : coefficients) {
        if (!(std::abs(v) <= kMaxCoefficient)) {  // also NaN
            return false;
        }
    }
    return true;
}

// A relative centre must lie in the image (with a little slack).
bool plausibleCentre(double x, double y)
{
    // The range -1 to 2 allows a centre up to one whole image width or height outside the image on
    // either side.
    return x >= -1.0 && x <= 2.0 && y >= -1.0 && y <= 2.0;
}

bool parseWarpRectilinear(ByteReader& in, Opcode& op, std::string* why)
{
    WarpRectilinear warp;
    const std::uint32_t planes = in.u32();
    // The plane count is read before the size check because the expected byte count depends on it.
    if (in.failed() || planes < 1 || planes > kMaxPlanes) {
        return fail(why, "WarpRectilinear: plane count must be 1 to 4");
    }
    // Each plane holds six doubles (48 bytes), and the centre adds two more (16). With 2 planes,
    // for example, exactly 112 bytes must follow the count.
    if (in.remaining() != std::size_t(planes) * 48 + 16) {
        return fail(why, "WarpRectilinear: byte count does not match its plane count");
    }
    warp.planes.resize(planes);
    for (WarpRectilinear::Plane& p : warp.planes) {
        for (double& k : p.kr) {
            k = in.f64();
        }
        for (double& k : p.kt) {
            k = in.f64();
        }
        if (!allPlausible({p.kr[0], p.kr[1], p.kr[2], p.kr[3], p.kt[0], p.kt[1]})) {
            return fail(why, "WarpRectilinear: coefficient not finite or absurd");
        }
        // kr0 scales the whole image; zero or negative folds it.
        if (!(p.kr[0] > 0.0)) {
            return fail(why, "WarpRectilinear: kr0 must be positive");
        }
    }
    // The centre comes once, after all planes, and is shared by them.
    warp.centreX = in.f64();
    warp.centreY = in.f64();
    if (!allFinite({warp.centreX, warp.centreY}) || !plausibleCentre(warp.centreX, warp.centreY)) {
        return fail(why, "WarpRectilinear: centre not finite or outside the image");
    }
    op.params = std::move(warp);
    return !in.failed();
}

bool parseFixVignetteRadial(ByteReader& in, Opcode& op, std::string* why)
{
    // 56 bytes is five coefficients plus the two centre coordinates, at 8 bytes each.
    if (in.remaining() != 7 * 8) {
        return fail(why, "FixVignetteRadial: byte count must be 56");
    }
    FixVignetteRadial v;
    for (double& k : v.k) {
        k = in.f64();
    }
    v.centreX = in.f64();
    v.centreY = in.f64();
    if (!allPlausible({v.k[0], v.k[1], v.k[2], v.k[3], v.k[4]}) ||
        !allFinite({v.centreX, v.centreY}) || !plausibleCentre(v.centreX, v.centreY)) {
        return fail(why, "FixVignetteRadial: parameter not finite or absurd");
    }
    op.params = v;
    return !in.failed();
}

bool parseFixBadPixelsConstant(ByteReader& in, Opcode& op, std::string* why)
{
    // Two 32-bit values: the constant, then the Bayer phase.
    if (in.remaining() != 8) {
        return fail(why, "FixBadPixelsConstant: byte count must be 8");
    }
    FixBadPixelsConstant f;
    f.constant = in.u32();
    f.bayerPhase = in.u32();
    // The phase names one of the four positions of a 2x2 cell, so only 0 to 3 are accepted.
    if (f.bayerPhase > 3) {
        return fail(why, "FixBadPixelsConstant: Bayer phase must be 0 to 3");
    }
    op.params = f;
    return !in.failed();
}

bool parseTrimBounds(ByteReader& in, Opcode& op, std::string* why)
{
    if (in.remaining() != 16) {
        return fail(why, "TrimBounds: byte count must be 16");
    }
    TrimBounds t;
    t.top = in.u32();
    t.left = in.u32();
    t.bottom = in.u32();
    t.right = in.u32();
    // Requiring top < bottom and left < right rejects empty rectangles. Capping bottom and right
    // bounds all four edges.
    if (t.top >= t.bottom || t.left >= t.right || t.bottom > kMaxCoordinate ||
        t.right > kMaxCoordinate) {
        return fail(why, "TrimBounds: empty or absurd rectangle");
    }
    op.params = t;
    return !in.failed();
}

bool parseGainMap(ByteReader& in, Opcode& op, std::string* why)
{
    GainMap g;
    // All fifteen fixed fields (76 bytes) are read before any check. A truncated list leaves the
    // reader failed, so later reads give 0, and the single failed() test below covers them all.
    g.top = in.u32();
    g.left = in.u32();
    g.bottom = in.u32();
    g.right = in.u32();
    g.plane = in.u32();
    g.planes = in.u32();
    g.rowPitch = in.u32();
    g.colPitch = in.u32();
    g.pointsV = in.u32();
    g.pointsH = in.u32();
    g.spacingV = in.f64();
    g.spacingH = in.f64();
    g.originV = in.f64();
    g.originH = in.f64();
    g.mapPlanes = in.u32();
    if (in.failed()) {
        return fail(why, "GainMap: parameters truncated");
    }
    if (g.top >= g.bottom || g.left >= g.right || g.bottom > kMaxCoordinate ||
        g.right > kMaxCoordinate) {
        return fail(why, "GainMap: empty or absurd area");
    }
    // plane is tested against 4 before plane + planes is summed, so the sum stays at most 7 and
    // cannot wrap. For example, plane 2 with 3 planes gives 5 and is refused.
    if (g.planes < 1 || g.planes > kMaxPlanes || g.plane >= kMaxPlanes ||
        g.plane + g.planes > kMaxPlanes || g.rowPitch < 1 || g.colPitch < 1 ||
        g.rowPitch > kMaxCoordinate || g.colPitch > kMaxCoordinate) {
        return fail(why, "GainMap: absurd planes or pitch");
    }
    if (g.mapPlanes < 1 || g.mapPlanes > g.planes) {
        return fail(why, "GainMap: map planes must be 1 to the plane count");
    }
    if (!allFinite({g.spacingV, g.spacingH, g.originV, g.originH}) ||
        (g.pointsV > 1 && !(g.spacingV > 0.0)) || (g.pointsH > 1 && !(g.spacingH > 0.0))) {
        return fail(why, "GainMap: spacing or origin not finite, or spacing not positive");
    }
    // The product is taken in 64 bits. For example, 3 x 3 points over 1 map plane gives 9 samples,
    // which must be exactly 36 bytes.
    const std::uint64_t samples = std::uint64_t(g.pointsV) * g.pointsH * g.mapPlanes;
    // The size is bounded before resize(), so at most 2^20 floats are allocated, whatever the
    // header claims.
    if (g.pointsV < 1 || g.pointsH < 1 || samples > kMaxGainMapSamples) {
        return fail(why, "GainMap: absurd map size");
    }
    if (in.remaining() != samples * 4) {
        return fail(why, "GainMap: byte count does not match the map size");
    }
    g.gains.resize(static_cast<std::size_t>(samples));
    for (float& v : g.gains) {
        v = in.f32();
        // The negated range test rejects NaN as well as negative gains and gains above 1000.
        if (!(v >= 0.0f && v <= kMaxCoefficient)) {  // also NaN
            return fail(why, "GainMap: gain not finite, negative or absurd");
        }
    }
    op.params = std::move(g);
    return !in.failed();
}

using ParamParser = bool (*)(ByteReader&, Opcode&, std::string*);

// A row of the id table. Opcodes known only by name have a null parser.
struct KnownOpcode {
    std::uint32_t id;
    const char* name;
    ParamParser parse;  // null: known by name only, treated as unknown
};

// Ids with a null parser have a name for messages but are handled like unknown ids.
constexpr KnownOpcode kKnownOpcodes[] = {
    {kOpWarpRectilinear, "WarpRectilinear", parseWarpRectilinear},
    {2, "WarpFisheye", nullptr},
    {kOpFixVignetteRadial, "FixVignetteRadial", parseFixVignetteRadial},
    {kOpFixBadPixelsConstant, "FixBadPixelsConstant", parseFixBadPixelsConstant},
    {5, "FixBadPixelsList", nullptr},
    {kOpTrimBounds, "TrimBounds", parseTrimBounds},
    {7, "MapTable", nullptr},
    {8, "MapPolynomial", nullptr},
    {kOpGainMap, "GainMap", parseGainMap},
    {10, "DeltaPerRow", nullptr},
    {11, "DeltaPerColumn", nullptr},
    {12, "ScalePerRow", nullptr},
    {13, "ScalePerColumn", nullptr},
};

const KnownOpcode* findOpcode(std::uint32_t id)
{
    for (const KnownOpcode& k : kKnownOpcodes) {
        if (k.id == id) {
            return &k;
        }
    }
    return nullptr;
}

bool parseInto(const std::uint8_t* data, std::size_t size, OpcodeList& out, std::string* why)
{
    // A list needs at least the four bytes of its opcode count.
    if (data == nullptr || size < 4) {
        return fail(why, "list shorter than its count");
    }
    if (size > kMaxOpcodeListBytes) {
        return fail(why, "list larger than 64 MiB");
    }
    ByteReader in(data, size);
    const std::uint32_t count = in.u32();
    // Every opcode needs at least its header, so the buffer bounds the count.
    if (count == 0 || count > in.remaining() / kOpcodeHeaderBytes) {
        return fail(why, "opcode count is zero or beyond the buffer");
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        // The four header fields are read unchecked; one failed() test below covers them.
        const std::uint32_t id = in.u32();
        in.u32();  // DNG version the opcode was written for
        const std::uint32_t flags = in.u32();
        const std::uint32_t bytes = in.u32();
        if (in.failed() || bytes > in.remaining()) {
            return fail(why, "opcode " + std::to_string(i) + " runs past the end of the list");
        }
        // sub() moves the main reader past this opcode's parameters whether or not they are
        // parsed, so skipping an optional opcode still lands on the next header.
        ByteReader params = in.sub(bytes);
        const KnownOpcode* known = findOpcode(id);
        if (known == nullptr || known->parse == nullptr) {
            if (flags & kOpcodeFlagOptional) {
                ++out.skippedOptional;
                continue;
            }
            return fail(why, "required opcode not supported: " + opcodeName(id));
        }
        Opcode op;
        op.id = id;
        op.flags = flags;
        // Each parser sees only its own bytes. This is what makes its exact-length checks compare
        // against this opcode's byte count.
        if (!known->parse(params, op, why)) {
            return false;
        }
        out.opcodes.push_back(std::move(op));
    }
    // Bytes after the last opcode (padding) are left alone.
    return true;
}

}  // namespace

bool parseOpcodeList(const std::uint8_t* data, std::size_t size, OpcodeList& out,
                     std::string* why)
{
    // Resetting first means opcodes and skippedOptional count only this list, never what the
    // caller's object held before.
    out = OpcodeList{};
    bool ok = false;
    try {
        ok = parseInto(data, size, out, why);
    } catch (...) {  // allocation failure
        ok = fail(why, "out of memory");
    }
    if (!ok) {
        // Cleared again on failure, so a caller never sees the opcodes parsed before the faulty
        // one.
        out = OpcodeList{};
    }
    return ok;
}

std::string opcodeName(std::uint32_t id)
{
    const KnownOpcode* known = findOpcode(id);
    // Ids outside the table, and beyond it, are named by number, for example "opcode 17".
    return known != nullptr ? known->name : "opcode " + std::to_string(id);
}

}  // namespace rawkiln
