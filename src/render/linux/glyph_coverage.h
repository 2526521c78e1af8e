#pragma once
// Glyph images as FreeType hands them out, turned into 8-bit coverage rows of
// exactly `width` bytes, and laid on a line's coverage. Fallback fonts may carry built-in bitmaps
// of 1, 2 or 4 bits a pixel at small sizes; read as 8-bit rows they would be garbage and run past
// the buffer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

enum class GlyphPixels { Mono, Gray2, Gray4, Gray8, Bgra, Other };

// `pitch` is the distance from one row to the row below, in bytes; negative
// when the rows are stored bottom-up (the buffer then starts at the bottom
// row). Packed depths hold their leftmost pixel in the most significant bits.
// `levels` is the number of grey levels of a Gray8 image (256 normally).
// False, with `out` emptied, for a depth not listed or a pitch too small for
// the width.
inline bool glyphCoverage(const unsigned char* buffer, int pitch, int width, int rows,
                          GlyphPixels pixels, int levels, std::vector<std::uint8_t>& out) {
    out.clear();
    if (width <= 0 || rows <= 0) return true;
    if (buffer == nullptr) return false;
    int bits = 0;
    switch (pixels) {
        case GlyphPixels::Mono:
            bits = 1;
            break;
        case GlyphPixels::Gray2:
            bits = 2;
            break;
        case GlyphPixels::Gray4:
            bits = 4;
            break;
        case GlyphPixels::Gray8:
            bits = 8;
            break;
        case GlyphPixels::Bgra:
            bits = 32;
            break;
        case GlyphPixels::Other:
            return false;
    }
    const long long stride = pitch < 0 ? -static_cast<long long>(pitch) : pitch;
    if (stride * 8 < static_cast<long long>(width) * bits) return false;
    if (pixels == GlyphPixels::Gray8 && (levels < 2 || levels > 256)) return false;
    out.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(rows));
    const unsigned char* top = pitch < 0 ? buffer + stride * (rows - 1) : buffer;
    const unsigned maxLevel = bits == 32 ? 255u : bits == 8 ? levels - 1u : (1u << bits) - 1u;
    for (int r = 0; r < rows; ++r) {
        const unsigned char* src = top + static_cast<long long>(pitch) * r;
        std::uint8_t* dst = &out[static_cast<std::size_t>(r) * width];
        for (int x = 0; x < width; ++x) {
            unsigned level;
            if (bits == 32) {
                level = src[x * 4 + 3];  // premultiplied: the alpha is the coverage
            } else if (bits == 8) {
                level = src[x];
            } else {
                const int bit = x * bits;
                level = (src[bit / 8] >> (8 - bits - bit % 8)) & maxLevel;
            }
            dst[x] = static_cast<std::uint8_t>(std::min(level, maxLevel) * 255u / maxLevel);
        }
    }
    return true;
}

// Lays a glyph's coverage (`gw` x `gh`) with its top-left at (x0, y0) on a
// line's coverage (`lw` x `lh`), source-over, clipped to the line (x / 255 as
// (x + 1 + (x >> 8)) >> 8, exact for x up to 255 * 255 + 127). Columns at or
// right of `inkRight` hold no earlier glyph's ink, and coverage laid over
// nothing is the coverage itself: those are copied. `inkRight` grows to the
// glyph's right edge.
inline void layGlyphCoverage(std::uint8_t* line, int lw, int lh, const std::uint8_t* glyph, int gw,
                             int gh, int x0, int y0, int& inkRight) {
    const int col0 = std::max(0, -x0);
    const int col1 = std::min(gw, lw - x0);
    const int row0 = std::max(0, -y0);
    const int row1 = std::min(gh, lh - y0);
    if (col0 >= col1 || row0 >= row1) return;
    const int fresh = std::min(std::max(inkRight - x0, col0), col1);
    for (int row = row0; row < row1; ++row) {
        // Both pointers at the first column inside the line.
        const std::uint8_t* cov = glyph + static_cast<std::size_t>(row) * gw + col0;
        std::uint8_t* p = line + static_cast<std::size_t>(y0 + row) * lw + (x0 + col0);
        const int blended = fresh - col0;
        for (int i = 0; i < blended; ++i) {
            const std::uint32_t a = p[i];
            const std::uint32_t c = cov[i];
            const std::uint32_t product = a * c + 127;
            p[i] = static_cast<std::uint8_t>(a + c - ((product + 1 + (product >> 8)) >> 8));
        }
        std::memcpy(p + blended, cov + blended, static_cast<std::size_t>(col1 - fresh));
    }
    inkRight = std::max(inkRight, x0 + col1);
}
