// SPDX-License-Identifier: GPL-3.0-or-later
// Which build of the pixel code runs: the one for x86-64-v3 (AVX2, FMA,
// BMI, F16C, ...) on a processor that has that level, the plain x86-64 one
// otherwise. cmake/PixelCodeLevels.cmake builds the stages, their kernels
// and the resampler for both levels, and each of their functions is an
// indirect function whose resolver comes here once, while the dynamic
// loader relocates the program: before any constructor has run, so this
// file is built without sanitizer hooks and touches nothing but the CPU
// model of libgcc (__builtin_cpu_init is what makes that usable this early).
// Both builds give the same bytes; the choice changes only the speed.

// The level the processor runs: 3 for x86-64-v3, 1 for plain x86-64. Weak,
// so that a test program can define its own and run the plain build on any
// machine.
extern "C" __attribute__((weak)) int rawkiln_pixel_code_level()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
#if defined(__clang__)
    // clang names the features one by one (and not F16C, LZCNT or MOVBE,
    // which every processor with these has); only the fuzz build, which
    // builds the pixel code once, compiles this with clang.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
        __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")) {
        return 3;
    }
#else
    // Every feature -march=x86-64-v3 lets the compiler use (AVX, AVX2, BMI1,
    // BMI2, F16C, FMA, LZCNT, MOVBE, XSAVE), and the system's support of
    // the wide registers.
    if (__builtin_cpu_supports("x86-64-v3")) {
        return 3;
    }
#endif
#endif
    return 1;
}

// Called by each indirect function with its two builds.
extern "C" void* rawkiln_pick_pixel_code(void* x86_64, void* x86_64_v3)
{
    return rawkiln_pixel_code_level() >= 3 ? x86_64_v3 : x86_64;
}
