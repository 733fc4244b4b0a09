// The image the development stages work on, and how a stage declares the
// range and default of its amount.
//
// A FloatImage is a view of a caller-owned buffer: 4 floats a pixel (R, G, B,
// A), rows contiguous (16 * width bytes a row), extended linear sRGB (not
// bounded to 0..1). Stages change R, G and B in place and never touch A.
#pragma once

#include <algorithm>

namespace rawkiln {

struct FloatImage {
    float* rgba;
    int width;
    int height;
};

// The range of a stage's amount and the value the engine uses when the
// caller sets none. Declared once in each stage's header.
struct StageAmount {
    float min;
    float max;
    float defaultValue;

    float clamp(float amount) const
    {
        if (!(amount >= min)) {  // also catches NaN
            return min;
        }
        return std::min(amount, max);
    }
};

}  // namespace rawkiln
