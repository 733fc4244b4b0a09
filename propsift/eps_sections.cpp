// SPDX-License-Identifier: GPL-3.0-or-later
// EPS sections (see eps_sections.h). The DOS EPS binary header: C5 D0 D3
// C6, then the PostScript section's offset and length, the WMF preview's,
// the TIFF preview's (32-bit little-endian each) and a checksum. Comments
// are lines of the PostScript text; only the first occurrence of each is
// read, and the text is scanned up to a fixed length.
//
// A Photoshop section: "%BeginPhotoshop: <bytes>" and lines "% <hex>" up
// to "%EndPhotoshop"; the decoded bytes are image resources, each "8BIM",
// a 16-bit id, a Pascal name padded to an even length, a 32-bit size and
// the data padded to an even length.
#include "propsift/eps_sections.h"

#include <string_view>

namespace {

constexpr std::uint64_t maxScanBytes = std::uint64_t{64} << 20;
constexpr std::uint64_t maxPhotoshopBytes = std::uint64_t{16} << 20;
constexpr int maxResources = 4096;
constexpr std::uint16_t exifResource = 0x0422;

std::string_view textOf(const ByteReader& view)
{
    const std::uint64_t n = view.size() < maxScanBytes ? view.size() : maxScanBytes;
    return std::string_view(reinterpret_cast<const char*>(view.data()), static_cast<std::size_t>(n));
}

// The rest of the line that starts with `comment` (at a line start).
std::optional<std::string_view> commentValue(std::string_view text, std::string_view comment)
{
    std::size_t at = 0;
    while ((at = text.find(comment, at)) != std::string_view::npos) {
        if (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r') {
            const std::size_t start = at + comment.size();
            const std::size_t end = text.find_first_of("\r\n", start);
            return text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
        }
        at += comment.size();
    }
    return std::nullopt;
}

// Up to `n` signed decimal integers separated by blanks; fewer when a
// token is no integer.
std::vector<std::int64_t> integers(std::string_view line, std::size_t n)
{
    std::vector<std::int64_t> values;
    std::size_t at = 0;
    while (values.size() < n) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            ++at;
        bool negative = false;
        if (at < line.size() && (line[at] == '-' || line[at] == '+'))
            negative = line[at++] == '-';
        std::int64_t value = 0;
        std::size_t digits = 0;
        for (; at < line.size() && line[at] >= '0' && line[at] <= '9' && digits < 12; ++at, ++digits)
            value = value * 10 + (line[at] - '0');
        if (digits == 0 || (at < line.size() && line[at] != ' ' && line[at] != '\t'))
            break;
        values.push_back(negative ? -value : value);
    }
    return values;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The decoded bytes of the Photoshop section, or nothing.
std::vector<std::uint8_t> photoshopBytes(std::string_view text)
{
    std::vector<std::uint8_t> bytes;
    const auto header = commentValue(text, "%BeginPhotoshop:");
    if (!header)
        return bytes;
    const auto declared = integers(*header, 1);
    if (declared.empty() || declared[0] <= 0 || static_cast<std::uint64_t>(declared[0]) > maxPhotoshopBytes)
        return bytes;
    const std::size_t want = static_cast<std::size_t>(declared[0]);
    // The hex lines start after the line of the comment.
    std::size_t at = text.find_first_of("\r\n", static_cast<std::size_t>(header->data() - text.data()));
    bytes.reserve(want);
    int high = -1;
    bool lineStart = true;
    for (; at != std::string_view::npos && at < text.size() && bytes.size() < want; ++at) {
        const char c = text[at];
        if (c == '\r' || c == '\n') {
            lineStart = true;
            continue;
        }
        if (lineStart && text.substr(at, 13) == "%EndPhotoshop")
            break;
        lineStart = false;
        const int digit = hexDigit(c);
        if (digit < 0)
            continue; // the '%' that opens each line, blanks
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    return bytes;
}

// The data of image resource `id`, or nothing.
std::optional<ByteReader> imageResource(const ByteReader& resources, std::uint16_t id)
{
    std::uint64_t at = 0;
    for (int i = 0; i < maxResources && at < resources.size(); ++i) {
        if (!resources.hasFourCc(at, "8BIM"))
            return std::nullopt;
        const auto rid = resources.u16be(at + 4);
        const auto nameLength = resources.u8(at + 6);
        if (!rid || !nameLength)
            return std::nullopt;
        std::uint64_t field = at + 6 + 1 + *nameLength;
        if (field % 2 != 0)
            ++field;
        const auto size = resources.u32be(field);
        if (!size)
            return std::nullopt;
        const auto data = resources.slice(field + 4, *size);
        if (!data)
            return std::nullopt;
        if (*rid == id)
            return data;
        at = field + 4 + *size + (*size % 2);
    }
    return std::nullopt;
}

void readSize(std::string_view text, EpsMetadata& found)
{
    if (const auto data = commentValue(text, "%ImageData:")) {
        const auto v = integers(*data, 2);
        if (v.size() == 2 && v[0] > 0 && v[1] > 0) {
            found.width = v[0];
            found.height = v[1];
            return;
        }
    }
    if (const auto box = commentValue(text, "%%BoundingBox:")) {
        const auto v = integers(*box, 4);
        if (v.size() == 4 && v[2] > v[0] && v[3] > v[1]) {
            found.width = v[2] - v[0];
            found.height = v[3] - v[1];
        }
    }
}

} // namespace

bool readEpsMetadata(const ByteReader& file, EpsMetadata& found)
{
    found = EpsMetadata{};
    std::optional<ByteReader> postscript;
    std::optional<ByteReader> preview;
    if (file.u32be(0) == 0xc5d0d3c6) {
        const auto psAt = file.u32(4, true), psLength = file.u32(8, true);
        const auto tiffAt = file.u32(20, true), tiffLength = file.u32(24, true);
        if (!psAt || !psLength)
            return false;
        postscript = file.slice(*psAt, *psLength);
        if (!postscript && *psAt < file.size()) // cut short: what is there
            postscript = file.slice(*psAt, file.size() - *psAt);
        if (tiffAt && tiffLength && *tiffAt != 0 && *tiffLength != 0)
            preview = file.slice(*tiffAt, *tiffLength);
    } else if (file.hasFourCc(0, "%!PS")) {
        postscript = file;
    }
    if (!postscript)
        return false;

    const std::string_view text = textOf(*postscript);
    readSize(text, found);
    const std::vector<std::uint8_t> resources = photoshopBytes(text);
    if (const auto exif = imageResource(ByteReader(resources), exifResource); exif && exif->size() >= 8)
        found.exif.assign(exif->data(), exif->data() + exif->size());
    if (found.exif.empty() && preview && preview->size() >= 8)
        found.previewTiff = preview;
    return true;
}
