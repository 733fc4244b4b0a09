// SPDX-License-Identifier: GPL-3.0-or-later
// The base tone curve, its measured exposure, and the stage on its own (the
// development runs it inside the fused finishing pass).
#include "stages/base_curve.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "base/parallel_rows.h"

namespace rawkiln {

float measureBaseCurveExposure(const float* rgba, std::size_t pixelCount)
{
    // max(R, G, B) of every 16th pixel in bins of 1/1024 up to 1; anything
    // brighter in the last. Each worker counts a share of the pixels into
    // counts of its own, which are then added up: whole numbers, so the
    // split does not change them.
    constexpr int kBins = 1024;
    constexpr int kMostParts = 8;
    constexpr std::size_t kSamplesPerPart = 64 * 1024;
    std::array<std::array<std::uint32_t, kBins + 1>, kMostParts> parts{};
    std::array<std::size_t, kMostParts> partSamples{};
    const std::size_t taken = (pixelCount + 15) / 16;
    const int workers = int(std::clamp<std::size_t>(taken / kSamplesPerPart, 1,
                                                    std::size_t(std::min(kMostParts, workerCount()))));
    parallelWorkers(workers, [&](int worker, int team) {
        std::array<std::uint32_t, kBins + 1>& counts = parts[std::size_t(worker)];
        std::size_t samples = 0;
        const std::size_t from = taken * std::size_t(worker) / std::size_t(team);
        const std::size_t to = taken * std::size_t(worker + 1) / std::size_t(team);
        for (std::size_t s = from; s < to; ++s) {
            const float* px = rgba + 64 * s;
            const float norm = std::max({px[0], px[1], px[2]});
            if (!(norm * 0.0f == 0.0f)) {
                continue;
            }
            const int bin = norm <= 0.0f ? 0 : norm >= 1.0f ? kBins : int(norm * kBins);
            ++counts[std::size_t(bin)];
            ++samples;
        }
        partSamples[std::size_t(worker)] = samples;
    });
    std::array<std::uint32_t, kBins + 1> counts{};
    std::size_t samples = 0;
    for (int part = 0; part < kMostParts; ++part) {
        for (int bin = 0; bin <= kBins; ++bin) {
            counts[std::size_t(bin)] += parts[std::size_t(part)][std::size_t(bin)];
        }
        samples += partSamples[std::size_t(part)];
    }
    if (samples == 0) {
        return 1.0f;
    }
    const std::size_t wanted = samples - samples / 100;
    std::size_t seen = 0;
    int bin = 0;
    for (; bin < kBins; ++bin) {
        seen += counts[std::size_t(bin)];
        if (seen >= wanted) {
            break;
        }
    }
    const float top = float(bin + 1) / float(kBins);
    return std::clamp(kBaseCurveExposureTarget / top, 1.0f, kBaseCurveMaxExposure);
}

void applyBaseCurve(const BaseCurve& curve, float* rgba, std::size_t pixelCount)
{
    if (curve.boost <= 0.0f) {
        return;
    }
    parallelPixels(pixelCount, [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) {
            baseCurvePixel(curve, rgba + 4 * p);
        }
    });
}

}  // namespace rawkiln
