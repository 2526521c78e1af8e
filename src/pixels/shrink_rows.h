#pragma once
// The scalar steps every form of the shrinking passes shares: single hub
// pixels of the 2 x 2 pass, the rounded block mean, the band's reduction.
// Internal to the pixel kernels.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pixels {

// Hub byte i of a pixel comes from host byte kHubOrder[i].
inline constexpr int kHubOrder[4] = {2, 1, 0, 3};

// One hub pixel from the 2 x 2 block at s0, s1 (s1 == s0 for a last odd row);
// `pair` is false for a last odd column, whose one pixel counts twice.
inline void halvePixelScalar(const unsigned char* s0, const unsigned char* s1, unsigned char* d,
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

// Rounded mean of n samples whose sum is `sum`: (sum + n / 2) / n by a
// reciprocal, exact for sums below 2^16 and n up to 2^8.
struct Mean {
    std::uint64_t n = 1, reciprocal = 1u << 24;
    explicit Mean(unsigned count) : n(count), reciprocal(((1u << 24) + count - 1) / count) {}
    unsigned char of(unsigned sum) const {
        return static_cast<unsigned char>(((sum + n / 2) * reciprocal) >> 24);
    }
};

// Hub pixels [0, count) of a band from their packed channel sums, as many as
// a vector form makes; answers how many it made.
using BandMeansFn = int (*)(const std::uint16_t* lanes, int count, unsigned n, unsigned char* d);

// reduceBand with the means of whole blocks begun by `head` (null: none).
void reduceBandWith(BandMeansFn head, std::uint16_t* sums, int width, int k, int rows,
                    unsigned char* d);

}  // namespace pixels
