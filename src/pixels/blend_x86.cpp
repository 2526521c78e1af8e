/*
 * Runs the row blend, the grey run lookup and the search for equal pixels in AVX2 and AVX-512
 * steps. A row blend keeps one blend object for the whole call and passes the pixels left over to
 * the next narrower form, down to blendRowScalar. The two run kernels finish with masked accesses
 * instead, which reach no pixel past the end. Off x86-64 the row blends remain as plain calls to
 * the scalar one.
 */
#include "pixels/blend.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

#include "pixels/blend_avx2.h"
#include "pixels/blend_avx512.h"
#endif

namespace pixels {

#if defined(__x86_64__)
namespace {

template <bool kFullOpacity>
__attribute__((target("avx2,fma"))) void blendRowAvx2Steps(unsigned char* dst,
                                                           const unsigned char* src, int count,
                                                           float opacity) {
    BlendAvx2<kFullOpacity> blend(opacity);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i ov = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
        // A transparent group is not stored back, so the frame keeps its own fourth byte there
        // instead of getting 255.
        if (blend.transparent(ov)) continue;
        __m256i* at = reinterpret_cast<__m256i*>(dst + 4 * i);
        _mm256_storeu_si256(at, blend.over(_mm256_loadu_si256(at), ov));
    }
    if (i < count) blendRowScalar(dst + 4 * i, src + 4 * i, count - i, opacity);
}

}  // namespace

void blendRowAvx2(unsigned char* dst, const unsigned char* src, int count, float opacity) {
    if (opacity == 1.0f) {
        blendRowAvx2Steps<true>(dst, src, count, opacity);
    } else {
        blendRowAvx2Steps<false>(dst, src, count, opacity);
    }
}

// The same steps sixteen pixels at a time. GCC 12 warns inside its own
// AVX-512 headers (a false "maybe uninitialized", GCC bug 105593).
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace {

template <bool kFullOpacity>
__attribute__((target("avx512f,avx512bw,fma"))) void blendRowAvx512Steps(unsigned char* dst,
                                                                         const unsigned char* src,
                                                                         int count, float opacity) {
    // Lives for the whole row: over() remembers the converted overlay of the last group it blended
    // in full, so a repeated group costs just the frame side.
    BlendAvx512<kFullOpacity> blend(opacity);
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512i ov = _mm512_loadu_si512(src + 4 * i);
        if (blend.transparent(ov)) continue;
        unsigned char* at = dst + 4 * i;
        _mm512_storeu_si512(at, blend.over(_mm512_loadu_si512(at), ov));
    }
    // At most 15 pixels are left. A count of 45 goes as 32 here, 8 in one AVX2 step and 5 in the
    // scalar loop.
    if (i < count) blendRowAvx2Steps<kFullOpacity>(dst + 4 * i, src + 4 * i, count - i, opacity);
}

}  // namespace

void blendRowAvx512(unsigned char* dst, const unsigned char* src, int count, float opacity) {
    // Exactly 1.0f selects the form that drops the opacity multiply and merely reorders the bytes
    // of a wholly opaque group; 0.999f already needs the general one.
    if (opacity == 1.0f) {
        blendRowAvx512Steps<true>(dst, src, count, opacity);
    } else {
        blendRowAvx512Steps<false>(dst, src, count, opacity);
    }
}
#pragma GCC diagnostic pop

namespace {

#define QM_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Each frame byte looked up in the table's two halves of 128 by byte
// permutes; the alpha bytes become 255 as the blend makes them.
QM_VBMI inline __m512i lookUpGreyRun(const __m512i (&quarter)[4], __m512i frame) {
    // The permute reads the low seven bits of each index, so both halves are looked up and the
    // byte's top bit picks one. Byte 200 has low bits 72, entry 8 of quarter[3], which is
    // level[200].
    const __m512i low = _mm512_permutex2var_epi8(quarter[0], frame, quarter[1]);
    const __m512i high = _mm512_permutex2var_epi8(quarter[2], frame, quarter[3]);
    return _mm512_or_si512(_mm512_mask_blend_epi8(_mm512_movepi8_mask(frame), low, high),
                           _mm512_set1_epi32(static_cast<int>(0xFF000000u)));
}

}  // namespace

// The last few pixels masked: a run rarely ends on a step.
QM_VBMI void blendGreyRunVbmi(unsigned char* frame, int count, const GreyRunTable& table) {
    __m512i quarter[4];
    // An aligned load: table.level has to start on a 64-byte boundary, or this faults.
    for (int q = 0; q < 4; ++q) quarter[q] = _mm512_load_si512(table.level + 64 * q);
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        unsigned char* at = frame + 4 * static_cast<std::size_t>(i);
        _mm512_storeu_si512(at, lookUpGreyRun(quarter, _mm512_loadu_si512(at)));
    }
    if (i < count) {
        unsigned char* at = frame + 4 * static_cast<std::size_t>(i);
        // Four mask bits per pixel: 3 pixels left give 0xFFF. With 1 to 15 left the shift is at
        // most 60, within the 64-bit word.
        const __mmask64 bytes = (std::uint64_t{1} << (4 * (count - i))) - 1;
        _mm512_mask_storeu_epi8(at, bytes,
                                lookUpGreyRun(quarter, _mm512_maskz_loadu_epi8(bytes, at)));
    }
}
#undef QM_VBMI

// samePixelsRun sixteen pixels a step: a group that is not all one pixel is
// passed over by one compare.
__attribute__((target("avx512f"))) int samePixelsRunAvx512(const unsigned char* row, int from,
                                                           int to, int minRun, int& runEnd) {
    // The first load takes 16 whole pixels, so minRun must be at least 16 to keep it below `to`.
    for (int x = from; x <= to - minRun;) {
        const unsigned char* first = row + 4 * static_cast<std::size_t>(x);
        std::uint32_t word;
        std::memcpy(&word, first, 4);
        const __m512i group = _mm512_loadu_si512(first);
        const __m512i pixel = _mm512_set1_epi32(static_cast<int>(word));
        // A run that begins inside a skipped group is met at the next start: with from 0 and equal
        // pixels 5 to 99, x becomes 16 and the run is reported as [16, 100).
        if (_mm512_cmpneq_epi32_mask(group, pixel) != 0) {
            x += 16;
            continue;
        }
        int end = x + 16;
        for (; end + 16 <= to; end += 16) {
            const __mmask16 differ = _mm512_cmpneq_epi32_mask(
                _mm512_loadu_si512(row + 4 * static_cast<std::size_t>(end)), pixel);
            if (differ != 0) break;
        }
        // True just when the loop broke on a difference, so the mask is not zero, as __builtin_ctz
        // requires. Its lowest set bit is the first differing pixel.
        if (end + 16 <= to) {
            end += __builtin_ctz(_mm512_cmpneq_epi32_mask(
                _mm512_loadu_si512(row + 4 * static_cast<std::size_t>(end)), pixel));
        } else if (end < to) {
            // Between 1 and 15 pixels remain; 5 give the mask 0b11111, and the lanes above it are
            // neither read nor compared.
            const __mmask16 left = static_cast<__mmask16>((1u << (to - end)) - 1);
            const __mmask16 differ = _mm512_mask_cmpneq_epi32_mask(
                left, _mm512_maskz_loadu_epi32(left, row + 4 * static_cast<std::size_t>(end)),
                pixel);
            end = differ != 0 ? end + __builtin_ctz(differ) : to;
        }
        if (end - x >= minRun) {
            runEnd = end;
            return x;
        }
        // Later starts inside [x, end) end there too: none is longer.
        x += (end - x) / 16 * 16;
    }
    // No run was long enough: runEnd keeps the caller's value, so it means something only when the
    // result is below `to`.
    return to;
}

#else
void blendRowAvx2(unsigned char* dst, const unsigned char* src, int count, float opacity) {
    blendRowScalar(dst, src, count, opacity);
}
void blendRowAvx512(unsigned char* dst, const unsigned char* src, int count, float opacity) {
    blendRowScalar(dst, src, count, opacity);
}
#endif

}  // namespace pixels
