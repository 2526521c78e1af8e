#include "pixels/swizzle.h"

#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstring>

namespace pixels {

namespace {

// Sixteen pixels at a time, de-interleaved into one vector per channel.
constexpr int kLanes = 16;

void swizzleScalar(const unsigned char* s, unsigned char* d, std::size_t rowBytes) {
    for (std::size_t i = 0; i < rowBytes; i += 4) {
        d[i] = s[i + 2];
        d[i + 1] = s[i + 1];
        d[i + 2] = s[i];
        d[i + 3] = s[i + 3];
    }
}

}  // namespace

void swizzleRowNeon(const unsigned char* s, unsigned char* d, std::size_t rowBytes) {
    std::size_t i = 0;
    for (; i + 4 * kLanes <= rowBytes; i += 4 * kLanes) {
        const uint8x16x4_t px = vld4q_u8(s + i);
        uint8x16x4_t out;
        out.val[0] = px.val[2];
        out.val[1] = px.val[1];
        out.val[2] = px.val[0];
        out.val[3] = px.val[3];
        vst4q_u8(d + i, out);
    }
    if (i < rowBytes) swizzleScalar(s + i, d + i, rowBytes - i);
}

// NEON swizzles the hub row; the output copy stays a plain copy of the row.
void swizzleCopyNeon(const unsigned char* s, unsigned char* d, unsigned char* o,
                     std::size_t rowBytes) {
    swizzleRowNeon(s, d, rowBytes);
    if (o != nullptr) std::memcpy(o, s, rowBytes);
}

}  // namespace pixels

#endif
