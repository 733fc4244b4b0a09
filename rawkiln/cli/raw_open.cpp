// SPDX-License-Identifier: GPL-3.0-or-later
// makeRawFilter: the path becomes an engine filter or an error text.
// selectDecoderVersion: the user's request when the filter offers it, else
// the preferred current pipelines "9" (RAW files) and "9.dng" (DNG files).
#include "cli/raw_open.h"

#include <algorithm>
#include <vector>

namespace rawkiln {

namespace {

bool listHolds(const std::vector<std::string>& list, const std::string& name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::unique_ptr<RawFilter> makeRawFilter(RawEngine& engine, const char* path,
                                         const char** error)
{
    if (path == nullptr || path[0] == '\0') {
        *error = kErrorMissingPath;
        return nullptr;
    }
    // The path goes to the engine unchanged: relative paths count from the
    // working directory, and nothing is tested beforehand.
    std::unique_ptr<RawFilter> filter = engine.filterWithImagePath(path);
    if (!filter) {
        *error = kErrorCouldNotOpen;
        return nullptr;
    }
    return filter;
}

std::optional<std::string> selectDecoderVersion(RawFilter& filter, const char* requested)
{
    const std::vector<std::string> list =
        filter.supportedDecoderVersions().value_or(std::vector<std::string>{});

    if (requested != nullptr && requested[0] != '\0') {
        const std::string wanted(requested);
        if (listHolds(list, wanted)) {
            filter.setDecoderVersion(wanted);
            return wanted;
        }
    }
    for (const char* preferred : {"9", "9.dng"}) {
        if (listHolds(list, preferred)) {
            filter.setDecoderVersion(preferred);
            return std::string(preferred);
        }
    }
    return filter.decoderVersion();
}

}  // namespace rawkiln
