// SPDX-License-Identifier: GPL-3.0-or-later
// The KVT16 file: "KVT16RGB", width and height as unsigned 32-bit
// little-endian, then width x height x 3 unsigned 16-bit little-endian
// samples R, G, B, row after row. Nothing else.
#pragma once

#include <cstdint>
#include <cstdio>

namespace rawkiln {

// Writes the file at `path`, replacing an existing one whole. On failure
// "Failed to write <path>: <system error text>" has gone to `err`, and an
// existing file at `path` is left as it was.
bool writeKvt16File(const char* path, std::uint32_t width, std::uint32_t height,
                    const std::uint16_t* samples, std::FILE* err = stderr);

}  // namespace rawkiln
