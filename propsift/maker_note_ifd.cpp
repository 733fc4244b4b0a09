// SPDX-License-Identifier: GPL-3.0-or-later
// Maker-note IFD reads for the profile tags (see maker_note_ifd.h). An IFD
// is a 16-bit entry count, 12-byte entries (tag, type, count, value or
// offset) and a next-IFD offset; only the entries named here are read, and
// every count and offset is checked against the note.
#include "propsift/maker_note_ifd.h"

#include <vector>

namespace {

constexpr std::uint32_t maxEntries = 1024;

struct Ifd {
    std::uint64_t at = 0;
    bool little = true;
};

// True when an IFD with a plausible entry count starts at `at`.
bool plausibleIfd(const ByteReader& note, std::uint64_t at, bool little)
{
    const auto count = note.u16(at, little);
    return count && *count > 0 && *count <= maxEntries && note.contains(at + 2, std::uint64_t{*count} * 12);
}

// The entry of `tag`: its type, count and the offset of its value inside
// the note (`base` is what the note's value offsets count from, relative to
// the note's first byte).
struct Entry {
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::uint64_t valueAt = 0;
};

std::optional<Entry> findEntry(const ByteReader& note, const Ifd& ifd, std::uint16_t tag,
                               std::int64_t base)
{
    if (!plausibleIfd(note, ifd.at, ifd.little))
        return std::nullopt;
    const std::uint16_t count = *note.u16(ifd.at, ifd.little);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t e = ifd.at + 2 + 12 * std::uint64_t{i};
        if (note.u16(e, ifd.little) != tag)
            continue;
        Entry entry;
        entry.type = note.u16(e + 2, ifd.little).value_or(0);
        entry.count = note.u32(e + 4, ifd.little).value_or(0);
        const unsigned size = entry.type == 1 || entry.type == 2 || entry.type == 7   ? 1
                              : entry.type == 3 || entry.type == 8                    ? 2
                              : entry.type == 4 || entry.type == 13                   ? 4
                                                                                      : 0;
        if (size == 0 || entry.count == 0)
            return std::nullopt;
        const std::uint64_t bytes = std::uint64_t{entry.count} * size;
        if (bytes <= 4) {
            entry.valueAt = e + 8;
        } else {
            const std::int64_t at = std::int64_t{note.u32(e + 8, ifd.little).value_or(0)} - base;
            if (at < 0)
                return std::nullopt;
            entry.valueAt = static_cast<std::uint64_t>(at);
        }
        if (!note.contains(entry.valueAt, bytes))
            return std::nullopt;
        return entry;
    }
    return std::nullopt;
}

// The IFD at `at` in the byte order whose entry count fits the note (the
// smaller count when both do).
std::optional<Ifd> ifdAt(const ByteReader& note, std::uint64_t at)
{
    const bool little = plausibleIfd(note, at, true);
    const bool big = plausibleIfd(note, at, false);
    if (little && (!big || *note.u16(at, true) <= *note.u16(at, false)))
        return Ifd{at, true};
    if (big)
        return Ifd{at, false};
    return std::nullopt;
}

// The first value of a SHORT (or SSHORT) entry.
std::optional<std::int64_t> shortValue(const ByteReader& note, const Ifd& ifd, std::uint16_t tag)
{
    const auto entry = findEntry(note, ifd, tag, 0);
    if (!entry || (entry->type != 3 && entry->type != 8))
        return std::nullopt;
    const auto value = note.u16(entry->valueAt, ifd.little);
    if (!value)
        return std::nullopt;
    return entry->type == 8 ? std::int64_t{static_cast<std::int16_t>(*value)} : std::int64_t{*value};
}

std::optional<std::string> asciiAt(const ByteReader& note, const Entry& entry)
{
    const auto bytes = note.slice(entry.valueAt, entry.count);
    if (!bytes)
        return std::nullopt;
    std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    return text;
}

bool printable(const std::string& text)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            return false;
    return true;
}

// Where the note lay in its Exif block when the camera wrote it, from its
// own layout: the data of its entries starts right after the IFD (and its
// next-IFD offset), so the smallest value offset less that end.
std::optional<std::int64_t> layoutOrigin(const ByteReader& note, const Ifd& ifd)
{
    const std::uint16_t count = note.u16(ifd.at, ifd.little).value_or(0);
    std::optional<std::uint32_t> smallest;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t e = ifd.at + 2 + 12 * std::uint64_t{i};
        const std::uint16_t type = note.u16(e + 2, ifd.little).value_or(0);
        const std::uint64_t n = note.u32(e + 4, ifd.little).value_or(0);
        const unsigned size = type == 1 || type == 2 || type == 6 || type == 7 ? 1
                              : type == 3 || type == 8                         ? 2
                              : type == 4 || type == 9 || type == 11 || type == 13 ? 4
                              : type == 5 || type == 10 || type == 12          ? 8
                                                                               : 0;
        if (size == 0 || n * size <= 4)
            continue;
        const std::uint32_t offset = note.u32(e + 8, ifd.little).value_or(0);
        if (!smallest || offset < *smallest)
            smallest = offset;
    }
    if (!smallest)
        return std::nullopt;
    return std::int64_t{*smallest} - static_cast<std::int64_t>(ifd.at + 2 + 12 * std::uint64_t{count} + 4);
}

// The text of an ASCII entry whose offset counts from the Exif block's TIFF
// header: from `noteOffset` when the text found there is printable, else
// from the origin the note's own layout gives.
std::optional<std::string> blockRelativeText(const ByteReader& note, const Ifd& ifd,
                                             std::uint16_t tag, std::uint32_t noteOffset)
{
    std::vector<std::int64_t> origins;
    if (noteOffset != 0)
        origins.push_back(noteOffset);
    if (const auto origin = layoutOrigin(note, ifd))
        origins.push_back(*origin);
    for (const std::int64_t origin : origins) {
        const auto entry = findEntry(note, ifd, tag, origin);
        if (!entry || entry->type != 2)
            continue;
        if (auto text = asciiAt(note, *entry); text && printable(*text))
            return text;
    }
    return std::nullopt;
}

bool startsWith(const ByteReader& note, const char* text, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (note.u8(i) != static_cast<std::uint8_t>(text[i]))
            return false;
    return true;
}

} // namespace

std::optional<std::int64_t> canonPictureStyleCode(const ByteReader& note, std::uint32_t noteOffset)
{
    const auto found = ifdAt(note, 0);
    if (!found)
        return std::nullopt;
    const Ifd ifd = *found;
    std::int64_t base = noteOffset;
    if (note.size() >= 8) {
        const std::uint64_t footer = note.size() - 8;
        const bool ii = note.hasFourCc(footer, "II*\0");
        const bool mm = note.hasFourCc(footer, "MM\0*");
        if (ii || mm)
            base = note.u32(footer + 4, ii).value_or(noteOffset);
    }
    const auto record = findEntry(note, ifd, 0x00a0, base);
    if (!record || record->type != 3 || record->count <= 10)
        return std::nullopt;
    const auto style = note.u16(record->valueAt + 2 * 10, ifd.little);
    if (!style)
        return std::nullopt;
    return std::int64_t{static_cast<std::int16_t>(*style)};
}

std::optional<std::int64_t> olympusPictureModeCode(const ByteReader& note)
{
    std::uint64_t header = 0;
    if (note.hasFourCc(0, "OLYM") && note.hasFourCc(4, "PUS\0"))
        header = 8;
    else if (note.hasFourCc(0, "OM S") && note.hasFourCc(4, "YSTE") && note.u16be(8) == 0x4d00)
        header = 12;
    else
        return std::nullopt;
    const auto order = note.u16be(header);
    if (order != 0x4949 && order != 0x4d4d)
        return std::nullopt;
    const Ifd root{header + 4, order == 0x4949};
    const auto settings = findEntry(note, root, 0x2020, 0);
    if (!settings || settings->count != 1 || (settings->type != 4 && settings->type != 13))
        return std::nullopt;
    const Ifd sub{note.u32(settings->valueAt, root.little).value_or(0), root.little};
    const auto mode = findEntry(note, sub, 0x0520, 0);
    if (!mode || mode->type != 3)
        return std::nullopt;
    const auto code = note.u16(mode->valueAt, root.little);
    if (!code)
        return std::nullopt;
    return std::int64_t{*code};
}

std::optional<std::string> leicaFilmModeText(const ByteReader& note, std::uint32_t noteOffset)
{
    if (!startsWith(note, "LEICA\0", 6) || note.u8(7) != 0)
        return std::nullopt;
    const std::uint8_t type = note.u8(6).value_or(0);
    const auto ifd = ifdAt(note, 8);
    if (!ifd)
        return std::nullopt;
    if (type == 0x08 || type == 0x09) // Q, SL, CL: offsets from the TIFF header
        return blockRelativeText(note, *ifd, 0x0412, noteOffset);
    if (type != 0x01 && type != 0x04 && type != 0x05 && type != 0x06 && type != 0x07 &&
        type != 0x10 && type != 0x1a)
        return std::nullopt;
    const auto entry = findEntry(note, *ifd, 0x0412, 0);  // offsets from the note
    if (!entry || entry->type != 2)
        return std::nullopt;
    return asciiAt(note, *entry);
}

std::optional<std::string> sonyCreativeStyleText(const ByteReader& note, std::uint32_t noteOffset)
{
    std::uint64_t at = 0;
    if (startsWith(note, "SONY DSC \0", 10) || startsWith(note, "SONY CAM \0", 10) ||
        startsWith(note, "SONY MOBILE\0", 12))
        at = 12;
    const auto ifd = ifdAt(note, at);
    if (!ifd)
        return std::nullopt;
    return blockRelativeText(note, *ifd, 0xb020, noteOffset);
}

PanasonicProfileCodes panasonicProfileCodes(const ByteReader& note)
{
    PanasonicProfileCodes codes;
    if (!startsWith(note, "Panasonic\0", 10))
        return codes;
    if (const auto ifd = ifdAt(note, 12)) {
        codes.photoStyle = shortValue(note, *ifd, 0x0089);
        codes.filmMode = shortValue(note, *ifd, 0x0042);
    }
    return codes;
}

std::optional<std::int64_t> pentaxImageToneCode(const ByteReader& note)
{
    std::uint64_t at = 0;
    std::uint64_t orderAt = 0;
    if (startsWith(note, "AOC\0", 4)) {
        at = 6;
        orderAt = 4;
    } else if (startsWith(note, "PENTAX \0", 8)) {
        at = 10;
        orderAt = 8;
    } else {
        return std::nullopt;
    }
    std::optional<Ifd> ifd;
    const auto order = note.u16be(orderAt);
    if (order == 0x4949 || order == 0x4d4d) {
        if (plausibleIfd(note, at, order == 0x4949))
            ifd = Ifd{at, order == 0x4949};
    } else {
        ifd = ifdAt(note, at);  // "  " or nothing: the order that fits
    }
    if (!ifd)
        return std::nullopt;
    return shortValue(note, *ifd, 0x004f);
}
