// SPDX-License-Identifier: GPL-3.0-or-later
// The LibRaw side of the camera-constants colour: what LibRaw identified
// about an opened file, and the hook that replaces LibRaw's colour data with
// the camera constants' when chooseCameraColour() says so.
//
// Call applyCameraColour() after open_file() and before unpack(): unpack()
// saves the colour data that dcraw_process() later restores, so values
// written any later would be lost.
#pragma once

#include "camconst/camera_constants.h"

class LibRaw;

namespace rawkiln {

// LibRaw's camera list as exact names, built once per run.
const LibRawCameraList& libRawCameraList();

// Make, model and colour-data facts of a file LibRaw has opened.
CameraIdentification identifyCamera(LibRaw& raw);

// Decides whose colour the development uses and, when it is the camera
// constants', overwrites LibRaw's camera -> sRGB matrix (rgb_cam), its
// XYZ -> camera matrix (cam_xyz), the daylight multipliers (pre_mul) where
// LibRaw's came from its own matrix or it had none, the white level
// (maximum) where the constants give one the data can reach, and the black
// level where the constants give an absolute one or LibRaw found none.
// `constants` may be nullptr (no file): LibRaw's colour stands.
CameraColourChoice applyCameraColour(LibRaw& raw, const CameraConstants* constants);

}  // namespace rawkiln
