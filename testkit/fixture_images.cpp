// SPDX-License-Identifier: GPL-3.0-or-later
// Builders of the test images (see fixture_images.h). The JPEG carries only
// the markers a metadata reader needs (SOI, SOF0, SOS, EOI); the PNG has
// IHDR, one IDAT and IEND with correct CRCs; the TIFF is one uncompressed
// grey strip.
#include "testkit/fixture_images.h"

#include <exiv2/exiv2.hpp>

#include <fstream>
#include <unistd.h>

namespace {

// Writes the low 16 bits of v, most significant byte first; any higher bits are dropped.
void putBig16(std::vector<std::uint8_t>& b, std::uint32_t v)
{
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

void putBig32(std::vector<std::uint8_t>& b, std::uint32_t v)
{
    putBig16(b, v >> 16);
    putBig16(b, v & 0xffff);
}

void putLittle16(std::vector<std::uint8_t>& b, std::uint32_t v)
{
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void putLittle32(std::vector<std::uint8_t>& b, std::uint32_t v)
{
    putLittle16(b, v & 0xffff);
    putLittle16(b, v >> 16);
}

// Bitwise reflected CRC-32 with polynomial 0xedb88320, as PNG uses. The input "123456789" gives
// 0xcbf43926.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size)
{
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xffffffffu;
}

void putPngChunk(std::vector<std::uint8_t>& b, const char* type, const std::vector<std::uint8_t>& data)
{
    putBig32(b, static_cast<std::uint32_t>(data.size()));
    // The CRC covers the type and the data but not the length, so start is taken after the length
    // is written.
    const std::size_t start = b.size();
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), data.begin(), data.end());
    putBig32(b, crc32(b.data() + start, b.size() - start));
}

} // namespace

std::vector<std::uint8_t> minimalJpeg(std::uint16_t width, std::uint16_t height)
{
    const auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
    const auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xff); };
    // SOF0 length 11 counts the 2 length bytes, the precision, height and width (4 bytes, height
    // first) and the component count, plus 3 bytes for the one component.
    return std::vector<std::uint8_t>{
        0xff, 0xd8,                                                  // SOI
        0xff, 0xc0, 0x00, 0x0b, 0x08, hi(height), lo(height), hi(width), lo(width),
        0x01, 0x01, 0x11, 0x00,                                      // SOF0, one component
        0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3f, 0x00,  // SOS
        0x00, 0x00, 0xff, 0xd9};                                     // data, EOI
}

std::vector<std::uint8_t> minimalPng(std::uint32_t width, std::uint32_t height)
{
    std::vector<std::uint8_t> b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> header;
    putBig32(header, width);
    putBig32(header, height);
    // Bit depth 8 and colour type 0 (grey), then compression, filter and interlace methods all 0.
    header.insert(header.end(), {8, 0, 0, 0, 0}); // 8-bit grey
    putPngChunk(b, "IHDR", header);
    // A stored (uncompressed) zlib stream of one all-zero grey row per line
    // would be correct for 1x1; metadata readers do not inflate it.
    putPngChunk(b, "IDAT", {0x78, 0x01, 0x01, 0x02, 0x00, 0xfd, 0xff, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01});
    putPngChunk(b, "IEND", {});
    return b;
}

std::vector<std::uint8_t> minimalTiff(std::uint16_t width, std::uint16_t height)
{
    // Widened to 32 bits before multiplying; 65535 × 65535 still fits.
    const std::uint32_t pixels = std::uint32_t{width} * height;
    std::vector<std::uint8_t> b{'I', 'I', 42, 0};
    putLittle32(b, 8);
    struct Entry {
        std::uint16_t tag, type;
        std::uint32_t value;
    };
    const std::uint32_t entryCount = 8;
    // 8 header bytes + 2 for the count + 8 × 12 for the entries + 4 for the next-IFD offset = 110,
    // so the strip starts right after the directory.
    const std::uint32_t dataOffset = 8 + 2 + entryCount * 12 + 4;
    // ImageWidth, ImageLength, BitsPerSample 8, Compression 1 (none), PhotometricInterpretation 1,
    // StripOffsets, RowsPerStrip equal to the height (one strip), StripByteCounts.
    const Entry entries[] = {
        {256, 3, width},      {257, 3, height},     {258, 3, 8},  {259, 3, 1},
        {262, 3, 1},          {273, 4, dataOffset}, {278, 3, height}, {279, 4, pixels},
    };
    putLittle16(b, entryCount);
    for (const Entry& e : entries) {
        putLittle16(b, e.tag);
        putLittle16(b, e.type);
        putLittle32(b, 1);
        putLittle32(b, e.value); // SHORT values sit in the low bytes (little-endian)
    }
    putLittle32(b, 0);
    // One byte per pixel, all set to mid grey.
    b.resize(b.size() + pixels, 0x80);
    return b;
}

std::filesystem::path writeScratchFile(const std::string& name, const std::vector<std::uint8_t>& bytes)
{
    // One folder per process id. A second call with the same name truncates and replaces the
    // earlier file.
    const auto folder =
        std::filesystem::temp_directory_path() / ("propsift_tests_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto path = folder / name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

bool addExif(const std::filesystem::path& path, const ExifEntries& entries)
{
    try {
        // The mute level is global and stays in force after this returns.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        auto image = Exiv2::ImageFactory::open(path.string());
        image->readMetadata();
        Exiv2::ExifData& exif = image->exifData();
        // operator[] replaces an existing entry with the same key, so of two duplicate keys in
        // entries the later one wins.
        for (const auto& [key, value] : entries)
            exif[key] = value;
        image->writeMetadata();
        return true;
    } catch (const Exiv2::AnyError&) {
        return false;
    }
}

bool addExifOfType(const std::filesystem::path& path, const std::string& key,
                   const std::string& typeName, const std::string& value)
{
    try {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        // An unknown type name gives invalidTypeId, and the call returns false without opening the
        // file.
        const Exiv2::TypeId type = Exiv2::TypeInfo::typeId(typeName);
        if (type == Exiv2::invalidTypeId)
            return false;
        auto image = Exiv2::ImageFactory::open(path.string());
        image->readMetadata();
        Exiv2::Value::AutoPtr v = Exiv2::Value::create(type);
        // read returns nonzero when the text does not parse as the chosen type.
        if (v->read(value) != 0)
            return false;
        // add puts in a new entry rather than replacing one, so an entry already present under the
        // same key stays beside it.
        image->exifData().add(Exiv2::ExifKey(key), v.get());
        image->writeMetadata();
        return true;
    } catch (const Exiv2::AnyError&) {
        return false;
    }
}
