// BigTIFF: header "II" or "MM", version 43, offset size 8, a 0 word, then
// the 64-bit offset of IFD0. An IFD is a 64-bit entry count, entries of 20
// bytes (tag, type, 64-bit count, 8 bytes of value or offset) and the
// 64-bit offset of the next IFD. Only IFD0 and the Exif IFD it points to
// (tag 0x8769) are read; pixel data, strips and further IFDs are not.
//
// The rewrite keeps every entry of the classic TIFF types (1 to 12) with
// its values converted to little-endian, turns LONG8/SLONG8/IFD8 values
// into LONG/SLONG when they fit, and leaves out the pointers to pixel data
// and to directories it does not copy.
#include "propsift/bigtiff_ifds.h"

#include <algorithm>
#include <optional>

namespace {

constexpr std::uint64_t maxEntries = 4096;
constexpr std::uint64_t maxValueBytes = std::uint64_t{16} << 20;
constexpr std::uint16_t exifIfdTag = 0x8769;

struct Entry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;  // a classic TIFF type after conversion
    std::uint32_t count = 0;
    std::vector<std::uint8_t> value;  // little-endian
};

unsigned elementSize(std::uint16_t type)
{
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;            // BYTE ASCII SBYTE UNDEFINED
    case 3: case 8: return 2;                            // SHORT SSHORT
    case 4: case 9: case 11: case 13: return 4;          // LONG SLONG FLOAT IFD
    case 5: case 10: case 12: case 16: case 17: case 18: return 8; // RATIONALs DOUBLE LONG8 SLONG8 IFD8
    default: return 0;
    }
}

// Size of one number inside an element (a rational holds two of 4 bytes).
unsigned numberSize(std::uint16_t type)
{
    return type == 5 || type == 10 ? 4 : elementSize(type);
}

bool isPixelDataTag(std::uint16_t tag)
{
    switch (tag) {
    case 0x0111: case 0x0117:  // StripOffsets, StripByteCounts
    case 0x0144: case 0x0145:  // TileOffsets, TileByteCounts
    case 0x014a:               // SubIFDs
    case 0x0201: case 0x0202:  // JPEG interchange format and its length
    case 0x8825: case 0xa005:  // GPS and interoperability IFDs (not copied)
        return true;
    default:
        return false;
    }
}

// Reads one entry; false when it is to be left out.
bool readEntry(const ByteReader& file, std::uint64_t at, bool little, Entry& entry)
{
    const auto tag = file.u16(at, little);
    const auto type = file.u16(at + 2, little);
    const auto count = file.u64(at + 4, little);
    if (!tag || !type || !count)
        return false;
    const unsigned size = elementSize(*type);
    if (size == 0 || *count == 0 || *count > maxValueBytes / size)
        return false;
    const std::uint64_t bytes = *count * size;
    std::uint64_t valueAt = at + 12;
    if (bytes > 8) {
        const auto offset = file.u64(at + 12, little);
        if (!offset)
            return false;
        valueAt = *offset;
    }
    const auto values = file.slice(valueAt, bytes);
    if (!values)
        return false;

    entry.tag = *tag;
    const bool wide = *type >= 16;
    if (wide) {
        // LONG8, SLONG8, IFD8: kept when every value fits 32 bits.
        if (*count > UINT32_MAX)
            return false;
        entry.type = *type == 17 ? 9 : 4;
        for (std::uint64_t i = 0; i < *count; ++i) {
            const std::uint64_t v = values->u64(8 * i, little).value_or(0);
            const bool fits = *type == 17 ? (static_cast<std::int64_t>(v) >= INT32_MIN &&
                                             static_cast<std::int64_t>(v) <= INT32_MAX)
                                          : v <= UINT32_MAX;
            if (!fits)
                return false;
            for (unsigned b = 0; b < 4; ++b)
                entry.value.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
        }
    } else {
        if (*count > UINT32_MAX)
            return false;
        entry.type = *type;
        const unsigned n = numberSize(*type);
        for (std::uint64_t i = 0; i < bytes; i += n) {
            const std::uint64_t v = values->unsignedOf(i, n, little).value_or(0);
            for (unsigned b = 0; b < n; ++b)
                entry.value.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
        }
    }
    entry.count = static_cast<std::uint32_t>(*count);
    return true;
}

std::optional<std::vector<Entry>> readIfd(const ByteReader& file, std::uint64_t at, bool little)
{
    const auto count = file.u64(at, little);
    if (!count || *count > maxEntries || !file.contains(at + 8, *count * 20))
        return std::nullopt;
    std::vector<Entry> entries;
    for (std::uint64_t i = 0; i < *count; ++i) {
        Entry entry;
        if (readEntry(file, at + 8 + 20 * i, little, entry) && !isPixelDataTag(entry.tag))
            entries.push_back(std::move(entry));
    }
    return entries;
}

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v)
{
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v)
{
    for (unsigned b = 0; b < 4; ++b)
        out[at + b] = static_cast<std::uint8_t>(v >> (8 * b));
}

// Appends a classic IFD at the end of `out` (values that do not fit four
// bytes follow it) and gives its offset. `exifAt` is the entry index whose
// value is patched later with the Exif IFD's offset, or -1.
std::size_t appendIfd(std::vector<std::uint8_t>& out, const std::vector<Entry>& entries,
                      std::ptrdiff_t& exifAt)
{
    const std::size_t start = out.size();
    out.resize(start + 2 + 12 * entries.size() + 4, 0);
    put16(out, start, static_cast<std::uint32_t>(entries.size()));
    exifAt = -1;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const std::size_t at = start + 2 + 12 * i;
        put16(out, at, e.tag);
        put16(out, at + 2, e.type);
        put32(out, at + 4, e.count);
        if (e.tag == exifIfdTag) {
            exifAt = static_cast<std::ptrdiff_t>(at + 8);
        } else if (e.value.size() <= 4) {
            std::copy(e.value.begin(), e.value.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 8));
        } else {
            if (out.size() % 2 != 0)
                out.push_back(0);
            put32(out, at + 8, static_cast<std::uint32_t>(out.size()));
            out.insert(out.end(), e.value.begin(), e.value.end());
        }
    }
    return start;
}

} // namespace

bool bigTiffAsClassicTiff(const ByteReader& file, std::vector<std::uint8_t>& tiff)
{
    tiff.clear();
    const auto order = file.u16(0, true);
    if (order != 0x4949 && order != 0x4d4d)
        return false;
    const bool little = order == 0x4949;
    if (file.u16(2, little) != 43 || file.u16(4, little) != 8 || file.u16(6, little) != 0)
        return false;
    const auto ifd0At = file.u64(8, little);
    if (!ifd0At)
        return false;
    const auto ifd0 = readIfd(file, *ifd0At, little);
    if (!ifd0)
        return false;

    std::optional<std::vector<Entry>> exif;
    for (const Entry& e : *ifd0)
        if (e.tag == exifIfdTag && e.count == 1 && e.value.size() == 4) {
            const std::uint64_t at = ByteReader(e.value).u32(0, true).value_or(0);
            if (at != *ifd0At)
                exif = readIfd(file, at, little);
        }
    std::vector<Entry> first = *ifd0;
    if (!exif)
        first.erase(std::remove_if(first.begin(), first.end(),
                                   [](const Entry& e) { return e.tag == exifIfdTag; }),
                    first.end());

    tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
    std::ptrdiff_t exifPointer = -1;
    appendIfd(tiff, first, exifPointer);
    if (exif && exifPointer >= 0) {
        std::ptrdiff_t unused = -1;
        if (tiff.size() % 2 != 0)
            tiff.push_back(0);
        std::vector<Entry> exifEntries = *exif;
        exifEntries.erase(std::remove_if(exifEntries.begin(), exifEntries.end(),
                                         [](const Entry& e) { return e.tag == exifIfdTag; }),
                          exifEntries.end());
        const std::size_t exifStart = appendIfd(tiff, exifEntries, unused);
        put32(tiff, static_cast<std::size_t>(exifPointer), static_cast<std::uint32_t>(exifStart));
    }
    return true;
}
