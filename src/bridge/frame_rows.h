#pragma once
// Row kernels of the frame pipeline: one host row (bytes blue, green, red,
// alpha) to the hub's red, green, blue, alpha, and, when an output row is
// given, copied to it as it is, from one read of the row. The hub row is
// written with streaming stores (it is for another process and not read
// here); call fenceStreamingStores before publishing it. Every form gives the
// same bytes; a vector form called where the processor lacks it is undefined,
// so check first. Video thread.

#include <cstddef>

namespace framerows {

using SwizzleCopyFn = void (*)(const unsigned char* src, unsigned char* hub, unsigned char* out,
                               std::size_t rowBytes);

// rowBytes is a multiple of 4; out may be null (no output copy).
void swizzleCopyScalar(const unsigned char* src, unsigned char* hub, unsigned char* out,
                       std::size_t rowBytes);
void swizzleCopySsse3(const unsigned char* src, unsigned char* hub, unsigned char* out,
                      std::size_t rowBytes);
void swizzleCopyAvx2(const unsigned char* src, unsigned char* hub, unsigned char* out,
                     std::size_t rowBytes);
void swizzleCopyAvx512(const unsigned char* src, unsigned char* hub, unsigned char* out,
                       std::size_t rowBytes);

// The widest form this processor has, chosen on the first call.
SwizzleCopyFn swizzleCopyRow();

// A row as swizzleCopyAvx2 makes it, with output bytes [from, to) blended
// under `overlay` (straight-alpha RGBA for those pixels, full opacity) while
// they pass through the registers: the bytes of the copy followed by
// blendOverlayIntoFrame, without reading the output row back. from and to are
// multiples of 4; out is not null. Needs AVX2 and FMA.
void swizzleCopyBlendAvx2(const unsigned char* src, unsigned char* hub, unsigned char* out,
                          std::size_t rowBytes, const unsigned char* overlay, std::size_t from,
                          std::size_t to);
// Whether subtitles are best blended that way here: where AVX2 and FMA are
// but not AVX-512. Measured with the companion's overlay, whose opaque spans
// are known; the plug-in's own overlay blends faster after each row is
// copied. With AVX-512 (measured on Zen 5) copying each row and then
// blending it with the AVX-512 row blend was faster than blending while
// copying, at either vector width.
bool blendWhileCopying();

void fenceStreamingStores();

}  // namespace framerows
