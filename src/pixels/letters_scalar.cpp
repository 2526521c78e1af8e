#include "pixels/letters.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace pixels {

// `count` pixels of letters of coverage `cov` over one ground, whose words
// `letter` gives. Kept apart from the row loop so that nothing it stores can
// be taken to change its inputs.
void layLettersScalar(std::uint8_t* __restrict dst, const std::uint8_t* __restrict cov, int count,
                      const std::uint32_t* __restrict letter, const std::uint8_t (*planes)[256],
                      bool grey) {
    (void)planes;
    (void)grey;
    int x = 0;
    std::uint32_t ground[16];
    std::fill(std::begin(ground), std::end(ground), letter[0]);
    for (; x + 16 <= count; x += 16) {
        std::uint64_t a, b;
        std::memcpy(&a, cov + x, 8);
        std::memcpy(&b, cov + x + 8, 8);
        if ((a | b) == 0) {
            std::memcpy(dst + static_cast<std::size_t>(x) * 4, ground, sizeof ground);
            continue;
        }
        for (int k = 0; k < 16; ++k)
            std::memcpy(dst + static_cast<std::size_t>(x + k) * 4, &letter[cov[x + k]], 4);
    }
    for (; x < count; ++x) std::memcpy(dst + static_cast<std::size_t>(x) * 4, &letter[cov[x]], 4);
}

// The inked columns of a coverage row within [c0, c1): bare pixels at both
// ends are passed over many at a time. Empty (c0 == c1) for a bare row.
void trimBareScalar(const std::uint8_t* cov, int& c0, int& c1) {
    const auto bare8 = [cov](int at) {
        std::uint64_t eight;
        std::memcpy(&eight, cov + at, 8);
        return eight == 0;
    };
    while (c0 + 8 <= c1 && bare8(c0)) c0 += 8;
    while (c1 - 8 >= c0 && bare8(c1 - 8)) c1 -= 8;
    while (c0 < c1 && cov[c0] == 0) ++c0;
    while (c1 > c0 && cov[c1 - 1] == 0) --c1;
}

}  // namespace pixels
