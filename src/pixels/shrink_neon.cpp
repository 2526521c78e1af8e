/*
 * Halves two host rows into one row of rounded 2 x 2 means with NEON, plus optional row copies.
 * halveRowsNeon copies first, gives the whole pairs to halvePairsNeon and leaves an odd last
 * column to halveSpanScalar.
 */
#include "pixels/shrink.h"

#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstring>

#include "pixels/shrink_rows.h"

namespace pixels {

void halvePairsNeon(const unsigned char* s0, const unsigned char* s1, unsigned char* d,
                    std::size_t pairs) {
    std::size_t i = 0;
    for (; i + 8 <= pairs; i += 8) {
        const uint8x16x4_t a = vld4q_u8(s0 + i * 8);
        const uint8x16x4_t b = vld4q_u8(s1 + i * 8);
        uint8x8x4_t out;
        for (int j = 0; j < 4; ++j) {
            // Each 16-bit lane adds two neighbours from both rows, at most 4 * 255 = 1020, so it
            // cannot overflow.
            const uint16x8_t sums =
                vpadalq_u8(vpaddlq_u8(a.val[kHubOrder[j]]), b.val[kHubOrder[j]]);
            // The rounding shift adds 2 first, as the scalar tail does: a sum of 7 gives 9 >> 2 =
            // 2.
            out.val[j] = vrshrn_n_u16(sums, 2);
        }
        vst4_u8(d + i * 4, out);
    }
    for (; i < pairs; ++i) {
        const unsigned char* p0 = s0 + i * 8;
        const unsigned char* p1 = s1 + i * 8;
        for (int j = 0; j < 4; ++j) {
            const int c = kHubOrder[j];
            const unsigned sum = p0[c] + p0[4 + c] + p1[c] + p1[4 + c];
            d[i * 4 + j] = static_cast<unsigned char>((sum + 2u) >> 2);
        }
    }
}

void halveRowsNeon(const unsigned char* s0, const unsigned char* s1, unsigned char* o0,
                   unsigned char* o1, unsigned char* d, int width) {
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    // Copies span the full row, odd column included, so the scalar call below gets null outputs.
    if (o0 != nullptr) std::memcpy(o0, s0, rowBytes);
    if (o1 != nullptr) std::memcpy(o1, s1, rowBytes);
    halvePairsNeon(s0, s1, d, static_cast<std::size_t>(width / 2));
    // A last odd column: its one pixel counts twice.
    if (width % 2 != 0) halveSpanScalar(s0, s1, nullptr, nullptr, d, width - 1, width);
}

}  // namespace pixels

#endif
