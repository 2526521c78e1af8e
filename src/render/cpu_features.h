#pragma once
// What the x86-64 processor running us offers, asked once. The pixel paths
// choose their widest form by these; false elsewhere, 32-bit x86 included
// (some callers compile their wide forms for x86-64 alone).

namespace cpu {

#if defined(__x86_64__)
inline bool hasSsse3() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}

inline bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// AVX-512 F and BW (byte and word forms): every AVX-512 processor a desktop
// or server has offers both. The frame copy needs BW; the others take the
// stricter check.
inline bool hasAvx512() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return has;
}

// Byte permutes across a whole 64-byte register.
inline bool hasAvx512Vbmi() {
    static const bool has = hasAvx512() && __builtin_cpu_supports("avx512vbmi");
    return has;
}
#else
inline bool hasSsse3() {
    return false;
}
inline bool hasAvx2() {
    return false;
}
inline bool hasAvx512() {
    return false;
}
inline bool hasAvx512Vbmi() {
    return false;
}
#endif

}  // namespace cpu
