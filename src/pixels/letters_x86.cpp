#include "pixels/letters.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#if defined(__x86_64__)
#include <immintrin.h>

namespace pixels {

namespace {

// Permutes that make grey words from two byte planes: a pixel's grey three
// times, then its alpha, for pixels 0..15, 16..31, 32..47 and 48..63.
struct Weave {
    alignas(64) std::uint8_t grey[4][64] = {};
    constexpr Weave() {
        for (int k = 0; k < 4; ++k) {
            for (int q = 0; q < 64; ++q)
                grey[k][q] = static_cast<std::uint8_t>((q % 4 == 3 ? 64 : 0) + 16 * k + q / 4);
        }
    }
};
constexpr Weave kWeave;

#define QM_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// One byte table of 256 entries for 64 indices.
QM_VBMI inline __m512i lookUp256(const __m512i (&table)[4], __m512i index, __mmask64 upper) {
    return _mm512_mask_blend_epi8(upper, _mm512_permutex2var_epi8(table[0], index, table[1]),
                                  _mm512_permutex2var_epi8(table[2], index, table[3]));
}

// Grey letter words (white over black or over nothing) for 64 coverage bytes
// at a time by byte permutes (AVX-512 VBMI): the grey and the alpha byte of
// the words as two 256-entry tables, each looked up in two halves of 128,
// and each 16 pixels woven from the two by one more: eight permutes and two
// blends for 64 pixels, where the word lookup loads once per pixel. Answers how many
// pixels it laid, a multiple of 64.
QM_VBMI int layGreyLetters64(std::uint8_t* __restrict dst, const std::uint8_t* __restrict cov,
                             int count, const std::uint8_t (*planes)[256]) {
    if (count < 64) return 0;
    __m512i grey[4], alpha[4];
    for (int q = 0; q < 4; ++q) {
        grey[q] = _mm512_load_si512(planes[0] + 64 * q);
        alpha[q] = _mm512_load_si512(planes[1] + 64 * q);
    }
    __m512i weave[4];
    for (int k = 0; k < 4; ++k) weave[k] = _mm512_load_si512(kWeave.grey[k]);
    int x = 0;
    for (; x + 64 <= count; x += 64) {
        const __m512i index = _mm512_loadu_si512(cov + x);
        const __mmask64 upper = _mm512_movepi8_mask(index);
        const __m512i g = lookUp256(grey, index, upper);
        const __m512i a = lookUp256(alpha, index, upper);
        for (int k = 0; k < 4; ++k) {
            _mm512_storeu_si512(dst + static_cast<std::size_t>(x + 16 * k) * 4,
                                _mm512_permutex2var_epi8(g, weave[k], a));
        }
    }
    return x;
}
#undef QM_VBMI

// layLetters from pixel x on.
__attribute__((always_inline)) inline void layLettersFrom(int x, std::uint8_t* __restrict dst,
                                                          const std::uint8_t* __restrict cov,
                                                          int count,
                                                          const std::uint32_t* __restrict letter) {
    std::uint32_t ground[16];
    std::fill(std::begin(ground), std::end(ground), letter[0]);
    for (; x + 16 <= count; x += 16) {
        std::uint64_t a, b;
        std::memcpy(&a, cov + x, 8);
        std::memcpy(&b, cov + x + 8, 8);
        if ((a | b) == 0) {
            std::memcpy(dst + static_cast<std::size_t>(x) * 4, ground, sizeof ground);
            continue;
        }
        // Four looked-up words stored at once, their indices taken from
        // eight coverage bytes read together: one store and one byte load
        // per pixel bounded this loop.
        for (int k = 0; k < 16; k += 8) {
            std::uint64_t eight;
            std::memcpy(&eight, cov + x + k, 8);
            for (int j = 0; j < 8; j += 4, eight >>= 32) {
                const auto word = [&](int i) {
                    return _mm_cvtsi32_si128(static_cast<int>(letter[(eight >> (8 * i)) & 0xFF]));
                };
                const __m128i four = _mm_unpacklo_epi64(_mm_unpacklo_epi32(word(0), word(1)),
                                                        _mm_unpacklo_epi32(word(2), word(3)));
                _mm_storeu_si128(
                    reinterpret_cast<__m128i*>(dst + static_cast<std::size_t>(x + k + j) * 4),
                    four);
            }
        }
    }
    for (; x < count; ++x) std::memcpy(dst + static_cast<std::size_t>(x) * 4, &letter[cov[x]], 4);
}

}  // namespace

void layLettersSse2(std::uint8_t* __restrict dst, const std::uint8_t* __restrict cov, int count,
                    const std::uint32_t* __restrict letter, const std::uint8_t (*planes)[256],
                    bool grey) {
    (void)planes;
    (void)grey;
    layLettersFrom(0, dst, cov, count, letter);
}

void layLettersVbmi(std::uint8_t* __restrict dst, const std::uint8_t* __restrict cov, int count,
                    const std::uint32_t* __restrict letter, const std::uint8_t (*planes)[256],
                    bool grey) {
    int x = 0;
    if (grey) x = layGreyLetters64(dst, cov, count, planes);
    layLettersFrom(x, dst, cov, count, letter);
}

void trimBareSse2(const std::uint8_t* cov, int& c0, int& c1) {
    const auto bare8 = [cov](int at) {
        std::uint64_t eight;
        std::memcpy(&eight, cov + at, 8);
        return eight == 0;
    };
    // Rows above and below a line's letters are bare end to end.
    const auto bare64 = [cov](int at) {
        const __m128i* p = reinterpret_cast<const __m128i*>(cov + at);
        const __m128i any =
            _mm_or_si128(_mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1)),
                         _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3)));
        return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
    };
    while (c0 + 64 <= c1 && bare64(c0)) c0 += 64;
    while (c1 - 64 >= c0 && bare64(c1 - 64)) c1 -= 64;
    while (c0 + 8 <= c1 && bare8(c0)) c0 += 8;
    while (c1 - 8 >= c0 && bare8(c1 - 8)) c1 -= 8;
    while (c0 < c1 && cov[c0] == 0) ++c0;
    while (c1 > c0 && cov[c1 - 1] == 0) --c1;
}

// A run of one pixel word: 64-byte stores, the last one masked. The C
// library copies and fills rows of a few kilobytes with string
// instructions, which made a new cue's overlay slower (bench_render's new-cue
// benchmarks; docs/performance.md).
__attribute__((target("avx512f"))) void fillWordsAvx512(std::uint8_t* at, std::size_t pixels,
                                                        std::uint32_t word) {
    const __m512i v = _mm512_set1_epi32(static_cast<int>(word));
    std::size_t i = 0;
    for (; i + 16 <= pixels; i += 16) _mm512_storeu_si512(at + i * 4, v);
    if (i < pixels)
        _mm512_mask_storeu_epi32(at + i * 4, static_cast<__mmask16>((1u << (pixels - i)) - 1), v);
}

}  // namespace pixels

#endif
