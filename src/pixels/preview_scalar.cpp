#include "pixels/preview.h"

#include <cstdint>
#include <cstring>

namespace pixels {

// darkenPixel over `count` pixels from p on.
void darkenRunScalar(std::uint8_t* p, std::size_t count) {
    std::size_t i = 0;
    for (; i < count; ++i) darkenPixel(p + i * 4);
}

// Straight-alpha pixels over the frame's: each colour byte (in * a + out *
// (255 - a)) / 255, alpha 255; alpha 0 leaves a pixel as it was (its colour
// bytes come out unchanged by the same rule).
void blendTextRowScalar(std::uint8_t* out, const std::uint8_t* in, std::size_t count) {
    std::size_t i = 0;
    for (; i < count; ++i) {
        const std::uint8_t* p = in + i * 4;
        std::uint8_t* q = out + i * 4;
        const unsigned a = p[3];
        if (a == 0) continue;
        for (int c = 0; c < 3; ++c)
            q[c] = static_cast<std::uint8_t>((p[c] * a + q[c] * (255 - a)) / 255);
        q[3] = 255;
    }
}

}  // namespace pixels
