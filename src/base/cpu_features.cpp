/*
 * Detection runs on the first features() call; later calls return the same object.
 */
#include "base/cpu_features.h"

namespace cpu {

namespace {

Features detect() {
    Features f;
#if defined(__x86_64__)
    __builtin_cpu_init();
    f.ssse3 = __builtin_cpu_supports("ssse3");
    f.avx2 = __builtin_cpu_supports("avx2");
    // FMA has no flag of its own; alone it changes nothing.
    const bool fma = __builtin_cpu_supports("fma");
    f.avx2Fma = f.avx2 && fma;
    f.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    f.avx512Fma = f.avx512 && fma;
    f.avx512Vbmi = f.avx512 && __builtin_cpu_supports("avx512vbmi");
#endif
    return f;
}

}  // namespace

const Features& features() {
    // Initialised once, even when several threads arrive together.
    static const Features found = detect();
    return found;
}

}  // namespace cpu
