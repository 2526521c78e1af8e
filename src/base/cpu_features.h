#pragma once
// What the processor running us offers, asked once. Each flag names exactly
// the extensions it requires: a kernel built for several of them takes the
// flag that names them all. All false off x86-64 (arm64 always has NEON).

namespace cpu {

struct Features {
    bool ssse3 = false;
    bool avx2 = false;
    bool avx2Fma = false;     // AVX2 and FMA
    bool avx512 = false;      // AVX-512 F and BW (byte and word forms)
    bool avx512Fma = false;   // AVX-512 F and BW, and FMA
    bool avx512Vbmi = false;  // AVX-512 F and BW, and VBMI (byte permutes across 64 bytes)
};

const Features& features();

}  // namespace cpu
