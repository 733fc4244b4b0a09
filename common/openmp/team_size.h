// SPDX-License-Identifier: GPL-3.0-or-later
// How many threads a parallel region of LibRaw's runs on when it names no
// count: set by the engine to its own worker count (the CPUs the process
// may use). Until it is set, one a core, at most 8. A region gets fewer when
// the system refuses threads.
#pragma once

namespace rawkiln {

// Weak: where LibRaw is a shared library on its own OpenMP runtime, our
// runtime is not linked and there is nothing to set (the pointer is null).
__attribute__((weak)) void setOpenMpTeamSize(int size);

}  // namespace rawkiln
