// SPDX-License-Identifier: GPL-3.0-or-later
// TIFF directories. Classic TIFF: header "II" or "MM", version 42, the
// 32-bit offset of IFD0; an IFD is a 16-bit entry count, entries of 12
// bytes (tag, type, 32-bit count, 4 bytes of value or offset) and the
// 32-bit offset of the next IFD. BigTIFF: version 43, offset size 8, a 0
// word, the 64-bit offset of IFD0; 64-bit entry counts, entries of 20 bytes
// (64-bit count, 8 bytes of value or offset), a 64-bit next offset.
//
// The compact rewrite reads IFD0 and the Exif IFD it points to (tag
// 0x8769) and nothing else: no pixel data, strips or further IFDs. It keeps
// every entry of the classic types (1 to 13) with its values converted to
// little-endian, turns LONG8/SLONG8/IFD8 values into LONG/SLONG when they
// fit (and hands them back as wide entries when they do not), and leaves
// out the pointers to pixel data and to directories it does not copy.
#include "propsift/tiff_ifds.h"

#include <algorithm>
#include <optional>
#include <set>

namespace {

constexpr std::uint64_t maxEntries = 4096;
constexpr std::uint64_t maxEntryBytes = std::uint64_t{256} << 10;  // one value
constexpr std::uint64_t maxBlockBytes = std::uint64_t{1} << 20;    // the whole rewrite
constexpr std::size_t maxCountedIfds = 64;
constexpr std::uint64_t maxSubIfds = 16;
constexpr std::uint16_t exifIfdTag = 0x8769;
constexpr double twoPow63 = 9223372036854775808.0;

struct Layout {
    bool little = true;
    bool big = false;
    unsigned countSize() const { return big ? 8 : 4; }     // of an entry
    unsigned fieldSize() const { return big ? 8 : 4; }     // value or offset
    unsigned entrySize() const { return big ? 20 : 12; }
    unsigned ifdCountSize() const { return big ? 8 : 2; }
};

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

// Entries the rewrite leaves out: pixel data and directories it does not
// copy, and the large blocks of other metadata no summary reads.
bool isLeftOut(std::uint16_t tag)
{
    switch (tag) {
    case 0x02bc:               // XMP packet
    case 0x83bb:               // IPTC
    case 0x8649:               // Photoshop image resources
    case 0x8773:               // ICC profile
    case 0x935c:               // Photoshop layers (ImageSourceData)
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

// A LONG8/SLONG8/IFD8 value as a property number: exact integers, reals
// for unsigned values past the signed range when a double holds them.
PropertyValue wideNumber(std::uint64_t v, bool isSigned)
{
    if (isSigned || v < (std::uint64_t{1} << 63))
        return PropertyValue(static_cast<std::int64_t>(v));
    const double real = static_cast<double>(v);
    if (real < 2 * twoPow63 && static_cast<std::uint64_t>(real) == v)
        return PropertyValue(real);
    return PropertyValue(PropertyOther{8});
}

// Reads one entry; false when it is to be left out. A wide entry whose
// values do not fit 32 bits goes to `wide` instead.
bool readEntry(const ByteReader& file, std::uint64_t at, const Layout& l, std::uint64_t budget,
               Entry& entry, std::optional<PropertyValue>& wide)
{
    const auto tag = file.u16(at, l.little);
    const auto type = file.u16(at + 2, l.little);
    const auto count = file.unsignedOf(at + 4, l.countSize(), l.little);
    if (!tag || !type || !count)
        return false;
    const unsigned size = elementSize(*type);
    if (size == 0 || *count == 0 || *count > maxEntryBytes / size || *count > UINT32_MAX)
        return false;
    if (*type >= 16 && !l.big)
        return false;
    const std::uint64_t bytes = *count * size;
    if (bytes > budget)
        return false;
    const std::uint64_t field = at + 4 + l.countSize();
    std::uint64_t valueAt = field;
    if (bytes > l.fieldSize()) {
        const auto offset = file.unsignedOf(field, l.fieldSize(), l.little);
        if (!offset)
            return false;
        valueAt = *offset;
    }
    const auto values = file.slice(valueAt, bytes);
    if (!values)
        return false;

    entry.tag = *tag;
    entry.count = static_cast<std::uint32_t>(*count);
    if (*type >= 16) {
        // LONG8, SLONG8, IFD8: LONG/SLONG when every value fits 32 bits.
        const bool isSigned = *type == 17;
        bool fits = true;
        for (std::uint64_t i = 0; i < *count; ++i) {
            const std::uint64_t v = values->u64(8 * i, l.little).value_or(0);
            const auto s = static_cast<std::int64_t>(v);
            fits = fits && (isSigned ? s >= INT32_MIN && s <= INT32_MAX : v <= UINT32_MAX);
        }
        if (!fits) {
            PropertyArray array;
            for (std::uint64_t i = 0; i < *count; ++i)
                array.push_back(wideNumber(values->u64(8 * i, l.little).value_or(0), isSigned));
            wide = *count == 1 ? std::move(array.front()) : PropertyValue(std::move(array));
            return false;
        }
        entry.type = isSigned ? 9 : 4;
        for (std::uint64_t i = 0; i < *count; ++i) {
            const std::uint64_t v = values->u64(8 * i, l.little).value_or(0);
            for (unsigned b = 0; b < 4; ++b)
                entry.value.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
        }
        return true;
    }
    entry.type = *type;
    const unsigned n = numberSize(*type);
    entry.value.reserve(bytes);
    for (std::uint64_t i = 0; i < bytes; i += n) {
        const std::uint64_t v = values->unsignedOf(i, n, l.little).value_or(0);
        for (unsigned b = 0; b < n; ++b)
            entry.value.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    }
    return true;
}

// The entries of the IFD at `at`, up to `budget` bytes of values in all
// (an entry that does not fit what is left is not read).
std::optional<std::vector<Entry>> readIfd(const ByteReader& file, std::uint64_t at,
                                          const Layout& l, bool inExifIfd,
                                          std::uint64_t& budget, std::vector<WideTiffEntry>& wide)
{
    const auto count = file.unsignedOf(at, l.ifdCountSize(), l.little);
    if (!count || *count > maxEntries || !file.contains(at + l.ifdCountSize(), *count * l.entrySize()))
        return std::nullopt;
    std::vector<Entry> entries;
    for (std::uint64_t i = 0; i < *count; ++i) {
        Entry entry;
        std::optional<PropertyValue> wideValue;
        const std::uint64_t entryAt = at + l.ifdCountSize() + l.entrySize() * i;
        if (isLeftOut(file.u16(entryAt, l.little).value_or(0)))
            continue;
        if (readEntry(file, entryAt, l, budget, entry, wideValue)) {
            budget -= entry.value.size();
            entries.push_back(std::move(entry));
        } else if (wideValue) {
            wide.push_back({inExifIfd, file.u16(entryAt, l.little).value_or(0), std::move(*wideValue)});
        }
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

std::optional<Layout> headerLayout(const ByteReader& file, std::uint64_t& ifd0At)
{
    const auto order = file.u16(0, true);
    if (order != 0x4949 && order != 0x4d4d)
        return std::nullopt;
    Layout l;
    l.little = order == 0x4949;
    const auto version = file.u16(2, l.little);
    if (version == 42) {
        const auto at = file.u32(4, l.little);
        if (!at)
            return std::nullopt;
        ifd0At = *at;
        return l;
    }
    if (version != 43 || file.u16(4, l.little) != 8 || file.u16(6, l.little) != 0)
        return std::nullopt;
    l.big = true;
    const auto at = file.u64(8, l.little);
    if (!at)
        return std::nullopt;
    ifd0At = *at;
    return l;
}

// --- value bytes of a classic TIFF --------------------------------------------

struct ValueCount {
    const ByteReader& tiff;
    bool little;
    std::set<std::uint64_t> seen;
    std::vector<std::pair<std::uint64_t, bool>> pending;  // offset, a guess
    std::uint64_t bytes = 0;
};

void queueIfd(ValueCount& c, std::uint64_t at, bool guess = false)
{
    if (at != 0 && at < c.tiff.size() && c.seen.insert(at).second)
        c.pending.emplace_back(at, guess);
}

// True when every entry of the IFD at `at` has a TIFF type: a guessed
// place (inside a maker note) counts only then.
bool plausibleIfd(const ValueCount& c, std::uint64_t at, std::uint32_t count)
{
    if (count == 0 || count > 1024)
        return false;
    for (std::uint32_t i = 0; i < count; ++i)
        if (elementSize(c.tiff.u16(at + 2 + 12 * std::uint64_t{i} + 2, c.little).value_or(0)) == 0)
            return false;
    return true;
}

void countIfd(ValueCount& c, std::uint64_t at, bool guess)
{
    const auto count = c.tiff.u16(at, c.little);
    if (!count || !c.tiff.contains(at + 2, std::uint64_t{*count} * 12))
        return;
    if (guess && !plausibleIfd(c, at, *count))
        return;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const std::uint64_t e = at + 2 + 12 * std::uint64_t{i};
        const std::uint16_t tag = c.tiff.u16(e, c.little).value_or(0);
        const std::uint16_t type = c.tiff.u16(e + 2, c.little).value_or(0);
        const std::uint64_t n = c.tiff.u32(e + 4, c.little).value_or(0);
        const std::uint64_t field = c.tiff.u32(e + 8, c.little).value_or(0);
        const std::uint64_t bytes = n * elementSize(type);
        if (bytes > 4 && field < c.tiff.size())
            c.bytes += std::min(bytes, c.tiff.size() - field);
        if (tag == 0x8769 || tag == 0x8825 || tag == 0xa005)
            queueIfd(c, field);
        if (tag == 0x014a) {
            const std::uint64_t valuesAt = bytes > 4 ? field : e + 8;
            for (std::uint64_t k = 0; k < std::min(n, maxSubIfds); ++k)
                queueIfd(c, c.tiff.u32(valuesAt + 4 * k, c.little).value_or(0));
        }
        if (tag == 0x927c && bytes > 4) {
            // A maker note is mostly an IFD after a header of its maker's.
            for (const std::uint64_t header : {0, 6, 8, 10, 12, 14, 18})
                queueIfd(c, field + header, true);
        }
    }
    queueIfd(c, c.tiff.u32(at + 2 + 12 * std::uint64_t{*count}, c.little).value_or(0));
}

} // namespace

bool compactTiff(const ByteReader& file, CompactTiff& out)
{
    out = CompactTiff{};
    std::uint64_t ifd0At = 0;
    const auto layout = headerLayout(file, ifd0At);
    if (!layout)
        return false;
    std::uint64_t budget = maxBlockBytes;
    const auto ifd0 = readIfd(file, ifd0At, *layout, false, budget, out.wide);
    if (!ifd0)
        return false;

    std::optional<std::vector<Entry>> exif;
    for (const Entry& e : *ifd0)
        if (e.tag == exifIfdTag && e.count == 1 && e.value.size() == 4) {
            const std::uint64_t at = ByteReader(e.value).u32(0, true).value_or(0);
            if (at != ifd0At)
                exif = readIfd(file, at, *layout, true, budget, out.wide);
        }
    std::vector<Entry> first = *ifd0;
    if (!exif)
        first.erase(std::remove_if(first.begin(), first.end(),
                                   [](const Entry& e) { return e.tag == exifIfdTag; }),
                    first.end());

    std::vector<std::uint8_t>& tiff = out.block;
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

std::uint64_t tiffValueBytes(const ByteReader& tiff)
{
    const auto order = tiff.u16(0, true);
    if (order != 0x4949 && order != 0x4d4d)
        return 0;
    ValueCount c{tiff, order == 0x4949, {}, {}, 0};
    queueIfd(c, tiff.u32(4, c.little).value_or(0));
    for (std::size_t visited = 0; !c.pending.empty() && visited < maxCountedIfds; ++visited) {
        const auto [at, guess] = c.pending.back();
        c.pending.pop_back();
        countIfd(c, at, guess);
    }
    return c.bytes;
}
