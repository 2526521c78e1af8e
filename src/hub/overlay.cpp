#include "hub/overlay.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "hub/hub_layout.h"
#include "hub/neon_rows.h"
#include "hub/shm_segment.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "hub/blend_avx2.h"
#include "hub/blend_avx512.h"
#define QM_HAVE_X86_BLEND 1
#endif

namespace hub {

using detail::word;

namespace {

constexpr int kAttempts = 3;

template <typename T>
T load(const unsigned char* base, std::size_t offset) {
    T value;
    std::memcpy(&value, base + offset, sizeof value);
    return value;
}

template <typename T>
void store(unsigned char* base, std::size_t offset, T value) {
    std::memcpy(base + offset, &value, sizeof value);
}

// A publisher killed inside its write leaves an image of no size behind.
void markOverlayUnreadable(unsigned char* base) {
    store<std::int32_t>(base, kOffOverlayWidth, 0);
    store<std::int32_t>(base, kOffOverlayHeight, 0);
}

// Overlay publishers of one process take turns, as the format admits one.
std::mutex g_overlayWriteLock;

bool overlaySizeOk(int width, int height) {
    return width >= 1 && width <= kMaxOverlayWidth && height >= 1 && height <= kMaxOverlayHeight;
}

// One mapping of the segment, as both overlay classes hold it.
struct Mapping {
    int fd = -1;
    unsigned char* base = nullptr;
    bool open = false;

    bool openNamed(const std::string& name) {
        if (open) return true;
        if (!detail::openExisting(name, true, fd, base)) return false;
        open = true;
        return true;
    }
    void close() {
        if (base != nullptr) detail::unmapSegment(base);
        if (fd >= 0) ::close(fd);
        base = nullptr;
        fd = -1;
        open = false;
    }
};

}  // namespace

struct OverlayPublisher::State : Mapping {};
struct OverlayReader::State : Mapping {};

OverlayPublisher::OverlayPublisher() : state_(std::make_unique<State>()) {}
OverlayPublisher::~OverlayPublisher() {
    close();
}
bool OverlayPublisher::open(const std::string& name) {
    try {
        if (!state_) return false;
        if (state_->open) return true;
        if (!state_->openNamed(name)) return false;
        std::lock_guard<std::mutex> lock(g_overlayWriteLock);
        detail::settleAbandonedWrite(state_->base, kOffOverlaySeq, &markOverlayUnreadable);
        return true;
    } catch (...) {
        return false;
    }
}
void OverlayPublisher::close() {
    if (state_) state_->close();
}
bool OverlayPublisher::isOpen() const {
    return state_ && state_->open;
}

bool OverlayPublisher::publish(const unsigned char* rgba, int width, int height, double spanStart,
                               double spanEnd, int fontPx, int x, int y) {
    if (!isOpen() || rgba == nullptr || !overlaySizeOk(width, height)) return false;
    unsigned char* base = state_->base;
    std::lock_guard<std::mutex> lock(g_overlayWriteLock);
    std::uint32_t* seq = word(base, kOffOverlaySeq);
    __atomic_fetch_add(seq, 1u, __ATOMIC_ACQ_REL);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    std::memcpy(base + kOffOverlayImage, rgba,
                static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    store<std::int32_t>(base, kOffOverlayWidth, width);
    store<std::int32_t>(base, kOffOverlayHeight, height);
    store<double>(base, kOffSpanStart, spanStart);
    store<double>(base, kOffSpanEnd, spanEnd);
    store<std::int32_t>(base, kOffOverlayFontPx, fontPx);
    store<std::int32_t>(base, kOffOverlayX, x);
    store<std::int32_t>(base, kOffOverlayY, y);
    __atomic_fetch_add(seq, 1u, __ATOMIC_RELEASE);
    return true;
}

OverlayReader::OverlayReader() : state_(std::make_unique<State>()) {}
OverlayReader::~OverlayReader() {
    close();
}
bool OverlayReader::open(const std::string& name) {
    try {
        return state_ && state_->openNamed(name);
    } catch (...) {
        return false;
    }
}
void OverlayReader::close() {
    if (state_) state_->close();
}
bool OverlayReader::isOpen() const {
    return state_ && state_->open;
}

unsigned OverlayReader::currentSequence() const {
    if (!isOpen() || !detail::holdsWholeSegment(state_->fd)) return 0;
    return __atomic_load_n(word(state_->base, kOffOverlaySeq), __ATOMIC_ACQUIRE);
}

bool OverlayReader::read(unsigned& lastSeq, unsigned char* dest, unsigned long destBytes,
                         int& width, int& height, double& spanStart, double& spanEnd, int& fontPx,
                         int& x, int& y) {
    if (!isOpen() || dest == nullptr) return false;
    // A peer may have shrunk the object since it was mapped (the writer logs it).
    if (!detail::holdsWholeSegment(state_->fd)) return false;
    const unsigned char* base = state_->base;
    const std::uint32_t* seq = word(base, kOffOverlaySeq);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const std::uint32_t s = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
        if (s & 1u) continue;
        if (s == 0 || s == lastSeq) return false;
        const auto w = load<std::int32_t>(base, kOffOverlayWidth);
        const auto h = load<std::int32_t>(base, kOffOverlayHeight);
        if (!overlaySizeOk(w, h)) return false;
        const std::uint64_t bytes =
            static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4;
        if (destBytes < bytes) return false;
        std::memcpy(dest, base + kOffOverlayImage, static_cast<std::size_t>(bytes));
        const auto f = load<std::int32_t>(base, kOffOverlayFontPx);
        const auto px = load<std::int32_t>(base, kOffOverlayX);
        const auto py = load<std::int32_t>(base, kOffOverlayY);
        const auto start = load<double>(base, kOffSpanStart);
        const auto end = load<double>(base, kOffSpanEnd);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(seq, __ATOMIC_ACQUIRE) != s) continue;
        width = w;
        height = h;
        spanStart = start;
        spanEnd = end;
        fontPx = f;
        x = px;
        y = py;
        lastSeq = s;
        return true;
    }
    return false;
}

namespace detail {

void blendRowScalar(unsigned char* dst, const unsigned char* src, int count, float opacity) {
    for (int i = 0; i < count; ++i, dst += 4, src += 4) {
        const float a = opacity * (static_cast<float>(src[3]) / 255.0f);
        if (!(a > 0.0f)) continue;
        const float b = 1.0f - a;
        const float p0 = b * static_cast<float>(dst[0]);
        const float p1 = b * static_cast<float>(dst[1]);
        const float p2 = b * static_cast<float>(dst[2]);
        dst[0] = static_cast<unsigned char>(std::fma(static_cast<float>(src[2]), a, p0));
        dst[1] = static_cast<unsigned char>(std::fma(static_cast<float>(src[1]), a, p1));
        dst[2] = static_cast<unsigned char>(std::fma(static_cast<float>(src[0]), a, p2));
        dst[3] = 255;
    }
}

}  // namespace detail

namespace detail {

#if QM_HAVE_X86_BLEND
namespace {

template <bool kFullOpacity>
__attribute__((target("avx2,fma"))) void blendRowAvx2Steps(unsigned char* dst,
                                                           const unsigned char* src, int count,
                                                           float opacity) {
    BlendAvx2<kFullOpacity> blend(opacity);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i ov = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * i));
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
    BlendAvx512<kFullOpacity> blend(opacity);
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512i ov = _mm512_loadu_si512(src + 4 * i);
        if (blend.transparent(ov)) continue;
        unsigned char* at = dst + 4 * i;
        _mm512_storeu_si512(at, blend.over(_mm512_loadu_si512(at), ov));
    }
    if (i < count) blendRowAvx2Steps<kFullOpacity>(dst + 4 * i, src + 4 * i, count - i, opacity);
}

}  // namespace

void blendRowAvx512(unsigned char* dst, const unsigned char* src, int count, float opacity) {
    if (opacity == 1.0f) {
        blendRowAvx512Steps<true>(dst, src, count, opacity);
    } else {
        blendRowAvx512Steps<false>(dst, src, count, opacity);
    }
}
#pragma GCC diagnostic pop

bool cpuHasAvx512() {
    static const bool has = __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("fma");
    return has;
}

bool cpuHasAvx2Fma() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

bool cpuHasAvx512Vbmi() {
    static const bool has = cpuHasAvx512() && __builtin_cpu_supports("avx512vbmi");
    return has;
}

namespace {

#define QM_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Each frame byte looked up in the table's two halves of 128 by byte
// permutes; the alpha bytes become 255 as the blend makes them.
QM_VBMI inline __m512i lookUpGreyRun(const __m512i (&quarter)[4], __m512i frame) {
    const __m512i low = _mm512_permutex2var_epi8(quarter[0], frame, quarter[1]);
    const __m512i high = _mm512_permutex2var_epi8(quarter[2], frame, quarter[3]);
    return _mm512_or_si512(_mm512_mask_blend_epi8(_mm512_movepi8_mask(frame), low, high),
                           _mm512_set1_epi32(static_cast<int>(0xFF000000u)));
}

// The last few pixels masked: a run rarely ends on a step.
QM_VBMI void blendGreyRunVbmi(unsigned char* frame, int count, const GreyRunTable& table) {
    __m512i quarter[4];
    for (int q = 0; q < 4; ++q) quarter[q] = _mm512_load_si512(table.level + 64 * q);
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        unsigned char* at = frame + 4 * static_cast<std::size_t>(i);
        _mm512_storeu_si512(at, lookUpGreyRun(quarter, _mm512_loadu_si512(at)));
    }
    if (i < count) {
        unsigned char* at = frame + 4 * static_cast<std::size_t>(i);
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
    for (int x = from; x <= to - minRun;) {
        const unsigned char* first = row + 4 * static_cast<std::size_t>(x);
        std::uint32_t word;
        std::memcpy(&word, first, 4);
        const __m512i group = _mm512_loadu_si512(first);
        const __m512i pixel = _mm512_set1_epi32(static_cast<int>(word));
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
        if (end + 16 <= to) {
            end += __builtin_ctz(_mm512_cmpneq_epi32_mask(
                _mm512_loadu_si512(row + 4 * static_cast<std::size_t>(end)), pixel));
        } else if (end < to) {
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
    return to;
}

}  // namespace
#else
bool cpuHasAvx2Fma() {
    return false;
}
bool cpuHasAvx512() {
    return false;
}
bool cpuHasAvx512Vbmi() {
    return false;
}
void blendRowAvx2(unsigned char* dst, const unsigned char* src, int count, float opacity) {
    blendRowScalar(dst, src, count, opacity);
}
void blendRowAvx512(unsigned char* dst, const unsigned char* src, int count, float opacity) {
    blendRowScalar(dst, src, count, opacity);
}
#endif

}  // namespace detail

bool greyRunTable(const unsigned char rgba[4], float opacity, GreyRunTable& table) {
    if (rgba[0] != rgba[1] || rgba[1] != rgba[2]) return false;
    // Each level once, under the pixel, through the blend itself.
    unsigned char frame[256 * 4];
    unsigned char overlay[256 * 4];
    for (int x = 0; x < 256; ++x) {
        std::memset(frame + 4 * x, x, 3);
        frame[4 * x + 3] = 0;
        std::memcpy(overlay + 4 * x, rgba, 4);
    }
    blendOverlayIntoFrame(frame, 256, 1, 256 * 4, overlay, 256, 1, 0, 0, opacity);
    for (int x = 0; x < 256; ++x) {
        const unsigned char* p = frame + 4 * x;
        if (p[3] != 255 || p[0] != p[1] || p[1] != p[2]) return false;
        table.level[x] = p[0];
    }
    return true;
}

void blendGreyRun(unsigned char* framePixels, int count, const GreyRunTable& table) {
    if (framePixels == nullptr || count < 1) return;
#if QM_HAVE_X86_BLEND
    if (detail::cpuHasAvx512Vbmi()) {
        detail::blendGreyRunVbmi(framePixels, count, table);
        return;
    }
#endif
    for (int i = 0; i < count; ++i) {
        unsigned char* p = framePixels + 4 * static_cast<std::size_t>(i);
        p[0] = table.level[p[0]];
        p[1] = table.level[p[1]];
        p[2] = table.level[p[2]];
        p[3] = 255;
    }
}

void blendOverlayRow(unsigned char* framePixels, const unsigned char* overlayPixels, int count,
                     float opacity) {
    if (framePixels == nullptr || overlayPixels == nullptr || count < 1) return;
    if (!(opacity > 0.0f)) return;
    if (opacity > 1.0f) opacity = 1.0f;
#if QM_HAVE_X86_BLEND
    if (detail::cpuHasAvx512()) {
        detail::blendRowAvx512(framePixels, overlayPixels, count, opacity);
        return;
    }
    if (detail::cpuHasAvx2Fma()) {
        detail::blendRowAvx2(framePixels, overlayPixels, count, opacity);
        return;
    }
#endif
#if defined(__aarch64__)
    detail::blendRowNeon(framePixels, overlayPixels, count, opacity);
#else
    detail::blendRowScalar(framePixels, overlayPixels, count, opacity);
#endif
}

bool greyRunsPay() {
    return detail::cpuHasAvx512Vbmi();
}

int samePixelsRun(const unsigned char* row, int from, int to, int minRun, int& runEnd) {
    runEnd = to;
    if (row == nullptr || minRun < 16) return to;
#if QM_HAVE_X86_BLEND
    if (detail::cpuHasAvx512()) return detail::samePixelsRunAvx512(row, from, to, minRun, runEnd);
#endif
    const auto pixelAt = [row](int x) {
        std::uint32_t p;
        std::memcpy(&p, row + 4 * static_cast<std::size_t>(x), 4);
        return p;
    };
    for (int x = from; x <= to - minRun;) {
        const std::uint32_t pixel = pixelAt(x);
        int end = x + 1;
        while (end < to && pixelAt(end) == pixel) ++end;
        if (end - x >= minRun) {
            runEnd = end;
            return x;
        }
        x += std::max(16, (end - x) / 16 * 16);
    }
    return to;
}

}  // namespace hub

void blendOverlayIntoFrame(unsigned char* frame, int frameWidth, int frameHeight, int frameStride,
                           const unsigned char* overlay, int overlayWidth, int overlayHeight, int x,
                           int y, float opacity) {
    if (frame == nullptr || overlay == nullptr || frameWidth < 1 || frameHeight < 1 ||
        overlayWidth < 1 || overlayHeight < 1) {
        return;
    }
    if (static_cast<std::int64_t>(frameStride) < static_cast<std::int64_t>(frameWidth) * 4) return;
    if (!(opacity > 0.0f)) return;
    if (opacity > 1.0f) opacity = 1.0f;

    // 64-bit clipping: x + width must not overflow whatever the peer wrote.
    const std::int64_t col0 = std::max<std::int64_t>(x, 0);
    const std::int64_t col1 =
        std::min<std::int64_t>(static_cast<std::int64_t>(x) + overlayWidth, frameWidth);
    const std::int64_t row0 = std::max<std::int64_t>(y, 0);
    const std::int64_t row1 =
        std::min<std::int64_t>(static_cast<std::int64_t>(y) + overlayHeight, frameHeight);
    if (col0 >= col1 || row0 >= row1) return;

    const int count = static_cast<int>(col1 - col0);
    const std::size_t overlayStride = static_cast<std::size_t>(overlayWidth) * 4;
    for (std::int64_t row = row0; row < row1; ++row) {
        unsigned char* dst = frame +
                             static_cast<std::size_t>(row) * static_cast<std::size_t>(frameStride) +
                             static_cast<std::size_t>(col0) * 4;
        const unsigned char* src = overlay + static_cast<std::size_t>(row - y) * overlayStride +
                                   static_cast<std::size_t>(col0 - x) * 4;
        hub::blendOverlayRow(dst, src, count, opacity);
    }
}
