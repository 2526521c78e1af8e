#pragma once
// What the x86 processor running us offers, asked once. The pixel paths
// choose their widest form by these; false off x86.

namespace cpu {

#if defined(__x86_64__)
inline bool hasAvx512() {
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
}

// Byte permutes across a whole 64-byte register.
inline bool hasAvx512Vbmi() {
    static const bool has = __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi");
    return has;
}
#else
inline bool hasAvx512() {
    return false;
}
inline bool hasAvx512Vbmi() {
    return false;
}
#endif

}  // namespace cpu
