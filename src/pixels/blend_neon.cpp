#include "pixels/blend.h"

#if defined(__aarch64__)

#include <arm_neon.h>

namespace pixels {

namespace {

// Sixteen pixels at a time, de-interleaved into one vector per channel.
constexpr int kLanes = 16;

// Four lanes (quarter q of sixteen bytes) widened to floats.
template <int q>
float32x4_t quarter(uint8x16_t v) {
    const uint16x8_t half = q < 2 ? vmovl_u8(vget_low_u8(v)) : vmovl_u8(vget_high_u8(v));
    const uint32x4_t wide =
        q % 2 == 0 ? vmovl_u16(vget_low_u16(half)) : vmovl_u16(vget_high_u16(half));
    return vcvtq_f32_u32(wide);
}

// Four truncated results (each in 0..255) narrowed back to bytes.
uint8x16_t narrow(uint32x4_t r0, uint32x4_t r1, uint32x4_t r2, uint32x4_t r3) {
    const uint16x8_t lo = vcombine_u16(vmovn_u32(r0), vmovn_u32(r1));
    const uint16x8_t hi = vcombine_u16(vmovn_u32(r2), vmovn_u32(r3));
    return vcombine_u8(vmovn_u16(lo), vmovn_u16(hi));
}

// One channel of four pixels: trunc(fma(overlay, a, (1 - a) * frame)).
template <int q>
uint32x4_t channel(uint8x16_t frame, uint8x16_t overlay, float32x4_t a, float32x4_t b) {
    const float32x4_t kept = vmulq_f32(b, quarter<q>(frame));
    return vcvtq_u32_f32(vfmaq_f32(kept, quarter<q>(overlay), a));
}

}  // namespace

void blendRowNeon(unsigned char* dst, const unsigned char* src, int count, float opacity) {
    const float32x4_t one = vdupq_n_f32(1.0f);
    const float32x4_t zero = vdupq_n_f32(0.0f);
    const float32x4_t full = vdupq_n_f32(255.0f);
    const uint8x16_t opaque = vdupq_n_u8(255);
    int i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        const uint8x16x4_t f = vld4q_u8(dst + 4 * i);
        const uint8x16x4_t o = vld4q_u8(src + 4 * i);
        // a = opacity * (alpha / 255), the division exact as in the scalar rule.
        const float32x4_t a0 = vmulq_n_f32(vdivq_f32(quarter<0>(o.val[3]), full), opacity);
        const float32x4_t a1 = vmulq_n_f32(vdivq_f32(quarter<1>(o.val[3]), full), opacity);
        const float32x4_t a2 = vmulq_n_f32(vdivq_f32(quarter<2>(o.val[3]), full), opacity);
        const float32x4_t a3 = vmulq_n_f32(vdivq_f32(quarter<3>(o.val[3]), full), opacity);
        const float32x4_t b0 = vsubq_f32(one, a0);
        const float32x4_t b1 = vsubq_f32(one, a1);
        const float32x4_t b2 = vsubq_f32(one, a2);
        const float32x4_t b3 = vsubq_f32(one, a3);
        // Pixels whose a is not above 0 (NaN included) keep all four bytes.
        const uint8x16_t active = narrow(vcgtq_f32(a0, zero), vcgtq_f32(a1, zero),
                                         vcgtq_f32(a2, zero), vcgtq_f32(a3, zero));
        uint8x16x4_t out;
        // Frame B, G, R take overlay R, G, B.
        for (int c = 0; c < 3; ++c) {
            const uint8x16_t fc = f.val[c];
            const uint8x16_t oc = o.val[2 - c];
            const uint8x16_t mixed = narrow(channel<0>(fc, oc, a0, b0), channel<1>(fc, oc, a1, b1),
                                            channel<2>(fc, oc, a2, b2), channel<3>(fc, oc, a3, b3));
            out.val[c] = vbslq_u8(active, mixed, fc);
        }
        out.val[3] = vbslq_u8(active, opaque, f.val[3]);
        vst4q_u8(dst + 4 * i, out);
    }
    if (i < count) blendRowScalar(dst + 4 * i, src + 4 * i, count - i, opacity);
}

}  // namespace pixels

#endif
