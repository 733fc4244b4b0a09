// SPDX-License-Identifier: GPL-3.0-or-later
// Builders of the container fixtures (see container_fixtures.h).
#include "testkit/container_fixtures.h"

#include <exiv2/exiv2.hpp>

#include <algorithm>

namespace {

// Appends the low 16 bits of v, high byte first. be16(b, 0x1234) pushes 0x12 then 0x34, and the
// casts drop any higher bits.
void be16(Bytes& b, std::uint32_t v)
{
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// Writes big-endian 32 bits as two be16 halves; 12 becomes 00 00 00 0C. Every BMFF box size and
// PNG chunk length here goes through it.
void be32(Bytes& b, std::uint32_t v)
{
    be16(b, v >> 16);
    be16(b, v & 0xffff);
}

// Appends the low `width` bytes of v in either order. put(b, 0x0102, 2, true) pushes 02 01, and
// with little false it pushes 01 02. The TIFF, BigTIFF, BMP, ICO, PCX and EPS builders all write
// through it.
void put(Bytes& b, std::uint64_t v, unsigned width, bool little)
{
    for (unsigned i = 0; i < width; ++i) {
        const unsigned shift = 8 * (little ? i : width - 1 - i);
        b.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

} // namespace

// Exiv2 lays the entries out as a little-endian TIFF block, keyed by Exiv2 names such as
// "Exif.Image.Make". The block carries no "Exif\0\0" prefix; jpegWithExif adds one itself.
Bytes exifTiffBlock(const ExifEntries& entries)
{
    Exiv2::ExifData exif;
    for (const auto& [key, value] : entries)
        exif[key] = value;
    Exiv2::Blob blob;
    Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
    return Bytes(blob.begin(), blob.end());
}

// A plain box is a 32-bit size counting the 8-byte header, the type cut to four characters, then
// the payload. bmffBox("ftyp", 16 bytes) is 24 bytes long with size 24. The size assumes a
// four-byte type, so every caller passes one.
Bytes bmffBox(const std::string& type, const Bytes& payload)
{
    Bytes b;
    be32(b, static_cast<std::uint32_t>(8 + payload.size()));
    append(b, text(type.substr(0, 4)));
    append(b, payload);
    return b;
}

// A full box puts a version byte and 24-bit big-endian flags ahead of the payload, so its size is
// 12 more than the payload's.
Bytes bmffFullBox(const std::string& type, std::uint8_t version, std::uint32_t flags,
                  const Bytes& payload)
{
    Bytes p{version};
    p.push_back(static_cast<std::uint8_t>(flags >> 16));
    p.push_back(static_cast<std::uint8_t>(flags >> 8));
    p.push_back(static_cast<std::uint8_t>(flags));
    append(p, payload);
    return bmffBox(type, p);
}

// Builds a HEIF file with two items. Item 1 is 64 bytes standing for the image, and item 2 is the
// Exif block behind layout.exifPrefix. A cdsc reference ties item 2 to item 1, and iloc places
// each item: the Exif item lies in mdat, in a free box after it, or in meta's idat, in one or more
// extents.
Bytes heifWithExif(const Bytes& exifTiff, const HeifLayout& layout)
{
    Bytes exifItem = layout.exifPrefix;
    append(exifItem, exifTiff);
    const std::uint32_t primary = 1, exifId = 2;

    // The ftyp payload is the brand, minor version 0, then "mif1" and the brand again as
    // compatible brands. With a four-character brand the box is 24 bytes.
    Bytes ftyp = text(layout.brand);
    be32(ftyp, 0);
    append(ftyp, text("mif1"));
    append(ftyp, text(layout.brand));

    // A version-2 infe holds a 16-bit item id, protection index 0, a four-character item type and
    // an empty zero-terminated name.
    const auto infe = [](std::uint32_t id, const std::string& type) {
        Bytes p = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0};
        for (const char ch : type)
            p.push_back(static_cast<std::uint8_t>(ch));
        p.push_back(0); // empty name
        return bmffFullBox("infe", 2, 0, p);
    };
    Bytes iinf;
    // iinf starts with a 16-bit entry count of 2, one infe per item.
    be16(iinf, 2);
    append(iinf, infe(primary, "hvc1"));
    append(iinf, infe(exifId, "Exif"));

    Bytes cdsc;
    // The reference runs from the Exif item to a list of one item, the primary.
    be16(cdsc, exifId);
    be16(cdsc, 1);
    be16(cdsc, primary);

    Bytes ispe;
    // ipco holds a single property, ispe, with 32-bit width and height. Association index 1 in
    // ipma refers to it.
    be32(ispe, layout.width);
    be32(ispe, layout.height);
    Bytes ipco = bmffFullBox("ispe", 0, 0, ispe);
    Bytes ipma;
    // ipma holds a 32-bit entry count of 1, item 1's id, one association, then the association
    // byte.
    be32(ipma, 1);
    be16(ipma, primary);
    ipma.push_back(1);
    ipma.push_back(0x81); // essential, property 1
    const Bytes iprp = bmffBox("iprp", [&] {
        Bytes p = bmffBox("ipco", ipco);
        append(p, bmffFullBox("ipma", 0, 0, ipma));
        return p;
    }());

    const Bytes pixels(64, 0x55); // stands for the coded image
    // The iloc box is written twice: first with placeholder offsets to learn
    // the layout, then with the real ones (same size).
    const auto build = [&](std::uint32_t exifBase, std::uint32_t pixelsBase) {
        Bytes iloc;
        iloc.push_back(0x44); // offset size 4, length size 4
        iloc.push_back(0x40); // base offset size 4, index size 0
        // The item count is 2. Each item then writes its id, a 16-bit word for the construction
        // method, data reference index 0, a 32-bit base offset, an extent count, and 32-bit
        // (offset, length) pairs counted from the base.
        be16(iloc, 2);
        be16(iloc, primary);
        be16(iloc, 0); // construction method 0
        be16(iloc, 0);
        be32(iloc, pixelsBase);
        be16(iloc, 1);
        be32(iloc, 0);
        be32(iloc, static_cast<std::uint32_t>(pixels.size()));
        be16(iloc, exifId);
        // Construction method 1 addresses idat, whose offsets start at idat's payload, so the base
        // is 0 there. Otherwise the base is the Exif item's position in the file.
        be16(iloc, layout.exifInIdat ? 1 : 0);
        be16(iloc, 0);
        be32(iloc, layout.exifInIdat ? 0 : exifBase);
        // The Exif item is split into at least one extent of `step` bytes, with the last taking
        // the rest. For example, 100 bytes in 3 parts give step 34 and extents (0,34), (34,34),
        // (68,32). When the parts outnumber the bytes, the last extents are empty.
        const int parts = std::max(1, layout.exifExtents);
        be16(iloc, static_cast<std::uint32_t>(parts));
        const std::size_t step = (exifItem.size() + parts - 1) / parts;
        for (int k = 0; k < parts; ++k) {
            const std::size_t from = std::min(exifItem.size(), step * k);
            const std::size_t to = std::min(exifItem.size(), from + step);
            be32(iloc, static_cast<std::uint32_t>(from));
            be32(iloc, static_cast<std::uint32_t>(to - from));
        }
        // hdlr's payload is four zero bytes, the handler type "pict", then 13 zero bytes for three
        // reserved words and an empty name.
        Bytes hdlr(4, 0);
        append(hdlr, text("pict"));
        hdlr.resize(hdlr.size() + 13, 0);
        Bytes pitm;
        be16(pitm, primary);
        // meta's children come in the order hdlr, pitm, iinf, iref, iloc, idat if any, iprp.
        // withBoxSize and patchAfter hit the first match of a type, so this order decides which
        // box a damaged case changes.
        Bytes meta = bmffFullBox("hdlr", 0, 0, hdlr);
        append(meta, bmffFullBox("pitm", 0, 0, pitm));
        append(meta, bmffFullBox("iinf", 0, 0, iinf));
        append(meta, bmffFullBox("iref", 0, 0, bmffBox("cdsc", cdsc)));
        append(meta, bmffFullBox("iloc", 1, 0, iloc));
        if (layout.exifInIdat)
            append(meta, bmffBox("idat", exifItem));
        append(meta, iprp);

        Bytes file = bmffBox("ftyp", ftyp);
        std::uint32_t exifAt = 0, pixelsAt = 0;
        Bytes mdatPayload = pixels;
        const Bytes metaBox = bmffFullBox("meta", 0, 0, meta);
        // Here the order is meta, an mdat holding only the pixels, then the Exif item in a free
        // box unless it lives in idat. Each recorded offset is a payload's start, the box's
        // position plus its 8-byte header.
        if (layout.exifAfterMdat) {
            append(file, metaBox);
            pixelsAt = static_cast<std::uint32_t>(file.size() + 8);
            append(file, bmffBox("mdat", pixels));
            exifAt = static_cast<std::uint32_t>(file.size() + 8);
            if (!layout.exifInIdat)
                append(file, bmffBox("free", exifItem));
        } else {
            // Here mdat holds the pixels and then the Exif item, so the item starts 8 + 64 bytes
            // past mdat's start.
            append(file, metaBox);
            if (!layout.exifInIdat)
                append(mdatPayload, exifItem);
            exifAt = static_cast<std::uint32_t>(file.size() + 8 + pixels.size());
            pixelsAt = static_cast<std::uint32_t>(file.size() + 8);
            append(file, bmffBox("mdat", mdatPayload));
        }
        return std::make_pair(file, std::make_pair(exifAt, pixelsAt));
    };
    // The first build's file is thrown away. Only its two offsets are kept, and they become the
    // real bases in the second build.
    const auto first = build(0, 0);
    return build(first.second.first, first.second.second).first;
}

// Builds a BigTIFF with IFD0 at 16 and the Exif IFD at 512. Each entry is 20 bytes: tag, type, a
// 64-bit count, then an 8-byte value or offset. A directory is an 8-byte count, its entries and an
// 8-byte next offset of 0, and values longer than 8 bytes follow their directory.
Bytes bigTiff(bool little, const std::string& make, const std::string& model)
{
    struct Entry {
        std::uint16_t tag, type;
        std::uint64_t count;
        Bytes value; // in the file's byte order
    };
    // Numbers are written in the file's byte order; number(320, 2) is 40 01 when little-endian.
    const auto number = [little](std::uint64_t v, unsigned width) {
        Bytes b;
        put(b, v, width, little);
        return b;
    };
    // ASCII values keep their terminating zero, which the entry's count of size() + 1 includes.
    const auto ascii = [](const std::string& s) {
        Bytes b(s.begin(), s.end());
        b.push_back(0);
        return b;
    };
    // A rational is a 32-bit numerator, then a 32-bit denominator.
    const auto rational = [&](std::uint32_t n, std::uint32_t d) {
        Bytes b = number(n, 4);
        append(b, number(d, 4));
        return b;
    };
    // The Exif pointer must stay the last entry, because it is filled through ifd0.back() once the
    // Exif IFD's offset is fixed.
    std::vector<Entry> ifd0 = {
        {256, 3, 1, number(320, 2)},
        {257, 4, 1, number(200, 4)},
        {271, 2, make.size() + 1, ascii(make)},
        {272, 2, model.size() + 1, ascii(model)},
        {273, 16, 1, number(0xfffffff0, 8)}, // strip offset (LONG8), not read
        {0x8769, 16, 1, {}},                 // Exif IFD (LONG8), patched below
    };
    std::vector<Entry> exif = {
        {33434, 5, 1, rational(1, 500)},
        {33437, 5, 1, rational(56, 10)},
        {34855, 3, 1, number(800, 2)},
    };
    // The header is the byte-order mark, version 43, offset size 8, a zero word, then IFD0's
    // offset 16 in 8 bytes, which is 16 bytes in all.
    Bytes b = {little ? std::uint8_t('I') : std::uint8_t('M'), little ? std::uint8_t('I') : std::uint8_t('M')};
    put(b, 43, 2, little);
    put(b, 8, 2, little);
    put(b, 0, 2, little);
    put(b, 16, 8, little);
    // Directories at fixed places, values that do not fit after them.
    const auto writeIfd = [&](std::vector<Entry>& entries, std::uint64_t at, std::uint64_t dataAt) {
        // The directory is copied over bytes that must already exist from `at`. Then the long
        // values are inserted at dataAt, the first byte after the directory.
        b.resize(std::max<std::size_t>(b.size(), at));
        Bytes dir;
        put(dir, entries.size(), 8, little);
        Bytes data;
        for (Entry& e : entries) {
            put(dir, e.tag, 2, little);
            put(dir, e.type, 2, little);
            put(dir, e.count, 8, little);
            // A value of at most 8 bytes sits in its entry, left-aligned and zero-padded, and a
            // longer one gets an offset into the values block. IFD0's six entries span 16 to 152,
            // so a make of 8 characters plus its zero goes to 152.
            if (e.value.size() <= 8) {
                Bytes v = e.value;
                v.resize(8, 0);
                append(dir, v);
            } else {
                put(dir, dataAt + data.size(), 8, little);
                append(data, e.value);
            }
        }
        put(dir, 0, 8, little);
        std::copy(dir.begin(), dir.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        b.resize(std::max<std::size_t>(b.size(), dataAt));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(dataAt), data.begin(), data.end());
    };
    // The Exif IFD spans 512 to 512 + 8 + 3 * 20 + 8 = 588. Its two rationals are 8 bytes each and
    // its last value is 2 bytes, so all fit inline and no values follow.
    const std::uint64_t exifAt = 512;
    ifd0.back().value = number(exifAt, 8);
    // b must reach the directory's end before writeIfd copies into it.
    b.resize(16 + 8 + 20 * ifd0.size() + 8, 0);
    writeIfd(ifd0, 16, 16 + 8 + 20 * ifd0.size() + 8);
    b.resize(exifAt + 8 + 20 * exif.size() + 8, 0);
    writeIfd(exif, exifAt, exifAt + 8 + 20 * exif.size() + 8);
    return b;
}

// Builds a little-endian classic TIFF for a 64 x 32 image of 8-bit samples whose single strip lies
// 1 MiB past the file's end. The 8-byte header comes first, then IFD0 of 8 entries from 8 to 110
// and the Exif IFD of one entry from 110 to 128. After them come an 8-byte rational at 128 and the
// make at 136.
Bytes tiffWithStripBeyondEnd(const std::string& make)
{
    const auto le16 = [](Bytes& b, std::uint32_t v) { put(b, v, 2, true); };
    const auto le32 = [](Bytes& b, std::uint32_t v) { put(b, v, 4, true); };
    Bytes value(make.begin(), make.end());
    value.push_back(0);
    const std::uint32_t n = 8, exifCount = 1;
    const std::uint32_t exifAt = 8 + 2 + 12 * n + 4;
    const std::uint32_t dataAt = exifAt + 2 + 12 * exifCount + 4;
    Bytes b{'I', 'I', 42, 0};
    le32(b, 8);
    le16(b, n);
    // A classic entry is 12 bytes: tag, type, a 32-bit count, then a 32-bit value or offset.
    const auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t v) {
        le16(b, tag);
        le16(b, type);
        le32(b, count);
        le32(b, v);
    };
    entry(256, 3, 1, 64);
    entry(257, 3, 1, 32);
    entry(258, 3, 1, 8);
    entry(262, 3, 1, 1);
    // The make is always given by offset, 8 bytes into the data area, just past the rational.
    entry(271, 2, static_cast<std::uint32_t>(value.size()), dataAt + 8);
    entry(273, 4, 1, 1u << 20);  // the strip: a megabyte past the end
    // The strip's byte count is 64 * 32 = 2048, one byte per pixel.
    entry(279, 4, 1, 64 * 32);
    entry(0x8769, 4, 1, exifAt);
    le32(b, 0);
    le16(b, exifCount);
    // The Exif IFD's one entry points at the rational written right after its zero next-IFD
    // offset, which is 1 over 60.
    entry(33434, 5, 1, dataAt);
    le32(b, 0);
    le32(b, 1);
    le32(b, 60);
    append(b, value);
    return b;
}

// Returns the opening bytes of a video container for `kind`. Any kind not named below gets the ASF
// bytes at the end.
Bytes videoHeader(const std::string& kind)
{
    if (kind == "mp4" || kind == "mov") {
        // mp4 and mov differ only in their brands, and the minor version is 0x200. Both then get a
        // moov whose udta holds one small text box.
        Bytes ftyp = text(kind == "mp4" ? "isom" : "qt  ");
        be32(ftyp, 0x200);
        append(ftyp, text(kind == "mp4" ? "mp41" : "qt  "));
        Bytes b = bmffBox("ftyp", ftyp);
        append(b, bmffBox("moov", bmffBox("udta", bmffBox("\xa9" "day", text("2024")))));
        return b;
    }
    if (kind == "mov-noftyp")
        return bmffBox("moov", bmffBox("mvhd", Bytes(100, 0)));
    if (kind == "avi") {
        // A RIFF of declared size 16 with form "AVI ", then a LIST of size 4 holding "hdrl".
        Bytes b = text("RIFF");
        put(b, 4 + 12, 4, true);
        append(b, text("AVI LIST"));
        put(b, 4, 4, true);
        append(b, text("hdrl"));
        return b;
    }
    if (kind == "mkv")
        return {0x1a, 0x45, 0xdf, 0xa3, 0x84, 0x42, 0x82, 0x84, 'w', 'e', 'b', 'm'};
    // asf: the header object's GUID, a size, then nothing sensible.
    Bytes b = {0x30, 0x26, 0xb2, 0x75, 0x8e, 0x66, 0xcf, 0x11,
               0xa6, 0xd9, 0x00, 0xaa, 0x00, 0x62, 0xce, 0x6c};
    // The object's 64-bit little-endian size claims far more than the 24 bytes returned.
    put(b, 0xffffffffffffull, 8, true);
    return b;
}

// Builds an ftyp with major brand "crx " and compatible brands "crx " and "isom". It is followed
// by a moov whose uuid box carries a 16-byte identifier and three boxes, the last two holding cmt1
// and cmt2 as given, and then a 32-byte zero mdat.
Bytes cr3WithBoxes(const Bytes& cmt1, const Bytes& cmt2)
{
    Bytes ftyp = text("crx ");
    be32(ftyp, 1);
    append(ftyp, text("crx isom"));
    Bytes uuid = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                  0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
    append(uuid, bmffBox("CNCV", text("CanonCR3_001/00.09.00/00.00.00")));
    append(uuid, bmffBox("CMT1", cmt1));
    append(uuid, bmffBox("CMT2", cmt2));
    Bytes b = bmffBox("ftyp", ftyp);
    append(b, bmffBox("moov", bmffBox("uuid", uuid)));
    append(b, bmffBox("mdat", Bytes(32, 0)));
    return b;
}

// Writes an APP1 segment right after SOI. Its length counts the two length bytes, the "Exif\0\0"
// prefix and the TIFF block, so a 120-byte block gives 128. minimalJpeg's result follows from its
// third byte onward, after the SOI written here.
Bytes jpegWithExif(const ExifEntries& entries, std::uint16_t width, std::uint16_t height)
{
    Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
    append(payload, exifTiffBlock(entries));
    const Bytes plain = minimalJpeg(width, height);
    Bytes b = {0xff, 0xd8, 0xff, 0xe1};
    be16(b, static_cast<std::uint32_t>(payload.size() + 2));
    append(b, payload);
    b.insert(b.end(), plain.begin() + 2, plain.end());
    return b;
}

namespace {

// Writes an ftyp with minor version 0 and one compatible brand; four-character arguments give a
// 20-byte box.
Bytes ftypBox(const std::string& major, const std::string& compatible)
{
    Bytes p = text(major);
    be32(p, 0);
    append(p, text(compatible));
    return bmffBox("ftyp", p);
}

// A box with a raw 32-bit size field (which may lie).
Bytes lyingBox(const std::string& type, std::uint32_t size, const Bytes& payload)
{
    Bytes b;
    // The size goes in as given. A size of 0 claims the box runs to the end of the file, and
    // 0x7ffffff0 claims it runs far beyond.
    be32(b, size);
    append(b, text(type));
    append(b, payload);
    return b;
}

// A box with size 1 and the given 64-bit size.
Bytes largeBox(const std::string& type, std::uint64_t size, const Bytes& payload)
{
    Bytes b;
    // Size 1 says a 64-bit size follows the type. largeBox("moov", 4, {}) is 16 bytes long yet
    // claims 4, less than its own header.
    be32(b, 1);
    append(b, text(type));
    put(b, size, 8, false);
    append(b, payload);
    return b;
}

Bytes nested(const std::string& type, int depth)
{
    // Wraps an empty box `depth` times, each level inside the next. The result is 8 * depth bytes,
    // so depth 2000 gives 16000, and depth 0 gives nothing.
    Bytes b;
    for (int i = 0; i < depth; ++i)
        b = bmffBox(type, b);
    return b;
}

// Replaces the first 4-byte box type `type` after `from` by a size field.
Bytes withBoxSize(Bytes b, const std::string& type, std::uint32_t size)
{
    // The type's bytes are matched anywhere in b, not only at a box's type field, so the first
    // occurrence wins. b comes back unchanged when the type is absent or starts within the first
    // four bytes, where no size field could precede it.
    const auto at = std::search(b.begin(), b.end(), type.begin(), type.end());
    if (at == b.end() || at - b.begin() < 4)
        return b;
    const std::size_t i = static_cast<std::size_t>(at - b.begin()) - 4;
    // The size is written big-endian over the four bytes before the match; 0x10000 becomes 00 01
    // 00 00.
    for (int k = 0; k < 4; ++k)
        b[i + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(size >> (24 - 8 * k));
    return b;
}

// Overwrites bytes just after the first occurrence of `type`.
Bytes patchAfter(Bytes b, const std::string& type, std::size_t offset, const Bytes& with)
{
    // Writing starts `offset` bytes past the end of the first four-character match. Bytes that
    // would fall beyond b are dropped, and b comes back unchanged if the type is absent.
    const auto at = std::search(b.begin(), b.end(), type.begin(), type.end());
    if (at == b.end())
        return b;
    const std::size_t i = static_cast<std::size_t>(at - b.begin()) + 4 + offset;
    for (std::size_t k = 0; k < with.size() && i + k < b.size(); ++k)
        b[i + k] = with[k];
    return b;
}

Bytes cutTo(const Bytes& b, std::size_t size)
{
    // Keeps the first `size` bytes, or all of b when it is shorter.
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(size, b.size())));
}

} // namespace

std::vector<ContainerCase> hostileContainers()
{
    using E = ContainerCase::Expect;
    // Collects named files with damaged or misleading structure, each with the outcome a test
    // expects: refused, a summary, or either outcome. Cases pushed with only a name and bytes keep
    // the expectation ContainerCase gives by default.
    std::vector<ContainerCase> c;
    const Bytes moovDate = bmffBox("moov", bmffBox("udta", bmffBox("\xa9" "day", text("2024"))));
    const auto video = [&](const std::string& name, Bytes body, const std::string& major = "isom",
                           const std::string& compatible = "mp41") {
        // Every case made through this helper puts the body after an ftyp and expects the file
        // refused, whatever damage the body carries.
        Bytes b = ftypBox(major, compatible);
        append(b, body);
        c.push_back({name, b, E::refused});
    };
    video("mp4_plain", moovDate);
    video("mp4_mp42", moovDate, "mp42", "isom");
    video("mov_qt", moovDate, "qt  ", "qt  ");
    video("3gp", moovDate, "3gp4", "3gp4");
    // These moov sizes claim, in turn: the rest of the file (0), 2^48 - 1 bytes through a 64-bit
    // size, less than the 16-byte large header, and far past the end.
    video("mp4_moov_size_0", lyingBox("moov", 0, bmffBox("udta", {})));
    video("mp4_moov_size_1_huge", largeBox("moov", 0xffffffffffffull, bmffBox("udta", {})));
    video("mp4_moov_size_1_below_header", largeBox("moov", 4, {}));
    video("mp4_moov_past_end", lyingBox("moov", 0x7ffffff0, bmffBox("udta", {})));
    // udta claims 0x10000 bytes inside a moov that holds only 16.
    video("mp4_udta_past_moov", bmffBox("moov", lyingBox("udta", 0x10000, Bytes(8, 0))));
    video("mp4_nested_moov_2000", nested("moov", 2000));
    video("mp4_nested_udta_2000", bmffBox("moov", nested("udta", 2000)));
    {
        Bytes dref;
        // dref's payload is a zero version and flags word, an entry count of 0xffffffff, then one
        // url box of size 0.
        be32(dref, 0);          // version, flags
        be32(dref, 0xffffffff); // entry count
        append(dref, lyingBox("url ", 0, {}));
        video("mp4_dref_count_huge",
              bmffBox("moov", bmffBox("trak", bmffBox("mdia", bmffBox("minf", bmffBox("dinf", bmffBox("dref", dref)))))));
    }
    // Each 8 of these 64 zero bytes is a header with size 0 and a type of four zero bytes.
    video("mp4_zero_length_children", bmffBox("moov", Bytes(64, 0)));
    c.push_back({"ftyp_size_0", lyingBox("ftyp", 0, text("isommp41")), E::refused});
    // The 64-bit size is all ones while the box holds only 4 bytes after its header.
    c.push_back({"ftyp_size_1_huge", largeBox("ftyp", ~0ull, text("isom")), E::refused});
    c.push_back({"ftyp_size_past_end", lyingBox("ftyp", 0xfffffff0, text("isom\0\0\0\0mp41")), E::refused});
    c.push_back({"mov_without_ftyp", videoHeader("mov-noftyp"), E::refused});
    c.push_back({"wide_then_mdat", [] {
                     // A "wide" box of 8 bytes, then an mdat of size 0 followed by 32 zero bytes.
                     Bytes b = bmffBox("wide", {});
                     append(b, lyingBox("mdat", 0, Bytes(32, 0)));
                     return b;
                 }(), E::refused});
    c.push_back({"avi", videoHeader("avi"), E::refused});
    c.push_back({"riff_size_huge", [] {
                     // The RIFF size is 0xffffffff and the LIST claims 0xfffffff0, with nothing
                     // after them.
                     Bytes b = text("RIFF");
                     put(b, 0xffffffff, 4, true);
                     append(b, text("AVI LIST"));
                     put(b, 0xfffffff0, 4, true);
                     return b;
                 }(), E::refused});
    c.push_back({"riff_wave", [] {
                     Bytes b = text("RIFF");
                     put(b, 4, 4, true);
                     append(b, text("WAVE"));
                     return b;
                 }(), E::refused});
    c.push_back({"matroska", videoHeader("mkv"), E::refused});
    c.push_back({"asf", videoHeader("asf"), E::refused});

    // JPEGs cut short.
    const Bytes jpeg = jpegWithExif({{"Exif.Image.Make", "ACME"}, {"Exif.Photo.ExposureTime", "1/250"}}, 16, 8);
    // The APP1 length sits big-endian at bytes 4 and 5 and counts from byte 4, so app1End is the
    // first byte past the segment. A length of 128 gives 132.
    const std::size_t app1End = 4 + (std::size_t{jpeg[4]} << 8 | jpeg[5]);
    c.push_back({"jpeg_cut_after_app1", cutTo(jpeg, app1End), E::summary});
    c.push_back({"jpeg_cut_in_sof", cutTo(jpeg, app1End + 5), E::summary});
    c.push_back({"jpeg_cut_in_scan", cutTo(jpeg, jpeg.size() - 3), E::summary});
    c.push_back({"jpeg_cut_in_app1", cutTo(jpeg, app1End - 10), E::eitherOutcome});
    // Twelve bytes keep SOI, the APP1 marker, its length and the six-byte "Exif\0\0", ending where
    // the TIFF block would begin.
    c.push_back({"jpeg_cut_in_app1_header", cutTo(jpeg, 12), E::eitherOutcome});
    c.push_back({"jpeg_no_eoi", cutTo(jpeg, jpeg.size() - 2), E::summary});
    {
        Bytes b = jpeg;
        // The APP1 length becomes 65535, longer than the whole file.
        b[4] = 0xff;
        b[5] = 0xff; // APP1 longer than the file
        c.push_back({"jpeg_app1_past_end", b, E::summary});
    }
    {
        Bytes b = cutTo(jpeg, app1End);
        // 70000 bytes is more than one segment's 16-bit length (at most 65535) can cover.
        b.resize(b.size() + 70000, 0x11); // stray bytes without a marker
        c.push_back({"jpeg_stray_bytes", b, E::summary});
    }
    {
        Bytes b = cutTo(jpeg, app1End);
        b.resize(b.size() + 70000, 0xff); // fill bytes without end
        c.push_back({"jpeg_fill_bytes", b, E::summary});
    }

    // HEIF with boxes that do not fit.
    const Bytes exif = exifTiffBlock({{"Exif.Image.Make", "ACME"}});
    // The same Exif block is built twice, once in mdat and once in meta's idat.
    HeifLayout inIdat;
    inIdat.exifInIdat = true;
    const Bytes heif = heifWithExif(exif);
    const Bytes heifIdat = heifWithExif(exif, inIdat);
    c.push_back({"heif_plain", heif, E::summary});
    c.push_back({"heif_meta_size_0", withBoxSize(heif, "meta", 0)});
    // With size 1, the 8 bytes after meta's type (its version and flags and hdlr's size) take the
    // place of a 64-bit size.
    c.push_back({"heif_meta_size_1", withBoxSize(heif, "meta", 1)});
    c.push_back({"heif_meta_past_end", withBoxSize(heif, "meta", 0x7ffffff0), E::refused});
    c.push_back({"heif_meta_size_3", withBoxSize(heif, "meta", 3), E::refused});
    c.push_back({"heif_iinf_past_meta", withBoxSize(heif, "iinf", 0x10000)});
    c.push_back({"heif_infe_size_0", withBoxSize(heif, "infe", 0)});
    c.push_back({"heif_iloc_size_0", withBoxSize(heif, "iloc", 0)});
    // Offset 6 past iloc's type is its 16-bit item count, after the version, the flags and the two
    // size bytes; the patch sets it to 0xffff items.
    c.push_back({"heif_iloc_item_count_huge", patchAfter(heif, "iloc", 6, {0xff, 0xff})});
    // Offset 34 past iloc's type skips the item count (6..8), the primary item's 20 bytes (8..28),
    // and the Exif item's id, method and reference index. The patch therefore lands on the Exif
    // item's base offset, set to 0x7ffffff0 here and to 0x1000 in the idat file.
    c.push_back({"heif_iloc_extent_past_end", patchAfter(heif, "iloc", 6 + 2 + 18 + 8, {0x7f, 0xff, 0xff, 0xf0})});
    // Offset 4 is the two size bytes. 0x33 0x33 makes the offset, length, base offset and index
    // sizes all 3.
    c.push_back({"heif_iloc_sizes_invalid", patchAfter(heif, "iloc", 4, {0x33, 0x33})});
    c.push_back({"heif_idat_extent_past_idat", patchAfter(heifIdat, "iloc", 6 + 2 + 18 + 8, {0, 0, 0x10, 0})});
    c.push_back({"heif_exif_offset_huge", [&] {
                     HeifLayout l;
                     // The four bytes ahead of the TIFF block in the Exif item become 0xfffffff0.
                     l.exifPrefix = {0xff, 0xff, 0xff, 0xf0};
                     return heifWithExif(exif, l);
                 }()});
    // Offset 4 past ipma's type is its 32-bit entry count, right after the version and flags.
    c.push_back({"heif_ipma_count_huge", patchAfter(heif, "ipma", 4, {0xff, 0xff, 0xff, 0xff})});
    // Offset 11 is the association byte: the count sits at 4, the item id at 8 and the association
    // count at 10. 0xff sets the essential bit and index 127, while ipco holds a single property.
    c.push_back({"heif_property_index_past_ipco", patchAfter(heif, "ipma", 11, {0xff})});
    // ispe is 20 bytes long: 8 of header, 4 of version and flags, then width and height. A size of
    // 12 leaves room for neither dimension.
    c.push_back({"heif_ispe_cut", withBoxSize(heif, "ispe", 12)});
    c.push_back({"heif_nested_meta_2000", [] {
                     Bytes b = ftypBox("heic", "mif1");
                     append(b, nested("meta", 2000));
                     return b;
                 }()});
    c.push_back({"heif_ftyp_only", ftypBox("heic", "mif1"), E::refused});
    // Cut points: 24 bytes keep exactly the ftyp for a four-character brand, then a third, a half,
    // and all but the last byte.
    for (const std::size_t at : {std::size_t{24}, heif.size() / 3, heif.size() / 2, heif.size() - 1})
        c.push_back({"heif_cut_" + std::to_string(at), cutTo(heif, at)});
    c.push_back({"bigtiff_ifd0_past_end", [] {
                     Bytes b = bigTiff(true, "ACME", "Big");
                     // Bytes 8 to 15 hold IFD0's 8-byte offset, and all 0xff points past any file.
                     for (int k = 0; k < 8; ++k)
                         b[8 + static_cast<std::size_t>(k)] = 0xff;
                     return b;
                 }(), E::refused});
    // Header-only formats and their Exif-carrying relatives, damaged.
    const Bytes exifCanon = exifTiffBlock({{"Exif.Image.Make", "Canon"}, {"Exif.Photo.ExposureTime", "1/250"}});
    // The 12-byte info header has 16-bit dimensions. In the next case the height -20 is written as
    // ec ff ff ff, its two's complement, which marks rows stored top-down.
    c.push_back({"bmp_os2_1x", bmpFile(12, 300, 200), E::summary});
    c.push_back({"bmp_top_down", bmpFile(124, 30, -20), E::summary});
    c.push_back({"bmp_header_size_huge", [] {
                     Bytes b = bmpFile(40, 30, 20);
                     // Byte 17 is the top byte of the info header's size at 14..17, so 40 becomes
                     // 0x7f000028.
                     b[17] = 0x7f;
                     return b;
                 }(), E::refused});
    // 21 bytes keep the 14-byte file header and 7 bytes of the info header.
    c.push_back({"bmp_cut_in_header", cutTo(bmpFile(40, 30, 20), 21), E::refused});
    c.push_back({"ico_png_entry", iconFile(1, 0, 0, pngWithChunks(300, 300, {})), E::summary});
    c.push_back({"ico_image_size_huge", [] {
                     Bytes b = iconFile(1, 16, 16, pngWithChunks(16, 16, {}));
                     // Bytes 14 to 17 are the entry's image size: after the 6-byte header come the
                     // width, height, colour and reserved bytes, then two 16-bit fields.
                     b[14] = b[15] = b[16] = b[17] = 0xff;
                     return b;
                 }(), E::summary});
    // xmax 4 lies below xmin 5, so the window is empty.
    c.push_back({"pcx_zero_window", pcxFile(5, 5, 4, 4), E::refused});
    // The first header holds a 10000-character comment with no line end, and the second 10000
    // newlines and nothing more.
    c.push_back({"pnm_endless_comment", netpbmFile("P6\n#" + std::string(10000, 'c')), E::refused});
    c.push_back({"pam_endless_header", netpbmFile("P7\n" + std::string(10000, '\n')), E::refused});
    c.push_back({"j2k_siz_length_past_end", [] {
                     Bytes b = j2kCodestream(64, 64);
                     // Bytes 4 and 5 hold the SIZ segment's length, set to 65535.
                     b[4] = b[5] = 0xff;
                     return b;
                 }(), E::refused});
    c.push_back({"jp2_with_exif", jp2File(64, 48, exifCanon), E::summary});
    c.push_back({"jp2_box_size_huge", withBoxSize(jp2File(64, 48, exifCanon), "jp2h", 0xfffffff0), E::eitherOutcome});
    c.push_back({"jp2_uuid_size_0", withBoxSize(jp2File(64, 48, exifCanon), "uuid", 0), E::summary});
    // The signature (12), ftyp (20) and jp2h (30) take 62 bytes, and the uuid's header and 16-byte
    // identifier end at 86. Cutting at 90 leaves 4 bytes of the TIFF block.
    c.push_back({"jp2_cut_in_uuid", cutTo(jp2File(64, 48, exifCanon), 90), E::summary});
    c.push_back({"png_exif_not_tiff", pngWithChunks(16, 16, {{"eXIf", text("not a TIFF block")}}), E::summary});
    c.push_back({"png_chunk_length_huge", [&] {
                     Bytes b = pngWithChunks(16, 16, {{"eXIf", exifCanon}});
                     // Byte 33 is the top byte of the eXIf chunk's length, after the 8-byte
                     // signature and the 25-byte IHDR chunk.
                     b[33] = 0x7f;
                     return b;
                 }(), E::summary});
    c.push_back({"eps_photoshop_exif", epsFile(true, "%%BoundingBox: 0 0 64 48\n", exifCanon), E::summary});
    c.push_back({"eps_resource_size_huge", [&] {
                     Bytes b = epsFile(false, "%%BoundingBox: 0 0 64 48\n", exifCanon);
                     // "8BIM", id 0422, an empty name, then the size: in hex text.
                     const std::string resource = "3842494D04220000";
                     const auto at = std::search(b.begin(), b.end(), resource.begin(), resource.end());
                     if (at != b.end())
                         std::copy_n("7FFFFFF0", 8, at + static_cast<std::ptrdiff_t>(resource.size()));
                     return b;
                 }(), E::summary});
    c.push_back({"eps_sections_past_end", [&] {
                     Bytes b = epsFile(true, "%%BoundingBox: 0 0 64 48\n", exifCanon);
                     b[23] = 0x7f; // TIFF preview offset
                     b[27] = 0x7f; // and length
                     return b;
                 }(), E::summary});
    // 250 entries whose values overlap across a file of 1 MiB.
    c.push_back({"tiff_overlapping_values", tiffWithOverlappingValues(250, std::size_t{1} << 20), E::summary});
    // The first value of 1 << 40 needs the 8-byte field. Three LONG8 values take 24 bytes and go
    // out of line.
    c.push_back({"bigtiff_wide_values", tiffFile(true, true, {{256, 16, 1, tiffNumber(1ull << 40, 8, true)},
                                                              {257, 16, 3, Bytes(24, 0xff)}}),
                 E::summary});
    c.push_back({"bigtiff_entry_count_huge", [] {
                     Bytes b = bigTiff(true, "ACME", "Big");
                     for (int k = 0; k < 8; ++k)
                         b[16 + static_cast<std::size_t>(k)] = 0xff;
                     return b;
                 }(), E::refused});
    return c;
}

Bytes tiffNumber(std::uint64_t value, unsigned width, bool little)
{
    Bytes b;
    put(b, value, width, little);
    return b;
}

// Writes a classic TIFF or a BigTIFF. IFD0 and its values come first, then, if `exif` is not
// empty, the Exif IFD and its values at an even offset after them.
Bytes tiffFile(bool big, bool little, const std::vector<TiffEntry>& ifd0In,
               const std::vector<TiffEntry>& exif)
{
    // Classic files use a 4-byte count, a 4-byte value field, 12-byte entries and a 2-byte entry
    // count. BigTIFF uses 8, 8, 20 and 8.
    const unsigned countSize = big ? 8 : 4, field = big ? 8 : 4, entrySize = big ? 20 : 12;
    const unsigned ifdCount = big ? 8 : 2;
    Bytes b = {little ? std::uint8_t('I') : std::uint8_t('M'), little ? std::uint8_t('I') : std::uint8_t('M')};
    put(b, big ? 43 : 42, 2, little);
    if (big) {
        put(b, 8, 2, little);
        put(b, 0, 2, little);
    }
    // IFD0 starts right after the pointer that names it: 4 + 4 = 8 for classic, 8 + 8 = 16 for
    // BigTIFF.
    const std::size_t ifd0At = b.size() + field;
    put(b, ifd0At, field, little);
    std::vector<TiffEntry> ifd0 = ifd0In;
    // The Exif pointer is added as IFD0's last entry with an empty value, so writeIfd fills in
    // exifAt.
    if (!exif.empty())
        ifd0.push_back({0x8769, static_cast<std::uint16_t>(big ? 16 : 4), 1, {}});
    const auto ifdBytes = [&](const std::vector<TiffEntry>& entries) {
        return ifdCount + entrySize * entries.size() + field;
    };
    // IFD0, its values, the Exif IFD, its values.
    const auto writeIfd = [&](const std::vector<TiffEntry>& entries, std::size_t at,
                              std::uint64_t exifAt) {
        // A classic directory of 2 entries takes 2 + 24 + 4 = 30 bytes, so its values begin at
        // `at` + 30.
        std::size_t dataAt = at + ifdBytes(entries);
        Bytes dir, data;
        put(dir, entries.size(), ifdCount, little);
        for (const TiffEntry& e : entries) {
            put(dir, e.tag, 2, little);
            put(dir, e.type, 2, little);
            put(dir, e.count, countSize, little);
            // Only a 0x8769 entry whose value is empty is filled in. A caller's own value for that
            // tag is written as given.
            Bytes value = e.tag == 0x8769 && e.value.empty() ? tiffNumber(exifAt, field, little) : e.value;
            if (value.size() <= field) {
                value.resize(field, 0);
                append(dir, value);
            } else {
                put(dir, dataAt + data.size(), field, little);
                append(data, value);
                // Each long value is padded to an even length so the next one starts on a word
                // boundary.
                if (data.size() % 2)
                    data.push_back(0);
            }
        }
        put(dir, 0, field, little);
        append(dir, data);
        return dir;
    };
    // The first pass learns only IFD0's size, which does not depend on exifAt because the pointer
    // has a fixed width. The Exif IFD then starts at the next even offset; an IFD0 of 37 bytes
    // from 8 puts it at 46.
    std::size_t ifd0Size = writeIfd(ifd0, ifd0At, 0).size();
    const std::size_t exifAt = ifd0At + ifd0Size + (ifd0Size % 2);
    append(b, writeIfd(ifd0, ifd0At, exifAt));
    if (!exif.empty()) {
        // b ends at ifd0At + ifd0Size, so this resize adds one zero byte when that end is odd.
        b.resize(exifAt, 0);
        append(b, writeIfd(exif, exifAt, 0));
    }
    return b;
}

// Builds a classic little-endian TIFF with an inline make entry and then `entries` SHORT arrays
// that all start at valuesAt and run to the file's end. For 250 entries and 1 << 20 bytes the
// count is 251, valuesAt is 8 + 2 + 12 * 251 + 4 = 3026, and each array holds 522775 values.
Bytes tiffWithOverlappingValues(int entries, std::size_t size)
{
    const bool little = true;
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const std::uint32_t count = static_cast<std::uint32_t>(entries) + 1;
    const std::size_t valuesAt = 8 + 2 + 12 * std::size_t{count} + 4;
    put(b, count, 2, little);
    // Make, inline ("ACM\0").
    put(b, 271, 2, little);
    put(b, 2, 2, little);
    put(b, 4, 4, little);
    append(b, text(std::string("ACM") + '\0'));
    for (int i = 0; i < entries; ++i) {
        put(b, 0xc000 + static_cast<std::uint32_t>(i), 2, little);
        put(b, 3, 2, little);
        put(b, (size - valuesAt) / 2, 4, little);
        put(b, valuesAt, 4, little);
    }
    put(b, 0, 4, little);
    // The file is padded with 0x20 up to `size`. A directory longer than `size` is kept whole.
    b.resize(std::max(size, b.size()), 0x20);
    return b;
}

namespace {

// This is bitwise CRC-32 with the reflected polynomial, as PNG uses. 0u - (crc & 1u) is all ones
// when the low bit is set, so the polynomial is XORed in only then.
std::uint32_t crc32Of(const Bytes& bytes)
{
    std::uint32_t crc = 0xffffffffu;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A chunk is the data's length alone, then the type, the data, and a CRC taken over the type and
// the data.
Bytes pngChunk(const std::string& type, const Bytes& data)
{
    Bytes b;
    be32(b, static_cast<std::uint32_t>(data.size()));
    Bytes typed = text(type);
    append(typed, data);
    append(b, typed);
    be32(b, crc32Of(typed));
    return b;
}

} // namespace

Bytes pngWithChunks(std::uint32_t width, std::uint32_t height,
                    const std::vector<std::pair<std::string, Bytes>>& chunks)
{
    Bytes b = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    Bytes ihdr;
    be32(ihdr, width);
    be32(ihdr, height);
    // The IHDR fields are bit depth 8, colour type 0, and compression, filter and interlace
    // methods 0.
    append(ihdr, {8, 0, 0, 0, 0}); // 8-bit grey
    append(b, pngChunk("IHDR", ihdr));
    // Extra chunks go between IHDR and IDAT, in the order given.
    for (const auto& [type, data] : chunks)
        append(b, pngChunk(type, data));
    // One row of grey, stored (zlib without compression).
    append(b, pngChunk("IDAT", {0x78, 0x01, 0x01, 0x02, 0x00, 0xfd, 0xff, 0x00, 0x80, 0x00, 0x81, 0x00, 0x81}));
    append(b, pngChunk("IEND", {}));
    return b;
}

// Width and height are cast to unsigned, so a negative height keeps its two's-complement bytes.
Bytes bmpFile(std::uint32_t headerSize, std::int64_t width, std::int64_t height)
{
    Bytes info;
    put(info, headerSize, 4, true);
    if (headerSize == 12) {
        put(info, static_cast<std::uint64_t>(width), 2, true);
        put(info, static_cast<std::uint64_t>(height), 2, true);
        put(info, 1, 2, true);   // planes
        put(info, 24, 2, true);  // bits per pixel
    } else {
        put(info, static_cast<std::uint64_t>(width), 4, true);
        put(info, static_cast<std::uint64_t>(height), 4, true);
        put(info, 1, 2, true);
        put(info, 24, 2, true);
        // Other header sizes are padded with zeros to headerSize, so 124 gives a 124-byte info
        // header.
        info.resize(headerSize, 0);
    }
    const Bytes pixels(16, 0x7f);
    Bytes b = text("BM");
    // The file size and pixel offset count the 14-byte file header. With a 40-byte info header and
    // 16 pixel bytes they are 70 and 54.
    put(b, 14 + info.size() + pixels.size(), 4, true);
    put(b, 0, 4, true);
    put(b, 14 + info.size(), 4, true);
    append(b, info);
    append(b, pixels);
    return b;
}

// Writes a single directory entry at byte 6 with the image right after it, at 6 + 16 = 22.
Bytes iconFile(std::uint16_t type, std::uint8_t width, std::uint8_t height, const Bytes& image)
{
    Bytes b;
    put(b, 0, 2, true);
    put(b, type, 2, true);
    put(b, 1, 2, true);
    b.push_back(width);
    b.push_back(height);
    b.push_back(0);  // colours
    b.push_back(0);  // reserved
    put(b, type == 2 ? 3 : 1, 2, true);   // planes, or the cursor's hot spot
    put(b, type == 2 ? 5 : 32, 2, true);
    put(b, image.size(), 4, true);
    put(b, 6 + 16, 4, true);
    append(b, image);
    return b;
}

// The window's corners go at bytes 4 to 11, and the header is padded to 128 bytes. The header is
// followed by 32 bytes of 0xc1.
Bytes pcxFile(std::uint16_t xmin, std::uint16_t ymin, std::uint16_t xmax, std::uint16_t ymax)
{
    Bytes b = {0x0a, 5, 1, 8};
    put(b, xmin, 2, true);
    put(b, ymin, 2, true);
    put(b, xmax, 2, true);
    put(b, ymax, 2, true);
    put(b, 72, 2, true);
    put(b, 72, 2, true);
    b.resize(128, 0);
    b[65] = 1;  // planes
    b.resize(128 + 32, 0xc1);
    return b;
}

Bytes netpbmFile(const std::string& header)
{
    // The header text is followed by 64 bytes of 0x80.
    Bytes b = text(header);
    b.resize(b.size() + 64, 0x80);
    return b;
}

Bytes j2kCodestream(std::uint32_t width, std::uint32_t height, std::uint32_t xOffset,
                    std::uint32_t yOffset)
{
    Bytes b = {0xff, 0x4f, 0xff, 0x51};
    // The image area runs from the offset to width + offset, so the width it spans is `width`. The
    // single tile covers it from 0.
    be16(b, 41);  // Lsiz: 38 + 3 per component
    be16(b, 0);   // Rsiz
    be32(b, width + xOffset);
    be32(b, height + yOffset);
    be32(b, xOffset);
    be32(b, yOffset);
    be32(b, width + xOffset);  // one tile
    be32(b, height + yOffset);
    be32(b, 0);
    be32(b, 0);
    be16(b, 1);                // one component
    append(b, {7, 1, 1});
    append(b, {0xff, 0x93, 0x00, 0x00, 0xff, 0xd9});
    return b;
}

Bytes jp2File(std::uint32_t width, std::uint32_t height, const Bytes& exifTiff)
{
    // The 12-byte signature box comes first, then ftyp with "jp2 " as major and compatible brand.
    Bytes b = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0d, 0x0a, 0x87, 0x0a};
    Bytes ftyp = text("jp2 ");
    be32(ftyp, 0);
    append(ftyp, text("jp2 "));
    append(b, bmffBox("ftyp", ftyp));
    Bytes ihdr;
    // ihdr stores the height before the width, then 1 component.
    be32(ihdr, height);
    be32(ihdr, width);
    be16(ihdr, 1);
    append(ihdr, {7, 7, 0, 0});
    append(b, bmffBox("jp2h", bmffBox("ihdr", ihdr)));
    if (!exifTiff.empty()) {
        // The uuid box holds a 16-byte text identifier, followed by the TIFF block as given.
        Bytes uuid = text("JpgTiffExif->JP2");
        append(uuid, exifTiff);
        append(b, bmffBox("uuid", uuid));
    }
    append(b, bmffBox("jp2c", j2kCodestream(width, height)));
    return b;
}

Bytes epsFile(bool binaryHeader, const std::string& comments, const Bytes& photoshopExif,
              const Bytes& tiffPreview)
{
    std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: Adobe Photoshop Version 24.0\n" + comments +
                     "%%EndComments\n";
    if (!photoshopExif.empty()) {
        // Each resource is "8BIM", the 16-bit id, an empty name padded to two bytes, a 32-bit size
        // and the data, padded to an even length. 100 bytes of Exif give 112.
        Bytes resources = text("8BIM");
        be16(resources, 0x0422);
        append(resources, {0, 0});  // empty name, padded
        be32(resources, static_cast<std::uint32_t>(photoshopExif.size()));
        append(resources, photoshopExif);
        if (resources.size() % 2)
            resources.push_back(0);
        // The hex dump is prefixed by its length in bytes and written 32 bytes to a line, as 64
        // hex digits after "% "; 112 bytes make 4 lines.
        ps += "%BeginPhotoshop: " + std::to_string(resources.size()) + "\n";
        static const char digits[] = "0123456789ABCDEF";
        for (std::size_t i = 0; i < resources.size(); i += 32) {
            ps += "% ";
            for (std::size_t k = i; k < std::min(resources.size(), i + 32); ++k) {
                ps += digits[resources[k] >> 4];
                ps += digits[resources[k] & 15];
            }
            ps += "\n";
        }
        ps += "%EndPhotoshop\n";
    }
    ps += "gsave 0 0 moveto showpage grestore\n%%EOF\n";
    if (!binaryHeader)
        return text(ps);
    // The binary header is a four-byte mark, then the PostScript offset and length, two zero
    // fields, the TIFF preview's offset and length (0 without one) and 0xffff. That is 4 + 6 * 4 +
    // 2 = 30 bytes, so the PostScript starts at 30.
    Bytes b = {0xc5, 0xd0, 0xd3, 0xc6};
    const std::size_t psAt = 30;
    put(b, psAt, 4, true);
    put(b, ps.size(), 4, true);
    put(b, 0, 4, true);
    put(b, 0, 4, true);
    put(b, tiffPreview.empty() ? 0 : psAt + ps.size(), 4, true);
    put(b, tiffPreview.size(), 4, true);
    put(b, 0xffff, 2, true);
    append(b, text(ps));
    append(b, tiffPreview);
    return b;
}

// Writes `header`, then a classic IFD with a 2-byte count, 12-byte entries and a zero next offset,
// then the long values padded to even lengths.
Bytes makerNoteIfd(const Bytes& header, bool little, const std::vector<TiffEntry>& entries,
                   std::uint32_t origin)
{
    Bytes b = header;
    const std::size_t dataAt = header.size() + 2 + 12 * entries.size() + 4;
    Bytes data;
    put(b, entries.size(), 2, little);
    for (const TiffEntry& e : entries) {
        put(b, e.tag, 2, little);
        put(b, e.type, 2, little);
        put(b, e.count, 4, little);
        if (e.value.size() <= 4) {
            Bytes v = e.value;
            v.resize(4, 0);
            append(b, v);
        } else {
            // Offsets are origin plus the value's position in the note, so passing the note's
            // position in the TIFF block makes them count from that block's start.
            put(b, origin + dataAt + data.size(), 4, little);
            append(data, e.value);
            if (data.size() % 2)
                data.push_back(0);
        }
    }
    put(b, 0, 4, little);
    append(b, data);
    return b;
}

Bytes exifWithMakerNote(bool little, const std::string& make, const std::string& model,
                        Bytes (*note)(std::uint32_t origin))
{
    const auto ascii = [](const std::string& s) {
        Bytes b(s.begin(), s.end());
        b.push_back(0);
        return b;
    };
    const auto build = [&](std::uint32_t origin) {
        const Bytes n = note(origin);
        return tiffFile(false, little,
                        {{271, 2, make.size() + 1, ascii(make)}, {272, 2, model.size() + 1, ascii(model)}},
                        {{33434, 5, 1, [&] {
                              Bytes r = tiffNumber(1, 4, little);
                              append(r, tiffNumber(250, 4, little));
                              return r;
                          }()},
                         {0x927c, 7, n.size(), n}});
    };
    // The first build uses origin 0 only to find where note(0)'s bytes land. The note's size does
    // not depend on origin, so that position still holds when the build is repeated with it.
    const Bytes first = build(0);
    const Bytes probe = note(0);
    const auto at = std::search(first.begin(), first.end(), probe.begin(), probe.end());
    return build(static_cast<std::uint32_t>(at - first.begin()));
}

Bytes jpegWithTiffBlock(const Bytes& tiff, std::uint16_t width, std::uint16_t height)
{
    // Same layout as jpegWithExif, but it takes a finished TIFF block instead of Exiv2 entries.
    Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
    append(payload, tiff);
    const Bytes plain = minimalJpeg(width, height);
    Bytes b = {0xff, 0xd8, 0xff, 0xe1};
    be16(b, static_cast<std::uint32_t>(payload.size() + 2));
    append(b, payload);
    b.insert(b.end(), plain.begin() + 2, plain.end());
    return b;
}
