// SPDX-License-Identifier: GPL-3.0-or-later
// Building the reports from the filter's answers, in a fixed order of
// queries, and writing them as one JSON line.
#include "cli/report.h"

#include "base/adjustments.h"
#include "base/whole_pixels.h"

#include <cmath>
#include <optional>
#include <vector>

namespace rawkiln {

namespace {

bool isPreferredVersion(const std::string& name)
{
    return name == "9" || name == "9.dng";
}

bool anyPreferredVersion(const std::optional<std::vector<std::string>>& list)
{
    if (!list) {
        return false;
    }
    for (const std::string& name : *list) {
        if (isPreferredVersion(name)) {
            return true;
        }
    }
    return false;
}

// JSON has no form for infinities or NaN; the writer would put null in their
// place, which is not the report. Such a report is not serialisable.
bool holdsNonFinite(const Report& value)
{
    if (value.is_number_float()) {
        return !std::isfinite(value.get<float>());
    }
    if (value.is_structured()) {
        for (const Report& element : value) {
            if (holdsNonFinite(element)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

Report rawFilterState(const RawFilter& filter, bool supported, std::uint32_t width,
                      std::uint32_t height)
{
    const RawSize native = filter.nativeSize();

    Report report = Report::object();
    report["ok"] = true;
    report["supported"] = supported;
    report["width"] = width;
    report["height"] = height;
    report["nativeWidth"] = wholePixels(native.width);
    report["nativeHeight"] = wholePixels(native.height);

    Report versions = Report::array();
    if (const auto list = filter.supportedDecoderVersions()) {
        for (const std::string& name : *list) {
            versions.push_back(name);
        }
    }
    report["supportedDecoderVersions"] = std::move(versions);
    report["selectedDecoderVersion"] = filter.decoderVersion().value_or(std::string());
    report["raw9Available"] = anyPreferredVersion(filter.supportedDecoderVersions());

    // From the adjustments table, in its order: the support queries (a
    // switch's state right after its query), the switches that are not
    // queried, then the amounts.
    for (const AdjustmentRow& row : kAdjustments) {
        if (row.supportedKey != nullptr) {
            report[row.supportedKey] = isAdjustmentSupported(filter, row.id);
            if (row.isSwitch) {
                report[row.stateKey] = adjustmentAmount(filter, row.id) != 0.0f;
            }
        }
    }
    for (const AdjustmentRow& row : kAdjustments) {
        if (row.supportedKey == nullptr && row.isSwitch) {
            report[row.stateKey] = adjustmentAmount(filter, row.id) != 0.0f;
        }
    }
    for (const AdjustmentRow& row : kAdjustments) {
        if (!row.isSwitch) {
            report[row.stateKey] = adjustmentAmount(filter, row.id);
        }
    }
    return report;
}

Report probeFailureReport(const char* error)
{
    Report report = Report::object();
    report["ok"] = false;
    report["supported"] = false;
    report["width"] = 0u;
    report["height"] = 0u;
    report["supportedDecoderVersions"] = Report::array();
    report["selectedDecoderVersion"] = "";
    report["raw9Available"] = false;
    report["error"] = error != nullptr ? error : "unknown error";
    return report;
}

void printJson(const Report& report, std::FILE* out)
{
    std::string text;
    bool serialised = !holdsNonFinite(report);
    if (serialised) {
        try {
            // Strict: text that is not UTF-8 is a failure, never replaced.
            text = report.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
        } catch (const Report::exception&) {
            serialised = false;
        } catch (const std::bad_alloc&) {
            serialised = false;
        }
    }
    if (serialised) {
        text.push_back('\n');
        std::fwrite(text.data(), 1, text.size(), out);
    } else {
        std::fputs(kJsonFallbackLine, out);
    }
}

}  // namespace rawkiln
