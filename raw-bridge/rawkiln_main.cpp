// rawkiln: probe and develop camera RAW files. See rawkiln_command.h.
#include "libraw_engine.h"
#include "rawkiln_command.h"

int main(int argc, char** argv)
{
    std::unique_ptr<rawkiln::RawEngine> engine = rawkiln::makeLibRawEngine();
    return rawkiln::runRawkiln(argc, argv, *engine);
}
