// SPDX-License-Identifier: GPL-3.0-or-later
// The rawkiln entry: reads the arguments, answers command lines it cannot
// use, runs the probe command, hands decode requests to the decode command
// and gives the exit status (0, 1 or 2).
#pragma once

#include "engine/raw_engine.h"

#include "cli/streams.h"

namespace rawkiln {

inline constexpr const char* kGeneralUsage =
    "Usage: rawkiln probe <input-raw> | decode <input-raw> <output.kvt16>\n";
inline constexpr const char* kDecodeUsage =
    "Usage: rawkiln decode <input-raw> <output.kvt16> [--decoder 9] [--luma-nr 0..1] "
    "[--color-nr 0..1] [--sharpness 0..1] [--contrast 0..1] [--detail 0..3] [--moire 0..3] "
    "[--local-tone 0..1] [--boost 0..1] [--boost-shadow 0..2] [--gamut on|off] "
    "[--lens-correction on|off]\n";

int runRawkiln(int argc, char** argv, RawEngine& engine, Streams streams = {});

}  // namespace rawkiln
