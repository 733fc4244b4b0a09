// SPDX-License-Identifier: GPL-3.0-or-later
// The propsift command: one file path in, the metadata summary of its first
// image out as one JSON line on standard output.
//
//   propsift <file-path>
//
// Status 0 when the summary was printed; 1 when the path is missing (the
// usage text goes to standard error), when the file holds no image the
// property source can read, or when the summary cannot be written.
#pragma once

int propsift(int argc, char** argv);
