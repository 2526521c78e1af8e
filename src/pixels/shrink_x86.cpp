#include "pixels/shrink.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "pixels/shrink_rows.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "pixels/x86_rows.h"

namespace pixels {

// Streaming stores of whole lines are what keep the hub copy cheap: the 2 x 2
// pass goes a pair of input pixels at a time until the hub pixels of input
// column x start on an `align`-byte boundary (a power of two). Answers x.
inline int halveUpToAligned(const unsigned char* s0, const unsigned char* s1, unsigned char* o0,
                            unsigned char* o1, unsigned char* d, int width, std::size_t align) {
    int x = 0;
    while (x < width && misaligned(d + static_cast<std::size_t>(x) * 2, align)) {
        halveSpanScalar<true>(s0, s1, o0, o1, d, x, std::min(x + 2, width));
        x += 2;
    }
    return x;
}

// Per 16-bit lane: the sums of horizontal pixel pairs of two 4-pixel rows,
// [p0 + p1, p2 + p3] over both rows, channels in host order.
__attribute__((target("ssse3"))) inline __m128i blockSums(__m128i a, __m128i b) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i left = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
    const __m128i right = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    return _mm_add_epi16(_mm_unpacklo_epi64(left, right), _mm_unpackhi_epi64(left, right));
}

// Two rows (width pixels) to ceil(width / 2) hub pixels, 2 x 2 means, with
// their output copies; eight input pixels a step.
__attribute__((target("ssse3"))) void halveRowsSsse3(const unsigned char* s0,
                                                     const unsigned char* s1, unsigned char* o0,
                                                     unsigned char* o1, unsigned char* d,
                                                     int width) {
    int x = halveUpToAligned(s0, s1, o0, o1, d, width, 16);
    const __m128i two = _mm_set1_epi16(2);
    const __m128i order = hubOrder128();
    for (; x + 8 <= width; x += 8) {
        const std::size_t at = static_cast<std::size_t>(x) * 4;
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + at));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + at + 16));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + at));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + at + 16));
        if (o0 != nullptr) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o0 + at), a0);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o0 + at + 16), a1);
        }
        if (o1 != nullptr) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o1 + at), b0);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o1 + at + 16), b1);
        }
        const __m128i h0 = _mm_srli_epi16(_mm_add_epi16(blockSums(a0, b0), two), 2);
        const __m128i h1 = _mm_srli_epi16(_mm_add_epi16(blockSums(a1, b1), two), 2);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + static_cast<std::size_t>(x) * 2),
                         _mm_shuffle_epi8(_mm_packus_epi16(h0, h1), order));
    }
    halveSpanScalar<true>(s0, s1, o0, o1, d, x, width);
}

// As halveRowsSsse3, sixteen input pixels a step; hub pixels come out of the
// lane-wise pack as 0 1 4 5 | 2 3 6 7 and are put in order by 64-bit words.
__attribute__((target("avx2"))) inline __m256i blockSums256(__m256i a, __m256i b) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i left =
        _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero));
    const __m256i right =
        _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero));
    return _mm256_add_epi16(_mm256_unpacklo_epi64(left, right), _mm256_unpackhi_epi64(left, right));
}

__attribute__((target("avx2"))) void halveRowsAvx2(const unsigned char* s0, const unsigned char* s1,
                                                   unsigned char* o0, unsigned char* o1,
                                                   unsigned char* d, int width) {
    int x = halveUpToAligned(s0, s1, o0, o1, d, width, 32);
    const __m256i two = _mm256_set1_epi16(2);
    const __m256i order = hubOrder256();
    for (; x + 16 <= width; x += 16) {
        const std::size_t at = static_cast<std::size_t>(x) * 4;
        fetchReadOnce(s0 + at, kReadAhead);
        fetchReadOnce(s1 + at, kReadAhead);
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + at));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + at + 32));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + at));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + at + 32));
        if (o0 != nullptr) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o0 + at), a0);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o0 + at + 32), a1);
        }
        if (o1 != nullptr) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o1 + at), b0);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o1 + at + 32), b1);
        }
        const __m256i h0 = _mm256_srli_epi16(_mm256_add_epi16(blockSums256(a0, b0), two), 2);
        const __m256i h1 = _mm256_srli_epi16(_mm256_add_epi16(blockSums256(a1, b1), two), 2);
        const __m256i inOrder =
            _mm256_permute4x64_epi64(_mm256_packus_epi16(h0, h1), _MM_SHUFFLE(3, 1, 2, 0));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + static_cast<std::size_t>(x) * 2),
                            _mm256_shuffle_epi8(inOrder, order));
    }
    const std::size_t at = static_cast<std::size_t>(x) * 4;
    halveRowsSsse3(s0 + at, s1 + at, o0 != nullptr ? o0 + at : nullptr,
                   o1 != nullptr ? o1 + at : nullptr, d + static_cast<std::size_t>(x) * 2,
                   width - x);
}

// As halveRowsAvx2, thirty-two input pixels a step and one 64-byte hub store:
// the lane-wise pack leaves the hub pixels' 64-bit pairs as 0 4 1 5 2 6 3 7.
// Preferred to the AVX2 form where AVX-512 is present (bench_bridge's 4K
// callback; docs/performance.md). GCC 12 warns inside its own AVX-512 headers (a false "maybe
// uninitialized", GCC bug 105593).
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f,avx512bw"))) inline __m512i blockSums512(__m512i a, __m512i b) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i left =
        _mm512_add_epi16(_mm512_unpacklo_epi8(a, zero), _mm512_unpacklo_epi8(b, zero));
    const __m512i right =
        _mm512_add_epi16(_mm512_unpackhi_epi8(a, zero), _mm512_unpackhi_epi8(b, zero));
    return _mm512_add_epi16(_mm512_unpacklo_epi64(left, right), _mm512_unpackhi_epi64(left, right));
}

__attribute__((target("avx512f,avx512bw"))) void halveRowsAvx512(const unsigned char* s0,
                                                                 const unsigned char* s1,
                                                                 unsigned char* o0,
                                                                 unsigned char* o1,
                                                                 unsigned char* d, int width) {
    int x = halveUpToAligned(s0, s1, o0, o1, d, width, 64);
    const __m512i two = _mm512_set1_epi16(2);
    const __m512i order = hubOrder512();
    const __m512i units = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    for (; x + 32 <= width; x += 32) {
        const std::size_t at = static_cast<std::size_t>(x) * 4;
        fetchReadOnce(s0 + at, kReadAhead);
        fetchReadOnce(s0 + at, kReadAhead + 64);
        fetchReadOnce(s1 + at, kReadAhead);
        fetchReadOnce(s1 + at, kReadAhead + 64);
        const __m512i a0 = _mm512_loadu_si512(s0 + at);
        const __m512i a1 = _mm512_loadu_si512(s0 + at + 64);
        const __m512i b0 = _mm512_loadu_si512(s1 + at);
        const __m512i b1 = _mm512_loadu_si512(s1 + at + 64);
        if (o0 != nullptr) {
            _mm512_storeu_si512(o0 + at, a0);
            _mm512_storeu_si512(o0 + at + 64, a1);
        }
        if (o1 != nullptr) {
            _mm512_storeu_si512(o1 + at, b0);
            _mm512_storeu_si512(o1 + at + 64, b1);
        }
        const __m512i h0 = _mm512_srli_epi16(_mm512_add_epi16(blockSums512(a0, b0), two), 2);
        const __m512i h1 = _mm512_srli_epi16(_mm512_add_epi16(blockSums512(a1, b1), two), 2);
        const __m512i inOrder = _mm512_permutexvar_epi64(units, _mm512_packus_epi16(h0, h1));
        _mm512_stream_si512(reinterpret_cast<__m512i*>(d + static_cast<std::size_t>(x) * 2),
                            _mm512_shuffle_epi8(inOrder, order));
    }
    const std::size_t at = static_cast<std::size_t>(x) * 4;
    halveRowsAvx2(s0 + at, s1 + at, o0 != nullptr ? o0 + at : nullptr,
                  o1 != nullptr ? o1 + at : nullptr, d + static_cast<std::size_t>(x) * 2,
                  width - x);
}
#pragma GCC diagnostic pop

// addRowToSums sixty-four bytes a step: each loaded once, stored to the
// output and widened into the sums. Answers how many bytes it took.
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace {

__attribute__((target("avx512f,avx512bw"))) std::size_t sumRowHeadAvx512(const unsigned char* s,
                                                                         unsigned char* o,
                                                                         std::uint16_t* sums,
                                                                         std::size_t rowBytes,
                                                                         bool first) {
    std::size_t i = 0;
    for (; i + 64 <= rowBytes; i += 64) {
        fetchReadOnce(s + i, kReadAhead);
        const __m512i px = _mm512_loadu_si512(s + i);
        if (o != nullptr) _mm512_storeu_si512(o + i, px);
        __m512i lo = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(px));
        __m512i hi = _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(px, 1));
        if (!first) {
            lo = _mm512_add_epi16(lo, _mm512_loadu_si512(sums + i));
            hi = _mm512_add_epi16(hi, _mm512_loadu_si512(sums + i + 32));
        }
        _mm512_storeu_si512(sums + i, lo);
        _mm512_storeu_si512(sums + i + 32, hi);
    }
    return i;
}
}  // namespace

#pragma GCC diagnostic pop

void addRowToSumsAvx512(const unsigned char* s, unsigned char* o, std::uint16_t* sums,
                        std::size_t rowBytes, bool first) {
    const std::size_t done = sumRowHeadAvx512(s, o, sums, rowBytes, first);
    addRowToSumsScalar(s + done, o != nullptr ? o + done : nullptr, sums + done, rowBytes - done,
                       first);
}

// Hub pixels [0, count) of a band from their packed channel sums, sixteen a
// step: (sum + n / 2) / n by single-precision division, the bytes of Mean.
// Exact: for x = qn + r below 2^14 the rounding error is under 2^-16, less
// than the 1/n a remainder r > 0 leaves below q + 1, and r = 0 divides
// exactly. Answers how many it made.
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace {

__attribute__((target("avx512f,avx512bw"))) int meansAvx512(const std::uint16_t* lanes, int count,
                                                            unsigned n, unsigned char* d) {
    const __m512 divisor = _mm512_set1_ps(static_cast<float>(n));
    const __m512i half = _mm512_set1_epi32(static_cast<int>(n / 2));
    const __m128i order = hubOrder128();
    int j = 0;
    for (; j + 16 <= count; j += 16) {
        for (int q = 0; q < 4; ++q) {
            const __m256i sums =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + (j + 4 * q) * 4));
            const __m512 x =
                _mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_cvtepu16_epi32(sums), half));
            const __m128i bytes =
                _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(_mm512_div_ps(x, divisor)));
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(d + static_cast<std::size_t>(j + 4 * q) * 4),
                _mm_shuffle_epi8(bytes, order));
        }
    }
    return j;
}
}  // namespace

#pragma GCC diagnostic pop

void reduceBandAvx512(std::uint16_t* sums, int width, int k, int rows, unsigned char* d) {
    reduceBandWith(&meansAvx512, sums, width, k, rows, d);
}

}  // namespace pixels

#endif
