// SPDX-License-Identifier: GPL-3.0-or-later
// Fills the decode options into rawkiln's manual page from the adjustments
// table (base/adjustments.h), so that the page cannot drift from what the
// program does: the synopsis lists each option with its range, and each
// entry of OPTIONS gets its heading (option and range), which files it
// applies to, and its default, worked out from the table's own rules (the
// ISO rules are evaluated stop by stop).
//
//   man_page <template> <page>
//
// The template holds the text a person writes: a line `.\" @SYNOPSIS` where
// the options go in the synopsis, and for each option, in the table's order,
// its description between `.\" @OPTION --word` and `.\" @END`. An option
// without a description, a description of an option the table lacks, or one
// out of order stops the build.
#include "base/adjustments.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using rawkiln::AdjustmentRow;
using rawkiln::DefaultRule;
using rawkiln::SupportRule;

std::string number(float v)
{
    std::ostringstream s;
    s << v;
    return s.str();
}

// "--luma-nr" as roff writes it: every hyphen escaped.
std::string roffWord(const std::string& word)
{
    std::string out;
    for (char c : word) {
        if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    return out;
}

std::string range(const AdjustmentRow& row)
{
    return row.isSwitch ? "on|off" : number(row.minimum) + ".." + number(row.maximum);
}

const char* supportText(SupportRule rule)
{
    switch (rule) {
    case SupportRule::EveryFile: return "every file";
    case SupportRule::ColourFiles: return "colour files (three or more colour channels)";
    case SupportRule::ColourMosaic: return "colour sensors with a colour filter array";
    case SupportRule::LensData:
        return "files with lens correction data: a DNG's correction opcodes, or a lensfun "
               "profile of the camera and lens (or the camera's built-in lens)";
    case SupportRule::NotQueried: return "every file, without a support query";
    }
    return "";
}

// The default of an ISO rule, stop by stop from ISO 100 until it stops
// growing: "0 up to ISO 200, ISO 400: 0.08, ..., at most 0.6".
std::string isoDefault(const AdjustmentRow& row)
{
    auto at = [&](float iso) {
        rawkiln::FileFacts facts;
        facts.iso = iso;
        return rawkiln::defaultFor(row, facts);
    };
    const float most = at(1.0e9f);
    float iso = 100.0f;
    while (at(iso * 2.0f) == 0.0f && iso < 1.0e8f) {
        iso *= 2.0f;
    }
    std::string text = at(iso) == 0.0f ? "0 up to ISO " + number(iso) : "";
    const char* lead = text.empty() ? "ISO " : ", then ISO ";
    for (int stops = 0; stops < 12 && at(iso * 2.0f) < most; ++stops) {
        iso *= 2.0f;
        text += (stops == 0 ? lead : ", ") + number(iso) + ": " + number(at(iso));
    }
    return text + ", at most " + number(most) + " (by the ISO speed the file records)";
}

std::string defaultText(const AdjustmentRow& row)
{
    if (row.defaultRule != DefaultRule::Fixed) {
        return isoDefault(row);
    }
    std::string value = row.isSwitch ? (row.fixedDefault != 0.0f ? "on" : "off")
                                     : number(row.fixedDefault);
    const bool everywhere = row.support == SupportRule::EveryFile ||
                            row.support == SupportRule::NotQueried;
    if (!everywhere && row.fixedDefault != 0.0f) {
        value += " where supported";
    }
    return value;
}

bool startsWith(const std::string& line, const std::string& prefix)
{
    return line.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: man_page <template> <page>\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "man_page: cannot read " << argv[1] << "\n";
        return 1;
    }
    const std::string optionMark = ".\\\" @OPTION ";
    const std::string endMark = ".\\\" @END";
    std::ostringstream out;
    std::size_t next = 0;  // the table row whose description comes next
    bool synopsis = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line == ".\\\" @SYNOPSIS") {
            for (const AdjustmentRow& row : rawkiln::kAdjustments) {
                out << ".RB [ " << roffWord(row.option) << "\n";
                out << (row.isSwitch ? ".BR on | off ]\n" : ".IR " + range(row) + " ]\n");
            }
            synopsis = true;
            continue;
        }
        if (!startsWith(line, optionMark)) {
            out << line << "\n";
            continue;
        }
        const std::string option = line.substr(optionMark.size());
        if (next >= rawkiln::kAdjustmentCount || option != rawkiln::kAdjustments[next].option) {
            std::cerr << "man_page: description of " << option << " where the table has "
                      << (next < rawkiln::kAdjustmentCount ? rawkiln::kAdjustments[next].option
                                                           : "no more options")
                      << "\n";
            return 1;
        }
        const AdjustmentRow& row = rawkiln::kAdjustments[next++];
        out << ".TP\n";
        out << (row.isSwitch ? ".BR " : ".BI ") << roffWord(row.option) << " \" " << range(row)
            << "\"\n";
        bool ended = false;
        while (std::getline(in, line)) {
            if (line == endMark) {
                ended = true;
                break;
            }
            out << line << "\n";
        }
        if (!ended) {
            std::cerr << "man_page: the description of " << option << " has no end mark\n";
            return 1;
        }
        out << "Applies to " << supportText(row.support) << ".\n";
        out << "Default: " << defaultText(row) << ".\n";
    }
    if (!synopsis || next != rawkiln::kAdjustmentCount) {
        std::cerr << "man_page: the template lacks "
                  << (!synopsis ? std::string("the synopsis mark")
                                : std::string("a description of ") + rawkiln::kAdjustments[next].option)
                  << "\n";
        return 1;
    }
    std::ofstream page(argv[2]);
    page << out.str();
    if (!page.flush()) {
        std::cerr << "man_page: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
