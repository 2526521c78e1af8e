#pragma once
// Letter painting for the plug-in's own overlay: coverage bytes to overlay
// words by a 256-entry table, the bare ends of a coverage row, runs of one
// word. Every form gives the same bytes; a vector form called where the
// processor lacks it is undefined, so check first (base/cpu_features.h).

#include <cstddef>
#include <cstdint>

namespace pixels {

// `count` pixels of letters of coverage `cov` over one ground, whose words
// `letter` gives (letter[0] is the ground). Where `grey`, `planes` holds the
// words' grey and alpha bytes as two tables, which a byte-permute form may
// look up instead.
using LayLettersFn = void (*)(std::uint8_t* __restrict dst, const std::uint8_t* __restrict cov,
                              int count, const std::uint32_t* __restrict letter,
                              const std::uint8_t (*planes)[256], bool grey);
void layLettersScalar(std::uint8_t* __restrict dst, const std::uint8_t* __restrict cov, int count,
                      const std::uint32_t* __restrict letter, const std::uint8_t (*planes)[256],
                      bool grey);

// The inked columns of a coverage row within [c0, c1): bare pixels at both
// ends are passed over. Empty (c0 == c1) for a bare row.
using TrimBareFn = void (*)(const std::uint8_t* cov, int& c0, int& c1);
void trimBareScalar(const std::uint8_t* cov, int& c0, int& c1);

// `pixels` copies of one pixel word from `at` on.
using FillWordsFn = void (*)(std::uint8_t* at, std::size_t pixels, std::uint32_t word);

#if defined(__x86_64__)
void layLettersSse2(std::uint8_t* __restrict dst, const std::uint8_t* __restrict cov, int count,
                    const std::uint32_t* __restrict letter, const std::uint8_t (*planes)[256],
                    bool grey);
// AVX-512 F, BW and VBMI.
void layLettersVbmi(std::uint8_t* __restrict dst, const std::uint8_t* __restrict cov, int count,
                    const std::uint32_t* __restrict letter, const std::uint8_t (*planes)[256],
                    bool grey);
void trimBareSse2(const std::uint8_t* cov, int& c0, int& c1);
void fillWordsAvx512(std::uint8_t* at, std::size_t pixels, std::uint32_t word);
#endif

}  // namespace pixels
