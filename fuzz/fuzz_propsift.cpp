// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: propsift's property source and summary rules on arbitrary
// bytes. The bytes go through the bounded nesting pre-check, then are read
// from a scratch file by Exiv2 (and LibRaw for camera RAW sizes) into the
// property tree, which the rules reduce to the summary and which is then
// serialised like the command does.
#include "propsift/exiv2_property_source.h"
#include "propsift/structure_guards.h"
#include "propsift/summary_rules.h"
#include "fuzz_temp_file.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static fuzzing::TempFile file(".img");
    const std::vector<std::uint8_t> bytes(data, data + size);
    (void)nestingWithinLimits(bytes);
    if (!file.write(data, size)) return 0;

    PropertyDict tree;
    std::string error;
    if (!readPropertyTree(file.path(), tree, error)) return 0;
    PropertyDict exif, tiff, maker;
    const MetadataSummary summary = buildSummary(tree, exif, tiff, maker);
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : summary) object[key] = value;
    // Every text of the summary must be valid UTF-8: dump() throws otherwise,
    // and an exception escaping here is a finding.
    (void)object.dump();
    return 0;
}
