// SPDX-License-Identifier: GPL-3.0-or-later
// Opening a RAW file as an engine filter, and choosing its decoder version.
#pragma once

#include "engine/raw_engine.h"

#include <memory>
#include <optional>
#include <string>

namespace rawkiln {

inline constexpr const char* kErrorMissingPath = "missing RAW path";
inline constexpr const char* kErrorCouldNotOpen = "CIRAWFilter could not open file";

// Gives the filter for `path`, or nothing with `error` set to one of the two
// texts above. `path` may be null. On success `error` is left untouched.
std::unique_ptr<RawFilter> makeRawFilter(RawEngine& engine, const char* path,
                                         const char** error);

// Sets the filter's decoder version from `requested` (may be null or empty)
// or from the preference "9", then "9.dng"; gives the version now held.
std::optional<std::string> selectDecoderVersion(RawFilter& filter, const char* requested);

}  // namespace rawkiln
