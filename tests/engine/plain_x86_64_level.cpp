// SPDX-License-Identifier: GPL-3.0-or-later
// Linked into rawkiln_x86_64, a test build of rawkiln: its pixel code runs
// the plain x86-64 build whatever the processor runs (the program's own
// choice, base/pixel_code.cpp, is weak).
extern "C" int rawkiln_pixel_code_level()
{
    return 1;
}
