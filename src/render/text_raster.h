#pragma once
// One line of text as a white RGBA bitmap, and the raster that draws and
// measures such lines. Text is UTF-8, one line per call, font family
// "Helvetica" (or the installed font that stands in for it) at a size in
// pixels. Neither operation throws; the same text and size always give the
// same answer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "subtitles/subtitle_cue.h"

struct TextBitmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    // Rows top to bottom, no padding; R, G, B, A with straight alpha. Pixels
    // with any coverage are white; alpha carries the coverage.
    std::vector<std::uint8_t> rgba;

    // Consumers draw a bitmap only when all three hold.
    bool usable() const {
        return width >= 1 && height >= 1 &&
               rgba.size() ==
                   static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    }
};

// A line's coverage alone: one byte a pixel, the alpha channel of the line's
// TextBitmap (same size, same rows).
struct TextCoverage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> alpha;

    bool usable() const {
        return width >= 1 && height >= 1 &&
               alpha.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    }
};

// Widths of pieces of one line, for the wrap: each answer is what
// measureLinePx gives for those bytes of the line alone.
class LineWidths {
public:
    virtual ~LineWidths() = default;
    // Bytes [begin, end) of the line, begin < end <= its size, on character
    // boundaries.
    virtual int widthOf(std::size_t begin, std::size_t end) = 0;
};

class ISubtitleRaster {
public:
    virtual ~ISubtitleRaster() = default;
    // The line drawn in white on transparent, 2 px of padding around a text
    // box of round(advance) + 2 by round(ascent + descent + leading) + 2, pen
    // at column 1 and baseline at row ascent + 1. Empty bitmap on any failure
    // (empty text, size below 1, malformed UTF-8, over 4096 x 512).
    virtual TextBitmap rasterizeLine(const std::string& text, int fontPx) = 0;
    // rasterizeLine's alpha into `out`, whose storage is reused; false (and
    // `out` unusable) where rasterizeLine gives an empty bitmap. The overlay
    // builder draws from this: a quarter of the bytes of the RGBA bitmap. The
    // default keeps the alpha of rasterizeLine's bitmap.
    virtual bool rasterizeCoverage(const std::string& text, int fontPx, TextCoverage& out);
    // The line's advance width rounded to whole pixels, or -1 when it cannot
    // be measured. A drawn bitmap is exactly this plus 4 wide.
    virtual int measureLinePx(const std::string& text, int fontPx) = 0;
    // For wrapping one line piece by piece. This default measures every piece
    // on its own; a raster that shapes the line once answers faster.
    virtual std::unique_ptr<LineWidths> lineWidths(const std::string& line, int fontPx);

    // The same three for a line with styled stretches: `spans` over the
    // line's bytes, as StyleSpan (sorted, not overlapping). With no spans
    // each answers exactly what its plain form answers. The defaults ignore
    // the styles.
    virtual bool rasterizeStyledCoverage(const std::string& text,
                                         const std::vector<StyleSpan>& spans, int fontPx,
                                         TextCoverage& out) {
        (void)spans;
        return rasterizeCoverage(text, fontPx, out);
    }
    virtual int measureStyledLinePx(const std::string& text, const std::vector<StyleSpan>& spans,
                                    int fontPx) {
        (void)spans;
        return measureLinePx(text, fontPx);
    }
    virtual std::unique_ptr<LineWidths> styledLineWidths(const std::string& line,
                                                         const std::vector<StyleSpan>& spans,
                                                         int fontPx) {
        (void)spans;
        return lineWidths(line, fontPx);
    }
};

// Spans cut to a line of `size` bytes, in order and apart: where spans
// overlap their flags join, neighbours with the same flags merge, and no
// span is empty or carries flags 0 or bits other than the four styles. No
// spans at all for a line with no style.
inline std::vector<StyleSpan> normalizedStyleSpans(std::size_t size,
                                                   const std::vector<StyleSpan>& spans) {
    std::vector<StyleSpan> out;
    std::vector<std::uint8_t> flags;
    for (const StyleSpan& s : spans) {
        const std::size_t end = std::min<std::size_t>(s.end, size);
        const auto bits = static_cast<std::uint8_t>(
            s.flags & (kStyleItalic | kStyleBold | kStyleUnderline | kStyleStrike));
        if (s.begin >= end || bits == 0) continue;
        if (flags.empty()) flags.assign(size, 0);
        for (std::size_t i = s.begin; i < end; ++i) flags[i] |= bits;
    }
    for (std::size_t i = 0; i < flags.size();) {
        std::size_t j = i + 1;
        while (j < flags.size() && flags[j] == flags[i]) ++j;
        if (flags[i] != 0)
            out.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), flags[i]});
        i = j;
    }
    return out;
}

// The default's pieces: each measured alone by the raster.
class PieceByPieceWidths final : public LineWidths {
public:
    PieceByPieceWidths(ISubtitleRaster& raster, const std::string& line, int fontPx)
        : raster_(raster), line_(line), fontPx_(fontPx) {}
    int widthOf(std::size_t begin, std::size_t end) override {
        return raster_.measureLinePx(line_.substr(begin, end - begin), fontPx_);
    }

private:
    ISubtitleRaster& raster_;
    std::string line_;
    int fontPx_;
};

// The same for a styled line: each piece measured alone with its share of
// the spans.
class StyledPieceByPieceWidths final : public LineWidths {
public:
    StyledPieceByPieceWidths(ISubtitleRaster& raster, const std::string& line,
                             const std::vector<StyleSpan>& spans, int fontPx)
        : raster_(raster), line_(line), spans_(spans), fontPx_(fontPx) {}
    int widthOf(std::size_t begin, std::size_t end) override {
        std::vector<StyleSpan> piece;
        for (const StyleSpan& s : spans_) {
            const std::size_t b = std::max<std::size_t>(s.begin, begin);
            const std::size_t e = std::min<std::size_t>(s.end, end);
            if (b < e && s.flags != 0)
                piece.push_back({static_cast<std::uint32_t>(b - begin),
                                 static_cast<std::uint32_t>(e - begin), s.flags});
        }
        return raster_.measureStyledLinePx(line_.substr(begin, end - begin), piece, fontPx_);
    }

private:
    ISubtitleRaster& raster_;
    std::string line_;
    std::vector<StyleSpan> spans_;
    int fontPx_;
};

inline std::unique_ptr<LineWidths> ISubtitleRaster::lineWidths(const std::string& line,
                                                               int fontPx) {
    return std::make_unique<PieceByPieceWidths>(*this, line, fontPx);
}

inline bool ISubtitleRaster::rasterizeCoverage(const std::string& text, int fontPx,
                                               TextCoverage& out) {
    const TextBitmap bitmap = rasterizeLine(text, fontPx);
    out.width = out.height = 0;
    out.alpha.clear();
    if (!bitmap.usable()) return false;
    out.alpha.resize(bitmap.rgba.size() / 4);
    for (std::size_t i = 0; i < out.alpha.size(); ++i) out.alpha[i] = bitmap.rgba[i * 4 + 3];
    out.width = bitmap.width;
    out.height = bitmap.height;
    return true;
}

// The platform's raster (CoreText on macOS; fontconfig, HarfBuzz and FreeType
// on Linux), owned by the caller; null when no font can be had.
std::unique_ptr<ISubtitleRaster> createPlatformRaster();

// Bitmap limits, padding included.
constexpr int kMaxTextBitmapWidth = 4096;
constexpr int kMaxTextBitmapHeight = 512;

// Bitmap size for a line's metrics (fractional pixels), the same on every platform.
inline void textBitmapSize(double advance, double ascent, double descent, double leading,
                           int& width, int& height) {
    width = static_cast<int>(advance + 2.5) + 2;
    height = static_cast<int>(ascent + descent + leading + 2.5) + 2;
}
