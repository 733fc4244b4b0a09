// Dispatch of the rawkiln command line, and the probe flow.
//
//   rawkiln probe <input-raw>                 -> one JSON line, status 0
//   rawkiln decode <input-raw> <out> [opts]   -> see decode_command.cpp
#include "rawkiln_command.h"

#include "decode_command.h"
#include "raw_open.h"
#include "report.h"
#include "whole_pixels.h"

#include <cstring>

namespace rawkiln {

int runProbe(const char* path, RawEngine& engine, Streams streams)
{
    const char* error = nullptr;
    std::unique_ptr<RawFilter> filter = makeRawFilter(engine, path, &error);
    if (!filter) {
        printJson(probeFailureReport(error), streams.out);
        return 0;
    }

    // The decoder version is chosen before the output image is asked for, so
    // that the image and the report describe the chosen pipeline.
    selectDecoderVersion(*filter, nullptr);

    const std::shared_ptr<const RawImage> image = filter->outputImage();
    const RawRect extent = image ? image->extent() : kRectZero;
    const RawSize native = filter->nativeSize();

    const std::uint32_t width = wholePixels(rectWidth(extent));
    const std::uint32_t height = wholePixels(rectHeight(extent));
    const std::uint32_t nativeWidth = wholePixels(native.width);
    const std::uint32_t nativeHeight = wholePixels(native.height);

    // Both dimensions come from the same source, never one from each.
    const bool extentUsable = width != 0 && height != 0;
    const std::uint32_t reportWidth = extentUsable ? width : nativeWidth;
    const std::uint32_t reportHeight = extentUsable ? height : nativeHeight;

    printJson(rawFilterState(*filter, image != nullptr, reportWidth, reportHeight), streams.out);
    return 0;
}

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
