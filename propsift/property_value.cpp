// SPDX-License-Identifier: GPL-3.0-or-later
// Kind tests of the property value type: when a property value may be read as
// text, integer, real or integer array. Conversions are exact or refused.
#include "propsift/property_value.h"

#include <cmath>

namespace {

// 2^63 as a double: the first value above the signed 64-bit range.
constexpr double twoPow63 = 9223372036854775808.0;

std::optional<std::int64_t> integerFromReal(double real)
{
    if (!std::isfinite(real) || real != std::trunc(real))
        return std::nullopt;
    if (real < -twoPow63 || real >= twoPow63)
        return std::nullopt;
    return static_cast<std::int64_t>(real);
}

std::optional<double> realFromInteger(std::int64_t integer)
{
    const double real = static_cast<double>(integer);
    // Rounding may carry the value to 2^63, which has no int64 to compare with.
    if (real >= twoPow63)
        return std::nullopt;
    if (static_cast<std::int64_t>(real) != integer)
        return std::nullopt;
    return real;
}

} // namespace

const std::string* asText(const PropertyValue& value)
{
    return value.text();
}

std::optional<std::int64_t> asInteger(const PropertyValue& value)
{
    const PropertyNumber* number = value.number();
    if (number == nullptr)
        return std::nullopt;
    if (const auto* integer = std::get_if<std::int64_t>(&number->value))
        return *integer;
    return integerFromReal(std::get<double>(number->value));
}

std::optional<double> asReal(const PropertyValue& value)
{
    const PropertyNumber* number = value.number();
    if (number == nullptr)
        return std::nullopt;
    if (const auto* integer = std::get_if<std::int64_t>(&number->value))
        return realFromInteger(*integer);
    const double real = std::get<double>(number->value);
    if (!std::isfinite(real))
        return std::nullopt;
    return real;
}

std::optional<std::vector<std::int64_t>> asIntegerArray(const PropertyValue& value)
{
    const PropertyArray* array = value.array();
    if (array == nullptr)
        return std::nullopt;
    std::vector<std::int64_t> integers;
    integers.reserve(array->size());
    for (const PropertyValue& element : *array) {
        const auto integer = asInteger(element);
        if (!integer)
            return std::nullopt;
        integers.push_back(*integer);
    }
    return integers;
}
