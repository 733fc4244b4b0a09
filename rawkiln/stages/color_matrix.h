// SPDX-License-Identifier: GPL-3.0-or-later
// Stage: demosaiced camera RGB (16-bit, white balanced, 65535 = raw white)
// to extended linear sRGB floats, through the camera's colour matrix, with
// the picture's orientation applied. Nothing is clipped.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rawkiln {

struct CameraRgb {
    const std::uint16_t* pixels = nullptr;  // four samples a pixel
    int width = 0;                          // as stored, before orientation
    int height = 0;
    int colors = 3;                         // 3, or 4 for four-colour sensors
    float rgbFromCamera[3][4] = {};         // rows: sRGB R, G, B
    // Orientation as bits: 4 transposes, 2 flips rows, 1 flips columns
    // (applied to the stored image in that order).
    int orientationBits = 0;
};

// Output size after orientation.
inline int orientedWidth(const CameraRgb& in) { return (in.orientationBits & 4) ? in.height : in.width; }
inline int orientedHeight(const CameraRgb& in) { return (in.orientationBits & 4) ? in.width : in.height; }

// Writes the oriented image into `rgba` (outWidth x outHeight pixels,
// rowBytes a row), alpha 1. Pixels outside the image are left alone.
void convertCameraToSrgb(const CameraRgb& in, float* rgba, std::size_t rowBytes, int outWidth,
                         int outHeight);

}  // namespace rawkiln
