// SPDX-License-Identifier: GPL-3.0-or-later
// The eighteen summary rules and their text forms (integer, real, exposure).
// Each rule looks one key up in its source dictionary, checks the value's
// kind, and adds at most one entry; rules never overwrite each other.
#include "propsift/summary_rules.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

namespace {

// Magnitudes above 2^53 are printed in exponent form by realText. A rounded reciprocal must stay
// below 2^63, because that is where a signed 64-bit cast would overflow.
constexpr double twoPow53 = 9007199254740992.0;
constexpr double twoPow63 = 9223372036854775808.0;

// Gives a pointer into `source`, which stays valid only while that dictionary lives unchanged.
// Gives null when the key is absent.
const PropertyValue* lookUp(const PropertyDict& source, const char* key)
{
    const auto found = source.find(key);
    return found == source.end() ? nullptr : &found->second;
}

// An entry is added only when the value is text. Since emplace never replaces an existing key, the
// first rule to write a key would keep it. Every rule in buildSummary writes its own key, though,
// so none collide.
void textRule(MetadataSummary& out, const PropertyDict& source, const char* key,
              const char* outKey)
{
    const PropertyValue* value = lookUp(source, key);
    if (value == nullptr)
        return;
    if (const std::string* text = asText(*value))
        out.emplace(outKey, *text);
}

void integerRule(MetadataSummary& out, const PropertyDict& source, const char* key,
                 const char* outKey)
{
    const PropertyValue* value = lookUp(source, key);
    if (value == nullptr)
        return;
    if (const auto integer = asInteger(*value))
        out.emplace(outKey, integerText(*integer));
}

// Only the first element of an integer array counts. An empty array, or a value that is not an
// integer array, gives no "iso" entry.
void isoRule(MetadataSummary& out, const PropertyDict& exif)
{
    const PropertyValue* value = lookUp(exif, "ISOSpeedRatings");
    if (value == nullptr)
        return;
    const auto integers = asIntegerArray(*value);
    if (integers && !integers->empty())
        out.emplace("iso", integerText(integers->front()));
}

void fNumberRule(MetadataSummary& out, const PropertyDict& exif)
{
    const PropertyValue* value = lookUp(exif, "FNumber");
    if (value == nullptr)
        return;
    if (const auto real = asReal(*value))
        out.emplace("fNumber", realText(*real));
}

// A non-real value and an exposure time that exposureText cannot express (such as 0) both give no
// entry.
void exposureRule(MetadataSummary& out, const PropertyDict& exif)
{
    const PropertyValue* value = lookUp(exif, "ExposureTime");
    if (value == nullptr)
        return;
    const auto real = asReal(*value);
    if (!real)
        return;
    if (const auto text = exposureText(*real))
        out.emplace("exposureTime", *text);
}

void focalLengthRule(MetadataSummary& out, const PropertyDict& exif)
{
    const PropertyValue* value = lookUp(exif, "FocalLength");
    if (value == nullptr)
        return;
    if (const auto real = asReal(*value))
        out.emplace("focalLength", realText(*real) + " mm");
}

// 0 maps to automatic. Every other integer, negative ones included, maps to manual.
void whiteBalanceRule(MetadataSummary& out, const PropertyDict& exif)
{
    const PropertyValue* value = lookUp(exif, "WhiteBalance");
    if (value == nullptr)
        return;
    if (const auto integer = asInteger(*value))
        out.emplace("wb", *integer == 0 ? "Auto white balance" : "Manual white balance");
}

// FilmMode is tried first. PhotoStyle is used only when FilmMode is absent or not text, and at
// most one "profile" entry is added.
void profileRule(MetadataSummary& out, const PropertyDict& maker)
{
    for (const char* key : {"FilmMode", "PhotoStyle"}) {
        const PropertyValue* value = lookUp(maker, key);
        if (value == nullptr)
            continue;
        if (const std::string* text = asText(*value)) {
            out.emplace("profile", *text);
            return;
        }
    }
}

// Without a precision argument, to_chars writes the shortest digits that read back as the same
// double. A conversion error yields an empty string.
std::string charsText(double value, std::chars_format format)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
    if (result.ec != std::errc())
        return {};
    return std::string(buffer, result.ptr);
}

} // namespace

// The dictionary is returned by value, so the caller gets a copy that is independent of `tree`.
PropertyDict subDictionary(const PropertyDict& tree, const std::string& key)
{
    const auto found = tree.find(key);
    if (found == tree.end())
        return {};
    if (const PropertyDict* dict = found->second.dict())
        return *dict;
    return {};
}

// 32 bytes hold the 20 characters of the most negative int64, so the error code is not checked.
std::string integerText(std::int64_t value)
{
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// For example, 4 prints in fixed form as "4" and gets ".0" added, giving "4.0". 0.5 stays "0.5".
// 0.00005 is below 1e-4 and prints in exponent form as "5e-05".
std::string realText(double value)
{
    if (value == 0.0)
        return "0.0"; // also for -0.0, which is not a negative value
    const double magnitude = std::fabs(value);
    if (magnitude < 0.0001 || magnitude > twoPow53)
        return charsText(value, std::chars_format::scientific);
    std::string text = charsText(value, std::chars_format::fixed);
    if (text.find('.') == std::string::npos)
        text += ".0";
    return text;
}

std::optional<std::string> exposureText(double seconds)
{
    if (!(seconds < 1.0))
        return realText(seconds) + "s";
    const double reciprocal = std::round(1.0 / seconds);
    if (!std::isfinite(reciprocal) || reciprocal < -twoPow63 || reciprocal >= twoPow63)
        return std::nullopt;
    return "1/" + integerText(static_cast<std::int64_t>(reciprocal));
}

// The three output dictionaries are overwritten with copies before any rule runs, so whatever the
// caller held in them is lost.
MetadataSummary buildSummary(const PropertyDict& tree, PropertyDict& exif, PropertyDict& tiff,
                             PropertyDict& maker)
{
    exif = subDictionary(tree, "{Exif}");
    tiff = subDictionary(tree, "{TIFF}");
    maker = subDictionary(tree, "{MakerNote}");

    MetadataSummary out;
    textRule(out, tiff, "Make", "make");                          // 1
    textRule(out, tiff, "Model", "model");                        // 2
    textRule(out, tiff, "Software", "software");                  // 3
    textRule(out, tiff, "DateTime", "dateTime");                  // 4
    isoRule(out, exif);                                           // 5
    fNumberRule(out, exif);                                       // 6
    exposureRule(out, exif);                                      // 7
    focalLengthRule(out, exif);                                   // 8
    textRule(out, exif, "LensModel", "lensModel");                // 9
    textRule(out, exif, "DateTimeOriginal", "dateTimeOriginal");  // 10
    integerRule(out, exif, "PixelXDimension", "pixelW");          // 11
    integerRule(out, exif, "PixelYDimension", "pixelH");          // 12
    whiteBalanceRule(out, exif);                                  // 13
    integerRule(out, tree, "PixelWidth", "imgW");                 // 14
    integerRule(out, tree, "PixelHeight", "imgH");                // 15
    integerRule(out, tiff, "Orientation", "orientation");         // 16
    integerRule(out, exif, "FocalLenIn35mmFilm", "focalLength35mm"); // 17
    profileRule(out, maker);                                      // 18
    return out;
}

// Does the same work as the overload above, with the sub-dictionaries held in locals and discarded
// afterwards.
MetadataSummary buildSummary(const PropertyDict& tree)
{
    PropertyDict exif;
    PropertyDict tiff;
    PropertyDict maker;
    return buildSummary(tree, exif, tiff, maker);
}
