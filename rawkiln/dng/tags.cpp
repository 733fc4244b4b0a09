// SPDX-License-Identifier: GPL-3.0-or-later
// A bounded TIFF walker: IFD0, its chain and its SubIFDs (two levels), at
// most 64 directories and 4096 entries each, each directory visited once.
// The main raw image is the directory with NewSubFileType 0 and a raw
// photometric interpretation (CFA or LinearRaw); its opcode tags are read.
#include "dng/tags.h"

#include <cstring>
#include <fstream>
#include <set>

namespace rawkiln {

namespace {

// NewSubFileType, PhotometricInterpretation and SubIFDs are standard TIFF tag numbers.
constexpr std::uint16_t kTagNewSubFileType = 254;
constexpr std::uint16_t kTagPhotometric = 262;
constexpr std::uint16_t kTagSubIfds = 330;
// The DNG tags OpcodeList1, OpcodeList2 and OpcodeList3, in that order, matching the slots of
// DngOpcodeBytes.
constexpr std::uint16_t kTagOpcodeList[3] = {51008, 51009, 51022};
// Caps both the directories visited in one walk and the SubIFD offsets taken from a single entry.
constexpr int kMaxDirectories = 64;
constexpr std::uint16_t kMaxEntries = 4096;
constexpr std::uint64_t kMaxListBytes = std::uint64_t(64) << 20;

struct Reader {
    std::ifstream file;
    std::uint64_t size = 0;
    bool little = true;

    // The bounds test is written as count > size - offset, so it cannot overflow. clear() resets
    // the stream's error state left by an earlier failed read, so each read stands alone.
    bool bytes(std::uint64_t offset, void* out, std::size_t count)
    {
        if (offset > size || count > size - offset) {
            return false;
        }
        file.clear();
        file.seekg(static_cast<std::streamoff>(offset));
        file.read(static_cast<char*>(out), static_cast<std::streamsize>(count));
        return file.good();
    }
    bool u16(std::uint64_t offset, std::uint16_t& v)
    {
        unsigned char b[2];
        if (!bytes(offset, b, 2)) {
            return false;
        }
        // The byte order comes from the II or MM header.
        v = little ? std::uint16_t(b[0] | b[1] << 8) : std::uint16_t(b[0] << 8 | b[1]);
        return true;
    }
    bool u32(std::uint64_t offset, std::uint32_t& v)
    {
        unsigned char b[4];
        if (!bytes(offset, b, 4)) {
            return false;
        }
        v = little ? (std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
                      std::uint32_t(b[3]) << 24)
                   : (std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 |
                      std::uint32_t(b[2]) << 8 | std::uint32_t(b[3]));
        return true;
    }
};

struct Directory {
    // Starts at a value that is not 0, so a directory without NewSubFileType never passes
    // isMainRaw().
    std::uint32_t subFileType = 0xffffffff;
    std::uint32_t photometric = 0;
    std::vector<std::uint32_t> subIfds;
    std::uint32_t next = 0;
    // Offset and byte count of each opcode list in this directory.
    std::uint32_t listOffset[3] = {0, 0, 0};
    std::uint32_t listCount[3] = {0, 0, 0};
};

// Byte sizes of the TIFF field types. Unknown types give 0, so their values count as inline and
// are never followed.
std::uint32_t typeSize(std::uint16_t type)
{
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
    }
}

bool readDirectory(Reader& r, std::uint32_t offset, Directory& d)
{
    std::uint16_t entries = 0;
    if (!r.u16(offset, entries) || entries > kMaxEntries) {
        return false;
    }
    for (std::uint16_t i = 0; i < entries; ++i) {
        // Entries are 12 bytes each after the 2-byte count. The offset is computed in 64 bits so
        // it cannot wrap.
        const std::uint64_t entry = std::uint64_t(offset) + 2 + 12 * std::uint64_t(i);
        std::uint16_t tag = 0, type = 0;
        std::uint32_t count = 0, value = 0;
        if (!r.u16(entry, tag) || !r.u16(entry + 2, type) || !r.u32(entry + 4, count)) {
            return false;
        }
        const std::uint64_t bytes = std::uint64_t(typeSize(type)) * count;
        // The value itself, or where it is stored when it does not fit.
        std::uint64_t valueAt = entry + 8;
        // Values of up to 4 bytes sit in the entry itself. Larger ones are stored at the offset
        // held in the entry.
        if (bytes > 4) {
            if (!r.u32(entry + 8, value)) {
                return false;
            }
            valueAt = value;
        }
        // Only SHORT and LONG/IFD values are taken. For other types, or a failed read, the field
        // keeps its default.
        auto scalar = [&](std::uint32_t& out) {
            if (type == 3) {
                std::uint16_t v = 0;
                if (r.u16(valueAt, v)) {
                    out = v;
                }
            } else if (type == 4 || type == 13) {
                r.u32(valueAt, out);
            }
        };
        if (tag == kTagNewSubFileType && count == 1) {
            scalar(d.subFileType);
        } else if (tag == kTagPhotometric && count == 1) {
            scalar(d.photometric);
        } else if (tag == kTagSubIfds && (type == 4 || type == 13) && count <= kMaxDirectories) {
            for (std::uint32_t k = 0; k < count; ++k) {
                std::uint32_t sub = 0;
                if (r.u32(valueAt + 4 * std::uint64_t(k), sub)) {
                    d.subIfds.push_back(sub);
                }
            }
        }
        for (int list = 0; list < 3; ++list) {
            // Only 1-byte types are accepted, so count equals bytes. Needing more than 4 bytes
            // means the list is always stored at an offset. The list must also lie within the file
            // and within 64 MiB.
            if (tag == kTagOpcodeList[list] && typeSize(type) == 1 && bytes > 4 &&
                bytes <= kMaxListBytes && valueAt + bytes <= r.size) {
                d.listOffset[list] = std::uint32_t(valueAt);
                d.listCount[list] = count;
            }
        }
    }
    // The next-directory offset follows the entries. If it cannot be read it becomes 0, which ends
    // the chain.
    const std::uint64_t nextAt = std::uint64_t(offset) + 2 + 12 * std::uint64_t(entries);
    if (!r.u32(nextAt, d.next)) {
        d.next = 0;
    }
    return true;
}

bool isMainRaw(const Directory& d)
{
    // 32803 is CFA and 34892 is LinearRaw; both also require NewSubFileType 0.
    return d.subFileType == 0 && (d.photometric == 32803 || d.photometric == 34892);
}

}  // namespace

bool readDngOpcodeBytes(const std::string& path, DngOpcodeBytes& out)
{
    Reader r;
    r.file.open(path, std::ios::binary);
    if (!r.file) {
        return false;
    }
    r.file.seekg(0, std::ios::end);
    const std::streamoff end = r.file.tellg();
    // A TIFF header needs 8 bytes: byte order, the magic number and the first directory's offset.
    if (end < 8) {
        return false;
    }
    r.size = static_cast<std::uint64_t>(end);
    unsigned char header[4];
    if (!r.bytes(0, header, 4)) {
        return false;
    }
    if (header[0] == 'I' && header[1] == 'I') {
        r.little = true;
    } else if (header[0] == 'M' && header[1] == 'M') {
        r.little = false;
    } else {
        return false;
    }
    std::uint16_t magic = 0;
    std::uint32_t first = 0;
    // Only classic TIFF with magic 42 is walked, so 32-bit offsets hold throughout.
    if (!r.u16(2, magic) || magic != 42 || !r.u32(4, first)) {
        return false;
    }

    // Breadth-first over IFD0's chain and two levels of SubIFDs.
    std::set<std::uint32_t> seen;
    std::vector<std::pair<std::uint32_t, int>> pending{{first, 0}};
    int visited = 0;
    while (!pending.empty() && visited < kMaxDirectories) {
        const auto [offset, depth] = pending.front();
        pending.erase(pending.begin());
        // Offset 0 ends a chain. The seen set makes a directory reached twice, or a cycle of
        // directories, be read only once.
        if (offset == 0 || !seen.insert(offset).second) {
            continue;
        }
        // The count rises before reading, so unreadable directories also use up the limit of 64.
        ++visited;
        Directory d;
        if (!readDirectory(r, offset, d)) {
            continue;
        }
        // The first main raw directory ends the walk. A list whose bytes cannot be read is left
        // empty, and the call still succeeds.
        if (isMainRaw(d)) {
            for (int list = 0; list < 3; ++list) {
                if (d.listCount[list] > 0) {
                    out.list[list].resize(d.listCount[list]);
                    if (!r.bytes(d.listOffset[list], out.list[list].data(), d.listCount[list])) {
                        out.list[list].clear();
                    }
                }
            }
            return true;
        }
        // IFD0's chain is at depth 0. Its SubIFDs (depth 1) and theirs (depth 2) are queued, but
        // SubIFDs found at depth 2 are not.
        if (depth < 2) {
            for (const std::uint32_t sub : d.subIfds) {
                pending.emplace_back(sub, depth + 1);
            }
        }
        // Only the top-level chain follows next pointers.
        if (depth == 0 && d.next != 0) {
            pending.emplace_back(d.next, 0);
        }
    }
    // Reached when no main raw directory is found. The lists in out are then left as they were and
    // the result is still true.
    return true;
}

}  // namespace rawkiln
