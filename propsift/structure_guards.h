// SPDX-License-Identifier: GPL-3.0-or-later
// Bounded pre-checks of container structures that Exiv2 walks without
// bound. The file is refused before it reaches Exiv2 when its structure
// goes beyond fixed limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// True when the bytes are safe to hand to Exiv2: not a CIFF (CRW) or PGF
// file, or one whose nesting stays within fixed limits.
bool nestingWithinLimits(const std::vector<std::uint8_t>& bytes);

// The same for the file at `path`: only CIFF and PGF files are read whole;
// for every other file the first bytes decide. A file that cannot be opened
// passes (the property source reports the failure to open).
bool fileWithinLimits(const std::string& path);
