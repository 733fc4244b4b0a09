// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the RAW engine's opening and the probe report on arbitrary
// bytes, written to a scratch file and probed as `rawkiln probe` does
// (open, decoder version, output image extent, report to /dev/null).
#include "engine/libraw/libraw_engine.h"
#include "cli/dispatch.h"
#include "cli/probe_command.h"
#include "fuzz_temp_file.h"

#include <cstdint>
#include <cstdio>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static fuzzing::TempFile file(".raw");
    static std::unique_ptr<rawkiln::RawEngine> engine = rawkiln::makeLibRawEngine();
    static std::FILE* devnull = std::fopen("/dev/null", "w");
    if (!file.write(data, size)) return 0;
    rawkiln::runProbe(file.path().c_str(), *engine, rawkiln::Streams{devnull, devnull});
    return 0;
}
