// SPDX-License-Identifier: GPL-3.0-or-later
// The two reports rawkiln prints and the JSON line that carries them.
//
// The filter state report (28 entries) describes an opened filter: sizes,
// decoder versions, which adjustments it supports and their amounts. The
// probe failure report (8 entries) stands in for it when a file cannot be
// opened. printJson writes either as one compact JSON line on standard
// output, or the fixed fallback line when the report cannot be serialised.
#pragma once

#include "engine/raw_engine.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace rawkiln {

// A report: text keys, values of five kinds (boolean, unsigned integer,
// 32-bit float, string, array of strings). Amounts are held as 32-bit floats
// so that they are written with the shortest digits of the float itself.
using Report = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool,
                                    std::int64_t, std::uint64_t, float>;

inline constexpr const char* kJsonFallbackLine =
    "{\"ok\":false,\"supported\":false,\"error\":\"JSON serialization failed\"}\n";

// Reads the filter only; calls no setter.
Report rawFilterState(const RawFilter& filter, bool supported, std::uint32_t width,
                      std::uint32_t height);

// `error` may be null ("unknown error" is then reported).
Report probeFailureReport(const char* error);

// One line on `out`: the report as compact JSON and a newline, or the
// fallback line. Writes are not checked and nothing is flushed.
void printJson(const Report& report, std::FILE* out = stdout);

}  // namespace rawkiln
