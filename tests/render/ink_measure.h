#pragma once
// Where a line's ink lies in its coverage, and how far it leans.

#include <algorithm>
#include <cstddef>

#include "render/text_raster.h"

namespace inkmeasure {

// Ink of a coverage: bounds, and the alpha-weighted mean column of a band of
// rows (for leaning letters).
struct Ink {
    int minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1;
    long total = 0;  // sum of alpha
};

inline Ink inkOf(const TextCoverage& c, int fromX = 0, int toX = 1 << 30) {
    Ink ink;
    for (int y = 0; y < c.height; ++y) {
        for (int x = std::max(0, fromX); x < std::min(c.width, toX); ++x) {
            const int a = c.alpha[static_cast<std::size_t>(y) * c.width + x];
            if (a == 0) continue;
            ink.total += a;
            ink.minX = std::min(ink.minX, x);
            ink.maxX = std::max(ink.maxX, x);
            ink.minY = std::min(ink.minY, y);
            ink.maxY = std::max(ink.maxY, y);
        }
    }
    return ink;
}

inline double meanColumn(const TextCoverage& c, int y0, int y1, int fromX, int toX) {
    double sum = 0, weight = 0;
    for (int y = y0; y <= y1; ++y) {
        for (int x = std::max(0, fromX); x < std::min(c.width, toX); ++x) {
            const int a = c.alpha[static_cast<std::size_t>(y) * c.width + x];
            sum += static_cast<double>(a) * x;
            weight += a;
        }
    }
    return weight > 0 ? sum / weight : 0;
}

// How far the ink between two columns leans: the mean column of its top
// quarter less that of its bottom quarter, as a share of its height.
inline double leanOf(const TextCoverage& c, int fromX, int toX) {
    const Ink ink = inkOf(c, fromX, toX);
    if (ink.maxY < ink.minY) return 0;
    const int quarter = std::max(1, (ink.maxY - ink.minY + 1) / 4);
    const double top = meanColumn(c, ink.minY, ink.minY + quarter - 1, fromX, toX);
    const double bottom = meanColumn(c, ink.maxY - quarter + 1, ink.maxY, fromX, toX);
    return (top - bottom) / (ink.maxY - ink.minY + 1);
}

}  // namespace inkmeasure
