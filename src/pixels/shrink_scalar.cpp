#include "pixels/shrink.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "pixels/shrink_rows.h"

namespace pixels {

void halveRowsScalar(const unsigned char* s0, const unsigned char* s1, unsigned char* o0,
                     unsigned char* o1, unsigned char* d, int width) {
    halveSpanScalar(s0, s1, o0, o1, d, 0, width);
}

// One input row into the band's column sums (first row: set them), with its
// output copy, a cache-sized piece at a time so the row is read once.
void addRowToSumsScalar(const unsigned char* s, unsigned char* o, std::uint16_t* sums,
                        std::size_t rowBytes, bool first) {
    constexpr std::size_t kPiece = 4096;
    for (std::size_t i = 0; i < rowBytes; i += kPiece) {
        const std::size_t n = std::min(kPiece, rowBytes - i);
        if (o != nullptr) std::memcpy(o + i, s + i, n);
        if (first) {
            for (std::size_t j = i; j < i + n; ++j) sums[j] = s[j];
        } else {
            for (std::size_t j = i; j < i + n; ++j)
                sums[j] = static_cast<std::uint16_t>(sums[j] + s[j]);
        }
    }
}

// A band of `rows` rows summed per column to one hub row of k x k means.
// The four channel sums of a column are added as one 64-bit word: a block's
// sums stay below 36 * 255 < 2^16 each (k <= 6, see fillShrunk), so no lane
// carries into the next; both targets are little-endian, lane i being
// channel i. Block j's word goes over the sums at 4 * j, which no later block
// reads.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "channel sums packed little-endian");
void reduceBandWith(BandMeansFn head, std::uint16_t* sums, int width, int k, int rows,
                    unsigned char* d) {
    const int hubW = (width + k - 1) / k;
    for (int j = 0; j < hubW; ++j) {
        const int cols = std::min(k, width - j * k);
        const std::uint16_t* block =
            sums + static_cast<std::size_t>(j) * static_cast<std::size_t>(k) * 4;
        std::uint64_t lanes = 0;
        for (int c = 0; c < cols; ++c) {
            std::uint64_t column;
            std::memcpy(&column, block + c * 4, sizeof column);
            lanes += column;
        }
        std::memcpy(sums + static_cast<std::size_t>(j) * 4, &lanes, sizeof lanes);
    }
    const int whole = width / k;  // blocks of k columns; a last narrower one after
    int j = 0;
    if (head != nullptr) j = head(sums, whole, static_cast<unsigned>(k * rows), d);
    const auto make = [&](int from, int to, const Mean& mean) {
        for (int p = from; p < to; ++p) {
            const std::uint16_t* lane = sums + static_cast<std::size_t>(p) * 4;
            unsigned char* px = d + static_cast<std::size_t>(p) * 4;
            for (int i = 0; i < 4; ++i) px[i] = mean.of(lane[kHubOrder[i]]);
        }
    };
    make(j, whole, Mean(static_cast<unsigned>(k * rows)));
    if (whole < hubW) make(whole, hubW, Mean(static_cast<unsigned>((width - whole * k) * rows)));
}

void reduceBandScalar(std::uint16_t* sums, int width, int k, int rows, unsigned char* d) {
    reduceBandWith(nullptr, sums, width, k, rows, d);
}

}  // namespace pixels
