// SPDX-License-Identifier: GPL-3.0-or-later
// Dispatch of the rawkiln command line.
//
//   rawkiln probe <input-raw>                 -> one JSON line, status 0 (probe_command.cpp)
//   rawkiln decode <input-raw> <out> [opts]   -> see decode_command.cpp
#include "cli/dispatch.h"

#include "cli/decode_command.h"
#include "cli/probe_command.h"

#include <cstring>

namespace rawkiln {

int runRawkiln(int argc, char** argv, RawEngine& engine, Streams streams)
{
    if (argc < 2) {
        std::fputs(kGeneralUsage, streams.err);
        return 2;
    }
    const char* command = argv[1];
    if (std::strcmp(command, "probe") == 0) {
        return runProbe(argc > 2 ? argv[2] : nullptr, engine, streams);
    }
    if (std::strcmp(command, "decode") == 0) {
        if (argc < 4) {
            std::fputs(kDecodeUsage, streams.err);
            return 2;
        }
        return runDecode(argv[2], argv[3], argc, argv, 4, engine, streams);
    }
    std::fprintf(streams.err, "Unknown command: %s\n", command);
    return 2;
}

}  // namespace rawkiln
