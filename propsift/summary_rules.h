// SPDX-License-Identifier: GPL-3.0-or-later
// The metadata summary: eighteen rules that reduce the property tree of one
// image to a flat map of texts (make, model, dates, ISO, f-number, exposure,
// focal lengths, lens, pixel sizes, white balance, orientation, profile).
//
// The rules read the tree's top level and three sub-dictionaries: "{Exif}",
// "{TIFF}" and "{MakerNote}". A key that is absent or holds a value of the
// wrong kind gives no entry; nothing here fails, reads files or prints.
#pragma once

#include "propsift/property_value.h"

#include <cstdint>
#include <map>
#include <string>

using MetadataSummary = std::map<std::string, std::string>;

// The sub-dictionary stored under `key` of the tree, or an empty dictionary
// when the key is absent or holds anything but a text-keyed dictionary.
PropertyDict subDictionary(const PropertyDict& tree, const std::string& key);

// Applies the rules in order. The three sub-dictionaries it reads are handed
// back through exif, tiff and maker for callers that keep them.
MetadataSummary buildSummary(const PropertyDict& tree, PropertyDict& exif, PropertyDict& tiff,
                             PropertyDict& maker);
MetadataSummary buildSummary(const PropertyDict& tree);

// Text forms of the summary.
// Decimal digits, leading minus for a negative value.
std::string integerText(std::int64_t value);
// Shortest digits that read back as the same double, plain decimal with at
// least one digit after the point (4 gives "4.0"), for magnitudes 1e-4 to
// 2^53 and zero; outside that range the shortest exponent form ("1e-05").
std::string realText(double value);
// "1/N" for t < 1 (N the reciprocal rounded half away from zero), else the
// real text followed by "s". No text (nullopt) when the rounded reciprocal
// is not a finite signed 64-bit value: an exposure time of 0, or below about
// 1.08e-19 in magnitude.
std::optional<std::string> exposureText(double seconds);
