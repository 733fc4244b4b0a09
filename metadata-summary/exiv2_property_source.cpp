// Exiv2 adapter: turns the Exif, TIFF and maker-note data of an image file
// into a property tree, and asks LibRaw for the full developed size of a
// camera RAW. Exiv2's log is muted and its exceptions end here, so a file it
// cannot read is a plain failure. Values keep the type the file stores:
// SHORT/LONG and the like as integers, RATIONAL/SRATIONAL/FLOAT/DOUBLE as
// reals, ASCII as text, several values as an array, UNDEFINED as "other".
// Picture profiles come from our own label tables (maker_profiles.h), never
// from Exiv2's printed forms, so neither Exiv2's gaps in those tables nor a
// user's ~/.exiv2 settings can change what is printed.
#include "exiv2_property_source.h"

#include "maker_profiles.h"
#include "libraw_bounded_open.h"

#include <exiv2/exiv2.hpp>
#include <libraw/libraw.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>

namespace {

// --- bounded pre-checks -----------------------------------------------------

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

// --- Exiv2 values as property values ----------------------------------------

void silenceLibraries()
{
    static bool done = false;
    if (done)
        return;
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    Exiv2::LogMsg::setHandler(nullptr);
    Exiv2::enableBMFF(true);
    done = true;
}

std::vector<std::uint8_t> valueBytes(const Exiv2::Value& value)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max(0L, value.size())));
    if (!bytes.empty())
        value.copy(bytes.data(), Exiv2::littleEndian);
    return bytes;
}

PropertyValue realOf(double numerator, double denominator)
{
    return PropertyValue(numerator / denominator); // x/0 gives a non-finite real
}

std::optional<PropertyValue> elementOf(const Exiv2::Value& value, long i)
{
    switch (value.typeId()) {
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong:
    case Exiv2::signedByte:
    case Exiv2::signedShort:
    case Exiv2::signedLong:
    case Exiv2::tiffIfd:
        return PropertyValue(std::int64_t{value.toLong(i)});
    case Exiv2::unsignedRational:
        if (const auto* r = dynamic_cast<const Exiv2::URationalValue*>(&value))
            return realOf(r->value_.at(static_cast<std::size_t>(i)).first,
                          r->value_.at(static_cast<std::size_t>(i)).second);
        return std::nullopt;
    case Exiv2::signedRational:
        if (const auto* r = dynamic_cast<const Exiv2::RationalValue*>(&value))
            return realOf(r->value_.at(static_cast<std::size_t>(i)).first,
                          r->value_.at(static_cast<std::size_t>(i)).second);
        return std::nullopt;
    case Exiv2::tiffFloat:
        if (const auto* f = dynamic_cast<const Exiv2::FloatValue*>(&value))
            return PropertyValue(static_cast<double>(f->value_.at(static_cast<std::size_t>(i))));
        return std::nullopt;
    case Exiv2::tiffDouble:
        if (const auto* d = dynamic_cast<const Exiv2::DoubleValue*>(&value))
            return PropertyValue(d->value_.at(static_cast<std::size_t>(i)));
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

PropertyValue propertyOf(const Exiv2::Value& value, bool alwaysArray)
{
    if (value.typeId() == Exiv2::asciiString) {
        const auto bytes = valueBytes(value);
        return PropertyValue(asciiTagText(bytes.data(), bytes.size()));
    }
    const long count = value.count();
    const PropertyOther other{static_cast<std::size_t>(std::max(0L, value.size()))};
    if (count <= 0)
        return alwaysArray ? PropertyValue(PropertyArray{}) : PropertyValue(other);
    PropertyArray array;
    for (long i = 0; i < count; ++i) {
        auto element = elementOf(value, i);
        if (!element)
            return PropertyValue(other); // UNDEFINED, comments, 64-bit types
        array.push_back(std::move(*element));
    }
    if (count == 1 && !alwaysArray)
        return std::move(array.front());
    return PropertyValue(std::move(array));
}

std::optional<std::int64_t> firstInteger(const Exiv2::Value& value)
{
    if (value.count() < 1)
        return std::nullopt;
    const auto element = elementOf(value, 0);
    if (!element)
        return std::nullopt;
    return asInteger(*element);
}

// Tag names as the summary rules spell them where Exiv2 names them otherwise.
std::string treeKey(const Exiv2::Exifdatum& datum)
{
    const std::string name = datum.tagName();
    if (name == "FocalLengthIn35mmFilm")
        return "FocalLenIn35mmFilm";
    return name;
}

// --- maker-note picture profiles ---------------------------------------------

struct MakerNoteReadings {
    std::optional<std::string> fujifilmFilmMode;
    std::optional<std::string> fujifilmMonochrome;
    std::optional<std::string> panasonicFilmMode;
    std::optional<std::string> photoStyle;
    std::vector<std::uint8_t> nikonVersion, nikonName, nikonBase;
};

void readMakerNoteDatum(const Exiv2::Exifdatum& datum, MakerNoteReadings& m)
{
    const std::string group = datum.groupName();
    const std::uint16_t tag = datum.tag();
    const Exiv2::Value& value = datum.value();
    const auto setStyle = [&m](std::optional<std::string> label) {
        if (label && !m.photoStyle)
            m.photoStyle = std::move(label);
    };

    if (group == "Fujifilm" && tag == 0x1401) {
        if (const auto code = firstInteger(value))
            m.fujifilmFilmMode = fujifilmFilmModeLabel(*code);
    } else if (group == "Fujifilm" && tag == 0x1003) {
        if (const auto code = firstInteger(value))
            m.fujifilmMonochrome = fujifilmMonochromeLabel(*code);
    } else if (group == "Panasonic" && tag == 0x0089) {
        if (const auto code = firstInteger(value))
            setStyle(panasonicPhotoStyleLabel(*code));
    } else if (group == "Panasonic" && tag == 0x0042) {
        if (const auto code = firstInteger(value))
            m.panasonicFilmMode = panasonicFilmModeLabel(*code);
    } else if (group == "CanonPr" && tag == 0x000a) {
        if (const auto code = firstInteger(value))
            setStyle(canonPictureStyleLabel(*code));
    } else if (group == "NikonPc") {
        if (tag == 0)
            m.nikonVersion = valueBytes(value);
        else if (tag == 4)
            m.nikonName = valueBytes(value);
        else if (tag == 24)
            m.nikonBase = valueBytes(value);
    } else if (group == "Nikon3" && (tag == 0x0023 || tag == 0x00bd)) {
        // The same record undecoded: Coolpix bodies store it under 0x00bd.
        setStyle(nikonPictureControlLabel(valueBytes(value)));
    } else if ((group == "Sony1" || group == "Sony2") && tag == 0xb020) {
        if (value.typeId() == Exiv2::asciiString) {
            const auto bytes = valueBytes(value);
            setStyle(sonyCreativeStyleLabel(asciiTagText(bytes.data(), bytes.size())));
        }
    } else if ((group == "Sony1Cs" || group == "Sony2Cs") &&
               datum.tagName() == "CreativeStyle") {
        if (const auto code = firstInteger(value))
            setStyle(sonyCreativeStyleCodeLabel(*code));
    } else if (group == "OlympusCs" && tag == 0x0520) {
        if (const auto code = firstInteger(value))
            setStyle(olympusPictureModeLabel(*code));
    } else if ((group == "Pentax" || group == "PentaxDng") && tag == 0x004f) {
        if (const auto code = firstInteger(value))
            setStyle(pentaxImageToneLabel(*code));
    }
}

PropertyDict makerNoteDict(MakerNoteReadings& m)
{
    PropertyDict maker;
    // A monochrome or Acros setting is the film simulation itself.
    if (m.fujifilmMonochrome)
        maker.emplace("FilmMode", *m.fujifilmMonochrome);
    else if (m.fujifilmFilmMode)
        maker.emplace("FilmMode", *m.fujifilmFilmMode);
    else if (m.panasonicFilmMode)
        maker.emplace("FilmMode", *m.panasonicFilmMode);

    if (!m.nikonVersion.empty() && !m.nikonName.empty()) {
        // The record's first 44 bytes: version, then the two 20-byte fields
        // that Exiv2 cuts at offsets 4 and 24 whatever the version.
        std::vector<std::uint8_t> record = m.nikonVersion;
        record.resize(4);
        m.nikonName.resize(20);
        m.nikonBase.resize(20);
        record.insert(record.end(), m.nikonName.begin(), m.nikonName.end());
        record.insert(record.end(), m.nikonBase.begin(), m.nikonBase.end());
        if (!m.photoStyle)
            m.photoStyle = nikonPictureControlLabel(record);
    }
    if (m.photoStyle)
        maker.emplace("PhotoStyle", *m.photoStyle);
    return maker;
}

// --- pixel size ----------------------------------------------------------------

void ignoreDataError(void*, const char*, int) {}
void ignoreMemoryError(void*, const char*, const char*) {}

// The full developed size before orientation, when LibRaw identifies the
// file as a camera RAW. Headers only: no pixel data is decoded.
bool rawFullSize(const std::string& path, std::int64_t& width, std::int64_t& height)
{
    std::unique_ptr<LibRaw_abstract_datastream> stream;  // outlives `raw`
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    raw->set_dataerror_handler(ignoreDataError, nullptr);
    raw->set_memerror_handler(ignoreMemoryError, nullptr);
    if (rawkiln::openRawBounded(*raw, path, stream) != LIBRAW_SUCCESS)
        return false;
    if (raw->adjust_sizes_info_only() != LIBRAW_SUCCESS)
        return false;
    const auto& sizes = raw->imgdata.sizes;
    std::int64_t w = sizes.iwidth;
    std::int64_t h = sizes.iheight;
    if (sizes.flip & 4) // adjust_sizes_info_only applied a quarter turn
        std::swap(w, h);
    if (w <= 0 || h <= 0)
        return false;
    width = w;
    height = h;
    return true;
}

// Image types whose files may be camera RAWs (TIFF-based RAWs open as TIFF).
bool mayBeRaw(int type)
{
    switch (type) {
    case Exiv2::ImageType::tiff:
    case Exiv2::ImageType::cr2:
    case Exiv2::ImageType::crw:
    case Exiv2::ImageType::mrw:
    case Exiv2::ImageType::orf:
    case Exiv2::ImageType::raf:
    case Exiv2::ImageType::rw2:
    case Exiv2::ImageType::bmff:
        return true;
    default:
        return false;
    }
}

bool buildTree(const std::string& path, PropertyDict& tree, std::string& error)
{
    Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(path));
    Exiv2::Image::AutoPtr image;
    try {
        image = Exiv2::ImageFactory::open(std::move(io));
    } catch (const Exiv2::AnyError&) {
        image.reset();
    }
    std::int64_t rawWidth = 0;
    std::int64_t rawHeight = 0;
    if (image.get() == nullptr) {
        // Exiv2 knows no such format; a RAW LibRaw identifies still has a size.
        if (!rawFullSize(path, rawWidth, rawHeight)) {
            error = "no image the property source understands";
            return false;
        }
        tree.emplace("PixelWidth", PropertyValue(rawWidth));
        tree.emplace("PixelHeight", PropertyValue(rawHeight));
        return true;
    }
    image->readMetadata();

    PropertyDict tiff;
    PropertyDict exif;
    MakerNoteReadings makerNote;
    for (const Exiv2::Exifdatum& datum : image->exifData()) {
        const std::string group = datum.groupName();
        if (group == "Image") {
            tiff.emplace(treeKey(datum), propertyOf(datum.value(), false));
        } else if (group == "Photo") {
            const std::string key = treeKey(datum);
            exif.emplace(key, propertyOf(datum.value(), key == "ISOSpeedRatings"));
        } else {
            readMakerNoteDatum(datum, makerNote);
        }
    }

    if (mayBeRaw(image->imageType()) && rawFullSize(path, rawWidth, rawHeight)) {
        tree.emplace("PixelWidth", PropertyValue(rawWidth));
        tree.emplace("PixelHeight", PropertyValue(rawHeight));
    } else if (image->pixelWidth() > 0 && image->pixelHeight() > 0) {
        tree.emplace("PixelWidth", PropertyValue(std::int64_t{image->pixelWidth()}));
        tree.emplace("PixelHeight", PropertyValue(std::int64_t{image->pixelHeight()}));
    }
    tree.emplace("{TIFF}", PropertyValue(std::move(tiff)));
    tree.emplace("{Exif}", PropertyValue(std::move(exif)));
    tree.emplace("{MakerNote}", PropertyValue(makerNoteDict(makerNote)));
    return true;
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

std::string asciiTagText(const std::uint8_t* bytes, std::size_t size)
{
    const std::uint8_t* end = std::find(bytes, bytes + size, std::uint8_t{0});
    std::string text;
    text.reserve(static_cast<std::size_t>(end - bytes));
    const auto appendLatin1 = [&text](std::uint8_t byte) {
        text += static_cast<char>(0xc0 | byte >> 6);
        text += static_cast<char>(0x80 | (byte & 0x3f));
    };
    for (const std::uint8_t* p = bytes; p < end;) {
        const std::uint8_t lead = *p;
        if (lead < 0x80) {
            text += static_cast<char>(lead);
            ++p;
            continue;
        }
        // Length and smallest code point of a well-formed sequence.
        std::size_t length = 0;
        std::uint32_t minimum = 0;
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            minimum = 0x80;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            minimum = 0x800;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            minimum = 0x10000;
        }
        bool valid = length > 0 && static_cast<std::size_t>(end - p) >= length;
        std::uint32_t code = length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f : lead & 0x07;
        for (std::size_t i = 1; valid && i < length; ++i) {
            if ((p[i] & 0xc0) != 0x80)
                valid = false;
            else
                code = code << 6 | (p[i] & 0x3f);
        }
        if (valid && (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)))
            valid = false;
        if (valid) {
            text.append(reinterpret_cast<const char*>(p), length);
            p += length;
        } else {
            appendLatin1(lead);
            ++p;
        }
    }
    return text;
}

bool readPropertyTree(const std::string& path, PropertyDict& tree, std::string& error)
{
    tree.clear();
    silenceLibraries();
    if (!fileWithinLimits(path)) {
        error = "file structure nested beyond the supported depth";
        return false;
    }
    try {
        if (buildTree(path, tree, error))
            return true;
    } catch (const Exiv2::AnyError& e) {
        error = e.what();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unexpected failure while reading metadata";
    }
    tree.clear();
    return false;
}
