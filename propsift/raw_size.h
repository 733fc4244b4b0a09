// SPDX-License-Identifier: GPL-3.0-or-later
// The full developed size of a camera RAW, for the property tree's pixel
// dimensions.
#pragma once

#include <cstdint>
#include <string>

// The full developed size before orientation, when LibRaw identifies the
// file as a camera RAW. Headers only: no pixel data is decoded.
bool rawFullSize(const std::string& path, std::int64_t& width, std::int64_t& height);
