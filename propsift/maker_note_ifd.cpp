// Maker-note IFD reads for the profile tags (see maker_note_ifd.h). An IFD
// is a 16-bit entry count, 12-byte entries (tag, type, count, value or
// offset) and a next-IFD offset; only the entries named here are read, and
// every count and offset is checked against the note.
#include "propsift/maker_note_ifd.h"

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
        const unsigned size = entry.type == 3 || entry.type == 8 ? 2 : entry.type == 4 || entry.type == 13 ? 4 : 0;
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

} // namespace

std::optional<std::int64_t> canonPictureStyleCode(const ByteReader& note, std::uint32_t noteOffset)
{
    // The byte order whose entry count fits the note.
    Ifd ifd;
    if (plausibleIfd(note, 0, true) && (!plausibleIfd(note, 0, false) ||
                                        *note.u16(0, true) <= *note.u16(0, false)))
        ifd.little = true;
    else if (plausibleIfd(note, 0, false))
        ifd.little = false;
    else
        return std::nullopt;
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
