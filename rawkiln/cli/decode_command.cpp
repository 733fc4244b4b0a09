// SPDX-License-Identifier: GPL-3.0-or-later
// rawkiln decode <input-raw> <output.kvt16> [options]
//
// Phases, the first failure ending the run with status 1 and one message on
// standard error: read the options, open the input, configure the filter,
// develop and quantise, write the KVT16 file, print the report (status 0).
// The options are read and applied by decode_options.cpp.
#include "cli/decode_command.h"

#include "cli/decode_options.h"
#include "cli/kvt16_writer.h"
#include "cli/raw_open.h"
#include "cli/render.h"
#include "cli/report.h"

#include <cstdio>
#include <new>

namespace rawkiln {

namespace {

int decodePhases(const char* inputPath, const char* outputPath, int argc, char** argv,
                 int firstOption, RawEngine& engine, Streams streams)
{
    const DecodeOptions options = parseDecodeOptions(argc, argv, firstOption);

    const char* error = nullptr;
    std::unique_ptr<RawFilter> filter = makeRawFilter(engine, inputPath, &error);
    if (!filter) {
        std::fprintf(streams.err, "%s\n", error);
        return 1;
    }
    applyDecodeOptions(*filter, options);

    RenderedImage rendered;
    if (!renderToFloatRgba(*filter, engine, rendered, streams.err)) {
        return 1;
    }
    Rgb16Image samples;
    if (!quantizeRendered(rendered, samples, streams.err)) {
        return 1;
    }
    if (!writeKvt16File(outputPath, samples.width, samples.height, samples.samples.get(),
                        streams.err)) {
        return 1;
    }
    printJson(rawFilterState(*filter, true, samples.width, samples.height), streams.out);
    return 0;
}

}  // namespace

int runDecode(const char* inputPath, const char* outputPath, int argc, char** argv,
              int firstOption, RawEngine& engine, Streams streams)
{
    // The image's own buffers are checked where they are made; this is for
    // the small ones along the way (the filter, its settings, paths).
    try {
        return decodePhases(inputPath, outputPath, argc, argv, firstOption, engine, streams);
    } catch (const std::bad_alloc&) {
        std::fputs(kMessageOutOfMemory, streams.err);
        return 1;
    }
}

}  // namespace rawkiln
