// SPDX-License-Identifier: GPL-3.0-or-later
// rawkiln: probe and develop camera RAW files. See cli/dispatch.h.
#include "engine/libraw/libraw_engine.h"
#include "cli/dispatch.h"

int main(int argc, char** argv)
{
    std::unique_ptr<rawkiln::RawEngine> engine = rawkiln::makeLibRawEngine();
    return rawkiln::runRawkiln(argc, argv, *engine);
}
