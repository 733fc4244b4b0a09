// SPDX-License-Identifier: GPL-3.0-or-later
// HEIF metadata from the `meta` box (ISO/IEC 14496-12 and 23008-12):
//   pitm        the primary item's id
//   iinf/infe   item types; the Exif block is an item of type "Exif"
//   iref/cdsc   which item an Exif item describes
//   iloc        where each item's bytes are: extents in the file
//               (construction method 0) or in `idat` (method 1)
//   iprp        properties (ipco) and their association to items (ipma);
//               `ispe` holds an image's width and height
// Every box is checked against its enclosing box and the file, every
// extent against the file or `idat`; the walk reads a fixed set of levels
// (no recursion) and stops at fixed counts.
#include "propsift/bmff_boxes.h"

#include <algorithm>

namespace {

constexpr int maxBoxesPerLevel = 4096;
constexpr std::uint32_t maxItems = 65536;
constexpr std::uint32_t maxExtents = 1024;
constexpr std::uint64_t maxExifBytes = std::uint64_t{64} << 20;


// The first child box of type `type` among the boxes of `view` from `from`.
std::optional<ByteReader> childBox(const ByteReader& view, std::uint64_t from, const char* type)
{
    std::uint64_t at = from;
    for (int i = 0; i < maxBoxesPerLevel && at < view.size(); ++i) {
        Box box;
        if (!boxAt(view, at, box))
            return std::nullopt;
        if (view.hasFourCc(at + 4, type))
            return view.slice(box.payload, box.size);
        at = box.end;
    }
    return std::nullopt;
}

// A field of 2 or 4 bytes, by the box's version.
std::optional<std::uint32_t> idField(const ByteReader& view, std::uint64_t& at, bool wide)
{
    const auto v = view.unsignedOf(at, wide ? 4 : 2, false);
    at += wide ? 4 : 2;
    if (!v)
        return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint32_t> primaryItem(const ByteReader& meta)
{
    const auto pitm = childBox(meta, 4, "pitm");
    if (!pitm)
        return std::nullopt;
    std::uint64_t at = 4;
    return idField(*pitm, at, pitm->u8(0).value_or(0) != 0);
}

std::vector<std::uint32_t> exifItems(const ByteReader& meta)
{
    std::vector<std::uint32_t> items;
    const auto iinf = childBox(meta, 4, "iinf");
    if (!iinf)
        return items;
    std::uint64_t at = iinf->u8(0).value_or(0) == 0 ? 6 : 8; // version, flags, count
    for (std::uint32_t i = 0; i < maxItems && at < iinf->size(); ++i) {
        Box box;
        if (!boxAt(*iinf, at, box))
            break;
        if (iinf->hasFourCc(at + 4, "infe")) {
            const auto infe = iinf->slice(box.payload, box.size);
            const auto version = infe->u8(0).value_or(0);
            if (version >= 2) {
                std::uint64_t field = 4;
                const auto id = idField(*infe, field, version >= 3);
                if (id && infe->hasFourCc(field + 2, "Exif"))
                    items.push_back(*id);
            }
        }
        at = box.end;
    }
    return items;
}

// True when an `iref` entry of type `cdsc` says that `item` describes `target`.
bool describes(const ByteReader& meta, std::uint32_t item, std::uint32_t target)
{
    const auto iref = childBox(meta, 4, "iref");
    if (!iref)
        return false;
    const bool wide = iref->u8(0).value_or(0) != 0;
    std::uint64_t at = 4;
    for (int i = 0; i < maxBoxesPerLevel && at < iref->size(); ++i) {
        Box box;
        if (!boxAt(*iref, at, box))
            return false;
        const auto entry = iref->slice(box.payload, box.size);
        std::uint64_t field = 0;
        const auto from = idField(*entry, field, wide);
        const auto count = idField(*entry, field, false);
        if (iref->hasFourCc(at + 4, "cdsc") && from == item && count) {
            for (std::uint32_t k = 0; k < *count; ++k) {
                const auto to = idField(*entry, field, wide);
                if (!to)
                    break;
                if (*to == target)
                    return true;
            }
        }
        at = box.end;
    }
    return false;
}

struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct ItemLocation {
    unsigned method = 0;
    std::vector<Extent> extents;
};

std::optional<ItemLocation> itemLocation(const ByteReader& meta, std::uint32_t item)
{
    const auto iloc = childBox(meta, 4, "iloc");
    if (!iloc)
        return std::nullopt;
    const auto version = iloc->u8(0);
    const auto sizes = iloc->u8(4);
    const auto sizes2 = iloc->u8(5);
    if (!version || !sizes || !sizes2 || *version > 2)
        return std::nullopt;
    const unsigned offsetSize = *sizes >> 4, lengthSize = *sizes & 15, baseSize = *sizes2 >> 4;
    const unsigned indexSize = *version >= 1 ? (*sizes2 & 15u) : 0u;
    for (unsigned s : {offsetSize, lengthSize, baseSize, indexSize})
        if (s != 0 && s != 4 && s != 8)
            return std::nullopt;
    std::uint64_t at = 6;
    const auto count = idField(*iloc, at, *version >= 2);
    if (!count)
        return std::nullopt;
    for (std::uint32_t i = 0; i < std::min(*count, maxItems); ++i) {
        const auto id = idField(*iloc, at, *version >= 2);
        ItemLocation location;
        if (*version >= 1) {
            const auto method = iloc->u16be(at);
            if (!method)
                return std::nullopt;
            location.method = *method & 15u;
            at += 2;
        }
        at += 2; // data reference index
        const auto base = iloc->unsignedOf(at, baseSize, false);
        at += baseSize;
        const auto extents = iloc->u16be(at);
        at += 2;
        if (!id || !base || !extents || *extents > maxExtents)
            return std::nullopt;
        for (unsigned e = 0; e < *extents; ++e) {
            at += indexSize;
            const auto offset = iloc->unsignedOf(at, offsetSize, false);
            at += offsetSize;
            const auto length = iloc->unsignedOf(at, lengthSize, false);
            at += lengthSize;
            if (!offset || !length || *offset > UINT64_MAX - *base)
                return std::nullopt;
            location.extents.push_back({*base + *offset, *length});
        }
        if (*id == item)
            return location;
    }
    return std::nullopt;
}

// The item's bytes, every extent inside the file (method 0) or `idat`
// (method 1); a length of 0 runs to the end of that data.
std::optional<std::vector<std::uint8_t>> itemBytes(const ByteReader& file, const ByteReader& meta,
                                                   const ItemLocation& location)
{
    std::optional<ByteReader> source;
    if (location.method == 0)
        source = file;
    else if (location.method == 1)
        source = childBox(meta, 4, "idat");
    if (!source || location.extents.empty())
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (const Extent& extent : location.extents) {
        const std::uint64_t length =
            extent.length != 0 ? extent.length
                               : (extent.offset < source->size() ? source->size() - extent.offset : 0);
        const auto part = source->slice(extent.offset, length);
        if (!part || bytes.size() + part->size() > maxExifBytes)
            return std::nullopt;
        bytes.insert(bytes.end(), part->data(), part->data() + part->size());
    }
    return bytes;
}

// The TIFF structure of an Exif item: a 32-bit big-endian count of bytes to
// skip after it (an "Exif\0\0" identifier, usually 6, or nothing), then
// the TIFF header.
std::optional<std::vector<std::uint8_t>> exifBlock(std::vector<std::uint8_t> item)
{
    const ByteReader view(item);
    const auto skip = view.u32be(0);
    if (!skip || !view.contains(4, *skip))
        return std::nullopt;
    std::uint64_t start = 4 + std::uint64_t{*skip};
    if (view.hasFourCc(start, "Exif") && view.u16be(start + 4) == 0)
        start += 6; // an identifier the offset did not count
    if (!view.contains(start, 8))
        return std::nullopt;
    item.erase(item.begin(), item.begin() + static_cast<std::ptrdiff_t>(start));
    return item;
}

void primarySize(const ByteReader& meta, std::uint32_t primary, HeifMetadata& found)
{
    const auto iprp = childBox(meta, 4, "iprp");
    if (!iprp)
        return;
    const auto ipco = childBox(*iprp, 0, "ipco");
    const auto ipma = childBox(*iprp, 0, "ipma");
    if (!ipco || !ipma)
        return;
    const auto version = ipma->u8(0).value_or(0);
    const bool wideIndex = (ipma->u8(3).value_or(0) & 1) != 0;
    std::uint64_t at = 4;
    const auto entries = ipma->u32be(at);
    at += 4;
    if (!entries)
        return;
    for (std::uint32_t i = 0; i < std::min(*entries, maxItems); ++i) {
        const auto id = idField(*ipma, at, version >= 1);
        const auto count = ipma->u8(at);
        at += 1;
        if (!id || !count)
            return;
        for (unsigned k = 0; k < *count; ++k) {
            const auto raw = ipma->unsignedOf(at, wideIndex ? 2 : 1, false);
            at += wideIndex ? 2 : 1;
            if (!raw)
                return;
            const std::uint64_t index = *raw & (wideIndex ? 0x7fffu : 0x7fu);
            if (*id != primary || index == 0)
                continue;
            // Property `index` (from 1) among the boxes of ipco.
            std::uint64_t p = 0;
            Box box;
            for (std::uint64_t n = 1; n <= index; ++n) {
                if (p >= ipco->size() || !boxAt(*ipco, p, box))
                    return;
                if (n < index)
                    p = box.end;
            }
            if (ipco->hasFourCc(p + 4, "ispe")) {
                const auto width = ipco->u32be(box.payload + 4);
                const auto height = ipco->u32be(box.payload + 8);
                if (width && height && box.size >= 12) {
                    found.width = width;
                    found.height = height;
                    return;
                }
            }
        }
    }
}

} // namespace

// The box at `at` inside `view`. Size 0 runs to the end of the view, size 1
// takes the 64-bit size that follows the type. False when the header or the
// box does not fit the view.
bool boxAt(const ByteReader& view, std::uint64_t at, Box& box)
{
    const auto size32 = view.u32be(at);
    if (!size32 || !view.contains(at, 8))
        return false;
    std::uint64_t header = 8;
    std::uint64_t size = *size32;
    if (size == 1) {
        const auto large = view.u64be(at + 8);
        if (!large)
            return false;
        size = *large;
        header = 16;
    } else if (size == 0) {
        size = view.size() - at;
    }
    if (size < header || !view.contains(at, size))
        return false;
    box.payload = at + header;
    box.size = size - header;
    box.end = at + size;
    return true;
}

bool readHeifMetadata(const ByteReader& file, HeifMetadata& found)
{
    found = HeifMetadata{};
    const auto meta = childBox(file, 0, "meta");
    if (!meta || meta->size() < 4)
        return false;
    const auto primary = primaryItem(*meta);
    if (primary)
        primarySize(*meta, *primary, found);

    const auto candidates = exifItems(*meta);
    std::optional<std::uint32_t> chosen;
    for (const std::uint32_t item : candidates)
        if (primary && describes(*meta, item, *primary)) {
            chosen = item;
            break;
        }
    if (!chosen && !candidates.empty())
        chosen = candidates.front();
    if (chosen)
        if (const auto location = itemLocation(*meta, *chosen))
            if (auto bytes = itemBytes(file, *meta, *location))
                found.exif = exifBlock(std::move(*bytes));
    return true;
}

bool readCr3Metadata(const ByteReader& file, Cr3Metadata& found)
{
    static const std::uint8_t canonUuid[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                               0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
    found = Cr3Metadata{};
    const auto moov = childBox(file, 0, "moov");
    if (!moov)
        return false;
    std::uint64_t at = 0;
    for (int i = 0; i < maxBoxesPerLevel && at < moov->size(); ++i) {
        Box box;
        if (!boxAt(*moov, at, box))
            return false;
        const auto payload = moov->slice(box.payload, box.size);
        bool canon = moov->hasFourCc(at + 4, "uuid") && payload->size() >= 16;
        for (std::size_t k = 0; canon && k < 16; ++k)
            canon = payload->u8(k) == canonUuid[k];
        if (canon) {
            found.ifd0 = childBox(*payload, 16, "CMT1");
            found.exif = childBox(*payload, 16, "CMT2");
            return found.ifd0.has_value() || found.exif.has_value();
        }
        at = box.end;
    }
    return false;
}
