// SPDX-License-Identifier: GPL-3.0-or-later
// The value type of a property tree: what an image property source delivers
// for one image, and what the summary rules read.
//
// A property value is text, a number (holding either a signed 64-bit integer
// or a double), an array of values, a dictionary from text keys to values, or
// "other" data that no rule accepts (undefined bytes, for instance).
// The kind tests below decide whether a value may be used as text, integer,
// real or integer array; each answers "no" instead of converting loosely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class PropertyValue;

using PropertyArray = std::vector<PropertyValue>;
using PropertyDict = std::map<std::string, PropertyValue>;

// A number as the source delivered it: an integer or a real, never both.
struct PropertyNumber {
    std::variant<std::int64_t, double> value;
};

// Data of a kind no rule reads (raw bytes, comments, dictionaries whose keys
// are not text). Only its size is kept, for diagnostics.
struct PropertyOther {
    std::size_t byteCount = 0;
};

class PropertyValue {
public:
    using Storage =
        std::variant<std::string, PropertyNumber, PropertyArray, PropertyDict, PropertyOther>;

    PropertyValue() : storage_(PropertyOther{}) {}
    PropertyValue(std::string text) : storage_(std::move(text)) {}
    PropertyValue(const char* text) : storage_(std::string(text)) {}
    PropertyValue(std::int64_t integer) : storage_(PropertyNumber{integer}) {}
    PropertyValue(int integer) : storage_(PropertyNumber{std::int64_t{integer}}) {}
    PropertyValue(double real) : storage_(PropertyNumber{real}) {}
    PropertyValue(PropertyArray array) : storage_(std::move(array)) {}
    PropertyValue(PropertyDict dict) : storage_(std::move(dict)) {}
    PropertyValue(PropertyOther other) : storage_(other) {}

    const Storage& storage() const { return storage_; }

    const std::string* text() const { return std::get_if<std::string>(&storage_); }
    const PropertyNumber* number() const { return std::get_if<PropertyNumber>(&storage_); }
    const PropertyArray* array() const { return std::get_if<PropertyArray>(&storage_); }
    const PropertyDict* dict() const { return std::get_if<PropertyDict>(&storage_); }
    bool isOther() const { return std::holds_alternative<PropertyOther>(storage_); }

private:
    Storage storage_;
};

// Kind tests. Each gives a value only when the property is of that kind.

// Text of any length, empty included. A number is never text.
const std::string* asText(const PropertyValue& value);

// A number that converts to a signed 64-bit integer without loss: any integer,
// or a real with no fractional part inside the range (3.0 reads as 3).
std::optional<std::int64_t> asInteger(const PropertyValue& value);

// A number that converts to a double without loss: any finite real, or an
// integer that a double holds exactly. Infinite and NaN reals are refused.
std::optional<double> asReal(const PropertyValue& value);

// An array whose every element is an integer in the sense of asInteger.
// A lone number is not an array; one bad element refuses the whole array.
std::optional<std::vector<std::int64_t>> asIntegerArray(const PropertyValue& value);
