#pragma once
// Pixel runs and the rounded box shared by the overlay builder and the
// preview compositor. Pixels are 4 bytes; boxes are w x h with corners
// rounded at radius r, the corner circles centred r pixels in from both edges.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

// `count` copies of `pixel` from dst on: one pixel, then doubling copies, so
// the bulk goes through the library's vector copy.
inline void fillPixelRun(std::uint8_t* dst, std::size_t count, const std::uint8_t (&pixel)[4]) {
    if (count == 0) return;
    std::memcpy(dst, pixel, 4);
    const std::size_t total = count * 4;
    std::size_t done = 4;
    while (done < total) {
        const std::size_t chunk = std::min(done, total - done);
        std::memcpy(dst + done, dst, chunk);
        done += chunk;
    }
}

// Whether the pixel in row i, column j of the box is inside it; every pixel
// when r <= 0.
inline bool roundedBoxCovers(int i, int j, int w, int h, int r) {
    if (r <= 0) return true;
    const int cy = i < r ? r : std::min(i, h - r - 1);
    const int cx = j < r ? r : std::min(j, w - r - 1);
    const long long dx = j - cx;
    const long long dy = i - cy;
    const bool middle = r <= j && j < w - r;
    const bool inCircle = dx * dx + dy * dy <= static_cast<long long>(r) * r;
    return i < r ? (middle || inCircle) : (middle || i < h - r || inCircle);
}

// A box with room for both corner circles is mirror-symmetric: each of its
// rows is one run, columns [inset, w - inset).
inline bool roundedBoxIsSymmetric(int w, int h, int r) {
    return r <= 0 || (w >= 2 * r + 1 && h >= 2 * r + 1);
}

inline int roundedBoxRowInset(int i, int w, int h, int r) {
    int inset = 0;
    while (inset < w && !roundedBoxCovers(i, inset, w, h, r)) ++inset;
    return inset;
}
