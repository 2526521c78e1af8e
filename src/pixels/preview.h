#pragma once
// The companion preview's CPU compositor: darkened subtitle boxes, text
// bitmaps over the picture, the picture's nearest-neighbour scaling. Every
// form gives the same bytes; a vector form called where the processor lacks
// it is undefined, so check first (base/cpu_features.h).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pixels {

// Each colour byte c becomes c * 205 / 1024, alpha 255: one word, so runs vectorise.
inline void darkenPixel(std::uint8_t* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    const std::uint32_t r = (w & 0xFFu) * 205 >> 10;
    const std::uint32_t g = (w >> 8 & 0xFFu) * 205 >> 10;
    const std::uint32_t b = (w >> 16 & 0xFFu) * 205 >> 10;
    w = r | g << 8 | b << 16 | 0xFF000000u;
    std::memcpy(p, &w, 4);
}

// darkenPixel over `count` pixels from p on.
using DarkenRunFn = void (*)(std::uint8_t* p, std::size_t count);
void darkenRunScalar(std::uint8_t* p, std::size_t count);

// Straight-alpha RGBA pixels over the frame's: each colour byte
// (in * a + out * (255 - a)) / 255, alpha 255; alpha 0 leaves a pixel as it was.
using BlendTextRowFn = void (*)(std::uint8_t* out, const std::uint8_t* in, std::size_t count);
void blendTextRowScalar(std::uint8_t* out, const std::uint8_t* in, std::size_t count);

// The scaled picture's columns in blocks (x86 only): a plan of the blocks
// from picture column `from` on, given each picture column's source column,
// answering how many blocks it planned; then each source row through the plan.
// Four columns a block by byte shuffles, or sixteen by permutes (the wide form,
// its blocks from column 0).
using PlanBlocksFn = int (*)(const std::vector<int>& columns, int from, int sourceW,
                             std::vector<std::uint8_t>& shuffles);
using ScaleBlocksFn = void (*)(std::uint8_t* out, const unsigned char* in, const int* columns,
                               const std::uint8_t* shuffles, int blocks);
using PlanWideBlocksFn = int (*)(const std::vector<int>& columns, int sourceW,
                                 std::vector<std::int32_t>& permutes);
using ScaleWideBlocksFn = void (*)(std::uint8_t* out, const unsigned char* in, const int* columns,
                                   const std::int32_t* permutes, int blocks);

#if defined(__x86_64__)
void darkenRunSse2(std::uint8_t* p, std::size_t count);
void blendTextRowSse2(std::uint8_t* out, const std::uint8_t* in, std::size_t count);
int videoBlocks(const std::vector<int>& columns, int from, int sourceW,
                std::vector<std::uint8_t>& shuffles);
void scaleBlocksSsse3(std::uint8_t* out, const unsigned char* in, const int* columns,
                      const std::uint8_t* shuffles, int blocks);
int videoBlocksWide(const std::vector<int>& columns, int sourceW,
                    std::vector<std::int32_t>& permutes);
void scaleBlocksAvx512(std::uint8_t* out, const unsigned char* in, const int* columns,
                       const std::int32_t* permutes, int blocks);
#endif

}  // namespace pixels
