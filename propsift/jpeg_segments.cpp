// SPDX-License-Identifier: GPL-3.0-or-later
// JPEG segment walk. From the SOI marker, each segment is a marker (FF xx,
// optionally preceded by fill bytes FF) and, except for the standalone
// markers, a 16-bit big-endian length that counts itself; bytes between a
// segment's end and the next FF are passed over. The walk ends at
// the first scan (SOS) or EOI, at a length that does not fit the file, or
// after a fixed number of segments; the metadata of a JPEG lies before its
// first scan.
#include "propsift/jpeg_segments.h"

namespace {

constexpr int maxSegments = 4096;
constexpr int maxFillBytes = 65536;
constexpr std::uint64_t maxStrayBytes = 65536;

bool isStandalone(std::uint8_t marker)
{
    return marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7);
}

// SOF0..SOF15 without DHT (C4), JPG (C8) and DAC (CC).
bool isFrameHeader(std::uint8_t marker)
{
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

bool isExifSegment(const ByteReader& file, std::uint64_t payload, std::uint64_t length)
{
    static const std::uint8_t id[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (length < 6)
        return false;
    for (std::uint64_t i = 0; i < 6; ++i)
        if (file.u8(payload + i) != id[i])
            return false;
    return true;
}

} // namespace

bool walkJpegSegments(const ByteReader& file, JpegSegments& found)
{
    found = JpegSegments{};
    if (file.u8(0) != 0xff || file.u8(1) != 0xd8 || file.u8(2) != 0xff)
        return false;
    std::uint64_t at = 2;
    for (int segment = 0; segment < maxSegments; ++segment) {
        // Some writers leave stray bytes after a segment: the next marker
        // is the next FF byte, as other readers take it.
        std::uint64_t stray = 0;
        while (file.u8(at) && file.u8(at) != 0xff && stray++ < maxStrayBytes)
            ++at;
        if (file.u8(at) != 0xff)
            return true;
        int fill = 0;
        while (file.u8(at + 1) == 0xff && fill++ < maxFillBytes)
            ++at;
        const auto marker = file.u8(at + 1);
        if (!marker || *marker == 0xd9 || *marker == 0xda)
            return true; // end of file, EOI or the first scan
        at += 2;
        if (isStandalone(*marker))
            continue;
        const auto length = file.u16be(at);
        if (!length || *length < 2)
            return true;
        const std::uint64_t payload = at + 2;
        const std::uint64_t payloadLength = *length - 2u;
        const bool whole = file.contains(payload, payloadLength);
        // A segment cut short keeps the part that is there.
        const std::uint64_t available =
            whole ? payloadLength : (payload < file.size() ? file.size() - payload : 0);
        if (*marker == 0xe1 && !found.exif && isExifSegment(file, payload, available)) {
            found.exif = file.slice(payload + 6, available - 6);
        } else if (isFrameHeader(*marker) && !found.width && whole && payloadLength >= 5) {
            // precision (1 byte), height (2), width (2)
            found.height = file.u16be(payload + 1);
            found.width = file.u16be(payload + 3);
        }
        if (!whole)
            return true;
        at = payload + payloadLength;
    }
    return true;
}
