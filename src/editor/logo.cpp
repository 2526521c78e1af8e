// The emblem, computed once when the module loads: a quill-red rounded square with a
// white "Q" whose tail is a pen nib. Edges are antialiased with 4 x 4 samples
// a pixel; the corners outside the rounding are transparent.

#include "editor/panel.h"

namespace panel {
namespace {

constexpr int kSamples = 4;

struct Shape {
    int square = 0;  // samples inside the rounded square
    int mark = 0;    // samples inside the white mark
};

bool insideRoundedSquare(double x, double y) {
    constexpr double size = kLogoSize;
    constexpr double r = 18.0;
    const double cx = x < r ? r : (x > size - r ? size - r : x);
    const double cy = y < r ? r : (y > size - r ? size - r : y);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

bool insideMark(double x, double y) {
    // The ring of the Q.
    const double dx = x - 44.0, dy = y - 45.0;
    const double d2 = dx * dx + dy * dy;
    if (d2 <= 28.0 * 28.0 && d2 >= 19.0 * 19.0) return true;
    // The tail: a stroke from (50, 52) to (80, 82), 9 wide, cut square at its end.
    const double ax = 50.0, ay = 52.0, bx = 80.0, by = 82.0;
    const double vx = bx - ax, vy = by - ay;
    const double t = ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy);
    if (t < 0.0 || t > 1.0) return false;
    const double px = ax + t * vx - x, py = ay + t * vy - y;
    const double half = 4.5 * (1.0 - 0.55 * t);  // narrows to a nib
    return px * px + py * py <= half * half;
}

Shape coverage(int col, int row) {
    Shape s;
    for (int i = 0; i < kSamples; ++i) {
        for (int j = 0; j < kSamples; ++j) {
            const double x = col + (j + 0.5) / kSamples;
            const double y = row + (i + 0.5) / kSamples;
            if (!insideRoundedSquare(x, y)) continue;
            ++s.square;
            if (insideMark(x, y)) ++s.mark;
        }
    }
    return s;
}

std::array<std::uint8_t, kLogoSize * kLogoSize * 4> makeLogo() {
    std::array<std::uint8_t, kLogoSize * kLogoSize * 4> px{};
    constexpr int all = kSamples * kSamples;
    for (int row = 0; row < kLogoSize; ++row) {
        // Accent red at the top, deeper towards the bottom.
        const int baseR = 238 - row * 68 / kLogoSize;
        const int baseG = 78 - row * 38 / kLogoSize;
        const int baseB = 68 - row * 20 / kLogoSize;
        for (int col = 0; col < kLogoSize; ++col) {
            const Shape s = coverage(col, row);
            const std::size_t at = (static_cast<std::size_t>(row) * kLogoSize + col) * 4;
            if (s.square == 0) continue;
            // Colour within the square: white mark blended over the red by its share.
            const int m = s.mark, b = s.square - s.mark;
            px[at] = static_cast<std::uint8_t>((255 * m + baseR * b) / s.square);
            px[at + 1] = static_cast<std::uint8_t>((255 * m + baseG * b) / s.square);
            px[at + 2] = static_cast<std::uint8_t>((255 * m + baseB * b) / s.square);
            px[at + 3] = static_cast<std::uint8_t>(255 * s.square / all);
        }
    }
    return px;
}

}  // namespace

const std::array<std::uint8_t, kLogoSize* kLogoSize* 4> kLogoRgba = makeLogo();

}  // namespace panel
