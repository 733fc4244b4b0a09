// rawkiln: probe and develop camera RAW files. See cli/dispatch.h.
#include <cstdio>

#include "engine/libraw/libraw_engine.h"
#include "cli/dispatch.h"

int main(int argc, char** argv)
{
#if defined(RAWKILN_STAGES_NEED_X86_64_V3)
    // The pixel stages were built for the build machine's AVX2 level; on a
    // processor without it they would stop at their first instruction.
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") ||
        !__builtin_cpu_supports("bmi2") || !__builtin_cpu_supports("f16c")) {
        std::fputs("rawkiln: this build needs a processor with AVX2 and FMA; "
                   "rebuild it with -DRAWKILN_PORTABLE=ON\n",
                   stderr);
        return 1;
    }
#endif
    std::unique_ptr<rawkiln::RawEngine> engine = rawkiln::makeLibRawEngine();
    return rawkiln::runRawkiln(argc, argv, *engine);
}
