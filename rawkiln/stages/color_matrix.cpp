// SPDX-License-Identifier: GPL-3.0-or-later
// Camera RGB to extended linear sRGB, oriented. Runs over output rows on
// both cores; every pixel is computed alone, so the result does not depend
// on the split.
#include "stages/color_matrix.h"

#include <algorithm>

#include "base/parallel_rows.h"

namespace rawkiln {

namespace {

// Index of the stored pixel shown at output (row, col).
std::size_t sourceIndex(const CameraRgb& in, int row, int col)
{
    if (in.orientationBits & 4) {
        std::swap(row, col);
    }
    if (in.orientationBits & 2) {
        row = in.height - 1 - row;
    }
    if (in.orientationBits & 1) {
        col = in.width - 1 - col;
    }
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(in.width) +
           static_cast<std::size_t>(col);
}

}  // namespace

void convertCameraToSrgb(const CameraRgb& in, float* rgba, std::size_t rowBytes, int outWidth,
                         int outHeight)
{
    const int width = std::min(outWidth, orientedWidth(in));
    const int height = std::min(outHeight, orientedHeight(in));
    const float scale = 1.0f / 65535.0f;
    float m[3][4];
    for (int i = 0; i < 3; ++i) {
        for (int c = 0; c < 4; ++c) {
            m[i][c] = c < in.colors ? in.rgbFromCamera[i][c] * scale : 0.0f;
        }
    }
    parallelRows(height, [&](int rowBegin, int rowEnd) {
        for (int row = rowBegin; row < rowEnd; ++row) {
            float* out = reinterpret_cast<float*>(reinterpret_cast<unsigned char*>(rgba) +
                                                  rowBytes * static_cast<std::size_t>(row));
            for (int col = 0; col < width; ++col, out += 4) {
                const std::uint16_t* px = in.pixels + 4 * sourceIndex(in, row, col);
                const float c0 = px[0], c1 = px[1], c2 = px[2], c3 = px[3];
                out[0] = m[0][0] * c0 + m[0][1] * c1 + m[0][2] * c2 + m[0][3] * c3;
                out[1] = m[1][0] * c0 + m[1][1] * c1 + m[1][2] * c2 + m[1][3] * c3;
                out[2] = m[2][0] * c0 + m[2][1] * c1 + m[2][2] * c2 + m[2][3] * c3;
                out[3] = 1.0f;
            }
        }
    });
}

}  // namespace rawkiln
