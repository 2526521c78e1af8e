#pragma once
// A test raster with fixed per-byte widths: a line of n bytes measures
// n * pxPerByte and draws an n * pxPerByte + 4 by `height` bitmap whose glyph
// area is opaque white. It records what it was asked to draw.

#include <string>
#include <vector>

#include "render/text_raster.h"

class FixedWidthRaster : public ISubtitleRaster {
public:
    explicit FixedWidthRaster(int pxPerByte = 10, int height = 30)
        : pxPerByte_(pxPerByte), height_(height) {}

    int measureLinePx(const std::string& text, int fontPx) override {
        ++measureCalls;
        measuredBytes += text.size();
        if (fontPx < 1 || text.empty()) return -1;
        if (measureAsUnknown) return -1;
        return static_cast<int>(text.size()) * pxPerByte_;
    }

    TextBitmap rasterizeLine(const std::string& text, int fontPx) override {
        drawn.push_back(text);
        drawnSizes.push_back(fontPx);
        TextBitmap b;
        if (fontPx < 1 || text.empty()) return b;
        b.width = static_cast<int>(text.size()) * pxPerByte_ + 4;
        b.height = height_;
        b.rgba.assign(static_cast<std::size_t>(b.width) * b.height * 4, 0);
        // Glyphs fill the text box (1 pixel in from each edge) with coverage 255,
        // except one pixel of coverage 100 at the box's top-left.
        for (int y = 1; y < b.height - 1; ++y) {
            for (int x = 1; x < b.width - 1; ++x) {
                std::uint8_t* p = &b.rgba[(static_cast<std::size_t>(y) * b.width + x) * 4];
                p[0] = p[1] = p[2] = 255;
                p[3] = (x == 1 && y == 1) ? 100 : 255;
            }
        }
        return b;
    }

    bool measureAsUnknown = false;
    std::size_t measureCalls = 0;
    std::size_t measuredBytes = 0;
    std::vector<std::string> drawn;
    std::vector<int> drawnSizes;

private:
    int pxPerByte_;
    int height_;
};
