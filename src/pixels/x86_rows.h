#pragma once
// Helpers of the x86 row kernels that both the hub copy and its shrinking
// passes use. x86-64 only; internal to the pixel kernels.

#include <cstddef>
#include <cstdint>

#include <immintrin.h>

namespace pixels {

inline bool misaligned(const unsigned char* p, std::size_t alignment) {
    return (reinterpret_cast<std::uintptr_t>(p) & (alignment - 1)) != 0;
}

// A picture larger than the hub's is read once: the AVX2 and AVX-512 passes
// that shrink it ask for it ahead with the non-temporal hint, so its lines
// stay out of the outer caches, where they pushed out the overlay and output
// rows. The full-size copy goes without: there it showed no steady gain.
// The address is formed as an integer so that reaching past the last row
// makes no out-of-range pointer (a prefetch never faults).
constexpr std::size_t kReadAhead = 1024;  // bytes; chosen with bench_bridge's shrunk pictures
__attribute__((target("sse"))) inline void fetchReadOnce(const unsigned char* p,
                                                         std::size_t ahead) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + ahead),
                 _MM_HINT_NTA);
}

// Byte shuffles from host to hub order (B, G, R, A to R, G, B, A) for every
// pixel of a register, at each width the row forms use.
__attribute__((target("ssse3"))) inline __m128i hubOrder128() {
    return _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
}
__attribute__((target("avx2"))) inline __m256i hubOrder256() {
    return _mm256_broadcastsi128_si256(hubOrder128());
}
// hubOrder128 in each 16-byte lane, as 32-bit words from the lowest (a
// broadcast trips GCC 12's false "uninitialized" in its own header).
__attribute__((target("avx512f"))) inline __m512i hubOrder512() {
    return _mm512_set4_epi32(0x0F0C0D0E, 0x0B08090A, 0x07040506, 0x03000102);
}

}  // namespace pixels
