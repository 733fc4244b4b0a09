// SPDX-License-Identifier: GPL-3.0-or-later
// Test helpers: the LibRaw development used as the reference, a minimal TIFF
// tag reader for checking what the writer put in a file, and file helpers.
#include "testkit/libraw_develop.h"

#include <libraw/libraw.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/wait.h>

namespace testhelp {

// With process false it returns right after the metadata fields are filled, without unpacking the
// raw data.
bool develop(const std::vector<uint8_t>& dng, int quality, bool process, Developed& out) {
    auto raw = std::make_unique<LibRaw>();
    // open_buffer takes a non-const pointer, so the caller's bytes are copied first.
    std::vector<uint8_t> buffer = dng;  // LibRaw wants a mutable buffer
    if (raw->open_buffer(buffer.data(), buffer.size()) != LIBRAW_SUCCESS) return false;
    const auto& d = raw->imgdata;
    out.make = d.idata.make;
    out.model = d.idata.model;
    out.rawWidth = d.sizes.raw_width;
    out.rawHeight = d.sizes.raw_height;
    out.black = d.color.black;
    out.maximum = d.color.maximum;
    out.iso = d.other.iso_speed;
    out.aperture = d.other.aperture;
    out.focalLength = d.other.focal_len;
    out.lens = d.lens.Lens;
    out.flip = d.sizes.flip;
    for (int c = 0; c < 4; ++c) out.camMul[c] = d.color.cam_mul[c];
    out.filterPattern.clear();
    // Reads the colour letters of the top-left 2×2 CFA cell row by row, for example "RGGB".
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 2; ++col) out.filterPattern += d.idata.cdesc[raw->COLOR(row, col)];
    if (!process) return true;

    // 16-bit output, linear gamma, no auto brightening, sRGB primaries, the camera's white
    // balance, the given demosaic quality, no maximum adjustment and clipped highlights.
    auto& p = raw->imgdata.params;
    p.output_bps = 16;
    p.gamm[0] = p.gamm[1] = 1;
    p.no_auto_bright = 1;
    p.output_color = 1;  // sRGB
    p.use_camera_wb = 1;
    p.user_qual = quality;
    p.adjust_maximum_thr = 0;
    p.highlight = 0;
    if (raw->unpack() != LIBRAW_SUCCESS || raw->dcraw_process() != LIBRAW_SUCCESS) return false;
    int err = 0;
    libraw_processed_image_t* image = raw->dcraw_make_mem_image(&err);
    if (!image) return false;
    // Only a 16-bit three-colour bitmap is accepted. The memory image is freed whether or not it
    // was accepted.
    const bool ok = image->type == LIBRAW_IMAGE_BITMAP && image->colors == 3 && image->bits == 16;
    if (ok) {
        out.width = image->width;
        out.height = image->height;
        const auto* samples = reinterpret_cast<const uint16_t*>(image->data);
        out.rgb.assign(samples, samples + static_cast<size_t>(out.width) * out.height * 3);
    }
    LibRaw::dcraw_clear_mem(image);
    return ok;
}

// The rectangle is clipped to the image. It returns -1 when nothing is left, and otherwise the
// mean scaled so that 65535 becomes 1.
double channelMean(const Developed& image, const synth::PixelRect& rect, int channel) {
    double sum = 0;
    size_t n = 0;
    for (uint32_t y = rect.y0; y < rect.y1 && y < image.height; ++y)
        for (uint32_t x = rect.x0; x < rect.x1 && x < image.width; ++x, ++n)
            sum += image.rgb[(static_cast<size_t>(y) * image.width + x) * 3 + channel];
    return n ? sum / n / 65535.0 : -1;
}

// Does no bounds check: the caller must make sure that at + 3 lies inside data.
uint32_t le32(const std::vector<uint8_t>& data, size_t at) {
    return static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
           static_cast<uint32_t>(data[at + 2]) << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
}

namespace {
uint32_t le16(const std::vector<uint8_t>& data, size_t at) { return data[at] | data[at + 1] << 8; }

// Byte sizes of the TIFF field types. Unknown types give 0, which makes readIfd reject the whole
// directory.
size_t typeSize(uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: case 11: return 4;
        case 5: case 10: case 12: return 8;
        default: return 0;
    }
}
}  // namespace

// Reads little-endian directories only. Any entry whose value lies outside the file makes the
// result an empty map, never a partial one. A repeated tag keeps its later entry.
TiffIfd readIfd(const std::vector<uint8_t>& file, uint32_t offset) {
    TiffIfd ifd;
    if (offset + 2ull > file.size()) return {};
    const uint32_t n = le16(file, offset);
    // The 2ull operands keep the bound sum in 64 bits, so a large offset or count cannot wrap past
    // the size check.
    if (offset + 2ull + 12ull * n + 4 > file.size()) return {};
    for (uint32_t i = 0; i < n; ++i) {
        const size_t at = offset + 2 + 12 * i;
        TiffField f;
        f.type = static_cast<uint16_t>(le16(file, at + 2));
        f.count = le32(file, at + 4);
        const uint64_t size = typeSize(f.type) * static_cast<uint64_t>(f.count);
        // Values of 4 bytes or fewer sit in the entry itself: SHORT with count 2 (4 bytes) is read
        // in place, count 3 (6 bytes) is read at the offset.
        const uint64_t from = size <= 4 ? at + 8 : le32(file, at + 8);
        if (typeSize(f.type) == 0 || from + size > file.size()) return {};
        f.bytes.assign(file.begin() + static_cast<ptrdiff_t>(from), file.begin() + static_cast<ptrdiff_t>(from + size));
        ifd[static_cast<uint16_t>(le16(file, at))] = f;
    }
    return ifd;
}

// Assembles 1-, 2- or 4-byte values little-endian; signed types come back as raw bits.
// Out-of-range indexes and 8-byte types give 0.
uint32_t fieldUint(const TiffField& field, uint32_t index) {
    const size_t size = typeSize(field.type);
    if (index >= field.count || size == 0 || size > 4) return 0;
    uint32_t v = 0;
    for (size_t b = 0; b < size; ++b) v |= static_cast<uint32_t>(field.bytes[index * size + b]) << (8 * b);
    return v;
}

// RATIONAL or SRATIONAL only, as numerator over denominator: 28/10 gives 2.8.
double fieldReal(const TiffField& field, uint32_t index) {
    if (index >= field.count || (field.type != 5 && field.type != 10)) return 0;
    const uint32_t num = le32(field.bytes, index * 8), den = le32(field.bytes, index * 8 + 4);
    if (field.type == 10) return static_cast<double>(static_cast<int32_t>(num)) / static_cast<int32_t>(den);
    return static_cast<double>(num) / den;
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::vector<uint8_t> data;
    FILE* f = std::fopen(path.c_str(), "rb");
    // A file that cannot be opened gives the same empty vector as an empty file.
    if (!f) return data;
    uint8_t chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
    std::fclose(f);
    return data;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // Empty data counts as written, so only the close result decides the outcome.
    const bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

int runCommand(const std::string& commandLine) {
    const int status = std::system(commandLine.c_str());
    // Returns -1 when the shell could not run or the command did not exit normally, and the exit
    // code otherwise.
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Wraps text in single quotes for a POSIX shell and writes each quote as '\'', so it's becomes
// 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace testhelp
