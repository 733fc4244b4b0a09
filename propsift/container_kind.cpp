// SPDX-License-Identifier: GPL-3.0-or-later
// Container sniffing from the file's first bytes. An ISO-BMFF file (a
// QuickTime-family `ftyp` box first) is a still image when its major or any
// compatible brand is one of the HEIF/AVIF image brands or Canon's CR3
// brand; every other brand (qt, isom, mp41, mp42, 3gp4, M4V ...) is video,
// and so is a QuickTime file that starts without `ftyp` (moov, mdat, wide,
// free, skip, pnot). RIFF is a still image only for WebP.
#include "propsift/container_kind.h"

#include <array>
#include <optional>

namespace {

constexpr std::uint64_t maxBrands = 256;

const std::array<const char*, 17> heifBrands = {"mif1", "mif2", "msf1", "heic", "heix",
                                                "heim", "heis", "hevc", "hevx", "hevm",
                                                "hevs", "avif", "avis", "avio", "MiHE",
                                                "MiHA", "MiHB"};

bool isHeifBrand(const ByteReader& file, std::uint64_t at)
{
    for (const char* brand : heifBrands)
        if (file.hasFourCc(at, brand))
            return true;
    return false;
}

// The kind an `ftyp` box at the start of the file names. Its brands are
// read only as far as both the box and the file hold them.
ContainerKind ftypKind(const ByteReader& file)
{
    const auto size = file.u32be(0);
    if (!size || *size < 16)
        return ContainerKind::video;
    std::uint64_t end = *size;
    if (end > file.size())
        end = file.size();
    bool heif = false;
    bool cr3 = false;
    std::uint64_t brands = 0;
    // The major brand at 8, the minor version at 12, compatible brands from 16.
    for (std::uint64_t at = 8; at + 4 <= end && brands < maxBrands; at += at == 8 ? 8 : 4) {
        ++brands;
        if (file.hasFourCc(at, "crx "))
            cr3 = true;
        else if (isHeifBrand(file, at))
            heif = true;
    }
    if (cr3)
        return ContainerKind::cr3;
    return heif ? ContainerKind::heif : ContainerKind::video;
}

bool isBlank(std::uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The still-image formats whose headers the property source reads itself.
std::optional<ContainerKind> imageKind(const ByteReader& file)
{
    const auto b = [&file](std::uint64_t at) { return file.u8(at).value_or(0); };
    static const std::array<std::uint8_t, 8> png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    static const std::array<std::uint8_t, 12> jp2 = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0d, 0x0a, 0x87, 0x0a};
    const auto starts = [&](const auto& magic) {
        if (!file.contains(0, magic.size()))
            return false;
        for (std::size_t i = 0; i < magic.size(); ++i)
            if (b(i) != magic[i])
                return false;
        return true;
    };
    if (starts(png))
        return ContainerKind::png;
    if (starts(jp2))
        return ContainerKind::jp2;
    if (file.u32be(0) == 0xff4fff51)
        return ContainerKind::j2k;
    if (file.u32be(0) == 0xc5d0d3c6 || file.hasFourCc(0, "%!PS"))
        return ContainerKind::eps;
    if (b(0) == 'B' && b(1) == 'M' && file.size() >= 18)
        return ContainerKind::bmp;
    // ICO/CUR: reserved 0, type 1 or 2, a count, and a first entry whose
    // reserved byte is 0.
    if (file.size() >= 22 && b(0) == 0 && b(1) == 0 && (b(2) == 1 || b(2) == 2) && b(3) == 0 &&
        (b(4) | b(5)) != 0 && b(9) == 0)
        return ContainerKind::icon;
    if (b(0) == 0x0a && b(1) <= 5 && b(1) != 1 && b(2) <= 1 &&
        (b(3) == 1 || b(3) == 2 || b(3) == 4 || b(3) == 8) && file.size() >= 128)
        return ContainerKind::pcx;
    if (b(0) == 'P' && b(1) >= '1' && b(1) <= '7' && (isBlank(b(2)) || b(2) == '#'))
        return ContainerKind::netpbm;
    return std::nullopt;
}

} // namespace

ContainerKind containerKind(const ByteReader& file)
{
    const auto b = [&file](std::uint64_t at) { return file.u8(at).value_or(0); };
    if (file.size() >= 3 && b(0) == 0xff && b(1) == 0xd8 && b(2) == 0xff)
        return ContainerKind::jpeg;
    if (file.size() >= 8 && ((b(0) == 'I' && b(1) == 'I') || (b(0) == 'M' && b(1) == 'M'))) {
        const bool little = b(0) == 'I';
        const auto version = file.u16(2, little);
        if (version == 42)
            return ContainerKind::tiff;
        if (version == 43)
            return ContainerKind::bigTiff;
    }
    if (file.hasFourCc(4, "ftyp"))
        return ftypKind(file);
    if (const auto kind = imageKind(file))
        return *kind;
    for (const char* type : {"moov", "mdat", "wide", "free", "skip", "pnot"})
        if (file.hasFourCc(4, type))
            return ContainerKind::video;
    if (file.hasFourCc(0, "RIFF"))
        return file.hasFourCc(8, "WEBP") ? ContainerKind::other : ContainerKind::video;
    if (file.size() >= 4 && b(0) == 0x1a && b(1) == 0x45 && b(2) == 0xdf && b(3) == 0xa3)
        return ContainerKind::video; // EBML: Matroska, WebM
    static const std::array<std::uint8_t, 16> asfHeader = {0x30, 0x26, 0xb2, 0x75, 0x8e, 0x66,
                                                           0xcf, 0x11, 0xa6, 0xd9, 0x00, 0xaa,
                                                           0x00, 0x62, 0xce, 0x6c};
    if (file.contains(0, asfHeader.size())) {
        bool asf = true;
        for (std::size_t i = 0; i < asfHeader.size() && asf; ++i)
            asf = b(i) == asfHeader[i];
        if (asf)
            return ContainerKind::video;
    }
    return ContainerKind::other;
}
