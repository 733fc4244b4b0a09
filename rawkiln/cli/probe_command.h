// SPDX-License-Identifier: GPL-3.0-or-later
// The probe command: one JSON line describing what the engine can do with a
// file, whatever happens.
#pragma once

#include "cli/streams.h"
#include "engine/raw_engine.h"

namespace rawkiln {

// The probe command on argument 2 (may be null): always status 0.
int runProbe(const char* path, RawEngine& engine, Streams streams = {});

}  // namespace rawkiln
