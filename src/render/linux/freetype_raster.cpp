// The Linux text raster: FontFallback finds the fonts, WordShaper shapes
// the line, FreeType renders antialiased coverage (kept here per glyph).
//
// Faces, shaping fonts and rendered glyphs are kept between calls: a line
// costs shaping and blitting, never a font lookup or face set-up once its
// sizes and characters have been seen. Everything kept depends only on its
// input (font file, size, glyph; for a word, also its script and text), so
// each call's answer stays the same for the same input. One mutex
// serialises calls; a raster may be shared between threads.

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "render/linux/font_fallback.h"
#include "render/linux/freetype_raster.h"
#include "render/linux/glyph_coverage.h"
#include "render/linux/word_shaping.h"
#include "render/text_raster.h"

namespace {

using namespace ftraster;

constexpr std::size_t kMaxGlyphs = 8192;
// Lines drawn or measured recently. While a cue shows, every frame asks for
// the same lines again; answering from here keeps shaping off those frames.
constexpr std::size_t kMaxRememberedWidths = 512;
constexpr std::size_t kMaxRememberedBitmaps = 16;
// The shear given to outlines of a font without an italic face.
constexpr FT_Fixed kSyntheticSlant = 0x3333;  // 0.2

// Text, style key (empty when plain) and size.
using LineKey = std::tuple<std::string, std::string, int>;

// The styles of a line's bytes, and a key that names them: its spans put
// in order. A line without styles gets the plain line's empty key.
LineStyle lineStyleOf(const std::string& text, const std::vector<StyleSpan>& spans) {
    LineStyle style;
    for (const StyleSpan& span : normalizedStyleSpans(text.size(), spans)) {
        if (style.byteFlags.empty()) style.byteFlags.assign(text.size(), 0);
        std::fill(style.byteFlags.begin() + span.begin, style.byteFlags.begin() + span.end,
                  span.flags);
        const std::uint32_t run[2] = {span.begin, span.end};
        style.key.append(reinterpret_cast<const char*>(run), sizeof run);
        style.key.push_back(static_cast<char>(span.flags));
    }
    return style;
}

// The spans of bytes [begin, end) of a line, counted from `begin`.
std::vector<StyleSpan> spansOfPiece(const LineStyle& style, std::size_t begin, std::size_t end) {
    std::vector<StyleSpan> spans;
    for (std::size_t i = begin; i < end && i < style.byteFlags.size();) {
        std::size_t j = i + 1;
        while (j < end && style.byteFlags[j] == style.byteFlags[i]) ++j;
        if (style.byteFlags[i] != 0)
            spans.push_back({static_cast<std::uint32_t>(i - begin),
                             static_cast<std::uint32_t>(j - begin), style.byteFlags[i]});
        i = j;
    }
    return spans;
}

GlyphPixels pixelsOf(const FT_Bitmap& bitmap) {
    switch (bitmap.pixel_mode) {
        case FT_PIXEL_MODE_MONO:
            return GlyphPixels::Mono;
        case FT_PIXEL_MODE_GRAY2:
            return GlyphPixels::Gray2;
        case FT_PIXEL_MODE_GRAY4:
            return GlyphPixels::Gray4;
        case FT_PIXEL_MODE_GRAY:
            return GlyphPixels::Gray8;
        case FT_PIXEL_MODE_BGRA:
            return GlyphPixels::Bgra;
        default:
            return GlyphPixels::Other;
    }
}

struct Glyph {
    int left = 0;  // bitmap_left
    int top = 0;   // bitmap_top
    int width = 0;
    int rows = 0;
    std::vector<std::uint8_t> coverage;
};

class FreeTypeRaster final : public ISubtitleRaster {
public:
    FreeTypeRaster(FT_Library library, std::string primaryFile, bool shapeWordsAlone)
        : fonts_(library, std::move(primaryFile), shapeWordsAlone), shaper_(fonts_) {}

    int measureLinePx(const std::string& text, int fontPx) override {
        return measure(text, LineStyle{}, fontPx);
    }

    int measureStyledLinePx(const std::string& text, const std::vector<StyleSpan>& spans,
                            int fontPx) override {
        try {
            return measure(text, lineStyleOf(text, spans), fontPx);
        } catch (...) {
            return -1;
        }
    }

    int measure(const std::string& text, const LineStyle& style, int fontPx) {
        try {
            if (fontPx < 1 || text.empty()) return -1;
            std::lock_guard<std::mutex> lock(mutex_);
            const LineKey key(text, style.key, fontPx);
            const auto known = widths_.find(key);
            if (known != widths_.end()) return known->second;
            trimCaches();
            double advance = 0;
            const int width = shaper_.shape(text, fontPx, nullptr, advance, nullptr, &style)
                                  ? static_cast<int>(advance + 0.5)
                                  : -1;
            widths_.emplace(key, width);
            return width;
        } catch (...) {
            return -1;
        }
    }

    TextBitmap rasterizeLine(const std::string& text, int fontPx) override {
        try {
            if (fontPx < 1 || text.empty()) return {};
            std::lock_guard<std::mutex> lock(mutex_);
            const LineKey key(text, std::string(), fontPx);
            const auto known = bitmaps_.find(key);
            if (known != bitmaps_.end()) return known->second;
            trimCaches();
            TextCoverage coverage;
            if (!drawCoverage(text, fontPx, coverage)) return {};
            // White wherever a glyph covered the pixel; alpha the coverage.
            TextBitmap bitmap;
            bitmap.width = coverage.width;
            bitmap.height = coverage.height;
            bitmap.rgba.resize(coverage.alpha.size() * 4);
            std::uint8_t* p = bitmap.rgba.data();
            for (const std::uint8_t a : coverage.alpha) {
                const std::uint32_t word =
                    a != 0 ? (static_cast<std::uint32_t>(a) << 24) | 0x00FFFFFFu : 0u;
                std::memcpy(p, &word, 4);
                p += 4;
            }
            // Kept from the second time a line is asked for: the first frame
            // of each new cue pays no copy.
            if (askedOnce_.insert(key).second) return bitmap;
            bitmaps_.emplace(key, bitmap);
            return bitmap;
        } catch (...) {
            return {};
        }
    }

    bool rasterizeCoverage(const std::string& text, int fontPx, TextCoverage& out) override {
        return coverage(text, LineStyle{}, fontPx, out);
    }

    bool rasterizeStyledCoverage(const std::string& text, const std::vector<StyleSpan>& spans,
                                 int fontPx, TextCoverage& out) override {
        try {
            return coverage(text, lineStyleOf(text, spans), fontPx, out);
        } catch (...) {
            out.width = out.height = 0;
            return false;
        }
    }

    bool coverage(const std::string& text, const LineStyle& style, int fontPx, TextCoverage& out) {
        try {
            out.width = out.height = 0;
            if (fontPx < 1 || text.empty()) return false;
            std::lock_guard<std::mutex> lock(mutex_);
            const LineKey key(text, style.key, fontPx);
            const auto known = coverages_.find(key);
            if (known != coverages_.end()) {
                out.alpha = known->second.alpha;
                out.width = known->second.width;
                out.height = known->second.height;
                return true;
            }
            trimCaches();
            if (!drawCoverage(text, fontPx, out, &style)) return false;
            if (!coverageAsked_.insert(key).second) coverages_.emplace(key, out);
            return true;
        } catch (...) {
            out.width = out.height = 0;
            return false;
        }
    }

    std::unique_ptr<LineWidths> lineWidths(const std::string& line, int fontPx) override;
    std::unique_ptr<LineWidths> styledLineWidths(const std::string& line,
                                                 const std::vector<StyleSpan>& spans,
                                                 int fontPx) override;

    // The line's coverage: its glyphs laid source-over on transparent. Pen
    // at column 1, baseline at row ascent + 1. Caller holds the lock.
    bool drawCoverage(const std::string& text, int fontPx, TextCoverage& out,
                      const LineStyle* style = nullptr) {
        const Face* primary = fonts_.face(fonts_.primaryFile(), fontPx);
        if (primary == nullptr) return false;
        const ShapedLine* shaped = shaper_.shapedLine(text, fontPx, style);
        if (shaped == nullptr) return false;

        // The font's ascent and descent, widened to the ink of this line:
        // the stand-in font's ascent sits just above its capitals, and
        // accents on capitals (Й, Ё, É, Å) would otherwise be cut off and
        // read as other letters.
        double ascent = primary->ascent;
        double descent = primary->descent;
        drawn_.clear();
        for (const ShapedGlyph& g : shaped->glyphs) {
            const Glyph* image = glyph(*g.face, g.index);
            drawn_.push_back(image);
            if (image->rows == 0) continue;
            ascent = std::max(ascent, g.y + image->top);
            descent = std::max(descent, image->rows - image->top - g.y);
        }
        int width = 0;
        int height = 0;
        textBitmapSize(shaped->advance, ascent, descent, primary->leading, width, height);
        if (width < 1 || width > kMaxTextBitmapWidth || height < 1 || height > kMaxTextBitmapHeight)
            return false;
        out.alpha.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
        out.width = width;
        out.height = height;
        const double baseline = ascent + 1.0;
        int inkRight = 0;
        for (std::size_t i = 0; i < drawn_.size(); ++i) {
            const ShapedGlyph& g = shaped->glyphs[i];
            const Glyph& image = *drawn_[i];
            const int originX = static_cast<int>(std::lround(1.0 + g.x));
            const int originY = static_cast<int>(std::lround(baseline - g.y));
            layGlyphCoverage(out.alpha.data(), out.width, out.height, image.coverage.data(),
                             image.width, image.rows, originX + image.left, originY - image.top,
                             inkRight);
        }
        for (const Decoration& d : shaped->decorations) drawDecoration(d, fontPx, baseline, out);
        return true;
    }

    // Underline and strike-through as the style's face has them, whole
    // rows across the run's advance, kept inside the bitmap.
    void drawDecoration(const Decoration& d, int fontPx, double baseline, TextCoverage& out) {
        const Face* f = fonts_.styleFace(d.flags & (kStyleItalic | kStyleBold), fontPx);
        if (f == nullptr) return;
        const int x0 = std::max(0, static_cast<int>(std::lround(1.0 + d.x0)));
        const int x1 = std::min(out.width, static_cast<int>(std::lround(1.0 + d.x1)));
        const auto band = [&](double centre, double thickness) {
            const int rows = std::max(1, static_cast<int>(std::lround(thickness)));
            int top = static_cast<int>(std::lround(baseline - centre - rows / 2.0));
            top = std::max(0, std::min(top, out.height - rows));
            for (int y = std::max(0, top); y < std::min(out.height, top + rows); ++y)
                for (int x = x0; x < x1; ++x)
                    out.alpha[static_cast<std::size_t>(y) * out.width + x] = 255;
        };
        if ((d.flags & kStyleUnderline) != 0) band(f->underlineCentre, f->underlineThickness);
        if ((d.flags & kStyleStrike) != 0) band(f->strikeCentre, f->strikeThickness);
    }

    const Glyph* glyph(const Face& f, unsigned index) {
        const std::uint64_t key = static_cast<std::uint64_t>(f.id) << 32 | index;
        const auto found = glyphs_.find(key);
        if (found != glyphs_.end()) return &found->second;
        Glyph g;
        // Outlines only: built-in bitmaps come at other depths and sizes than
        // the outlines would give. A glyph that has only a bitmap still
        // loads, and its depth is converted whatever it is.
        FT_Int32 flags = FT_LOAD_DEFAULT | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP;
        if (FT_Load_Glyph(f.ft, index, flags) != 0) {
            flags &= ~FT_LOAD_NO_BITMAP;
            if (FT_Load_Glyph(f.ft, index, flags) != 0) flags = -1;
        }
        if (flags != -1 && f.synthetic != 0 && f.ft->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
            FT_Outline& outline = f.ft->glyph->outline;
            if ((f.synthetic & kStyleItalic) != 0) {
                FT_Matrix shear{0x10000, kSyntheticSlant, 0, 0x10000};
                FT_Outline_Transform(&outline, &shear);
            }
            if ((f.synthetic & kStyleBold) != 0) {
                FT_Outline_Embolden(&outline, f.emboldenStrength);
                // Grown by half the strength each side: keep the left side bearing.
                FT_Outline_Translate(&outline, f.emboldenStrength / 2, 0);
            }
        }
        if (flags != -1 && (f.ft->glyph->format == FT_GLYPH_FORMAT_BITMAP ||
                            FT_Render_Glyph(f.ft->glyph, FT_RENDER_MODE_NORMAL) == 0)) {
            const FT_Bitmap& bm = f.ft->glyph->bitmap;
            if (glyphCoverage(bm.buffer, bm.pitch, static_cast<int>(bm.width),
                              static_cast<int>(bm.rows), pixelsOf(bm), bm.num_grays, g.coverage)) {
                g.left = f.ft->glyph->bitmap_left;
                g.top = f.ft->glyph->bitmap_top;
                g.width = static_cast<int>(bm.width);
                g.rows = static_cast<int>(bm.rows);
            }
            if (g.coverage.size() != static_cast<std::size_t>(g.width) * g.rows) g = Glyph{};
        }
        return &glyphs_.emplace(key, std::move(g)).first->second;
    }

    // Caches only grow within a call (callers hold pointers into them), so
    // they are trimmed here, before a call takes any.
    void trimCaches() {
        if (fonts_.dropFacesWhenFull()) {
            glyphs_.clear();
            shaper_.forgetWords();
        }
        shaper_.trimWords();
        if (glyphs_.size() >= kMaxGlyphs) glyphs_.clear();
        // Shaped lines point at faces, so they go with them (the glyphs are
        // dropped whenever the faces are).
        shaper_.trimLines(glyphs_.empty());
        if (widths_.size() >= kMaxRememberedWidths) widths_.clear();
        if (bitmaps_.size() >= kMaxRememberedBitmaps) bitmaps_.clear();
        if (askedOnce_.size() >= kMaxRememberedWidths) askedOnce_.clear();
        if (coverages_.size() >= kMaxRememberedBitmaps) coverages_.clear();
        if (coverageAsked_.size() >= kMaxRememberedWidths) coverageAsked_.clear();
    }

    std::mutex mutex_;
    FontFallback fonts_;
    WordShaper shaper_;                                // over fonts_, so declared after it
    std::unordered_map<std::uint64_t, Glyph> glyphs_;  // by face id and glyph index
    std::map<LineKey, int> widths_;
    std::map<LineKey, TextBitmap> bitmaps_;
    std::set<LineKey> askedOnce_;
    std::map<LineKey, TextCoverage> coverages_;
    std::set<LineKey> coverageAsked_;
    std::vector<const Glyph*> drawn_;  // the line being drawn, reused
};

// A line shaped once; a piece's width is the sum of its glyphs' advances
// whenever shaping the piece alone gives the same glyphs: both ends where
// HarfBuzz says the text may be cut, inside one font run's middle or at the
// line's ends, and the piece holding a character of the line's one script (a
// piece shaped alone guesses its script from its own characters). Any other
// piece is measured alone. Either way the answer is measureLinePx's.
class ShapedLineWidths final : public LineWidths {
public:
    ShapedLineWidths(FreeTypeRaster& raster, const std::string& line, int px, LineStyle style)
        : raster_(raster), line_(line), px_(px), style_(std::move(style)) {
        const std::size_t n = line.size();
        sums_.assign(n + 1, 0);
        safe_.assign(n + 1, 0);
        scripted_.assign(n + 1, 0);
        if (px < 1 || n == 0) return;
        LineShaping shaping;
        {
            std::lock_guard<std::mutex> lock(raster.mutex_);
            raster.trimCaches();
            ShapedLine shaped;
            if (!raster.shaper_.shape(line, px, &shaped.glyphs, shaped.advance, &shaping, &style_,
                                      &shaped.decorations))
                return;
            raster.shaper_.keepLine(line, px, std::move(shaped), &style_);
        }
        std::vector<std::pair<std::uint32_t, std::uint32_t>> cps;
        if (!decodeUtf8(line, cps)) return;
        // One script for the whole line, or no fast answers.
        hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
        hb_script_t lineScript = HB_SCRIPT_INVALID;
        std::vector<std::uint32_t> perByteScripted(n + 1, 0);
        for (const auto& [cp, at] : cps) {
            const hb_script_t script = hb_unicode_script(unicode, cp);
            const bool real = script != HB_SCRIPT_COMMON && script != HB_SCRIPT_INHERITED &&
                              script != HB_SCRIPT_UNKNOWN;
            if (!real) continue;
            if (lineScript != HB_SCRIPT_INVALID && lineScript != script) return;
            lineScript = script;
            perByteScripted[at] = 1;
        }
        for (std::size_t i = 0; i < n; ++i) scripted_[i + 1] = scripted_[i] + perByteScripted[i];

        std::vector<std::int64_t> perCluster(n, 0);
        std::vector<std::uint8_t> clusterStart(n, 0);
        std::vector<std::uint8_t> unsafe(n, 0);
        for (const GlyphAdvance& g : shaping.glyphs) {
            if (g.cluster >= n) return;
            perCluster[g.cluster] += g.advance;
            clusterStart[g.cluster] = 1;
            if (g.unsafeToBreak) unsafe[g.cluster] = 1;
        }
        for (std::size_t i = 0; i < n; ++i) sums_[i + 1] = sums_[i] + perCluster[i];
        for (std::size_t i = 1; i < n; ++i) safe_[i] = clusterStart[i] && !unsafe[i];
        // Shaping saw the text beyond a run's ends; a piece cut there may not.
        for (std::uint32_t start : shaping.runStarts) {
            if (start < n) safe_[start] = 0;
        }
        safe_[0] = safe_[n] = 1;
        fast_ = true;
    }

    int widthOf(std::size_t begin, std::size_t end) override {
        if (fast_ && begin < end && end <= line_.size() && safe_[begin] && safe_[end] &&
            scripted_[end] > scripted_[begin]) {
            const double advance = static_cast<double>(sums_[end] - sums_[begin]) / 64.0;
            return static_cast<int>(advance + 0.5);
        }
        const std::string piece = line_.substr(begin, end - begin);
        if (style_.key.empty()) return raster_.measureLinePx(piece, px_);
        return raster_.measure(piece, lineStyleOf(piece, spansOfPiece(style_, begin, end)), px_);
    }

private:
    FreeTypeRaster& raster_;
    std::string line_;
    int px_;
    LineStyle style_;
    bool fast_ = false;
    std::vector<std::int64_t> sums_;       // 26.6 advance of the glyphs before each byte
    std::vector<std::uint8_t> safe_;       // a piece may start or end at this byte
    std::vector<std::uint32_t> scripted_;  // characters of the line's script before each byte
};

std::unique_ptr<LineWidths> FreeTypeRaster::lineWidths(const std::string& line, int fontPx) {
    try {
        return std::make_unique<ShapedLineWidths>(*this, line, fontPx, LineStyle{});
    } catch (...) {
        return ISubtitleRaster::lineWidths(line, fontPx);
    }
}

std::unique_ptr<LineWidths> FreeTypeRaster::styledLineWidths(const std::string& line,
                                                             const std::vector<StyleSpan>& spans,
                                                             int fontPx) {
    try {
        LineStyle style = lineStyleOf(line, spans);
        if (style.key.empty()) return lineWidths(line, fontPx);
        return std::make_unique<ShapedLineWidths>(*this, line, fontPx, std::move(style));
    } catch (...) {
        return std::make_unique<StyledPieceByPieceWidths>(*this, line, spans, fontPx);
    }
}

}  // namespace

std::unique_ptr<ISubtitleRaster> createPlatformRaster() {
    return createFreeTypeRaster(true);
}

bool fontShapesWordsAlone(const std::string& file) {
    hb_blob_t* blob = hb_blob_create_from_file(file.c_str());
    hb_face_t* face = hb_face_create(blob, 0);
    hb_blob_destroy(blob);
    hb_font_t* font = hb_font_create(face);
    const bool alone = hb_face_get_glyph_count(face) > 0 && spaceSeparatesWords(font);
    hb_font_destroy(font);
    hb_face_destroy(face);
    return alone;
}

std::unique_ptr<ISubtitleRaster> createFreeTypeRaster(bool shapeWordsAlone,
                                                      const std::string& primaryFile) {
    try {
        if (FcInit() != FcTrue) return nullptr;
        std::string file = primaryFile;
        if (file.empty()) file = primaryFontFile();
        if (file.empty()) return nullptr;
        FT_Library library = nullptr;
        if (FT_Init_FreeType(&library) != 0) return nullptr;
        // Check that the font loads before promising a raster.
        FT_Face probe = nullptr;
        if (FT_New_Face(library, file.c_str(), 0, &probe) != 0) {
            FT_Done_FreeType(library);
            return nullptr;
        }
        FT_Done_Face(probe);
        return std::make_unique<FreeTypeRaster>(library, file, shapeWordsAlone);
    } catch (...) {
        return nullptr;
    }
}
