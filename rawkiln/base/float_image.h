// SPDX-License-Identifier: GPL-3.0-or-later
// The image the development stages work on.
//
// A FloatImage is a view of a caller-owned buffer: 4 floats a pixel (R, G, B,
// A), rows contiguous (16 * width bytes a row), extended linear sRGB (not
// bounded to 0..1). Stages change R, G and B in place and never touch A.
#pragma once

namespace rawkiln {

struct FloatImage {
    float* rgba;
    int width;
    int height;
};

}  // namespace rawkiln
