/*
 * Blends overlay rows, maps runs through a grey table and finds runs of equal pixels, one pixel at
 * a time. Vector row blends hand blendRowScalar the pixels left after their last full step, so its
 * rounding order (rounded product, one fused multiply-add, truncation) has to match theirs, or the
 * tail of a row could differ by a level.
 */
#include "pixels/blend.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace pixels {

void blendRowScalar(unsigned char* dst, const unsigned char* src, int count, float opacity) {
    for (int i = 0; i < count; ++i, dst += 4, src += 4) {
        const float a = opacity * (static_cast<float>(src[3]) / 255.0f);
        // Written as a negation so that a NaN also leaves the pixel untouched.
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

void blendGreyRunScalar(unsigned char* frame, int count, const GreyRunTable& table) {
    for (int i = 0; i < count; ++i) {
        unsigned char* p = frame + 4 * static_cast<std::size_t>(i);
        p[0] = table.level[p[0]];
        p[1] = table.level[p[1]];
        p[2] = table.level[p[2]];
        p[3] = 255;
    }
}

int samePixelsRunScalar(const unsigned char* row, int from, int to, int minRun, int& runEnd) {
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
        // Starts stay at from plus multiples of 16: a run of 40 below minRun moves x by 32, a run
        // of 3 by 16.
        x += std::max(16, (end - x) / 16 * 16);
    }
    return to;
}

}  // namespace pixels
