// SPDX-License-Identifier: GPL-3.0-or-later
// The adjustments table: its rules on file facts, the range rule, the ISO
// defaults, and the README's table of adjustments against it.
#include "base/adjustments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace rawkiln {
namespace {

TEST(AdjustmentsTable, RowsAreInTheirEnumOrderWithDistinctWords)
{
    // Each option word is counted as it is met; the post-increment yields the count before this
    // row, so a repeated word reads 1 instead of 0 and fails with that word printed.
    std::map<std::string, int> words;
    for (std::size_t i = 0; i < kAdjustmentCount; ++i) {
        // A row's id must equal its index, so a row can be looked up by indexing kAdjustments with
        // an Adjustment's value.
        EXPECT_EQ(static_cast<std::size_t>(kAdjustments[i].id), i);
        EXPECT_EQ(words[kAdjustments[i].option]++, 0) << kAdjustments[i].option;
        EXPECT_LT(kAdjustments[i].minimum, kAdjustments[i].maximum);
    }
}

TEST(AdjustmentsTable, SupportAndDefaultsFollowTheFileFacts)
{
    // Each case pairs some file facts and an adjustment with whether it applies to such a file and
    // the default it should take there.
    struct Case {
        const char* name;
        FileFacts facts;
        Adjustment adjustment;
        bool applies;
        float value;
    };
    // The FileFacts fields are given positionally; the case names below say which kind of file
    // each set stands for.
    const FileFacts base{};
    const FileFacts iso1600{1600.0f, true, true, false};
    const FileFacts mono{1600.0f, false, false, false};
    const FileFacts foveon{100.0f, true, false, false};
    const FileFacts lens{100.0f, true, true, true};
    const Case cases[] = {
        {"luma nr at base ISO", base, Adjustment::LuminanceNoiseReduction, true, 0.0f},
        {"luma nr at 1600", iso1600, Adjustment::LuminanceNoiseReduction, true, 0.24f},
        {"colour nr at 1600", iso1600, Adjustment::ColorNoiseReduction, true, 0.9f},
        {"colour nr, monochrome", mono, Adjustment::ColorNoiseReduction, false, 0.0f},
        {"luma nr, monochrome", mono, Adjustment::LuminanceNoiseReduction, true, 0.24f},
        {"moire, no filter array", foveon, Adjustment::MoireReduction, false, 0.0f},
        {"moire, Bayer", base, Adjustment::MoireReduction, true, 0.0f},
        {"lens, no data", base, Adjustment::LensCorrection, false, 0.0f},
        {"lens, profiled", lens, Adjustment::LensCorrection, true, 1.0f},
        {"boost", mono, Adjustment::Boost, true, 1.0f},
        {"boost shadow", mono, Adjustment::BoostShadow, true, 1.0f},
        {"gamut", mono, Adjustment::GamutMapping, true, 1.0f},
        {"detail", base, Adjustment::Detail, true, 0.0f},
    };
    // A case that does not apply is still checked for its default, which is 0 in those rows.
    for (const Case& c : cases) {
        const AdjustmentRow& row = adjustmentRow(c.adjustment);
        EXPECT_EQ(appliesTo(row, c.facts), c.applies) << c.name;
        EXPECT_NEAR(defaultFor(row, c.facts), c.value, 1e-6) << c.name;
    }
}

TEST(AdjustmentsTable, RangeRule)
{
    const AdjustmentRow& detail = adjustmentRow(Adjustment::Detail);
    const float inf = std::numeric_limits<float>::infinity();
    // Each pair is input and expected output, giving Detail a range of 0..3: 5 becomes 3, -1
    // becomes 0, 0.25 is kept. Both infinities and NaN become 0, while the finite 1e30 becomes 3.
    const std::vector<std::pair<float, float>> cases = {
        {5.0f, 3.0f}, {-1.0f, 0.0f}, {0.25f, 0.25f}, {inf, 0.0f}, {-inf, 0.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f}, {1e30f, 3.0f}};
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(clampToRange(detail, in), out) << in;
    }
    // This pins BoostShadow's maximum at 2.
    EXPECT_EQ(clampToRange(adjustmentRow(Adjustment::BoostShadow), 2.5f), 2.0f);
}

TEST(AdjustmentsTable, NoiseDefaultsFollowIso)
{
    // The rows follow a pattern: 0 up to ISO 200, then per doubling above 200 luminance gains 0.08
    // up to a cap of 0.6, and colour gains 0.3 up to a cap of 1. For example, 25600 is 7
    // doublings, giving 0.56, and 1600 is 3 doublings, giving 0.9. NaN gives 0.
    const std::vector<std::tuple<float, float, float>> cases = {
        // iso, luminance, colour
        {0.0f, 0.0f, 0.0f},      {100.0f, 0.0f, 0.0f},   {200.0f, 0.0f, 0.0f},
        {400.0f, 0.08f, 0.3f},   {800.0f, 0.16f, 0.6f},  {1600.0f, 0.24f, 0.9f},
        {6400.0f, 0.4f, 1.0f},   {25600.0f, 0.56f, 1.0f}, {409600.0f, 0.6f, 1.0f},
        {std::nanf(""), 0.0f, 0.0f}};
    // Exactly the float of the value as written, so the report prints 0.9
    // and 0.24 rather than 0.90000004.
    for (const auto& [iso, luma, chroma] : cases) {
        EXPECT_EQ(defaultLumaNoiseReduction(iso), luma) << iso;
        EXPECT_EQ(defaultColorNoiseReduction(iso), chroma) << iso;
    }
    EXPECT_EQ(defaultColorNoiseReduction(250.0f), 0.097f);  // 0.3 x log2(1.25), rounded
}

// The README's table of adjustments: one row per table row, with the
// option word, the report key, the range and, for fixed defaults, the
// default as the table has them.
std::string formatNumber(float v)
{
    // Default stream formatting prints up to six significant digits with no trailing zeros, so 3
    // prints as "3" and 0.25 as "0.25".
    std::ostringstream s;
    s << v;
    return s.str();
}

std::vector<std::string> cells(const std::string& line)
{
    // Scanning starts after the leading bar. A cell is pushed only when its closing bar is
    // reached, so text after the last bar is dropped. Each cell is trimmed of spaces, and an
    // all-space cell becomes "". For example, "| `--a` | b |" gives {"`--a`", "b"}.
    std::vector<std::string> out;
    std::string cell;
    for (std::size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '|') {
            const auto a = cell.find_first_not_of(' ');
            const auto b = cell.find_last_not_of(' ');
            out.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    return out;
}

std::string unquote(const std::string& text)
{
    // One pair of backticks is removed only when both ends carry one; a single "`" is returned
    // unchanged.
    return text.size() >= 2 && text.front() == '`' && text.back() == '`'
               ? text.substr(1, text.size() - 2)
               : text;
}

TEST(AdjustmentsTable, ReadmeTableAgrees)
{
    std::ifstream readme(RAWKILN_README);
    ASSERT_TRUE(readme) << RAWKILN_README;
    std::string line;
    bool inSection = false;
    std::map<std::string, std::vector<std::string>> rows;  // option -> cells
    std::vector<std::string> order;
    while (std::getline(readme, line)) {
        // rfind with position 0 tests for a prefix. The section ends at the next line starting
        // with '#', at any heading level.
        if (line.rfind("#### Adjustments and defaults", 0) == 0) {
            inSection = true;
            continue;
        }
        if (inSection && line.rfind("#", 0) == 0) {
            break;
        }
        // Only lines starting "| `--" count as rows, which skips the header and separator lines.
        if (inSection && line.rfind("| `--", 0) == 0) {
            const std::vector<std::string> c = cells(line);
            ASSERT_GE(c.size(), 5u) << line;
            // A repeated option overwrites its map entry but appears twice in order, so the count
            // check below still catches it.
            rows[unquote(c[0])] = c;
            order.push_back(unquote(c[0]));
        }
    }
    // The count is checked first so that order[i] below stays in range.
    ASSERT_EQ(order.size(), kAdjustmentCount) << "rows in the README's adjustments table";
    for (std::size_t i = 0; i < kAdjustmentCount; ++i) {
        const AdjustmentRow& row = kAdjustments[i];
        EXPECT_EQ(order[i], row.option) << "row " << i;
        // operator[] inserts an empty vector for an option the table lacks, which the next
        // assertion reports.
        const std::vector<std::string>& c = rows[row.option];
        ASSERT_FALSE(c.empty()) << row.option;
        // Option | Report key | Supported for | Default | Range | What it does
        EXPECT_EQ(unquote(c[1]), row.stateKey) << row.option;
        const std::string range = row.isSwitch ? "on/off"
                                                : formatNumber(row.minimum) + ".." +
                                                      formatNumber(row.maximum);
        EXPECT_EQ(c[4], range) << row.option;
        if (row.defaultRule == DefaultRule::Fixed) {
            const std::string value = row.isSwitch ? (row.fixedDefault != 0.0f ? "on" : "off")
                                                    : formatNumber(row.fixedDefault);
            // Only the start of the Default cell is compared, so the cell may carry further text
            // after the value.
            EXPECT_EQ(c[3].substr(0, value.size()), value) << row.option;
        } else {
            EXPECT_NE(c[3].find("ISO"), std::string::npos) << row.option;
        }
        EXPECT_EQ(c[2].empty(), false) << row.option;
    }
}

}  // namespace
}  // namespace rawkiln
