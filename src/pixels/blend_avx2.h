#pragma once
// The overlay blend's step of eight pixels in AVX2, shared by the row blend
// and by the frame copy that blends the rows it copies. x86 only; the
// processor must have AVX2 and FMA (check first). Internal to the plug-in.
//
// Eight pixels at a time, one channel per vector, with the same
// single-precision steps as the scalar rule: alpha / 255, one rounded product
// b * frame, one fused multiply-add, truncation. The division is a reciprocal
// product with one fused correction step, which rounds exactly like the true
// division for every alpha 0..255 (the tests check all of them) at a fraction
// of its cost. Pixels whose a is not above 0 keep all four frame bytes: a = 0
// gives b = 1 and the frame's colour back exactly, so only alpha needs a
// choice. At full opacity eight opaque pixels are the overlay itself (a = 1,
// b = 0), in frame byte order. Eight pixels equal to the last eight blended
// (inside a subtitle box) reuse the overlay's side of them: the same values,
// so the same bytes.

#include <immintrin.h>

namespace pixels {

// Byte shuffles of one 16-byte lane (four pixels) as its 32-bit words, lowest
// first; every vector width repeats them in each lane. Overlay words are
// R | G << 8 | B << 16 | A << 24; frame words B | G << 8 | R << 16 | A << 24.
constexpr int kLaneSwapRB[4] = {0x03000102, 0x07040506, 0x0B08090A, 0x0F0C0D0E};
// Byte 0, 1 or 2 of every word, widened to the word.
constexpr int kLaneByte0[4] = {-256 | 0, -256 | 4, -256 | 8, -256 | 12};
constexpr int kLaneByte1[4] = {-256 | 1, -256 | 5, -256 | 9, -256 | 13};
constexpr int kLaneByte2[4] = {-256 | 2, -256 | 6, -256 | 10, -256 | 14};
// Four channel planes packed to bytes (B0..B3 G0..G3 R0..R3 A0..A3) back to pixels.
constexpr int kLaneInterleave[4] = {0x0C080400, 0x0D090501, 0x0E0A0602, 0x0F0B0703};

#define QM_BLEND_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

template <bool kFullOpacity>
class BlendAvx2 {
public:
    QM_BLEND_AVX2 explicit BlendAvx2(float opacity)
        : opacity_(_mm256_set1_ps(opacity)),
          v255_(_mm256_set1_ps(255.0f)),
          inv255_(_mm256_set1_ps(1.0f / 255.0f)),
          one_(_mm256_set1_ps(1.0f)),
          alphaBytes_(_mm256_set1_epi32(static_cast<int>(0xFF000000u))),
          k255_(_mm256_set1_epi32(255)),
          swapRB_(lanes(kLaneSwapRB)),
          byte0_(lanes(kLaneByte0)),
          byte1_(lanes(kLaneByte1)),
          byte2_(lanes(kLaneByte2)),
          interleave_(lanes(kLaneInterleave)),
          // None yet: transparent pixels never reach the full steps.
          lastOv_(_mm256_setzero_si256()),
          lastActive_(_mm256_setzero_si256()),
          lastA_(_mm256_setzero_ps()),
          lastB_(one_),
          lastR_(_mm256_setzero_ps()),
          lastG_(_mm256_setzero_ps()),
          lastBlue_(_mm256_setzero_ps()) {}

    // Whether eight overlay pixels leave the frame as it is (all alpha 0).
    QM_BLEND_AVX2 bool transparent(__m256i ov) const { return _mm256_testz_si256(ov, alphaBytes_); }

    // Eight frame pixels with eight overlay pixels blended over them.
    QM_BLEND_AVX2 __m256i over(__m256i fr, __m256i ov) {
        if (kFullOpacity && _mm256_testc_si256(ov, alphaBytes_))
            return _mm256_shuffle_epi8(ov, swapRB_);
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(ov, lastOv_)) != -1) {
            const __m256 alpha = _mm256_cvtepi32_ps(_mm256_srli_epi32(ov, 24));
            const __m256 guess = _mm256_mul_ps(alpha, inv255_);
            const __m256 quotient =
                _mm256_fmadd_ps(_mm256_fnmadd_ps(guess, v255_, alpha), inv255_, guess);
            // 1 * q is q exactly, so full opacity may skip the product.
            lastA_ = kFullOpacity ? quotient : _mm256_mul_ps(opacity_, quotient);
            lastB_ = _mm256_sub_ps(one_, lastA_);
            lastActive_ =
                _mm256_castps_si256(_mm256_cmp_ps(lastA_, _mm256_setzero_ps(), _CMP_GT_OQ));
            lastR_ = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(ov, byte0_));
            lastG_ = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(ov, byte1_));
            lastBlue_ = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(ov, byte2_));
            lastOv_ = ov;
        }
        const __m256 frB = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(fr, byte0_));
        const __m256 frG = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(fr, byte1_));
        const __m256 frR = _mm256_cvtepi32_ps(_mm256_shuffle_epi8(fr, byte2_));
        const __m256i outB =
            _mm256_cvttps_epi32(_mm256_fmadd_ps(lastBlue_, lastA_, _mm256_mul_ps(lastB_, frB)));
        const __m256i outG =
            _mm256_cvttps_epi32(_mm256_fmadd_ps(lastG_, lastA_, _mm256_mul_ps(lastB_, frG)));
        const __m256i outR =
            _mm256_cvttps_epi32(_mm256_fmadd_ps(lastR_, lastA_, _mm256_mul_ps(lastB_, frR)));
        const __m256i outA = _mm256_blendv_epi8(_mm256_srli_epi32(fr, 24), k255_, lastActive_);
        // Every value is 0..255: the saturating packs only narrow.
        const __m256i bg = _mm256_packus_epi32(outB, outG);
        const __m256i ra = _mm256_packus_epi32(outR, outA);
        return _mm256_shuffle_epi8(_mm256_packus_epi16(bg, ra), interleave_);
    }

private:
    QM_BLEND_AVX2 static __m256i lanes(const int (&words)[4]) {
        return _mm256_setr_epi32(words[0], words[1], words[2], words[3], words[0], words[1],
                                 words[2], words[3]);
    }

    __m256 opacity_, v255_, inv255_, one_;
    __m256i alphaBytes_, k255_, swapRB_, byte0_, byte1_, byte2_, interleave_;
    // The last eight pixels blended in full, and their overlay side.
    __m256i lastOv_, lastActive_;
    __m256 lastA_, lastB_, lastR_, lastG_, lastBlue_;
};

#undef QM_BLEND_AVX2

}  // namespace pixels
