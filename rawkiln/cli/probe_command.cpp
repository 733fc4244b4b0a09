// SPDX-License-Identifier: GPL-3.0-or-later
// rawkiln probe <input-raw>: opens the file, chooses the decoder version,
// asks for the output image and prints the filter state report (or the
// failure report). Always status 0.
#include "cli/probe_command.h"

#include "cli/raw_open.h"
#include "cli/report.h"
#include "base/whole_pixels.h"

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

}  // namespace rawkiln
