// SPDX-License-Identifier: GPL-3.0-or-later
// The outcomes the contract allows for each tool, checked on one run:
//   probe:    a report or the failure report as one JSON line, status 0,
//             nothing on stderr;
//   decode:   one message line on stderr and status 1 with the output path
//             untouched, or a valid KVT16 file whose header matches the
//             printed report and status 0;
//   propsift: a JSON summary and status 0, or status 1 with nothing on
//             stdout (nothing on stderr either way).
#pragma once

#include "hostile_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace hostile {

inline constexpr double kTimeBoundSeconds = 20.0;

// True when `text` is exactly one line (one newline, at the end).
inline bool oneLine(const std::string& text)
{
    return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

inline void expectFinished(const Outcome& o, const std::string& what)
{
    EXPECT_FALSE(o.timedOut) << what << ": still running after " << kTimeBoundSeconds << " s";
    EXPECT_LT(o.status, 128) << what << ": killed by signal " << o.status - 128 << "\n" << o.err;
}

// Checks a probe run; gives its report (null when it is not one).
inline nlohmann::json checkProbe(const std::string& rawkiln, const std::string& input)
{
    const Outcome o = runBounded(rawkiln, {"probe", input}, kTimeBoundSeconds);
    expectFinished(o, "probe");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(oneLine(o.out)) << o.out;
    const nlohmann::json report = nlohmann::json::parse(o.out, nullptr, false);
    EXPECT_TRUE(report.is_object() && report.contains("ok") && report["ok"].is_boolean() &&
                report.contains("supported") && report.contains("width") &&
                report.contains("height"))
        << o.out;
    return report.is_object() ? report : nlohmann::json();
}

// Decodes into a folder holding a sentinel at the output path. Gives true
// when the decode succeeded.
inline bool checkDecode(const std::string& rawkiln, const std::string& input,
                        const std::string& folder)
{
    namespace fs = std::filesystem;
    const std::string outDir = folder + "/out";
    fs::create_directories(outDir);
    const std::string output = outDir + "/result.kvt16";
    const std::string sentinel = "an earlier result\n";
    writeBytes(output, Bytes(sentinel.begin(), sentinel.end()));

    const Outcome o = runBounded(rawkiln, {"decode", input, output}, kTimeBoundSeconds);
    expectFinished(o, "decode");
    EXPECT_EQ(std::distance(fs::directory_iterator(outDir), fs::directory_iterator{}), 1)
        << "a temporary file was left in the output folder";
    if (o.status == 1) {
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(oneLine(o.err)) << "stderr: [" << o.err << "]";
        EXPECT_EQ(readText(output), sentinel) << "a failed decode changed the output file";
        return false;
    }
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(oneLine(o.out)) << o.out;
    const nlohmann::json report = nlohmann::json::parse(o.out, nullptr, false);
    const std::string file = readText(output);
    EXPECT_GE(file.size(), 16u);
    if (file.size() < 16 || !report.is_object() || !report.contains("width")) {
        ADD_FAILURE() << "no valid file or report: " << o.out;
        return false;
    }
    const Bytes head(file.begin(), file.begin() + 16);
    EXPECT_EQ(file.substr(0, 8), "KVT16RGB");
    const std::uint64_t w = get32(head, 8, true), h = get32(head, 12, true);
    EXPECT_EQ(w, report["width"].get<std::uint64_t>());
    EXPECT_EQ(h, report["height"].get<std::uint64_t>());
    EXPECT_EQ(file.size(), 16 + w * h * 6);
    return o.status == 0;
}

inline void checkPropsift(const std::string& propsift, const std::string& input)
{
    const Outcome o = runBounded(propsift, {input}, kTimeBoundSeconds);
    expectFinished(o, "propsift");
    EXPECT_EQ(o.err, "");
    if (o.status == 1) {
        EXPECT_EQ(o.out, "");
        return;
    }
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(oneLine(o.out)) << o.out;
    const nlohmann::json summary = nlohmann::json::parse(o.out, nullptr, false);
    EXPECT_TRUE(summary.is_object()) << o.out;
}

}  // namespace hostile
