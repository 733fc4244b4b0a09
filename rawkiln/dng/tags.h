// SPDX-License-Identifier: GPL-3.0-or-later
// Reading the correction opcode lists (OpcodeList1, 2 and 3) of a DNG file's
// main raw image. LibRaw reads the image but keeps these tags to itself, so
// the engine walks the file's TIFF structure on its own, with every offset,
// count and size checked against the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rawkiln {

struct DngOpcodeBytes {
    std::vector<std::uint8_t> list[3];  // OpcodeList1, 2, 3; empty when absent
};

// False when the file is not a readable TIFF structure; lists that are
// absent (or whose bytes lie outside the file) stay empty.
bool readDngOpcodeBytes(const std::string& path, DngOpcodeBytes& out);

}  // namespace rawkiln
