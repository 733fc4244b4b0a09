// SPDX-License-Identifier: GPL-3.0-or-later
// Header readers for the formats of image_headers.h. Layouts:
//   PNG   signature, then chunks: 32-bit big-endian length, type, data, CRC;
//         IHDR first (width, height as 32-bit big-endian).
//   BMP   "BM", file size, reserved, pixel offset, then the info header
//         whose first 32-bit field is its own size: 12 (OS/2 1.x: 16-bit
//         width and height), 16 to 64 (OS/2 2.x and Windows: signed 32-bit
//         width and height).
//   ICO   reserved 0, type 1 (ICO) or 2 (CUR), count, then 16-byte entries:
//         width, height (0 means 256), colours, reserved, two 16-bit
//         fields, the image's size and offset.
//   PCX   manufacturer 0x0a, version, encoding, bits per pixel, then xmin,
//         ymin, xmax, ymax as 16-bit little-endian (inclusive).
//   PNM   "P1" to "P6", then width and height as decimal text between
//         whitespace and '#' comments; "P7" with WIDTH and HEIGHT lines.
//   J2K   SOC (FF 4F), SIZ (FF 51, length, capabilities, Xsiz, Ysiz,
//         XOsiz, YOsiz as 32-bit big-endian).
//   JP2   boxes as in ISO-BMFF: signature box, ftyp, jp2h holding ihdr
//         (height, width), uuid boxes, jp2c (the codestream).
#include "propsift/image_headers.h"

#include "propsift/bmff_boxes.h"

#include <array>

namespace {

constexpr int maxChunks = 100000;
constexpr int maxBoxes = 4096;
constexpr std::uint64_t maxHeaderText = 4096;  // netpbm header bytes read
constexpr std::int64_t maxDecimal = std::int64_t{1} << 40;

const std::array<std::uint8_t, 8> pngSignature = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};

bool startsWith(const ByteReader& file, std::uint64_t at, const std::uint8_t* bytes, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (file.u8(at + i) != bytes[i])
            return false;
    return true;
}

bool setSize(ImageHeader& found, std::int64_t width, std::int64_t height)
{
    if (width <= 0 || height <= 0)
        return false;
    found.width = width;
    found.height = height;
    return true;
}

// The TIFF structure of an Exif payload, with or without "Exif\0\0".
std::optional<ByteReader> tiffOf(const ByteReader& payload)
{
    std::uint64_t at = 0;
    if (payload.hasFourCc(0, "Exif") && payload.u16be(4) == 0)
        at = 6;
    if (!payload.contains(at, 8))
        return std::nullopt;
    return payload.slice(at, payload.size() - at);
}

// A decimal number of the netpbm header at `at`, after whitespace and
// comments; `at` moves past it.
std::optional<std::int64_t> netpbmNumber(const ByteReader& file, std::uint64_t& at)
{
    while (at < maxHeaderText) {
        const auto c = file.u8(at);
        if (!c)
            return std::nullopt;
        if (*c == '#') {
            while (at < maxHeaderText && file.u8(at) && file.u8(at) != '\n' && file.u8(at) != '\r')
                ++at;
        } else if (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r' || *c == '\v' || *c == '\f') {
            ++at;
        } else {
            break;
        }
    }
    std::int64_t value = 0;
    int digits = 0;
    for (; at < maxHeaderText; ++at, ++digits) {
        const auto c = file.u8(at);
        if (!c || *c < '0' || *c > '9')
            break;
        value = value * 10 + (*c - '0');
        if (value > maxDecimal)
            return std::nullopt;
    }
    if (digits == 0)
        return std::nullopt;
    return value;
}

// PAM: "WIDTH n" and "HEIGHT n" lines before "ENDHDR".
bool pamHeader(const ByteReader& file, ImageHeader& found)
{
    std::optional<std::int64_t> width, height;
    std::uint64_t at = 2;
    while (at < maxHeaderText) {
        while (at < maxHeaderText && (file.u8(at) == '\n' || file.u8(at) == '\r' || file.u8(at) == ' '))
            ++at;
        const auto word = [&](const char* w) {
            std::uint64_t i = 0;
            for (; w[i] != 0; ++i)
                if (file.u8(at + i) != static_cast<std::uint8_t>(w[i]))
                    return false;
            const auto next = file.u8(at + i);
            if (next && *next != ' ' && *next != '\t' && *next != '\n' && *next != '\r')
                return false;
            at += i;
            return true;
        };
        if (word("ENDHDR"))
            return width && height && setSize(found, *width, *height);
        if (word("WIDTH"))
            width = netpbmNumber(file, at);
        else if (word("HEIGHT"))
            height = netpbmNumber(file, at);
        while (at < maxHeaderText && file.u8(at) && file.u8(at) != '\n')
            ++at;
        if (!file.u8(at))
            return false;
    }
    return false;
}

bool sizFields(const ByteReader& siz, ImageHeader& found)
{
    // Lsiz, Rsiz, then Xsiz, Ysiz, XOsiz, YOsiz.
    const auto xsiz = siz.u32be(4), ysiz = siz.u32be(8), xo = siz.u32be(12), yo = siz.u32be(16);
    if (!xsiz || !ysiz || !xo || !yo || *xo >= *xsiz || *yo >= *ysiz)
        return false;
    return setSize(found, std::int64_t{*xsiz} - *xo, std::int64_t{*ysiz} - *yo);
}

} // namespace

bool readPngHeader(const ByteReader& file, ImageHeader& found)
{
    found = ImageHeader{};
    if (!startsWith(file, 0, pngSignature.data(), pngSignature.size()) ||
        file.u32be(8) != 13 || !file.hasFourCc(12, "IHDR"))
        return false;
    const auto width = file.u32be(16), height = file.u32be(20);
    if (!width || !height)
        return false;
    setSize(found, *width, *height);
    std::uint64_t at = 8;
    for (int i = 0; i < maxChunks; ++i) {
        const auto length = file.u32be(at);
        if (!length || !file.contains(at + 8, *length))
            break;
        const auto data = file.slice(at + 8, *length);
        if (file.hasFourCc(at + 4, "eXIf") && !found.exif)
            found.exif = tiffOf(*data);
        if (file.hasFourCc(at + 4, "IEND"))
            break;
        at += 12 + std::uint64_t{*length};
    }
    return true;
}

bool readBmpHeader(const ByteReader& file, ImageHeader& found)
{
    found = ImageHeader{};
    if (file.u8(0) != 'B' || file.u8(1) != 'M')
        return false;
    const auto headerSize = file.u32(14, true);
    if (!headerSize)
        return false;
    if (*headerSize == 12) {
        const auto width = file.u16(18, true), height = file.u16(20, true);
        return width && height && setSize(found, *width, *height);
    }
    if (*headerSize < 16 || *headerSize > 124)
        return false;
    const auto width = file.u32(18, true), height = file.u32(22, true);
    if (!width || !height)
        return false;
    const std::int64_t w = static_cast<std::int32_t>(*width);
    const std::int64_t h = static_cast<std::int32_t>(*height);
    return setSize(found, w, h < 0 ? -h : h);
}

bool readIconHeader(const ByteReader& file, ImageHeader& found)
{
    found = ImageHeader{};
    const auto reserved = file.u16(0, true), type = file.u16(2, true), count = file.u16(4, true);
    if (reserved != 0 || (type != 1 && type != 2) || !count || *count == 0)
        return false;
    const auto w = file.u8(6), h = file.u8(7), entryReserved = file.u8(9);
    const auto bytes = file.u32(6 + 8, true), offset = file.u32(6 + 12, true);
    if (!w || !h || !bytes || !offset || entryReserved != 0)
        return false;
    if (*offset < 6 + 16 * std::uint64_t{*count})
        return false;
    // An icon stored as PNG: its own header has the size (256 and beyond).
    if (const auto image = file.slice(*offset, *bytes)) {
        ImageHeader png;
        if (readPngHeader(*image, png) && png.width > 0)
            return setSize(found, png.width, png.height);
    }
    return setSize(found, *w == 0 ? 256 : *w, *h == 0 ? 256 : *h);
}

bool readPcxHeader(const ByteReader& file, ImageHeader& found)
{
    found = ImageHeader{};
    const auto maker = file.u8(0), version = file.u8(1), encoding = file.u8(2), bits = file.u8(3);
    if (maker != 0x0a || !version || (*version > 5 || *version == 1) || !encoding ||
        *encoding > 1 || !bits || (*bits != 1 && *bits != 2 && *bits != 4 && *bits != 8) ||
        !file.contains(0, 128))
        return false;
    const auto xmin = file.u16(4, true), ymin = file.u16(6, true);
    const auto xmax = file.u16(8, true), ymax = file.u16(10, true);
    if (!xmin || !ymin || !xmax || !ymax)
        return false;
    return setSize(found, std::int64_t{*xmax} - *xmin + 1, std::int64_t{*ymax} - *ymin + 1);
}

bool readNetpbmHeader(const ByteReader& file, ImageHeader& found)
{
    found = ImageHeader{};
    const auto p = file.u8(0), kind = file.u8(1), space = file.u8(2);
    if (p != 'P' || !kind || *kind < '1' || *kind > '7' || !space)
        return false;
    if (*space != ' ' && *space != '\t' && *space != '\n' && *space != '\r' && *space != '#')
        return false;
    if (*kind == '7')
        return pamHeader(file, found);
    std::uint64_t at = 2;
    const auto width = netpbmNumber(file, at);
    const auto height = width ? netpbmNumber(file, at) : std::nullopt;
    if (!height)
        return false;
    if (*kind != '1' && *kind != '4') {
        const auto maximum = netpbmNumber(file, at);
        if (!maximum || *maximum == 0 || *maximum > 65535)
            return false;
    }
    return setSize(found, *width, *height);
}

bool readJ2kCodestreamHeader(const ByteReader& file, ImageHeader& found)
{
    found = ImageHeader{};
    if (file.u16be(0) != 0xff4f || file.u16be(2) != 0xff51)
        return false;
    const auto length = file.u16be(4);
    if (!length || *length < 38)
        return false;
    const auto siz = file.slice(4, *length);
    return siz && sizFields(*siz, found);
}

bool readJp2Header(const ByteReader& file, ImageHeader& found)
{
    static const std::uint8_t signature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0d, 0x0a, 0x87, 0x0a};
    static const std::uint8_t exifUuid[16] = {'J', 'p', 'g', 'T', 'i', 'f', 'f', 'E',
                                              'x', 'i', 'f', '-', '>', 'J', 'P', '2'};
    static const std::uint8_t photoshopExifUuid[16] = {0x05, 0x37, 0xcd, 0xab, 0x9d, 0x0c,
                                                       0x44, 0x31, 0xa7, 0x2a, 0xfa, 0x56,
                                                       0x1f, 0x2a, 0x11, 0x3e};
    found = ImageHeader{};
    if (!startsWith(file, 0, signature, sizeof signature))
        return false;
    bool sized = false;
    std::uint64_t at = 0;
    for (int i = 0; i < maxBoxes && at < file.size(); ++i) {
        Box box;
        if (!boxAt(file, at, box)) {
            // A codestream cut short still has its SIZ near its start.
            ImageHeader codestream;
            if (!sized && file.hasFourCc(at + 4, "jp2c") && file.contains(at, 8) &&
                readJ2kCodestreamHeader(*file.slice(at + 8, file.size() - at - 8), codestream))
                setSize(found, codestream.width, codestream.height);
            break;
        }
        const ByteReader payload = *file.slice(box.payload, box.size);
        if (file.hasFourCc(at + 4, "jp2h")) {
            Box ihdr;
            if (!sized && boxAt(payload, 0, ihdr) && payload.hasFourCc(4, "ihdr")) {
                const auto height = payload.u32be(ihdr.payload), width = payload.u32be(ihdr.payload + 4);
                if (width && height)
                    sized = setSize(found, *width, *height);
            }
        } else if (file.hasFourCc(at + 4, "uuid") && !found.exif && payload.size() > 16) {
            if (startsWith(payload, 0, exifUuid, 16) || startsWith(payload, 0, photoshopExifUuid, 16))
                found.exif = tiffOf(*payload.slice(16, payload.size() - 16));
        } else if (file.hasFourCc(at + 4, "jp2c") && !sized) {
            ImageHeader codestream;
            if (readJ2kCodestreamHeader(payload, codestream))
                sized = setSize(found, codestream.width, codestream.height);
        }
        at = box.end;
    }
    return true;
}
