// SPDX-License-Identifier: GPL-3.0-or-later
// Command flow of propsift: check the argument, read the property tree of
// the file's first image, reduce it to the summary, print it as compact
// JSON. Nothing but the usage text is ever written to standard error, and
// nothing at all is written to standard output on failure.
#include "propsift/propsift_command.h"

#include "propsift/exiv2_property_source.h"
#include "propsift/summary_rules.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <string>

namespace {

// The working values of the run.
std::string url;          // the path argument, as typed (a local file)
PropertyDict exif;        // the three sub-dictionaries the rules read
PropertyDict tiff;
PropertyDict maker;
MetadataSummary out;      // the summary
std::string data;         // its JSON text, UTF-8

// Compact JSON of the summary. False when the writer refuses it; the texts
// are valid UTF-8 by construction, so that is a fault, reported as one.
bool serialise(const MetadataSummary& summary, std::string& text)
{
    try {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [key, value] : summary)
            object[key] = value;
        text = object.dump();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

int propsift(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("Usage: propsift <file-path>\n", stderr);
        return 1;
    }
    url = argv[1];

    PropertyDict tree;
    std::string error;
    if (!readPropertyTree(url, tree, error))
        return 1;

    out = buildSummary(tree, exif, tiff, maker);
    if (!serialise(out, data))
        return 1;

    data += '\n';
    if (std::fwrite(data.data(), 1, data.size(), stdout) != data.size() || std::fflush(stdout) != 0)
        return 1;
    return 0;
}
