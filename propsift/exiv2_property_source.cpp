// SPDX-License-Identifier: GPL-3.0-or-later
// Exiv2 adapter: turns the Exif, TIFF and maker-note data of an image file
// into a property tree, with the full developed size of a camera RAW from
// raw_size.h. Exiv2's log is muted and its exceptions end here, so a file it
// cannot read is a plain failure.
//
// Which reader a file goes to depends on its container (container_kind.h):
//   video containers   refused before any parsing (Exiv2's video readers
//                      are not safe on malformed files);
//   JPEG               our segment walk finds the Exif block, Exiv2's Exif
//                      decoder reads it, so a JPEG cut short after its
//                      Exif segment still gives its summary;
//   HEIF, HEIC, AVIF   our box walk finds the Exif item and the primary
//                      image's size (also in files cut short);
//   BigTIFF            our walk rewrites IFD0 and the Exif IFD as a classic
//                      TIFF block for the Exif decoder;
//   everything else    Exiv2's own image readers (TIFF and camera RAWs, CR3,
//                      PNG, WebP ...); structure_guards.h decides first
//                      whether Exiv2 may walk the file. A CR3 Exiv2
//                      refuses has its CMT1/CMT2 boxes read by our walk.
// Values keep the type the file stores: SHORT/LONG and the like as integers
// (SBYTE/SSHORT/SLONG signed), RATIONAL/SRATIONAL/FLOAT/DOUBLE as reals,
// ASCII as text without its trailing padding, several values as an array,
// UNDEFINED as "other".
// Picture profiles come from our own label tables (maker_profiles.h), never
// from Exiv2's printed forms, so neither Exiv2's gaps in those tables nor a
// user's ~/.exiv2 settings can change what is printed.
#include "propsift/exiv2_property_source.h"

#include "propsift/bmff_boxes.h"
#include "propsift/container_kind.h"
#include "propsift/eps_sections.h"
#include "propsift/file_view.h"
#include "propsift/image_headers.h"
#include "propsift/jpeg_segments.h"
#include "propsift/maker_note_ifd.h"
#include "propsift/maker_profiles.h"
#include "propsift/raw_size.h"
#include "propsift/structure_guards.h"
#include "propsift/tiff_ifds.h"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <set>

namespace {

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
    case Exiv2::signedByte:
        // Exiv2 keeps SBYTE values as unsigned bytes (-3 reads as 253).
        return PropertyValue(std::int64_t{
            static_cast<std::int8_t>(static_cast<std::uint8_t>(value.toLong(i)))});
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong:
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

// Values with more elements than `maxElements` are kept as "other": a
// damaged file's entries may each count millions of values.
PropertyValue propertyOf(const Exiv2::Value& value, bool alwaysArray, long maxElements)
{
    if (value.typeId() == Exiv2::asciiString) {
        const auto bytes = valueBytes(value);
        return PropertyValue(asciiTagText(bytes.data(), bytes.size()));
    }
    const long count = value.count();
    const PropertyOther other{static_cast<std::size_t>(std::max(0L, value.size()))};
    if (count > maxElements)
        return PropertyValue(other);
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
std::string treeKey(const std::string& name)
{
    if (name == "FocalLengthIn35mmFilm")
        return "FocalLenIn35mmFilm";
    return name;
}

std::string treeKey(const Exiv2::Exifdatum& datum)
{
    return treeKey(datum.tagName());
}

// The tags of IFD0 and of the Exif IFD that the summary reads (and the
// image size): their arrays are kept up to `maxReadElements` values, those
// of every other tag up to `maxOtherElements`.
constexpr long maxReadElements = 4096;
constexpr long maxOtherElements = 256;

bool isTiffKeyRead(const std::string& key)
{
    static const std::set<std::string> keys = {"Make",        "Model",       "Software",
                                               "DateTime",    "Orientation", "ImageWidth",
                                               "ImageLength", "DateTimeOriginal"};
    return keys.count(key) != 0;
}

bool isExifKeyRead(const std::string& key)
{
    static const std::set<std::string> keys = {
        "ISOSpeedRatings", "FNumber",         "ExposureTime",    "FocalLength",
        "LensModel",       "DateTimeOriginal", "PixelXDimension", "PixelYDimension",
        "WhiteBalance",    "FocalLenIn35mmFilm"};
    return keys.count(key) != 0;
}

// The tree key of a tag of IFD0 ("Image") or the Exif IFD ("Photo").
std::string tagKey(std::uint16_t tag, const char* group)
{
    try {
        return treeKey(Exiv2::ExifKey(tag, group).tagName());
    } catch (const Exiv2::AnyError&) {
        return std::string();
    }
}

// --- maker-note picture profiles ---------------------------------------------

struct MakerNoteReadings {
    std::optional<std::string> fujifilmFilmMode;
    std::optional<std::string> fujifilmMonochrome;
    std::optional<std::string> panasonicFilmMode;
    std::optional<std::string> photoStyle;
    std::vector<std::uint8_t> nikonVersion, nikonName, nikonBase;
    // The maker note as stored, and where it lies in the Exif block: read
    // by maker_note_ifd.h when Exiv2 could not decode it.
    std::vector<std::uint8_t> note;
    std::uint32_t noteOffset = 0;
    std::string make;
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
    if (!m.photoStyle && maker.empty() && !m.note.empty()) {
        // A note Exiv2 left undecoded (its byte order differs from the Exif
        // block's, or Exiv2 does not know it: Leica's): its profile record
        // is read from its bytes.
        const ByteReader note(m.note);
        const auto makeIs = [&m](const char* prefix) { return m.make.rfind(prefix, 0) == 0; };
        if (makeIs("Canon")) {
            if (const auto code = canonPictureStyleCode(note, m.noteOffset))
                m.photoStyle = canonPictureStyleLabel(*code);
        } else if (const auto leica = leicaFilmModeText(note, m.noteOffset)) {
            if (auto label = leicaFilmModeLabel(*leica))
                maker.emplace("FilmMode", std::move(*label));
        } else if (makeIs("SONY") || makeIs("Sony")) {
            if (const auto text = sonyCreativeStyleText(note, m.noteOffset))
                m.photoStyle = sonyCreativeStyleLabel(*text);
        } else if (const auto panasonic = panasonicProfileCodes(note);
                   panasonic.photoStyle || panasonic.filmMode) {
            if (panasonic.filmMode)
                if (auto label = panasonicFilmModeLabel(*panasonic.filmMode))
                    maker.emplace("FilmMode", std::move(*label));
            if (panasonic.photoStyle)
                m.photoStyle = panasonicPhotoStyleLabel(*panasonic.photoStyle);
        } else if (const auto tone = pentaxImageToneCode(note)) {
            m.photoStyle = pentaxImageToneLabel(*tone);
        } else if (const auto code = olympusPictureModeCode(note)) {
            m.photoStyle = olympusPictureModeLabel(*code);
        }
    }
    if (m.photoStyle)
        maker.emplace("PhotoStyle", *m.photoStyle);
    return maker;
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

// Places the Exif data in the tree: IFD0 as "{TIFF}", the Exif IFD as
// "{Exif}", the picture profile of the maker note as "{MakerNote}".
// `wide` holds the 64-bit values of a BigTIFF that a classic block cannot
// carry; they take the place of their tags.
void addExifData(const Exiv2::ExifData& exifData, PropertyDict& tree,
                 const std::vector<WideTiffEntry>& wide = {})
{
    PropertyDict tiff;
    PropertyDict exif;
    MakerNoteReadings makerNote;
    for (const Exiv2::Exifdatum& datum : exifData) {
        const std::string group = datum.groupName();
        if (group == "Image") {
            const std::string key = treeKey(datum);
            tiff.emplace(key, propertyOf(datum.value(), false,
                                         isTiffKeyRead(key) ? maxReadElements : maxOtherElements));
            if (datum.tag() == 0x010f && datum.typeId() == Exiv2::asciiString)
                makerNote.make = datum.toString();
        } else if (group == "Photo") {
            const std::string key = treeKey(datum);
            exif.emplace(key, propertyOf(datum.value(), key == "ISOSpeedRatings",
                                         isExifKeyRead(key) ? maxReadElements : maxOtherElements));
            if (datum.tag() == 0x927c)
                makerNote.note = valueBytes(datum.value());
        } else if (group == "MakerNote") {
            if (datum.tagName() == "Offset")
                if (const auto offset = firstInteger(datum.value()); offset && *offset >= 0 && *offset <= UINT32_MAX)
                    makerNote.noteOffset = static_cast<std::uint32_t>(*offset);
        } else {
            readMakerNoteDatum(datum, makerNote);
        }
    }
    for (const WideTiffEntry& entry : wide) {
        PropertyDict& dict = entry.inExifIfd ? exif : tiff;
        const std::string key = tagKey(entry.tag, entry.inExifIfd ? "Photo" : "Image");
        if (key.empty())
            continue;
        dict.erase(key);
        if (key == "ISOSpeedRatings" && !entry.value.array())
            dict.emplace(key, PropertyValue(PropertyArray{entry.value}));
        else
            dict.emplace(key, entry.value);
    }
    // Some cameras (Kodak among them) write the capture date into IFD0
    // only: it is the image's date of capture all the same.
    if (exif.count("DateTimeOriginal") == 0)
        if (const auto it = tiff.find("DateTimeOriginal"); it != tiff.end())
            exif.emplace("DateTimeOriginal", it->second);
    tree.emplace("{TIFF}", PropertyValue(std::move(tiff)));
    tree.emplace("{Exif}", PropertyValue(std::move(exif)));
    tree.emplace("{MakerNote}", PropertyValue(makerNoteDict(makerNote)));
}

// Decodes an Exif block (a TIFF structure) with Exiv2's Exif decoder. A
// block Exiv2 cannot decode at all gives no Exif data, not a failure.
// A block whose entries would make the decoder copy more than this many
// bytes of values is damaged (real files stay below a few megabytes): only
// its IFD0 and Exif IFD are decoded, from their compact rewrite.
constexpr std::uint64_t maxTiffValueBytes = std::uint64_t{8} << 20;

Exiv2::ExifData decodeExif(const std::uint8_t* data, std::size_t size)
{
    Exiv2::ExifData exifData;
    if (size == 0 || size > UINT32_MAX)
        return exifData;
    CompactTiff compact;
    if (tiffValueBytes(ByteReader(data, size)) > maxTiffValueBytes &&
        compactTiff(ByteReader(data, size), compact)) {
        data = compact.block.data();
        size = compact.block.size();
    }
    try {
        Exiv2::ExifParser::decode(exifData, data, static_cast<std::uint32_t>(size));
    } catch (const Exiv2::AnyError&) {
        exifData.clear();
    }
    return exifData;
}

void addSize(std::int64_t width, std::int64_t height, PropertyDict& tree)
{
    tree.emplace("PixelWidth", PropertyValue(width));
    tree.emplace("PixelHeight", PropertyValue(height));
}

// The size as IFD0's ImageWidth and ImageLength hold it, of whatever type:
// the summary's kind rules decide whether it is a size.
void addIfd0Size(PropertyDict& tree)
{
    const auto tiff = tree.find("{TIFF}");
    if (tiff == tree.end() || tiff->second.dict() == nullptr)
        return;
    const PropertyDict& ifd0 = *tiff->second.dict();
    const auto width = ifd0.find("ImageWidth");
    const auto height = ifd0.find("ImageLength");
    if (width != ifd0.end() && height != ifd0.end()) {
        tree.emplace("PixelWidth", width->second);
        tree.emplace("PixelHeight", height->second);
    }
}

// The size of a TIFF's primary image (the first of IFD0 and the SubIFDs
// whose NewSubfileType is 0, else IFD0), as its tags hold it.
void addPrimaryTiffSize(const Exiv2::ExifData& exifData, PropertyDict& tree)
{
    std::string primary = "Image";
    for (int i = 0; i <= 9; ++i) {
        const std::string group = i == 0 ? "Image" : "SubImage" + std::to_string(i);
        const auto type = exifData.findKey(Exiv2::ExifKey("Exif." + group + ".NewSubfileType"));
        if (type != exifData.end() && firstInteger(type->value()) == 0) {
            primary = group;
            break;
        }
    }
    const auto width = exifData.findKey(Exiv2::ExifKey("Exif." + primary + ".ImageWidth"));
    const auto height = exifData.findKey(Exiv2::ExifKey("Exif." + primary + ".ImageLength"));
    if (width != exifData.end() && height != exifData.end()) {
        tree.emplace("PixelWidth", propertyOf(width->value(), false, maxReadElements));
        tree.emplace("PixelHeight", propertyOf(height->value(), false, maxReadElements));
    }
}

// A JPEG: the Exif block and the frame size from our segment walk. One
// that holds neither holds no image we can describe.
bool jpegTree(const ByteReader& file, PropertyDict& tree, std::string& error)
{
    JpegSegments segments;
    if (!walkJpegSegments(file, segments) || (!segments.exif && !segments.width)) {
        error = "no Exif data and no frame header";
        return false;
    }
    if (segments.width && segments.height && *segments.width > 0 && *segments.height > 0)
        addSize(*segments.width, *segments.height, tree);
    const Exiv2::ExifData exifData = segments.exif
                                         ? decodeExif(segments.exif->data(), segments.exif->size())
                                         : Exiv2::ExifData();
    addExifData(exifData, tree);
    return true;
}

// HEIF, HEIC, AVIF: the Exif item and the primary image's size from our
// box walk of the `meta` box.
bool heifTree(const ByteReader& file, PropertyDict& tree, std::string& error)
{
    HeifMetadata heif;
    if (!readHeifMetadata(file, heif) || (!heif.exif && !heif.width)) {
        error = "no readable meta box";
        return false;
    }
    if (heif.width && heif.height && *heif.width > 0 && *heif.height > 0)
        addSize(*heif.width, *heif.height, tree);
    const Exiv2::ExifData exifData =
        heif.exif ? decodeExif(heif.exif->data(), heif.exif->size()) : Exiv2::ExifData();
    addExifData(exifData, tree);
    return true;
}

// BigTIFF, and a classic TIFF too damaged for Exiv2's reader: IFD0 and the
// Exif IFD rewritten as a compact classic TIFF block; the image size is
// IFD0's ImageWidth and ImageLength, 64-bit values included.
bool compactTiffTree(const ByteReader& file, PropertyDict& tree, std::string& error)
{
    CompactTiff compact;
    if (!compactTiff(file, compact)) {
        error = "unreadable TIFF directory";
        return false;
    }
    const Exiv2::ExifData exifData = decodeExif(compact.block.data(), compact.block.size());
    addExifData(exifData, tree, compact.wide);
    addIfd0Size(tree);
    return true;
}

// PNG: the size from IHDR; the Exif block of an eXIf chunk (a block that is
// no TIFF structure costs its entries, not the file), else whatever Exiv2's
// reader finds in the text chunks.
bool pngTree(const std::string& path, const ByteReader& file, PropertyDict& tree,
             std::string& error)
{
    ImageHeader png;
    if (!readPngHeader(file, png)) {
        error = "no PNG header";
        return false;
    }
    if (png.width > 0)
        addSize(png.width, png.height, tree);
    if (png.exif) {
        addExifData(decodeExif(png.exif->data(), png.exif->size()), tree);
        return true;
    }
    Exiv2::ExifData exifData;
    try {
        Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(path));
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(std::move(io));
        if (image.get() != nullptr && image->imageType() == Exiv2::ImageType::png) {
            image->readMetadata();
            exifData = image->exifData();
        }
    } catch (const Exiv2::AnyError&) {
        exifData.clear();
    }
    addExifData(exifData, tree);
    return true;
}

// Formats without camera metadata: the size from their own header.
bool headerTree(const ByteReader& file, ContainerKind kind, PropertyDict& tree, std::string& error)
{
    ImageHeader header;
    bool read = false;
    switch (kind) {
    case ContainerKind::bmp: read = readBmpHeader(file, header); break;
    case ContainerKind::icon: read = readIconHeader(file, header); break;
    case ContainerKind::pcx: read = readPcxHeader(file, header); break;
    case ContainerKind::netpbm: read = readNetpbmHeader(file, header); break;
    case ContainerKind::j2k: read = readJ2kCodestreamHeader(file, header); break;
    default: break;
    }
    if (!read || header.width <= 0) {
        error = "no image header";
        return false;
    }
    addSize(header.width, header.height, tree);
    addExifData(Exiv2::ExifData(), tree);
    return true;
}

// JP2/JPX: the size from ihdr (or the codestream), the Exif uuid box.
bool jp2Tree(const ByteReader& file, PropertyDict& tree, std::string& error)
{
    ImageHeader jp2;
    if (!readJp2Header(file, jp2) || (jp2.width <= 0 && !jp2.exif)) {
        error = "no JPEG 2000 header";
        return false;
    }
    if (jp2.width > 0)
        addSize(jp2.width, jp2.height, tree);
    addExifData(jp2.exif ? decodeExif(jp2.exif->data(), jp2.exif->size()) : Exiv2::ExifData(), tree);
    return true;
}

// EPS: the size from the PostScript comments, the Exif block of the
// Photoshop section, else of the TIFF preview.
bool epsTree(const ByteReader& file, PropertyDict& tree, std::string& error)
{
    EpsMetadata eps;
    if (!readEpsMetadata(file, eps) || (!eps.width && eps.exif.empty() && !eps.previewTiff)) {
        error = "no EPS size or metadata";
        return false;
    }
    if (eps.width && eps.height)
        addSize(*eps.width, *eps.height, tree);
    Exiv2::ExifData exifData;
    if (!eps.exif.empty())
        exifData = decodeExif(eps.exif.data(), eps.exif.size());
    else if (eps.previewTiff)
        exifData = decodeExif(eps.previewTiff->data(), eps.previewTiff->size());
    addExifData(exifData, tree);
    return true;
}

// A CR3 that Exiv2's reader refuses (stripped test files, for one): IFD0
// from the CMT1 box, the Exif IFD from CMT2, whose tags Exiv2 decodes as
// the first IFD of their TIFF structure and are named here as Exif tags.
bool cr3BoxTree(const ByteReader& file, PropertyDict& tree)
{
    Cr3Metadata cr3;
    if (!readCr3Metadata(file, cr3))
        return false;
    Exiv2::ExifData exifData;
    if (cr3.ifd0)
        exifData = decodeExif(cr3.ifd0->data(), cr3.ifd0->size());
    if (cr3.exif) {
        const Exiv2::ExifData second = decodeExif(cr3.exif->data(), cr3.exif->size());
        for (const Exiv2::Exifdatum& datum : second)
            if (datum.groupName() == "Image")
                exifData.add(Exiv2::ExifKey(datum.tag(), "Photo"), &datum.value());
    }
    addExifData(exifData, tree);
    return true;
}

// Exiv2's readers for video containers are never run, whatever the first
// bytes made of the file.
// Their headers (riffvideo.hpp 20, matroskavideo.hpp 21, quicktimevideo.hpp
// 22, asfvideo.hpp 24) are not part of exiv2.hpp and do not compile on
// their own in 0.27.6, so the numbers are written here.
bool isVideoType(int type)
{
    constexpr int riff = 20, mkv = 21, qtime = 22, asf = 24;
    return type == riff || type == mkv || type == qtime || type == asf;
}

// Every other file: Exiv2's own image readers, LibRaw for a camera RAW's size.
bool exiv2Tree(const std::string& path, const ByteReader& file, ContainerKind kind,
               PropertyDict& tree, std::string& error)
{
    if (kind == ContainerKind::cr3) {
        // Exiv2 reads CR3 files; our box walk stands in where it cannot.
        try {
            if (exiv2Tree(path, file, ContainerKind::other, tree, error))
                return true;
        } catch (const Exiv2::AnyError&) {
        }
        tree.clear();
        if (cr3BoxTree(file, tree))
            return true;
        error = "unreadable CR3 metadata";
        return false;
    }
    if (!fileWithinLimits(path)) {
        error = "file structure nested beyond the supported depth";
        return false;
    }
    if (kind == ContainerKind::tiff && tiffValueBytes(file) > maxTiffValueBytes)
        return compactTiffTree(file, tree, error);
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
        addSize(rawWidth, rawHeight, tree);
        return true;
    }
    if (isVideoType(image->imageType())) {
        error = "a video container";
        return false;
    }
    if (image->imageType() == Exiv2::ImageType::xmp) {
        error = "an XMP packet, not an image";
        return false;
    }
    image->readMetadata();

    if (mayBeRaw(image->imageType()) && rawFullSize(path, rawWidth, rawHeight))
        addSize(rawWidth, rawHeight, tree);
    else if (image->imageType() == Exiv2::ImageType::tiff)
        addPrimaryTiffSize(image->exifData(), tree);
    else if (image->pixelWidth() > 0 && image->pixelHeight() > 0)
        addSize(image->pixelWidth(), image->pixelHeight(), tree);
    addExifData(image->exifData(), tree);
    return true;
}

bool buildTree(const std::string& path, PropertyDict& tree, std::string& error)
{
    FileView view;
    if (!view.open(path)) {
        error = "cannot open the file";
        return false;
    }
    const ByteReader file = view.bytes();
    const ContainerKind kind = containerKind(file);
    switch (kind) {
    case ContainerKind::video:
        error = "a video container";
        return false;
    case ContainerKind::jpeg:
        return jpegTree(file, tree, error);
    case ContainerKind::heif:
        return heifTree(file, tree, error);
    case ContainerKind::bigTiff:
        return compactTiffTree(file, tree, error);
    case ContainerKind::png:
        return pngTree(path, file, tree, error);
    case ContainerKind::bmp:
    case ContainerKind::icon:
    case ContainerKind::pcx:
    case ContainerKind::netpbm:
    case ContainerKind::j2k:
        return headerTree(file, kind, tree, error);
    case ContainerKind::jp2:
        return jp2Tree(file, tree, error);
    case ContainerKind::eps:
        return epsTree(file, tree, error);
    case ContainerKind::tiff:
    case ContainerKind::cr3:
    case ContainerKind::other:
        break;
    }
    return exiv2Tree(path, file, kind, tree, error);
}

} // namespace

std::string asciiTagText(const std::uint8_t* bytes, std::size_t size)
{
    const std::uint8_t* end = std::find(bytes, bytes + size, std::uint8_t{0});
    // Cameras pad text to a fixed width with spaces: the padding is no part
    // of the value (one camera model, not two).
    while (end > bytes && end[-1] == ' ')
        --end;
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
