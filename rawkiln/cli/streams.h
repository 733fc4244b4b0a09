// SPDX-License-Identifier: GPL-3.0-or-later
// The two standard streams a command writes to; tests pass files of their own.
#pragma once

#include <cstdio>

namespace rawkiln {

struct Streams {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

}  // namespace rawkiln
