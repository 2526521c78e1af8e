#pragma once
// Swizzle and copy: one host row (bytes blue, green, red, alpha) to the hub's
// red, green, blue, alpha, and, when an output row is given, copied to it as
// it is, from one read of the row. The hub row is written with streaming
// stores (it is for another process and not read here); call the table's
// fenceStreamingStores before publishing it. Every form gives the same bytes;
// a vector form called where the processor lacks it is undefined, so check
// first (base/cpu_features.h). Video thread.

#include <cstddef>

namespace pixels {

// rowBytes is a multiple of 4; out may be null (no output copy).
using SwizzleCopyFn = void (*)(const unsigned char* src, unsigned char* hub, unsigned char* out,
                               std::size_t rowBytes);

void swizzleCopyScalar(const unsigned char* src, unsigned char* hub, unsigned char* out,
                       std::size_t rowBytes);
// x86-64; elsewhere they give the scalar form's bytes.
void swizzleCopySsse3(const unsigned char* src, unsigned char* hub, unsigned char* out,
                      std::size_t rowBytes);
void swizzleCopyAvx2(const unsigned char* src, unsigned char* hub, unsigned char* out,
                     std::size_t rowBytes);
void swizzleCopyAvx512(const unsigned char* src, unsigned char* hub, unsigned char* out,
                       std::size_t rowBytes);

// A row as swizzleCopyAvx2 makes it, with output bytes [from, to) blended
// under `overlay` (straight-alpha RGBA for those pixels, full opacity) while
// they pass through the registers: the bytes of the copy followed by
// blendOverlayIntoFrame, without reading the output row back. from and to are
// multiples of 4; out is not null. Needs AVX2 and FMA.
using SwizzleCopyBlendFn = void (*)(const unsigned char* src, unsigned char* hub,
                                    unsigned char* out, std::size_t rowBytes,
                                    const unsigned char* overlay, std::size_t from, std::size_t to);
void swizzleCopyBlendAvx2(const unsigned char* src, unsigned char* hub, unsigned char* out,
                          std::size_t rowBytes, const unsigned char* overlay, std::size_t from,
                          std::size_t to);

// Streaming stores are weakly ordered: fences them on x86-64 (nothing elsewhere).
void fenceStreamingStores();

#if defined(__aarch64__)
void swizzleCopyNeon(const unsigned char* src, unsigned char* hub, unsigned char* out,
                     std::size_t rowBytes);
// The hub side alone: host B, G, R, A rows to the hub's R, G, B, A.
void swizzleRowNeon(const unsigned char* hostRow, unsigned char* hubRow, std::size_t rowBytes);
#endif

}  // namespace pixels
