/*
 * Resizes an RGBA picture to an opaque BGRA frame with bilinear filtering. The positions and
 * weights are worked out once per column and once per row, then each output pixel blends the four
 * source pixels that its column and row name.
 */
#include "common/picture_scale.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace pngio {

namespace {

// Where each output column or row samples the source: pixel centres line up,
// the edges repeat.
struct Tap {
    // Both indices stay within 0 to sourceSide - 1; at the far edge they are equal, so the weight
    // no longer matters.
    int first;
    int second;
    float weight;  // of `second`
};

// Needs both sides to be at least 1, which stretchToBgraFrame checks first. Stretching 2 pixels to
// 4 gives a step of 0.5 and positions -0.25, 0.25, 0.75 and 1.25; the clamp turns the outer two
// into 0 and 1, so the border colour repeats.
std::vector<Tap> taps(int sourceSide, int side) {
    std::vector<Tap> out(static_cast<std::size_t>(side));
    const double step = static_cast<double>(sourceSide) / side;
    for (int i = 0; i < side; ++i) {
        const double at = std::clamp((i + 0.5) * step - 0.5, 0.0, sourceSide - 1.0);
        const int first = static_cast<int>(at);
        out[static_cast<std::size_t>(i)] = {first, std::min(first + 1, sourceSide - 1),
                                            static_cast<float>(at - first)};
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> stretchToBgraFrame(const std::uint8_t* rgba, int sourceW, int sourceH,
                                             int width, int height) {
    if (rgba == nullptr || sourceW < 1 || sourceH < 1 || width < 1 || height < 1) return {};
    const std::vector<Tap> columns = taps(sourceW, width);
    const std::vector<Tap> rows = taps(sourceH, height);
    const std::size_t stride = static_cast<std::size_t>(sourceW) * 4;
    // Premultiplied, so that a see-through neighbour darkens instead of
    // lending its hidden colour.
    const auto sample = [](const std::uint8_t* px, int c) { return px[c] * (px[3] / 255.0f); };
    // The cast comes first so that the whole product is computed in size_t rather than int.
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        const Tap& row = rows[static_cast<std::size_t>(y)];
        const std::uint8_t* top = rgba + static_cast<std::size_t>(row.first) * stride;
        const std::uint8_t* bottom = rgba + static_cast<std::size_t>(row.second) * stride;
        std::uint8_t* out = &frame[static_cast<std::size_t>(y) * width * 4];
        for (int x = 0; x < width; ++x, out += 4) {
            const Tap& column = columns[static_cast<std::size_t>(x)];
            const std::size_t a = static_cast<std::size_t>(column.first) * 4;
            const std::size_t b = static_cast<std::size_t>(column.second) * 4;
            // Blends along x in the upper and lower source rows, then along y between the two
            // results. The alpha factor is not divided out afterwards, which amounts to laying the
            // picture over black: 200 at alpha 128 counts as about 100.
            for (int c = 0; c < 3; ++c) {
                const float tl = sample(top + a, c), tr = sample(top + b, c);
                const float bl = sample(bottom + a, c), br = sample(bottom + b, c);
                const float upper = tl + (tr - tl) * column.weight;
                const float lower = bl + (br - bl) * column.weight;
                const float value = upper + (lower - upper) * row.weight;
                // Index 2 - c swaps red and blue, turning RGBA order into BGRA.
                out[2 - c] =
                    static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0f, 255.0f)));
            }
            out[3] = 255;
        }
    }
    return frame;
}

}  // namespace pngio
