// SPDX-License-Identifier: GPL-3.0-or-later
// The decode command: option words into a record, the filter configured from
// it in a fixed order (decode_options.h), the image developed, quantised,
// written as KVT16, and the filter state report printed.
#pragma once

#include "engine/raw_engine.h"
#include "cli/streams.h"

namespace rawkiln {

int runDecode(const char* inputPath, const char* outputPath, int argc, char** argv,
              int firstOption, RawEngine& engine, Streams streams = {});

}  // namespace rawkiln
