#pragma once
// The overlay blend's step of sixteen pixels in AVX-512: BlendAvx2's rule,
// shortcuts and bytes at twice the width, for the row blend. x86 only; the
// processor must have AVX-512 F and BW and FMA (check first). Internal to
// the plug-in.
//
// Green and red stay in their bytes, scaled by 256 and 65536: powers of two
// change no rounding, and the truncated value lands in its byte (the bits
// below are dropped), so the pixels go back together by two bit selects
// instead of shifts and ORs. The first check is for a repeat: an opaque group
// at full opacity is never kept as the last, so only a new group can be one.

#include <immintrin.h>

#include "pixels/blend_avx2.h"

namespace pixels {

// Overlay red (byte 0) of every word to byte 2, alone in its word.
constexpr int kLaneRedToByte2[4] = {static_cast<int>(0xFF00FFFFu), static_cast<int>(0xFF04FFFFu),
                                    static_cast<int>(0xFF08FFFFu), static_cast<int>(0xFF0CFFFFu)};

#define QM_BLEND_AVX512 __attribute__((target("avx512f,avx512bw,fma"), always_inline)) inline

template <bool kFullOpacity>
class BlendAvx512 {
public:
    QM_BLEND_AVX512 explicit BlendAvx512(float opacity)
        : opacity_(_mm512_set1_ps(opacity)),
          v255_(_mm512_set1_ps(255.0f)),
          inv255_(_mm512_set1_ps(1.0f / 255.0f)),
          one_(_mm512_set1_ps(1.0f)),
          alphaBytes_(_mm512_set1_epi32(static_cast<int>(0xFF000000u))),
          blueBits_(_mm512_set1_epi32(0xFF)),
          greenBits_(_mm512_set1_epi32(0xFF00)),
          redBits_(_mm512_set1_epi32(0xFF0000)),
          swapRB_(lanes(kLaneSwapRB)),
          overlayBlue_(lanes(kLaneByte2)),
          overlayRed_(lanes(kLaneRedToByte2)),
          // None yet: transparent pixels never reach the full steps.
          lastOv_(_mm512_setzero_si512()),
          lastActive_(0),
          lastA_(_mm512_setzero_ps()),
          lastB_(one_),
          lastR_(_mm512_setzero_ps()),
          lastG_(_mm512_setzero_ps()),
          lastBlue_(_mm512_setzero_ps()) {}

    // Whether sixteen overlay pixels leave the frame as it is (all alpha 0).
    QM_BLEND_AVX512 bool transparent(__m512i ov) const {
        return _mm512_test_epi32_mask(ov, alphaBytes_) == 0;
    }

    // Sixteen frame pixels with sixteen overlay pixels blended over them.
    QM_BLEND_AVX512 __m512i over(__m512i fr, __m512i ov) {
        if (_mm512_cmpneq_epi32_mask(ov, lastOv_) != 0) {
            if (kFullOpacity && _mm512_cmpge_epu32_mask(ov, alphaBytes_) == 0xFFFF)
                return _mm512_shuffle_epi8(ov, swapRB_);
            const __m512 alpha = _mm512_cvtepi32_ps(_mm512_srli_epi32(ov, 24));
            const __m512 guess = _mm512_mul_ps(alpha, inv255_);
            const __m512 quotient =
                _mm512_fmadd_ps(_mm512_fnmadd_ps(guess, v255_, alpha), inv255_, guess);
            lastA_ = kFullOpacity ? quotient : _mm512_mul_ps(opacity_, quotient);
            lastB_ = _mm512_sub_ps(one_, lastA_);
            // At full opacity a > 0 exactly where alpha is.
            lastActive_ = kFullOpacity
                              ? _mm512_test_epi32_mask(ov, alphaBytes_)
                              : _mm512_cmp_ps_mask(lastA_, _mm512_setzero_ps(), _CMP_GT_OQ);
            lastBlue_ = _mm512_cvtepi32_ps(_mm512_shuffle_epi8(ov, overlayBlue_));
            lastG_ = _mm512_cvtepi32_ps(_mm512_and_si512(ov, greenBits_));
            lastR_ = _mm512_cvtepi32_ps(_mm512_shuffle_epi8(ov, overlayRed_));
            lastOv_ = ov;
        }
        const __m512 frB = _mm512_cvtepi32_ps(_mm512_and_si512(fr, blueBits_));
        const __m512 frG = _mm512_cvtepi32_ps(_mm512_and_si512(fr, greenBits_));
        const __m512 frR = _mm512_cvtepi32_ps(_mm512_and_si512(fr, redBits_));
        const __m512i outB =
            _mm512_cvttps_epi32(_mm512_fmadd_ps(lastBlue_, lastA_, _mm512_mul_ps(lastB_, frB)));
        const __m512i outG =
            _mm512_cvttps_epi32(_mm512_fmadd_ps(lastG_, lastA_, _mm512_mul_ps(lastB_, frG)));
        const __m512i outR =
            _mm512_cvttps_epi32(_mm512_fmadd_ps(lastR_, lastA_, _mm512_mul_ps(lastB_, frR)));
        // 0xD8: c ? b : a. Then where a > 0 the colour with alpha 255 (0xEE:
        // b | c), elsewhere the frame pixel, whose colour a = 0 leaves as it is.
        const __m512i blueGreen = _mm512_ternarylogic_epi32(outB, outG, greenBits_, 0xD8);
        const __m512i colour = _mm512_ternarylogic_epi32(blueGreen, outR, redBits_, 0xD8);
        return _mm512_mask_ternarylogic_epi32(fr, lastActive_, colour, alphaBytes_, 0xEE);
    }

private:
    QM_BLEND_AVX512 static __m512i lanes(const int (&words)[4]) {
        return _mm512_set4_epi32(words[3], words[2], words[1], words[0]);
    }

    __m512 opacity_, v255_, inv255_, one_;
    __m512i alphaBytes_, blueBits_, greenBits_, redBits_, swapRB_, overlayBlue_, overlayRed_;
    // The last sixteen pixels blended in full, and their overlay side.
    __m512i lastOv_;
    __mmask16 lastActive_;
    __m512 lastA_, lastB_, lastR_, lastG_, lastBlue_;
};

#undef QM_BLEND_AVX512

}  // namespace pixels
