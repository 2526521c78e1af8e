#include "pixels/preview.h"

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>

namespace pixels {

void darkenRunSse2(std::uint8_t* p, std::size_t count) {
    std::size_t i = 0;
    // Four pixels at a time in 16-bit lanes: c * 205 >> 10 is the high half
    // of (c << 6) * 205.
    const __m128i zero = _mm_setzero_si128();
    const __m128i factor = _mm_set1_epi16(205);
    const __m128i alphaBytes = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    for (; i + 4 <= count; i += 4) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * 4));
        const __m128i lo = _mm_mulhi_epu16(_mm_slli_epi16(_mm_unpacklo_epi8(px, zero), 6), factor);
        const __m128i hi = _mm_mulhi_epu16(_mm_slli_epi16(_mm_unpackhi_epi8(px, zero), 6), factor);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i * 4),
                         _mm_or_si128(_mm_packus_epi16(lo, hi), alphaBytes));
    }
    darkenRunScalar(p + i * 4, count - i);
}

void blendTextRowSse2(std::uint8_t* out, const std::uint8_t* in, std::size_t count) {
    std::size_t i = 0;
    // Four pixels at a time in 16-bit lanes; v / 255 is (v + 1 + (v >> 8)) >> 8
    // for every v up to 255 * 255.
    const __m128i zero = _mm_setzero_si128();
    const __m128i full = _mm_set1_epi16(255);
    const __m128i one = _mm_set1_epi16(1);
    const __m128i alphaBytes = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const auto blendHalf = [&](__m128i s, __m128i d, __m128i a) {
        const __m128i v =
            _mm_add_epi16(_mm_mullo_epi16(s, a), _mm_mullo_epi16(d, _mm_sub_epi16(full, a)));
        return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(v, one), _mm_srli_epi16(v, 8)), 8);
    };
    for (; i + 4 <= count; i += 4) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 4));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + i * 4));
        __m128i a = _mm_srli_epi32(s, 24);
        a = _mm_or_si128(a, _mm_slli_epi32(a, 16));
        const __m128i lo = blendHalf(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero),
                                     _mm_unpacklo_epi32(a, a));
        const __m128i hi = blendHalf(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero),
                                     _mm_unpackhi_epi32(a, a));
        const __m128i colour = _mm_andnot_si128(alphaBytes, _mm_packus_epi16(lo, hi));
        const __m128i clear = _mm_cmpeq_epi32(_mm_and_si128(s, alphaBytes), zero);
        const __m128i alpha = _mm_and_si128(
            _mm_or_si128(_mm_and_si128(clear, d), _mm_andnot_si128(clear, alphaBytes)), alphaBytes);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), _mm_or_si128(colour, alpha));
    }
    blendTextRowScalar(out + i * 4, in + i * 4, count - i);
}

// Four picture columns at a time take bytes from the 8 source pixels from
// the first one's on: per block, one shuffle for each half of them (byte
// 0x80: none). Blocks start at column `from` (a multiple of 4: the columns
// before are done another way); returns how many can be done so, each
// reading no further than the source row's end.
int videoBlocks(const std::vector<int>& columns, int from, int sourceW,
                std::vector<std::uint8_t>& shuffles) {
    const int blocks = static_cast<int>((columns.size() - static_cast<std::size_t>(from)) / 4);
    shuffles.resize(static_cast<std::size_t>(blocks) * 32);
    const int* block = columns.data() + from;
    for (int b = 0; b < blocks; ++b, block += 4) {
        const int first = block[0];
        if (first + 8 > sourceW || block[3] - first > 7) return b;
        std::uint8_t* mask = shuffles.data() + static_cast<std::size_t>(b) * 32;
        for (int p = 0; p < 4; ++p) {
            const int d = block[p] - first;
            for (int q = 0; q < 4; ++q) {
                mask[p * 4 + q] = static_cast<std::uint8_t>(d < 4 ? d * 4 + q : 0x80);
                mask[16 + p * 4 + q] = static_cast<std::uint8_t>(d >= 4 ? (d - 4) * 4 + q : 0x80);
            }
        }
    }
    return blocks;
}

// Sixteen picture columns at a time take pixels from the 32 source pixels
// from the first one's on, by one two-register permute (AVX-512): a step of
// up to two source pixels per column fits. Returns how many blocks from the
// left can be done so, each reading no further than the source row's end.
int videoBlocksWide(const std::vector<int>& columns, int sourceW,
                    std::vector<std::int32_t>& permutes) {
    const int blocks = static_cast<int>(columns.size() / 16);
    permutes.resize(static_cast<std::size_t>(blocks) * 16);
    for (int b = 0; b < blocks; ++b) {
        const std::size_t at = static_cast<std::size_t>(b) * 16;
        const int first = columns[at];
        if (first + 32 > sourceW || columns[at + 15] - first > 31) return b;
        for (std::size_t p = 0; p < 16; ++p) permutes[at + p] = columns[at + p] - first;
    }
    return blocks;
}

__attribute__((target("avx512f"))) void scaleBlocksAvx512(std::uint8_t* out,
                                                          const unsigned char* in,
                                                          const int* columns,
                                                          const std::int32_t* permutes,
                                                          int blocks) {
    const __m512i opaqueAlpha = _mm512_set1_epi32(static_cast<int>(0xFF000000u));
    for (int b = 0; b < blocks; ++b, out += 64, columns += 16, permutes += 16) {
        const unsigned char* at = in + static_cast<std::size_t>(columns[0]) * 4;
        const __m512i px = _mm512_permutex2var_epi32(
            _mm512_loadu_si512(at), _mm512_loadu_si512(permutes), _mm512_loadu_si512(at + 64));
        _mm512_storeu_si512(out, _mm512_or_si512(px, opaqueAlpha));
    }
}

__attribute__((target("ssse3"))) void scaleBlocksSsse3(std::uint8_t* out, const unsigned char* in,
                                                       const int* columns,
                                                       const std::uint8_t* shuffles, int blocks) {
    const __m128i opaqueAlpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    for (int b = 0; b < blocks; ++b, out += 16, shuffles += 32) {
        const unsigned char* at = in + static_cast<std::size_t>(columns[b * 4]) * 4;
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
        const __m128i px = _mm_or_si128(
            _mm_shuffle_epi8(lo, _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffles))),
            _mm_shuffle_epi8(hi, _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffles + 16))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(px, opaqueAlpha));
    }
}

}  // namespace pixels

#endif
