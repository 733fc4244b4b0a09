// SPDX-License-Identifier: GPL-3.0-or-later
// The RAW engine on LibRaw. See libraw_engine.cpp.
#pragma once

#include "engine/raw_engine.h"

#include <memory>

namespace rawkiln {

std::unique_ptr<RawEngine> makeLibRawEngine();

}  // namespace rawkiln
