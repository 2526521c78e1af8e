// One video frame: routing, admission, checks, the hub copy, the companion
// test and the output copy with subtitles. Runs on the host's video thread.

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "hub/blend_avx2.h"
#endif

#include "bridge/frame_limits.h"
#include "bridge/frame_rows.h"
#include "bridge/video_bridge_impl.h"
#include "hub/hub_layout.h"
#include "hub/neon_rows.h"
#include "hub/overlay.h"
#include "plugin/logs.h"
#include "render/cpu_features.h"

namespace framerows {

void swizzleCopyScalar(const unsigned char* s, unsigned char* d, unsigned char* o,
                       std::size_t rowBytes) {
    for (std::size_t i = 0; i < rowBytes; i += 4) {
        d[i] = s[i + 2];
        d[i + 1] = s[i + 1];
        d[i + 2] = s[i];
        d[i + 3] = s[i + 3];
    }
    if (o != nullptr) std::memcpy(o, s, rowBytes);
}

#if defined(__x86_64__) || defined(__i386__)
// Streaming stores skip reading the hub's lines into the cache first, which a
// frame-sized copy otherwise pays for. Every hub byte of a row goes out that
// way, edges included: a plain store to a line that streaming stores also
// write (the hub's frame area starts 16 bytes short of a 64-byte line) costs
// a trip to memory, which made the wide forms slower than the 16-byte one. The
// output copy takes plain stores: the subtitles are blended into it next.
namespace {

bool misaligned(const unsigned char* p, std::size_t alignment) {
    return (reinterpret_cast<std::uintptr_t>(p) & (alignment - 1)) != 0;
}

// A picture larger than the hub's is read once: the AVX2 and AVX-512 passes
// that shrink it ask for it ahead with the non-temporal hint, so its lines
// stay out of the outer caches, where they pushed out the overlay and output
// rows. The full-size copy goes without: there it showed no steady gain.
// The address is formed as an integer so that reaching past the last row
// makes no out-of-range pointer (a prefetch never faults).
constexpr std::size_t kReadAhead = 1024;  // measured best on a Zen 5
__attribute__((target("sse"))) inline void fetchReadOnce(const unsigned char* p,
                                                         std::size_t ahead) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + ahead),
                 _MM_HINT_NTA);
}

__attribute__((target("sse2"))) inline void swizzlePixelStream(const unsigned char* s,
                                                               unsigned char* d, unsigned char* o) {
    std::uint32_t v;
    std::memcpy(&v, s, 4);
    if (o != nullptr) std::memcpy(o, s, 4);
    v = (v & 0xFF00FF00u) | ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu);
    _mm_stream_si32(reinterpret_cast<int*>(d), static_cast<int>(v));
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
    hub::detail::blendRowScalar(o + from, overlay, static_cast<int>((i - from) / 4), 1.0f);
    const __m256i order = hubOrder256();
    hub::detail::BlendAvx2<true> blend(1.0f);
    for (; i + 32 <= to; i += 32) {
        const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        _mm256_stream_si256(reinterpret_cast<__m256i*>(d + i), _mm256_shuffle_epi8(px, order));
        const __m256i over = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ov + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i),
                            blend.transparent(over) ? px : blend.over(px, over));
    }
    if (i < to) {
        swizzleCopySsse3(s + i, d + i, o + i, to - i);
        hub::detail::blendRowScalar(o + i, ov + i, static_cast<int>((to - i) / 4), 1.0f);
    }
    swizzleCopyAvx2(s + to, d + to, o + to, rowBytes - to);
}

bool blendWhileCopying() {
    static const bool chosen = hub::detail::cpuHasAvx2Fma() && !hub::detail::cpuHasAvx512();
    return chosen;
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
    hub::detail::blendRowScalar(o + from, overlay, static_cast<int>((to - from) / 4), 1.0f);
}
bool blendWhileCopying() {
    return false;
}
void fenceStreamingStores() {}
#endif

#if defined(__aarch64__)
// NEON swizzles the hub row; the output copy stays a plain copy of the row.
void swizzleCopyNeon(const unsigned char* s, unsigned char* d, unsigned char* o,
                     std::size_t rowBytes) {
    hub::detail::swizzleRowNeon(s, d, rowBytes);
    if (o != nullptr) std::memcpy(o, s, rowBytes);
}
#endif

SwizzleCopyFn swizzleCopyRow() {
    static const SwizzleCopyFn chosen = [] {
#if defined(__aarch64__)
        return &swizzleCopyNeon;
#endif
        if (cpu::hasAvx512()) return &swizzleCopyAvx512;
        if (cpu::hasAvx2()) return &swizzleCopyAvx2;
        if (cpu::hasSsse3()) return &swizzleCopySsse3;
        return &swizzleCopyScalar;
    }();
    return chosen;
}

}  // namespace framerows

namespace {

constexpr std::uint64_t kCompanionWindowMs = 3000;
constexpr float kPluginWindowOnly = 0.25f;

// Host 'RGBA' rows (B, G, R, A) to the hub's R, G, B, A rows without padding,
// optionally copying the host rows to an output frame in the same pass, so the
// picture is read once. Pictures larger than the hub's frame area go to it
// shrunk by a whole factor (hub::frameScaleFor), each hub pixel the rounded
// mean of its block; blocks cut by the right or bottom edge average the
// pixels they have.
struct RowJob {
    const unsigned char* src;
    int srcStride;
    int width;
    int height;
    unsigned char* out;  // null: no output copy
    int outStride;
    int scale;            // the hub picture is 1/scale of this one each way
    std::uint16_t* sums;  // scale > 2: width * 4 column sums of one band of rows
    // Subtitles blended into the output rows as soon as they are copied,
    // while the rows are still in the cache; null: none.
    FrameOverlay* overlay = nullptr;
};

// Output rows [from, to) are copied: the subtitles go over them.
inline void overlayRows(const RowJob& job, int from, int to) {
    if (job.overlay != nullptr && job.out != nullptr)
        job.overlay->blendRows(job.out, job.outStride, from, to);
}

// Hub byte i of a pixel comes from host byte kHubOrder[i].
constexpr int kHubOrder[4] = {2, 1, 0, 3};

// One hub pixel from the 2 x 2 block at s0, s1 (s1 == s0 for a last odd row);
// `pair` is false for a last odd column, whose one pixel counts twice.
void halvePixelScalar(const unsigned char* s0, const unsigned char* s1, unsigned char* d,
                      bool pair) {
    for (int i = 0; i < 4; ++i) {
        const int c = kHubOrder[i];
        unsigned sum = 2u * (s0[c] + s1[c]);
        if (pair) sum = s0[c] + s1[c] + s0[4 + c] + s1[4 + c];
        d[i] = static_cast<unsigned char>((sum + 2u) >> 2);
    }
}

// Input pixels [x0, x1) of two rows (x0 even) to hub pixels from x0 / 2 on,
// with their output copies when o0 / o1 are given. kStream: hub pixels go out
// with streaming stores, as the vector forms' are (see alignHead); x86-64
// only, plain stores elsewhere.
template <bool kStream = false>
void halveSpanScalar(const unsigned char* s0, const unsigned char* s1, unsigned char* o0,
                     unsigned char* o1, unsigned char* d, int x0, int x1) {
    if (x0 >= x1) return;
    const std::size_t from = static_cast<std::size_t>(x0) * 4;
    const std::size_t bytes = static_cast<std::size_t>(x1 - x0) * 4;
    if (o0 != nullptr) std::memcpy(o0 + from, s0 + from, bytes);
    if (o1 != nullptr) std::memcpy(o1 + from, s1 + from, bytes);
    for (int x = x0; x < x1; x += 2) {
        const std::size_t at = static_cast<std::size_t>(x) * 4;
        unsigned char* hubPixel = d + static_cast<std::size_t>(x) * 2;
#if defined(__x86_64__)
        if (kStream) {
            unsigned char px[4];
            halvePixelScalar(s0 + at, s1 + at, px, x + 1 < x1);
            int word;
            std::memcpy(&word, px, 4);
            _mm_stream_si32(reinterpret_cast<int*>(hubPixel), word);
            continue;
        }
#endif
        halvePixelScalar(s0 + at, s1 + at, hubPixel, x + 1 < x1);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Streaming stores of whole lines are what keep the hub copy cheap: the 2 x 2
// pass goes a pair of input pixels at a time until the hub pixels of input
// column x start on an `align`-byte boundary (a power of two). Answers x.
inline int halveUpToAligned(const unsigned char* s0, const unsigned char* s1, unsigned char* o0,
                            unsigned char* o1, unsigned char* d, int width, std::size_t align) {
    int x = 0;
    while (x < width && framerows::misaligned(d + static_cast<std::size_t>(x) * 2, align)) {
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
    const __m128i order = framerows::hubOrder128();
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
    const __m256i order = framerows::hubOrder256();
    for (; x + 16 <= width; x += 16) {
        const std::size_t at = static_cast<std::size_t>(x) * 4;
        framerows::fetchReadOnce(s0 + at, framerows::kReadAhead);
        framerows::fetchReadOnce(s1 + at, framerows::kReadAhead);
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
// On the Zen 5 a 4K callback took ≈ 0.1 of a 4K memcpy less than with the
// AVX2 form. GCC 12 warns inside its own AVX-512 headers (a false "maybe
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
    const __m512i order = framerows::hubOrder512();
    const __m512i units = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    for (; x + 32 <= width; x += 32) {
        const std::size_t at = static_cast<std::size_t>(x) * 4;
        framerows::fetchReadOnce(s0 + at, framerows::kReadAhead);
        framerows::fetchReadOnce(s0 + at, framerows::kReadAhead + 64);
        framerows::fetchReadOnce(s1 + at, framerows::kReadAhead);
        framerows::fetchReadOnce(s1 + at, framerows::kReadAhead + 64);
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
#endif

void halveRows(const unsigned char* s0, const unsigned char* s1, unsigned char* o0,
               unsigned char* o1, unsigned char* d, int width) {
#if defined(__x86_64__) || defined(__i386__)
    if (cpu::hasAvx512()) return halveRowsAvx512(s0, s1, o0, o1, d, width);
    if (cpu::hasAvx2()) return halveRowsAvx2(s0, s1, o0, o1, d, width);
    if (cpu::hasSsse3()) return halveRowsSsse3(s0, s1, o0, o1, d, width);
#elif defined(__aarch64__)
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    if (o0 != nullptr) std::memcpy(o0, s0, rowBytes);
    if (o1 != nullptr) std::memcpy(o1, s1, rowBytes);
    hub::detail::halveRowsNeon(s0, s1, d, static_cast<std::size_t>(width / 2));
    // A last odd column: its one pixel counts twice.
    if (width % 2 != 0) halveSpanScalar(s0, s1, nullptr, nullptr, d, width - 1, width);
    return;
#endif
    halveSpanScalar(s0, s1, o0, o1, d, 0, width);
}

void fillFullSize(const RowJob& job, unsigned char* hubArea) {
    const std::size_t rowBytes = static_cast<std::size_t>(job.width) * 4;
    const framerows::SwizzleCopyFn swizzleCopy = framerows::swizzleCopyRow();
    FrameOverlay* const fused =
        job.out != nullptr && framerows::blendWhileCopying() ? job.overlay : nullptr;
    for (int y = 0; y < job.height; ++y) {
        const unsigned char* src =
            job.src + static_cast<std::size_t>(y) * static_cast<std::size_t>(job.srcStride);
        unsigned char* hubRow = hubArea + static_cast<std::size_t>(y) * rowBytes;
        unsigned char* out =
            job.out != nullptr
                ? job.out + static_cast<std::size_t>(y) * static_cast<std::size_t>(job.outStride)
                : nullptr;
        const unsigned char* line = nullptr;
        int x0 = 0, x1 = 0;
        if (job.overlay != nullptr && out != nullptr) job.overlay->prefetchRows(y, y + 1);
        if (fused != nullptr && fused->rowSpan(y, line, x0, x1)) {
            framerows::swizzleCopyBlendAvx2(src, hubRow, out, rowBytes, line,
                                            static_cast<std::size_t>(x0) * 4,
                                            static_cast<std::size_t>(x1) * 4);
            continue;
        }
        swizzleCopy(src, hubRow, out, rowBytes);
        overlayRows(job, y, y + 1);
    }
}

void fillHalved(const RowJob& job, unsigned char* hubArea) {
    const std::size_t hubRowBytes = static_cast<std::size_t>((job.width + 1) / 2) * 4;
    for (int y = 0; y < job.height; y += 2) {
        const bool pair = y + 1 < job.height;
        const unsigned char* s0 =
            job.src + static_cast<std::size_t>(y) * static_cast<std::size_t>(job.srcStride);
        const unsigned char* s1 = pair ? s0 + job.srcStride : s0;
        unsigned char* o0 =
            job.out != nullptr
                ? job.out + static_cast<std::size_t>(y) * static_cast<std::size_t>(job.outStride)
                : nullptr;
        unsigned char* o1 = o0 != nullptr && pair ? o0 + job.outStride : nullptr;
        if (job.overlay != nullptr && o0 != nullptr)
            job.overlay->prefetchRows(y, pair ? y + 2 : y + 1);
        halveRows(s0, s1, o0, o1, hubArea + static_cast<std::size_t>(y / 2) * hubRowBytes,
                  job.width);
        overlayRows(job, y, pair ? y + 2 : y + 1);
    }
}

#if defined(__x86_64__)
// addRowToSums sixty-four bytes a step: each loaded once, stored to the
// output and widened into the sums. Answers how many bytes it took.
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f,avx512bw"))) std::size_t addRowToSumsAvx512(const unsigned char* s,
                                                                           unsigned char* o,
                                                                           std::uint16_t* sums,
                                                                           std::size_t rowBytes,
                                                                           bool first) {
    std::size_t i = 0;
    for (; i + 64 <= rowBytes; i += 64) {
        framerows::fetchReadOnce(s + i, framerows::kReadAhead);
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
#pragma GCC diagnostic pop
#endif

// One input row into the band's column sums (first row: set them), with its
// output copy, a cache-sized piece at a time so the row is read once.
void addRowToSums(const unsigned char* s, unsigned char* o, std::uint16_t* sums,
                  std::size_t rowBytes, bool first) {
#if defined(__x86_64__)
    if (cpu::hasAvx512()) {
        const std::size_t done = addRowToSumsAvx512(s, o, sums, rowBytes, first);
        s += done;
        o = o != nullptr ? o + done : nullptr;
        sums += done;
        rowBytes -= done;
    }
#endif
    constexpr std::size_t kPiece = 4096;
    for (std::size_t i = 0; i < rowBytes; i += kPiece) {
        const std::size_t n = std::min(kPiece, rowBytes - i);
        if (o != nullptr) std::memcpy(o + i, s + i, n);
        if (first) {
            for (std::size_t j = i; j < i + n; ++j) sums[j] = s[j];
        } else {
            for (std::size_t j = i; j < i + n; ++j)
                sums[j] = static_cast<std::uint16_t>(sums[j] + s[j]);
        }
    }
}

// Rounded mean of n samples whose sum is `sum`: (sum + n / 2) / n by a
// reciprocal, exact for sums below 2^16 and n up to 2^8.
struct Mean {
    std::uint64_t n = 1, reciprocal = 1u << 24;
    explicit Mean(unsigned count) : n(count), reciprocal(((1u << 24) + count - 1) / count) {}
    unsigned char of(unsigned sum) const {
        return static_cast<unsigned char>(((sum + n / 2) * reciprocal) >> 24);
    }
};

#if defined(__x86_64__)
// Hub pixels [0, count) of a band from their packed channel sums, sixteen a
// step: (sum + n / 2) / n by single-precision division, the bytes of Mean.
// Exact: for x = qn + r below 2^14 the rounding error is under 2^-16, less
// than the 1/n a remainder r > 0 leaves below q + 1, and r = 0 divides
// exactly. Answers how many it made.
#pragma GCC diagnostic push
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f,avx512bw"))) int meansAvx512(const std::uint16_t* lanes, int count,
                                                            unsigned n, unsigned char* d) {
    const __m512 divisor = _mm512_set1_ps(static_cast<float>(n));
    const __m512i half = _mm512_set1_epi32(static_cast<int>(n / 2));
    const __m128i order = framerows::hubOrder128();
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
#pragma GCC diagnostic pop
#endif

// A band of `rows` rows summed per column to one hub row of k x k means.
// The four channel sums of a column are added as one 64-bit word: a block's
// sums stay below 36 * 255 < 2^16 each (k <= 6, see fillShrunk), so no lane
// carries into the next; both targets are little-endian, lane i being
// channel i. Block j's word goes over the sums at 4 * j, which no later block
// reads.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "channel sums packed little-endian");
void reduceBand(std::uint16_t* sums, int width, int k, int rows, unsigned char* d) {
    const int hubW = (width + k - 1) / k;
    for (int j = 0; j < hubW; ++j) {
        const int cols = std::min(k, width - j * k);
        const std::uint16_t* block =
            sums + static_cast<std::size_t>(j) * static_cast<std::size_t>(k) * 4;
        std::uint64_t lanes = 0;
        for (int c = 0; c < cols; ++c) {
            std::uint64_t column;
            std::memcpy(&column, block + c * 4, sizeof column);
            lanes += column;
        }
        std::memcpy(sums + static_cast<std::size_t>(j) * 4, &lanes, sizeof lanes);
    }
    const int whole = width / k;  // blocks of k columns; a last narrower one after
    int j = 0;
#if defined(__x86_64__)
    if (cpu::hasAvx512()) j = meansAvx512(sums, whole, static_cast<unsigned>(k * rows), d);
#endif
    const auto make = [&](int from, int to, const Mean& mean) {
        for (int p = from; p < to; ++p) {
            const std::uint16_t* lane = sums + static_cast<std::size_t>(p) * 4;
            unsigned char* px = d + static_cast<std::size_t>(p) * 4;
            for (int i = 0; i < 4; ++i) px[i] = mean.of(lane[kHubOrder[i]]);
        }
    };
    make(j, whole, Mean(static_cast<unsigned>(k * rows)));
    if (whole < hubW) make(whole, hubW, Mean(static_cast<unsigned>((width - whole * k) * rows)));
}

// Any factor: column sums of k rows (at most 8192 / 1440 + 1 = 6 rows of
// 255, well inside 16 bits), then one hub row of block means.
void fillShrunk(const RowJob& job, unsigned char* hubArea) {
    const int k = job.scale;
    const std::size_t rowBytes = static_cast<std::size_t>(job.width) * 4;
    const std::size_t hubRowBytes = static_cast<std::size_t>((job.width + k - 1) / k) * 4;
    for (int y0 = 0; y0 < job.height; y0 += k) {
        const int rows = std::min(k, job.height - y0);
        for (int r = 0; r < rows; ++r) {
            const std::size_t y = static_cast<std::size_t>(y0 + r);
            unsigned char* o = job.out != nullptr
                                   ? job.out + y * static_cast<std::size_t>(job.outStride)
                                   : nullptr;
            if (job.overlay != nullptr && o != nullptr)
                job.overlay->prefetchRows(y0 + r, y0 + r + 1);
            addRowToSums(job.src + y * static_cast<std::size_t>(job.srcStride), o, job.sums,
                         rowBytes, r == 0);
            overlayRows(job, y0 + r, y0 + r + 1);
        }
        reduceBand(job.sums, job.width, k, rows,
                   hubArea + static_cast<std::size_t>(y0 / k) * hubRowBytes);
    }
}

void fillHubAndOutput(void* context, unsigned char* hubArea) {
    const auto* job = static_cast<const RowJob*>(context);
    if (job->scale == 1) {
        fillFullSize(*job, hubArea);
    } else if (job->scale == 2) {
        fillHalved(*job, hubArea);
    } else {
        fillShrunk(*job, hubArea);
    }
    framerows::fenceStreamingStores();
}

void copyRows(const RowJob& job) {
    const std::size_t rowBytes = static_cast<std::size_t>(job.width) * 4;
    for (int y = 0; y < job.height; ++y) {
        std::memcpy(job.out + static_cast<std::size_t>(y) * static_cast<std::size_t>(job.outStride),
                    job.src + static_cast<std::size_t>(y) * static_cast<std::size_t>(job.srcStride),
                    rowBytes);
        overlayRows(job, y, y + 1);
    }
}

std::uint32_t hubSubFlags(const VideoBridge::Impl& impl) {
    static constexpr int kBits[] = {kParamSubtitles, kParamBackdrop, kParamNextSub,
                                    kParamFreezeNext, kParamCountdown};
    std::uint32_t flags = 0;
    for (int bit = 0; bit < 5; ++bit) {
        if (impl.params[static_cast<size_t>(kBits[bit])].load(std::memory_order_relaxed) >=
            kSwitchOn) {
            flags |= 1u << bit;
        }
    }
    return flags;
}

IVideoFrame* inputFrame(IREAPERVideoProcessor* processor, int first, int second) {
    IVideoFrame* frame = processor->renderInputVideoFrame(first, kFourccRGBA);
    if (frame == nullptr) frame = processor->renderInputVideoFrame(second, kFourccRGBA);
    return frame;
}

}  // namespace

IVideoFrame* VideoBridge::staticVideoFrame(IREAPERVideoProcessor* processor, const double*, int,
                                           double projectTime, double, int) {
    CallbackRegistry& registry = callbackRegistry();
    CallbackRegistry::Entry inFlight(&registry);
    if (processor == nullptr) return nullptr;
    std::shared_ptr<Impl> impl;
    std::uint64_t generation = 0;
    try {
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto found = registry.entries.find(processor);
        if (found == registry.entries.end()) return nullptr;
        impl = found->second.state.lock();
        generation = found->second.generation;
    } catch (...) {
        return nullptr;
    }
    if (!impl) return nullptr;
    if (generation == impl->generation.load(std::memory_order_acquire)) {
        return impl->processVideoFrame(processor, projectTime);
    }
    // A close came in between: hand back the picture untouched if there is one.
    impl->late.fetch_add(1, std::memory_order_relaxed);
    try {
        if (IVideoFrame* frame = inputFrame(processor, 0, -1)) {
            impl->passthrough.fetch_add(1, std::memory_order_relaxed);
            return frame;
        }
    } catch (...) {
    }
    impl->lateFailures.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

IVideoFrame* VideoBridge::onVideoFrame(IREAPERVideoProcessor* processor, double projectTime) {
    const std::shared_ptr<Impl> impl = impl_;
    return impl ? impl->processVideoFrame(processor, projectTime) : nullptr;
}

IVideoFrame* VideoBridge::Impl::processVideoFrame(IREAPERVideoProcessor* proc, double t) {
    VideoCallbackGate::Lease lease;
    if (!gate.tryAcquire(lease)) return nullptr;
    if (proc == nullptr) return nullptr;
    VideoFrameOwner input;
    IVideoFrame* out = nullptr;  // the new frame, given back to the host on failure
    try {
        std::lock_guard<std::mutex> lock(frameLock);
        framesOut.fetch_add(1, std::memory_order_relaxed);

        IVideoFrame* raw = inputFrame(proc, -1, 0);
        if (raw == nullptr) {
            nullFrames.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        input = VideoFrameOwner(raw, &counters);
        const int width = raw->get_w();
        const int height = raw->get_h();
        if (width < 1 || height < 1 || raw->get_fmt() != kFourccRGBA) {
            invalidFrames.fetch_add(1, std::memory_order_relaxed);
            return nullptr;  // the owner releases the input
        }
        if (width > kMaxFrameWidth || height > kMaxFrameHeight) {
            oversizeFrames.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        const unsigned char* pixels = reinterpret_cast<const unsigned char*>(raw->get_bits());
        const int stride = raw->get_rowspan();
        if (pixels == nullptr || stride < 1 || static_cast<long long>(width) * 4 > stride) {
            invalidFrames.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }

        hub.setFrameParams(
            fontPxFromValue(params[kParamFontSize].load(std::memory_order_relaxed)),
            hubSubFlags(*this),
            fontPxFromValue(params[kParamNextSubSize].load(std::memory_order_relaxed)));
        // Pictures larger than the hub's frame area reach it shrunk by a whole
        // factor; the companion's overlay is then made for the shrunk picture.
        hubScale = hub::frameScaleFor(width, height);
        const int hubWidth = (width + hubScale - 1) / hubScale;
        const int hubHeight = (height + hubScale - 1) / hubScale;
        const std::size_t sumCount = static_cast<std::size_t>(width) * 4;
        if (hubScale > 2 && hubShrinkSums.size() < sumCount) hubShrinkSums.resize(sumCount);
        RowJob job{pixels, stride, width, height, nullptr, 0, hubScale, hubShrinkSums.data()};
        // The swizzled copy for the companion, alone or fused with the output copy.
        auto publish = [&] {
            if (hubOpen && !hub.publishFilled(hubWidth, hubHeight, t, &fillHubAndOutput, &job)) {
                drops.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            return hubOpen;
        };

        const bool companion = extensionPresent(bridgeNowMs(), kCompanionWindowMs);
        if (companion) companionSeenAlive = true;
        if (companion &&
            params[kParamSubtitleScreen].load(std::memory_order_relaxed) < kPluginWindowOnly) {
            publish();
            return input.release();  // subtitles belong to the companion's window alone
        }

        pollOverlay();

        out = proc->newVideoFrame(width, height, kFourccRGBA);
        unsigned char* outPixels =
            out != nullptr ? reinterpret_cast<unsigned char*>(out->get_bits()) : nullptr;
        const int outStride = out != nullptr ? out->get_rowspan() : 0;
        if (out == nullptr || outPixels == nullptr ||
            static_cast<long long>(width) * 4 > outStride || out->get_w() != width ||
            out->get_h() != height) {
            outputFailures.fetch_add(1, std::memory_order_relaxed);
            if (out != nullptr) out->Release();
            out = nullptr;
            publish();
            return input.release();
        }
        job.out = outPixels;
        job.outStride = outStride;
        const Composite drawn = prepareComposite(width, height, t, companion);
        // An overlay enlarged only as it is blended costs too much to do
        // while the hub's frame is half written: it goes over the output after.
        const bool overCopy = frameOverlay.active() && !frameOverlay.enlargesWhileBlending();
        if (overCopy) job.overlay = &frameOverlay;
        // A publish that fails after filling is copied again from the input,
        // subtitles and all: the same bytes.
        if (!publish()) copyRows(job);
        if (frameOverlay.active() && !overCopy)
            frameOverlay.blendRows(outPixels, outStride, 0, height);
        noteComposite(drawn, outPixels, width, height, outStride, pixels, stride, t);
        input.reset();
        IVideoFrame* answer = out;
        out = nullptr;
        return answer;
    } catch (...) {
        if (out != nullptr) {
            try {
                out->Release();
            } catch (...) {
            }
        }
        input.reset();
        exceptions.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
}
