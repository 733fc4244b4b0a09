// SPDX-License-Identifier: GPL-3.0-or-later
// Reads a lens entry's <calibration> blocks as lensfun's parser does and
// adds their records to the lens (see lensfun_calibration.h).
#include "lens/lensfun_calibration.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <lensfun.h>

namespace rawkiln {

namespace {

struct Attribute {
    std::string_view name;
    std::string_view value;
};

// One self-closing element: its name and attributes.
struct Tag {
    std::string_view name;
    std::vector<Attribute> attributes;
};

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

void skipSpace(std::string_view text, std::size_t& at)
{
    while (at < text.size() && isSpace(text[at])) {
        ++at;
    }
}

// The self-closing tag that starts at text[at] ('<'); `at` moves past it.
// False for anything else (an end tag, an element with content, an entity,
// a malformed attribute).
bool readTag(std::string_view text, std::size_t& at, Tag& tag)
{
    std::size_t p = at + 1;
    const std::size_t nameStart = p;
    while (p < text.size() && isNameChar(text[p])) {
        ++p;
    }
    tag.name = text.substr(nameStart, p - nameStart);
    tag.attributes.clear();
    if (tag.name.empty()) {
        return false;
    }
    for (;;) {
        skipSpace(text, p);
        if (p + 1 < text.size() && text[p] == '/' && text[p + 1] == '>') {
            at = p + 2;
            return true;
        }
        const std::size_t attrStart = p;
        while (p < text.size() && isNameChar(text[p])) {
            ++p;
        }
        if (p == attrStart) {
            return false;
        }
        Attribute a;
        a.name = text.substr(attrStart, p - attrStart);
        skipSpace(text, p);
        if (p >= text.size() || text[p] != '=') {
            return false;
        }
        ++p;
        skipSpace(text, p);
        if (p >= text.size() || (text[p] != '"' && text[p] != '\'')) {
            return false;
        }
        const char quote = text[p++];
        const std::size_t end = text.find(quote, p);
        if (end == std::string_view::npos) {
            return false;
        }
        a.value = text.substr(p, end - p);
        if (a.value.find_first_of("&<") != std::string_view::npos) {
            return false;
        }
        tag.attributes.push_back(a);
        p = end + 1;
    }
}

// atof() of the value, as lensfun converts every number it reads: the
// correctly rounded double, stored as float. from_chars gives the same
// double for a plain decimal number at a fraction of strtod's cost; any
// other form (leading space or '+', hexadecimal, trailing text) goes to
// strtod itself.
float number(std::string_view value)
{
    double d = 0.0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), d);
    if (error == std::errc() && end == value.data() + value.size()) {
        return float(d);
    }
    const std::string text(value);
    return float(std::strtod(text.c_str(), nullptr));
}

struct Records {
    std::vector<lfLensCalibDistortion> distortion;
    std::vector<lfLensCalibTCA> tca;
    std::vector<lfLensCalibVignetting> vignetting;
    std::vector<lfLensCalibRealFocal> realFocal;
};

bool readDistortion(const Tag& tag, Records& out)
{
    lfLensCalibDistortion d;
    std::memset(&d, 0, sizeof d);
    for (const Attribute& a : tag.attributes) {
        if (a.name == "model") {
            if (a.value == "none") {
                d.Model = LF_DIST_MODEL_NONE;
            } else if (a.value == "poly3") {
                d.Model = LF_DIST_MODEL_POLY3;
            } else if (a.value == "poly5") {
                d.Model = LF_DIST_MODEL_POLY5;
            } else if (a.value == "ptlens") {
                d.Model = LF_DIST_MODEL_PTLENS;
            } else {
                return false;
            }
        } else if (a.name == "focal") {
            d.Focal = number(a.value);
        } else if (a.name == "a" || a.name == "k1") {
            d.Terms[0] = number(a.value);
        } else if (a.name == "b" || a.name == "k2") {
            d.Terms[1] = number(a.value);
        } else if (a.name == "c") {
            d.Terms[2] = number(a.value);
        } else {
            return false;
        }
    }
    out.distortion.push_back(d);
    return true;
}

bool readTca(const Tag& tag, Records& out)
{
    lfLensCalibTCA t;
    std::memset(&t, 0, sizeof t);
    t.Terms[0] = t.Terms[1] = 1.0f;
    for (const Attribute& a : tag.attributes) {
        if (a.name == "model") {
            if (a.value == "none") {
                t.Model = LF_TCA_MODEL_NONE;
            } else if (a.value == "linear") {
                t.Model = LF_TCA_MODEL_LINEAR;
            } else if (a.value == "poly3") {
                t.Model = LF_TCA_MODEL_POLY3;
            } else {
                return false;
            }
        } else if (a.name == "focal") {
            t.Focal = number(a.value);
        } else if (a.name == "kr" || a.name == "vr") {
            t.Terms[0] = number(a.value);
        } else if (a.name == "kb" || a.name == "vb") {
            t.Terms[1] = number(a.value);
        } else if (a.name == "cr") {
            t.Terms[2] = number(a.value);
        } else if (a.name == "cb") {
            t.Terms[3] = number(a.value);
        } else if (a.name == "br") {
            t.Terms[4] = number(a.value);
        } else if (a.name == "bb") {
            t.Terms[5] = number(a.value);
        } else {
            return false;
        }
    }
    out.tca.push_back(t);
    return true;
}

bool readVignetting(const Tag& tag, Records& out)
{
    lfLensCalibVignetting v;
    std::memset(&v, 0, sizeof v);
    for (const Attribute& a : tag.attributes) {
        if (a.name == "model") {
            if (a.value == "none") {
                v.Model = LF_VIGNETTING_MODEL_NONE;
            } else if (a.value == "pa") {
                v.Model = LF_VIGNETTING_MODEL_PA;
            } else {
                return false;
            }
        } else if (a.name == "focal") {
            v.Focal = number(a.value);
        } else if (a.name == "aperture") {
            v.Aperture = number(a.value);
        } else if (a.name == "distance") {
            v.Distance = number(a.value);
        } else if (a.name == "k1") {
            v.Terms[0] = number(a.value);
        } else if (a.name == "k2") {
            v.Terms[1] = number(a.value);
        } else if (a.name == "k3") {
            v.Terms[2] = number(a.value);
        } else {
            return false;
        }
    }
    out.vignetting.push_back(v);
    return true;
}

bool readRealFocal(const Tag& tag, Records& out)
{
    lfLensCalibRealFocal r;
    std::memset(&r, 0, sizeof r);
    for (const Attribute& a : tag.attributes) {
        if (a.name == "focal") {
            r.Focal = number(a.value);
        } else if (a.name == "real-focal") {
            r.RealFocal = number(a.value);
        } else {
            return false;
        }
    }
    out.realFocal.push_back(r);
    return true;
}

// The records of one <calibration> block's content.
bool readBlock(std::string_view block, Records& out)
{
    Tag tag;
    for (std::size_t at = 0;;) {
        skipSpace(block, at);
        if (at >= block.size()) {
            return true;
        }
        if (block[at] != '<') {
            return false;  // text inside the block
        }
        if (block.substr(at, 4) == "<!--") {
            const std::size_t end = block.find("-->", at + 4);
            if (end == std::string_view::npos) {
                return false;
            }
            at = end + 3;
            continue;
        }
        if (!readTag(block, at, tag)) {
            return false;
        }
        bool ok = false;
        if (tag.name == "distortion") {
            ok = readDistortion(tag, out);
        } else if (tag.name == "tca") {
            ok = readTca(tag, out);
        } else if (tag.name == "vignetting") {
            ok = readVignetting(tag, out);
        } else if (tag.name == "real-focal-length") {
            ok = readRealFocal(tag, out);
        }
        if (!ok) {
            return false;
        }
    }
}

// The focal and aperture ranges the entry states itself (<focal> and
// <aperture>, attributes min, max and value), as lensfun's parser sets them
// before completing the lens; 0 where it states none. False for a tag it
// would refuse.
struct Ranges {
    float minFocal = 0, maxFocal = 0, minAperture = 0, maxAperture = 0;
};

bool readRange(std::string_view header, std::string_view name, float& low, float& high)
{
    std::string open(1, '<');
    open.append(name);
    for (std::size_t at = header.find(open); at != std::string_view::npos; at = header.find(open, at + 1)) {
        const char next = at + open.size() < header.size() ? header[at + open.size()] : '\0';
        if (!isSpace(next) && next != '/') {
            continue;
        }
        Tag tag;
        std::size_t p = at;
        if (!readTag(header, p, tag)) {
            return false;
        }
        for (const Attribute& a : tag.attributes) {
            if (a.name == "min") {
                low = number(a.value);
            } else if (a.name == "max") {
                high = number(a.value);
            } else if (a.name == "value") {
                low = high = number(a.value);
            } else {
                return false;
            }
        }
    }
    return true;
}

bool readCalibration(std::string_view element, Records& out)
{
    static constexpr std::string_view kOpen = "<calibration";
    static constexpr std::string_view kClose = "</calibration>";
    for (std::size_t at = element.find(kOpen); at != std::string_view::npos; at = element.find(kOpen, at)) {
        std::size_t p = at + kOpen.size();
        skipSpace(element, p);
        if (p < element.size() && element[p] == '/' && p + 1 < element.size() && element[p + 1] == '>') {
            at = p + 2;  // an empty block
            continue;
        }
        if (p >= element.size() || element[p] != '>') {
            return false;  // attributes, which lensfun refuses
        }
        const std::size_t end = element.find(kClose, p + 1);
        if (end == std::string_view::npos || !readBlock(element.substr(p + 1, end - p - 1), out)) {
            return false;
        }
        at = end + kClose.size();
    }
    return true;
}

}  // namespace

bool addCalibrationFromXml(std::string_view lensElement, lfLens& lens)
{
    Records records;
    Ranges ranges;
    const std::string_view header = lensElement.substr(0, lensElement.find("<calibration"));
    if (!readCalibration(lensElement, records) ||
        !readRange(header, "focal", ranges.minFocal, ranges.maxFocal) ||
        !readRange(header, "aperture", ranges.minAperture, ranges.maxAperture)) {
        return false;
    }
    // lensfun's parser adds each record as it meets it; the kinds are kept
    // in separate lists, so adding them kind by kind gives the same lens.
    for (const lfLensCalibDistortion& d : records.distortion) {
        lens.AddCalibDistortion(&d);
    }
    for (const lfLensCalibTCA& t : records.tca) {
        lens.AddCalibTCA(&t);
    }
    for (const lfLensCalibVignetting& v : records.vignetting) {
        lens.AddCalibVignetting(&v);
    }
    for (const lfLensCalibRealFocal& r : records.realFocal) {
        lens.AddCalibRealFocal(&r);
    }
    // lensfun completes a lens it has read (focal and aperture ranges) from
    // its name and its calibration data, where the entry states none. The
    // lens was completed without the data: its ranges go back to what the
    // entry states, and are completed again with the data.
    lens.MinFocal = ranges.minFocal;
    lens.MaxFocal = ranges.maxFocal;
    lens.MinAperture = ranges.minAperture;
    lens.MaxAperture = ranges.maxAperture;
    lens.GuessParameters();
    return true;
}

}  // namespace rawkiln
