#pragma once
// Shrinking a host picture for the hub by a whole factor k, each hub pixel
// the rounded mean of its k x k block, in the hub's byte order; blocks cut by
// the right or bottom edge average the pixels they have. Every form gives the
// same bytes; a vector form called where the processor lacks it is undefined,
// so check first (base/cpu_features.h). Video thread.

#include <cstddef>
#include <cstdint>

namespace pixels {

// Two host rows (width pixels; s1 == s0 for a last odd row) to ceil(width / 2)
// hub pixels of 2 x 2 means, with their output copies when o0 / o1 are given.
using HalveRowsFn = void (*)(const unsigned char* s0, const unsigned char* s1, unsigned char* o0,
                             unsigned char* o1, unsigned char* hub, int width);
// One host row into a band's column sums (first row of the band: set them),
// with its output copy when o is given; rowBytes is the row's width * 4.
using AddRowToSumsFn = void (*)(const unsigned char* s, unsigned char* o, std::uint16_t* sums,
                                std::size_t rowBytes, bool first);
// A band of `rows` rows (at most k), summed per column, to one hub row of
// k x k means; the sums are spent.
using ReduceBandFn = void (*)(std::uint16_t* sums, int width, int k, int rows, unsigned char* hub);

void halveRowsScalar(const unsigned char* s0, const unsigned char* s1, unsigned char* o0,
                     unsigned char* o1, unsigned char* hub, int width);
void addRowToSumsScalar(const unsigned char* s, unsigned char* o, std::uint16_t* sums,
                        std::size_t rowBytes, bool first);
void reduceBandScalar(std::uint16_t* sums, int width, int k, int rows, unsigned char* hub);

#if defined(__x86_64__)
void halveRowsSsse3(const unsigned char* s0, const unsigned char* s1, unsigned char* o0,
                    unsigned char* o1, unsigned char* hub, int width);
void halveRowsAvx2(const unsigned char* s0, const unsigned char* s1, unsigned char* o0,
                   unsigned char* o1, unsigned char* hub, int width);
void halveRowsAvx512(const unsigned char* s0, const unsigned char* s1, unsigned char* o0,
                     unsigned char* o1, unsigned char* hub, int width);
void addRowToSumsAvx512(const unsigned char* s, unsigned char* o, std::uint16_t* sums,
                        std::size_t rowBytes, bool first);
void reduceBandAvx512(std::uint16_t* sums, int width, int k, int rows, unsigned char* hub);
#endif

#if defined(__aarch64__)
void halveRowsNeon(const unsigned char* s0, const unsigned char* s1, unsigned char* o0,
                   unsigned char* o1, unsigned char* hub, int width);
// The hub side alone: two rows of 2 * pairs pixels to `pairs` hub pixels.
void halvePairsNeon(const unsigned char* row0, const unsigned char* row1, unsigned char* hubRow,
                    std::size_t pairs);
#endif

}  // namespace pixels
