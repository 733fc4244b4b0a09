// SPDX-License-Identifier: GPL-3.0-or-later
// Bounded walks of the container structures that Exiv2 0.27 follows
// without bound (CIFF heaps, PGF files embedding images), so that a hostile
// file is refused before Exiv2 recurses into it.
#include "propsift/structure_guards.h"

#include <algorithm>
#include <cstdint>
#include <fstream>

namespace {

constexpr int maxCiffDepth = 16;          // real CRW files nest 3 or 4 deep
constexpr std::size_t maxCiffDirectories = 4096;
constexpr std::size_t maxPreCheckBytes = std::size_t{1} << 30;

std::uint16_t readU16(const std::uint8_t* p, bool littleEndian)
{
    return littleEndian ? static_cast<std::uint16_t>(p[0] | p[1] << 8)
                        : static_cast<std::uint16_t>(p[1] | p[0] << 8);
}

std::uint32_t readU32(const std::uint8_t* p, bool littleEndian)
{
    if (littleEndian)
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
               std::uint32_t{p[3]} << 24;
    return std::uint32_t{p[3]} | std::uint32_t{p[2]} << 8 | std::uint32_t{p[1]} << 16 |
           std::uint32_t{p[0]} << 24;
}

bool isCiff(const std::vector<std::uint8_t>& bytes)
{
    static const char heap[] = "HEAPCCDR";
    return bytes.size() >= 14 &&
           ((bytes[0] == 'I' && bytes[1] == 'I') || (bytes[0] == 'M' && bytes[1] == 'M')) &&
           std::equal(heap, heap + 8, bytes.begin() + 6);
}

bool isPgf(const std::vector<std::uint8_t>& bytes)
{
    return bytes.size() >= 3 && bytes[0] == 'P' && bytes[1] == 'G' && bytes[2] == 'F';
}

// Walks the CIFF heap tree the way Exiv2 reads it (directory table offset
// in the last four bytes of a heap, ten-byte entries, subdirectories for
// the type bits 0x2800 and 0x3000), with a depth and a count limit.
bool ciffWithinLimits(const std::vector<std::uint8_t>& bytes)
{
    const bool little = bytes[0] == 'I';
    const std::uint32_t rootOffset = readU32(&bytes[2], little);
    if (rootOffset >= bytes.size())
        return true; // Exiv2 refuses this file by itself
    struct Heap {
        std::size_t start;
        std::size_t size;
        int depth;
    };
    std::vector<Heap> pending{{rootOffset, bytes.size() - rootOffset, 0}};
    std::size_t visited = 0;
    while (!pending.empty()) {
        const Heap heap = pending.back();
        pending.pop_back();
        if (heap.depth > maxCiffDepth || ++visited > maxCiffDirectories)
            return false;
        if (heap.size < 6)
            continue;
        const std::uint8_t* data = bytes.data() + heap.start;
        std::size_t offset = readU32(data + heap.size - 4, little);
        if (offset > heap.size - 2)
            continue;
        const std::size_t count = readU16(data + offset, little);
        offset += 2;
        if (count * 10 > heap.size - offset)
            continue;
        for (std::size_t i = 0; i < count; ++i, offset += 10) {
            const std::uint16_t tag = readU16(data + offset, little);
            const std::uint16_t type = tag & 0x3800;
            if (type != 0x2800 && type != 0x3000)
                continue;
            std::size_t size = readU32(data + offset + 2, little);
            std::size_t start = readU32(data + offset + 6, little);
            if ((tag & 0xc000) == 0x4000) { // stored inside the entry itself
                size = 8;
                start = offset + 2;
            }
            if (size > heap.size || start > heap.size - size)
                continue;
            pending.push_back({heap.start + start, size, heap.depth + 1});
        }
    }
    return true;
}

// A PGF file carries its metadata as a small embedded image, which Exiv2
// opens like any file: a PGF inside a PGF recurses. Only one level is
// accepted, and an embedded CIFF gets the CIFF check.
bool pgfWithinLimits(const std::vector<std::uint8_t>& bytes)
{
    constexpr std::size_t headerStart = 8;   // magic, version, header size
    constexpr std::size_t fixedHeader = 16;  // width, height, levels, mode ...
    constexpr std::size_t paletteSize = 256 * 4;
    if (bytes.size() < headerStart + fixedHeader)
        return true;
    const std::size_t headerEnd = std::size_t{readU32(&bytes[4], true)} + headerStart;
    for (const std::size_t blobStart :
         {headerStart + fixedHeader, headerStart + fixedHeader + paletteSize}) {
        if (blobStart >= headerEnd || headerEnd > bytes.size())
            continue;
        const std::vector<std::uint8_t> blob(bytes.begin() + static_cast<std::ptrdiff_t>(blobStart),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(headerEnd));
        if (isPgf(blob))
            return false;
        if (isCiff(blob) && !ciffWithinLimits(blob))
            return false;
    }
    return true;
}

bool readWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes)
{
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file)
        return false;
    const std::streamoff size = file.tellg();
    if (size < 0 || static_cast<std::uint64_t>(size) > maxPreCheckBytes)
        return false;
    bytes.resize(static_cast<std::size_t>(size));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(bytes.data()), size);
    return static_cast<std::streamoff>(file.gcount()) == size;
}

} // namespace

bool nestingWithinLimits(const std::vector<std::uint8_t>& bytes)
{
    if (isCiff(bytes))
        return ciffWithinLimits(bytes);
    if (isPgf(bytes))
        return pgfWithinLimits(bytes);
    return true;
}

// True when the file's structure may go to Exiv2. Only CIFF and PGF files
// are read whole; for every other file the first bytes decide.
bool fileWithinLimits(const std::string& path)
{
    std::vector<std::uint8_t> head(14);
    {
        std::ifstream file(path, std::ios::binary);
        if (!file)
            return true; // Exiv2 reports the failure to open
        file.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
        head.resize(static_cast<std::size_t>(file.gcount()));
    }
    if (!isCiff(head) && !isPgf(head))
        return true;
    std::vector<std::uint8_t> bytes;
    if (!readWholeFile(path, bytes))
        return false;
    return nestingWithinLimits(bytes);
}
