#pragma once
// The overlay blend: straight-alpha RGBA overlay pixels over host frame
// pixels (blue, green, red, alpha). Per channel, in single precision:
// a = opacity * (alpha / 255), out = trunc(fma(overlay, a, (1 - a) * frame));
// alpha becomes 255 where a > 0. Every form gives the same bytes; a vector
// form called where the processor lacks it is undefined, so check first
// (base/cpu_features.h). The x86 forms give the scalar one's bytes elsewhere.

namespace pixels {

// One row of count pixels; opacity in (0, 1].
using BlendRowFn = void (*)(unsigned char* framePixels, const unsigned char* overlayPixels,
                            int count, float opacity);
void blendRowScalar(unsigned char* framePixels, const unsigned char* overlayPixels, int count,
                    float opacity);
void blendRowAvx2(unsigned char* framePixels, const unsigned char* overlayPixels, int count,
                  float opacity);  // AVX2 and FMA
void blendRowAvx512(unsigned char* framePixels, const unsigned char* overlayPixels, int count,
                    float opacity);  // AVX-512 F and BW, and FMA
#if defined(__aarch64__)
void blendRowNeon(unsigned char* framePixels, const unsigned char* overlayPixels, int count,
                  float opacity);
#endif

// A run of one grey overlay pixel (red = green = blue) changes each frame byte
// by that byte alone, so a table of its 256 outcomes gives the blend's bytes
// without reading the overlay or redoing its arithmetic.
struct GreyRunTable {
    alignas(64) unsigned char level[256];
};
// `count` (at least 1) frame pixels as the blend leaves them under a run of
// the table's pixel.
using BlendGreyRunFn = void (*)(unsigned char* framePixels, int count, const GreyRunTable& table);
void blendGreyRunScalar(unsigned char* framePixels, int count, const GreyRunTable& table);
#if defined(__x86_64__)
void blendGreyRunVbmi(unsigned char* framePixels, int count, const GreyRunTable& table);
#endif

// The first run in `row` of at least `minRun` (16 or more) pixels alike,
// looked for at from, from + 16, from + 32 ...: its start, with its end in
// runEnd (left as it is when there is none); `to` when there is none.
using SamePixelsRunFn = int (*)(const unsigned char* row, int from, int to, int minRun,
                                int& runEnd);
int samePixelsRunScalar(const unsigned char* row, int from, int to, int minRun, int& runEnd);
#if defined(__x86_64__)
int samePixelsRunAvx512(const unsigned char* row, int from, int to, int minRun, int& runEnd);
#endif

}  // namespace pixels
