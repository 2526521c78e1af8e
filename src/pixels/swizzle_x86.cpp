#include "pixels/swizzle.h"

#include <cstdint>
#include <cstring>

#include "pixels/blend.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include "pixels/blend_avx2.h"
#include "pixels/x86_rows.h"
#endif

namespace pixels {

#if defined(__x86_64__)
// Streaming stores skip reading the hub's lines into the cache first, which a
// frame-sized copy otherwise pays for. Every hub byte of a row goes out that
// way, edges included: a plain store to a line that streaming stores also
// write (the hub's frame area starts 16 bytes short of a 64-byte line) costs
// a trip to memory, which made the wide forms slower than the 16-byte one. The
// output copy takes plain stores: the subtitles are blended into it next.
namespace {

__attribute__((target("sse2"))) inline void swizzlePixelStream(const unsigned char* s,
                                                               unsigned char* d, unsigned char* o) {
    std::uint32_t v;
    std::memcpy(&v, s, 4);
    if (o != nullptr) std::memcpy(o, s, 4);
    v = (v & 0xFF00FF00u) | ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu);
    _mm_stream_si32(reinterpret_cast<int*>(d), static_cast<int>(v));
}

// Four pixels; d is 16-byte aligned.
__attribute__((target("ssse3"))) inline void swizzle16Stream(const unsigned char* s,
                                                             unsigned char* d, unsigned char* o,
                                                             __m128i order) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    if (o != nullptr) _mm_storeu_si128(reinterpret_cast<__m128i*>(o), px);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(px, order));
}

// Pixels until the hub is `alignment`-aligned: single ones to 16 bytes, then
// four at a time. A hub that is not 4-byte aligned takes the whole row here.
__attribute__((target("ssse3"))) std::size_t alignHead(const unsigned char* s, unsigned char* d,
                                                       unsigned char* o, std::size_t rowBytes,
                                                       std::size_t alignment) {
    std::size_t i = 0;
    for (; i < rowBytes && misaligned(d + i, 16); i += 4)
        swizzlePixelStream(s + i, d + i, o != nullptr ? o + i : nullptr);
    const __m128i order = hubOrder128();
    for (; i + 16 <= rowBytes && misaligned(d + i, alignment); i += 16)
        swizzle16Stream(s + i, d + i, o != nullptr ? o + i : nullptr, order);
    return i;
}

}  // namespace

__attribute__((target("ssse3"))) void swizzleCopySsse3(const unsigned char* s, unsigned char* d,
                                                       unsigned char* o, std::size_t rowBytes) {
    std::size_t i = alignHead(s, d, o, rowBytes, 16);
    const __m128i order = hubOrder128();
    for (; i + 16 <= rowBytes; i += 16)
        swizzle16Stream(s + i, d + i, o != nullptr ? o + i : nullptr, order);
    for (; i < rowBytes; i += 4) swizzlePixelStream(s + i, d + i, o != nullptr ? o + i : nullptr);
}

__attribute__((target("avx2"))) void swizzleCopyAvx2(const unsigned char* s, unsigned char* d,
                                                     unsigned char* o, std::size_t rowBytes) {
    std::size_t i = alignHead(s, d, o, rowBytes, 32);
    const __m256i order = hubOrder256();
    if (o != nullptr) {
        for (; i + 64 <= rowBytes; i += 64) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), a);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i + 32), b);
            _mm256_stream_si256(reinterpret_cast<__m256i*>(d + i), _mm256_shuffle_epi8(a, order));
            _mm256_stream_si256(reinterpret_cast<__m256i*>(d + i + 32),
                                _mm256_shuffle_epi8(b, order));
        }
    } else {
        for (; i + 64 <= rowBytes; i += 64) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32));
            _mm256_stream_si256(reinterpret_cast<__m256i*>(d + i), _mm256_shuffle_epi8(a, order));
            _mm256_stream_si256(reinterpret_cast<__m256i*>(d + i + 32),
                                _mm256_shuffle_epi8(b, order));
        }
    }
    if (i < rowBytes) swizzleCopySsse3(s + i, d + i, o != nullptr ? o + i : nullptr, rowBytes - i);
}

__attribute__((target("avx512f,avx512bw"))) void swizzleCopyAvx512(const unsigned char* s,
                                                                   unsigned char* d,
                                                                   unsigned char* o,
                                                                   std::size_t rowBytes) {
    std::size_t i = alignHead(s, d, o, rowBytes, 64);
    const __m512i order = hubOrder512();
    for (; i + 64 <= rowBytes; i += 64) {
        const __m512i px = _mm512_loadu_si512(s + i);
        if (o != nullptr) _mm512_storeu_si512(o + i, px);
        _mm512_stream_si512(reinterpret_cast<__m512i*>(d + i), _mm512_shuffle_epi8(px, order));
    }
    if (i < rowBytes) swizzleCopySsse3(s + i, d + i, o != nullptr ? o + i : nullptr, rowBytes - i);
}

__attribute__((target("avx2,fma"))) void swizzleCopyBlendAvx2(const unsigned char* s,
                                                              unsigned char* d, unsigned char* o,
                                                              std::size_t rowBytes,
                                                              const unsigned char* overlay,
                                                              std::size_t from, std::size_t to) {
    swizzleCopyAvx2(s, d, o, from);
    const unsigned char* ov = overlay - from;  // indexed like the row
    // Pixels up to the hub's vector alignment, then eight at a time.
    std::size_t i = from + alignHead(s + from, d + from, o + from, to - from, 32);
    blendRowScalar(o + from, overlay, static_cast<int>((i - from) / 4), 1.0f);
    const __m256i order = hubOrder256();
    BlendAvx2<true> blend(1.0f);
    for (; i + 32 <= to; i += 32) {
        const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + i), _mm256_shuffle_epi8(px, order));
        const __m256i over = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ov + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i),
                            blend.transparent(over) ? px : blend.over(px, over));
    }
    if (i < to) {
        swizzleCopySsse3(s + i, d + i, o + i, to - i);
        blendRowScalar(o + i, ov + i, static_cast<int>((to - i) / 4), 1.0f);
    }
    swizzleCopyAvx2(s + to, d + to, o + to, rowBytes - to);
}

// Streaming stores are weakly ordered: fence them before the sequence counter
// publishes the frame.
void fenceStreamingStores() {
    _mm_sfence();
}
#else
void swizzleCopySsse3(const unsigned char* s, unsigned char* d, unsigned char* o,
                      std::size_t rowBytes) {
    swizzleCopyScalar(s, d, o, rowBytes);
}
void swizzleCopyAvx2(const unsigned char* s, unsigned char* d, unsigned char* o,
                     std::size_t rowBytes) {
    swizzleCopyScalar(s, d, o, rowBytes);
}
void swizzleCopyAvx512(const unsigned char* s, unsigned char* d, unsigned char* o,
                       std::size_t rowBytes) {
    swizzleCopyScalar(s, d, o, rowBytes);
}
void swizzleCopyBlendAvx2(const unsigned char* s, unsigned char* d, unsigned char* o,
                          std::size_t rowBytes, const unsigned char* overlay, std::size_t from,
                          std::size_t to) {
    swizzleCopyScalar(s, d, o, rowBytes);
    blendRowScalar(o + from, overlay, static_cast<int>((to - from) / 4), 1.0f);
}
void fenceStreamingStores() {}
#endif

}  // namespace pixels
