// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a KVT16 file back in the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace rawkiln::testing {

struct Kvt16 {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint16_t> samples;

    // Linear value of channel c at (x, y), 1.0 = 65535.
    double at(std::uint32_t x, std::uint32_t y, int c) const
    {
        return samples[(std::size_t(y) * width + x) * 3 + std::size_t(c)] / 65535.0;
    }
    // Mean of channel c over a rectangle (x1, y1 exclusive).
    double mean(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, int c) const
    {
        double sum = 0;
        for (std::uint32_t y = y0; y < y1; ++y) {
            for (std::uint32_t x = x0; x < x1; ++x) {
                sum += at(x, y, c);
            }
        }
        return sum / double((x1 - x0) * (y1 - y0));
    }
};

inline bool parseKvt16(const std::string& bytes, Kvt16& image)
{
    if (bytes.size() < 16 || bytes.compare(0, 8, "KVT16RGB") != 0) {
        return false;
    }
    std::memcpy(&image.width, bytes.data() + 8, 4);
    std::memcpy(&image.height, bytes.data() + 12, 4);
    const std::size_t count = std::size_t(image.width) * image.height * 3;
    if (bytes.size() != 16 + 2 * count) {
        return false;
    }
    image.samples.resize(count);
    std::memcpy(image.samples.data(), bytes.data() + 16, 2 * count);
    return true;
}

}  // namespace rawkiln::testing
