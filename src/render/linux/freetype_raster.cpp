// The Linux text raster: fontconfig finds the font that stands for
// "Helvetica" (and, character by character, fonts for what it lacks),
// HarfBuzz shapes each run (word by word where the font allows, the words
// kept), FreeType renders antialiased coverage.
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
#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "render/linux/freetype_raster.h"
#include "render/linux/glyph_coverage.h"
#include "render/text_raster.h"

namespace {

constexpr const char* kFamily = "Helvetica";
// Faces kept per raster before the oldest set is dropped (sizes x fonts).
constexpr std::size_t kMaxFaces = 24;
constexpr std::size_t kMaxGlyphs = 8192;
// Lines drawn or measured recently. While a cue shows, every frame asks for
// the same lines again; answering from here keeps shaping off those frames.
constexpr std::size_t kMaxRememberedWidths = 512;
constexpr std::size_t kMaxRememberedBitmaps = 16;
// Lines shaped for the wrap, kept for drawing them: a line that needs no
// wrapping is shaped once for both.
constexpr std::size_t kMaxShapedLines = 32;
// Words shaped alone and kept: a new cue is mostly words seen before. Short
// words only, so that what is kept stays small.
constexpr std::size_t kMaxShapedWords = 4096;
constexpr std::size_t kMaxShapedWordBytes = 40;

// Code points of a UTF-8 line with the byte offset each starts at; false for
// malformed UTF-8 (overlong forms, surrogates, values past U+10FFFF, cut
// sequences, stray continuation bytes).
bool decodeUtf8(const std::string& text,
                std::vector<std::pair<std::uint32_t, std::uint32_t>>& out) {
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        std::uint32_t cp;
        std::size_t len;
        if (lead < 0x80) {
            cp = lead;
            len = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            cp = lead & 0x1Fu;
            len = 2;
        } else if ((lead & 0xF0) == 0xE0) {
            cp = lead & 0x0Fu;
            len = 3;
        } else if ((lead & 0xF8) == 0xF0) {
            cp = lead & 0x07u;
            len = 4;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3Fu);
        }
        static constexpr std::uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out.emplace_back(cp, static_cast<std::uint32_t>(i));
        i += len;
    }
    return true;
}

std::string fontFileFor(FcPattern* pattern) {
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    std::string file;
    FcChar8* path = nullptr;
    if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch &&
        path != nullptr) {
        file = reinterpret_cast<const char*>(path);
    }
    if (match != nullptr) FcPatternDestroy(match);
    return file;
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

// Big-endian fields of a font table, read only inside it.
class TableBytes {
public:
    explicit TableBytes(hb_blob_t* blob) {
        unsigned length = 0;
        data_ = reinterpret_cast<const std::uint8_t*>(hb_blob_get_data(blob, &length));
        size_ = data_ != nullptr ? length : 0;
    }
    bool u16(std::size_t at, std::uint32_t& value) const {
        if (at > size_ || size_ - at < 2) return false;
        value = static_cast<std::uint32_t>(data_[at]) << 8 | data_[at + 1];
        return true;
    }
    bool u32(std::size_t at, std::uint32_t& value) const {
        std::uint32_t high = 0, low = 0;
        if (!u16(at, high) || !u16(at + 2, low)) return false;
        value = high << 16 | low;
        return true;
    }
    bool empty() const { return size_ == 0; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Whether a GSUB or GPOS table has no subtable that matches glyphs by class.
// Class 0 holds every glyph its class table leaves out, the space too, which
// HarfBuzz's list of a lookup's glyphs cannot show; such fonts are not
// checked further. False for a table that cannot be read. Extension
// subtables are followed to what they hold.
bool noClassSubtables(const TableBytes& table, bool positioning) {
    if (table.empty()) return true;
    std::uint32_t lookupList = 0, lookups = 0;
    if (!table.u16(8, lookupList) || !table.u16(lookupList, lookups)) return false;
    for (std::uint32_t i = 0; i < lookups; ++i) {
        std::uint32_t offset = 0, type = 0, subtables = 0;
        if (!table.u16(lookupList + 2 + 2 * i, offset) || !table.u16(lookupList + offset, type) ||
            !table.u16(lookupList + offset + 4, subtables))
            return false;
        const std::size_t lookup = std::size_t{lookupList} + offset;
        for (std::uint32_t k = 0; k < subtables; ++k) {
            std::uint32_t at = 0, format = 0;
            if (!table.u16(lookup + 6 + 2 * k, at) || !table.u16(lookup + at, format)) return false;
            std::uint32_t held = type;
            if (type == (positioning ? 9u : 7u)) {
                std::uint32_t extended = 0;
                if (!table.u16(lookup + at + 2, held) || !table.u32(lookup + at + 4, extended) ||
                    !table.u16(lookup + at + extended, format))
                    return false;
            }
            const bool byClass =
                positioning ? held == 2 || held == 7 || held == 8 : held == 5 || held == 6;
            if (byClass && format == 2) return false;
        }
    }
    return true;
}

bool noClassSubtables(hb_face_t* face, hb_tag_t tag) {
    hb_blob_t* blob = hb_face_reference_table(face, tag);
    const bool none = noClassSubtables(TableBytes(blob), tag == HB_OT_TAG_GPOS);
    hb_blob_destroy(blob);
    return none;
}

// Whether text either side of a space shapes the same alone as together: no
// substitution or positioning of the font involves its space glyph (none
// matches glyphs by class, where the space may fall in class 0), and it has
// none of the tables HarfBuzz or Graphite apply outside those lookups.
bool spaceSeparatesWords(hb_font_t* font) {
    hb_face_t* face = hb_font_get_face(font);
    for (const hb_tag_t tag :
         {HB_TAG('k', 'e', 'r', 'n'), HB_TAG('k', 'e', 'r', 'x'), HB_TAG('m', 'o', 'r', 'x'),
          HB_TAG('m', 'o', 'r', 't'), HB_TAG('S', 'i', 'l', 'f')}) {
        hb_blob_t* table = hb_face_reference_table(face, tag);
        const unsigned length = hb_blob_get_length(table);
        hb_blob_destroy(table);
        if (length != 0) return false;
    }
    hb_codepoint_t space = 0;
    if (!hb_font_get_nominal_glyph(font, 0x20, &space)) return false;
    if (!noClassSubtables(face, HB_OT_TAG_GSUB) || !noClassSubtables(face, HB_OT_TAG_GPOS))
        return false;
    hb_set_t* sets[4] = {hb_set_create(), hb_set_create(), hb_set_create(), hb_set_create()};
    bool separates = true;
    for (const hb_tag_t table : {HB_OT_TAG_GSUB, HB_OT_TAG_GPOS}) {
        const unsigned lookups = hb_ot_layout_table_get_lookup_count(face, table);
        for (unsigned i = 0; i < lookups && separates; ++i) {
            for (hb_set_t* set : sets) hb_set_clear(set);
            hb_ot_layout_lookup_collect_glyphs(face, table, i, sets[0], sets[1], sets[2], sets[3]);
            for (hb_set_t* set : sets) separates = separates && !hb_set_has(set, space);
        }
    }
    for (hb_set_t* set : sets) hb_set_destroy(set);
    return separates;
}

// Scripts HarfBuzz shapes with its default shaper, which reads nothing of
// the text around what it shapes.
bool plainScript(hb_script_t script) {
    return script == HB_SCRIPT_LATIN || script == HB_SCRIPT_CYRILLIC || script == HB_SCRIPT_GREEK ||
           script == HB_SCRIPT_COMMON || script == HB_SCRIPT_INHERITED;
}

// A character that starts a cluster of its own: not a mark, joiner,
// modifier or anything else HarfBuzz would join to the character before.
bool startsCluster(std::uint32_t cp) {
    switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), cp)) {
        case HB_UNICODE_GENERAL_CATEGORY_CONTROL:
        case HB_UNICODE_GENERAL_CATEGORY_FORMAT:
        case HB_UNICODE_GENERAL_CATEGORY_UNASSIGNED:
        case HB_UNICODE_GENERAL_CATEGORY_PRIVATE_USE:
        case HB_UNICODE_GENERAL_CATEGORY_SURROGATE:
        case HB_UNICODE_GENERAL_CATEGORY_MODIFIER_LETTER:
        case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
        case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK:
        case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
        case HB_UNICODE_GENERAL_CATEGORY_MODIFIER_SYMBOL:
            return false;
        default:
            return true;
    }
}

// A shaped glyph; in a kept word, its cluster counts from the word's start.
struct WordGlyph {
    std::uint32_t index;
    std::uint32_t cluster;
    std::int32_t xAdvance, xOffset, yOffset;
    bool unsafeToBreak;
};

struct Face {
    std::uint32_t id = 0;  // unique for the raster's life: names the face in the glyph cache
    FT_Face ft = nullptr;
    hb_font_t* hb = nullptr;
    bool wordsShapeAlone = false;  // spaceSeparatesWords
    double ascent = 0;             // pixels
    double descent = 0;            // pixels, positive
    double leading = 0;            // pixels
    ~Face() {
        if (hb != nullptr) hb_font_destroy(hb);
        if (ft != nullptr) FT_Done_Face(ft);
    }
};

struct Glyph {
    int left = 0;  // bitmap_left
    int top = 0;   // bitmap_top
    int width = 0;
    int rows = 0;
    std::vector<std::uint8_t> coverage;
};

// What a line's widths need of its shaping: per glyph, the byte its cluster
// starts at, its advance in 26.6 pixels and whether the text may be cut there.
struct GlyphAdvance {
    std::uint32_t cluster;
    std::int32_t advance;
    bool unsafeToBreak;
};

struct LineShaping {
    std::vector<GlyphAdvance> glyphs;
    std::vector<std::uint32_t> runStarts;  // byte offsets
};

// A glyph as shaping placed it; rendered only when its line is drawn (the
// wrap shapes whole paragraphs, most of which may never show).
struct ShapedGlyph {
    const Face* face;
    unsigned index;
    double x;  // pen position of the glyph origin, pixels from the line start
    double y;  // vertical offset, pixels, up positive
};

struct ShapedLine {
    std::vector<ShapedGlyph> glyphs;
    double advance = 0;
};

class FreeTypeRaster final : public ISubtitleRaster {
public:
    FreeTypeRaster(FT_Library library, std::string primaryFile, bool shapeWordsAlone)
        : library_(library),
          primaryFile_(std::move(primaryFile)),
          shapeWordsAlone_(shapeWordsAlone) {}

    ~FreeTypeRaster() override {
        if (buffer_ != nullptr) hb_buffer_destroy(buffer_);
        if (wordBuffer_ != nullptr) hb_buffer_destroy(wordBuffer_);
        faces_.clear();
        FT_Done_FreeType(library_);
    }

    int measureLinePx(const std::string& text, int fontPx) override {
        try {
            if (fontPx < 1 || text.empty()) return -1;
            std::lock_guard<std::mutex> lock(mutex_);
            const auto key = std::make_pair(text, fontPx);
            const auto known = widths_.find(key);
            if (known != widths_.end()) return known->second;
            trimCaches();
            double advance = 0;
            const int width =
                shape(text, fontPx, nullptr, advance) ? static_cast<int>(advance + 0.5) : -1;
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
            const auto key = std::make_pair(text, fontPx);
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
        try {
            out.width = out.height = 0;
            if (fontPx < 1 || text.empty()) return false;
            std::lock_guard<std::mutex> lock(mutex_);
            const auto key = std::make_pair(text, fontPx);
            const auto known = coverages_.find(key);
            if (known != coverages_.end()) {
                out.alpha = known->second.alpha;
                out.width = known->second.width;
                out.height = known->second.height;
                return true;
            }
            trimCaches();
            if (!drawCoverage(text, fontPx, out)) return false;
            if (!coverageAsked_.insert(key).second) coverages_.emplace(key, out);
            return true;
        } catch (...) {
            out.width = out.height = 0;
            return false;
        }
    }

    std::unique_ptr<LineWidths> lineWidths(const std::string& line, int fontPx) override;

private:
    friend class ShapedLineWidths;

    // The line's coverage: its glyphs laid source-over on transparent. Pen
    // at column 1, baseline at row ascent + 1. Caller holds the lock.
    bool drawCoverage(const std::string& text, int fontPx, TextCoverage& out) {
        const Face* primary = face(primaryFile_, fontPx);
        if (primary == nullptr) return false;
        const ShapedLine* shaped = shapedLine(text, fontPx);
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
        return true;
    }

    // The line's glyphs, shaped now or kept from the wrap's shaping.
    const ShapedLine* shapedLine(const std::string& text, int px) {
        const auto key = std::make_pair(text, px);
        const auto known = shaped_.find(key);
        if (known != shaped_.end()) return &known->second;
        ShapedLine line;
        if (!shape(text, px, &line.glyphs, line.advance)) return nullptr;
        return &shaped_.emplace(key, std::move(line)).first->second;
    }

    const Face* face(const std::string& file, int px) {
        const auto key = std::make_pair(file, px);
        const auto found = faces_.find(key);
        if (found != faces_.end()) return found->second.get();
        auto f = std::make_unique<Face>();
        f->id = ++faceIds_;
        if (FT_New_Face(library_, file.c_str(), 0, &f->ft) != 0) {
            f->ft = nullptr;
            return nullptr;
        }
        if (FT_Set_Pixel_Sizes(f->ft, 0, static_cast<FT_UInt>(px)) != 0) return nullptr;
        // HarfBuzz reads advances and kerning from the font's own tables
        // (much faster than asking FreeType glyph by glyph); positions come
        // back in 26.6 pixels.
        hb_blob_t* blob = hb_blob_create_from_file(file.c_str());
        hb_face_t* hbFace = hb_face_create(blob, 0);
        hb_blob_destroy(blob);
        f->hb = hb_font_create(hbFace);
        hb_face_destroy(hbFace);
        if (f->hb == nullptr || hb_face_get_glyph_count(hb_font_get_face(f->hb)) == 0)
            return nullptr;
        hb_font_set_scale(f->hb, px * 64, px * 64);
        if (shapeWordsAlone_) {
            const auto known = spaceSeparates_.find(file);
            f->wordsShapeAlone =
                known != spaceSeparates_.end()
                    ? known->second
                    : spaceSeparates_.emplace(file, spaceSeparatesWords(f->hb)).first->second;
        }
        // Typographic metrics from the font's own units, unrounded.
        const double scale = static_cast<double>(px) / f->ft->units_per_EM;
        f->ascent = f->ft->ascender * scale;
        f->descent = -f->ft->descender * scale;
        f->leading = std::max(0.0, f->ft->height * scale - f->ascent - f->descent);
        const Face* result = f.get();
        faces_.emplace(key, std::move(f));
        return result;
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

    // The file of a font that has the code point, preferring the primary.
    // Answers for the first code points (every alphabet a subtitle is
    // likely to use) are looked up by index: a line asks for each of its
    // characters.
    const std::string& fileFor(std::uint32_t cp, int px) {
        if (cp < kIndexedCodePoints && !fileByIndex_.empty() && fileByIndex_[cp] != nullptr)
            return *fileByIndex_[cp];
        const std::string& file = lookUpFileFor(cp, px);
        if (cp < kIndexedCodePoints) {
            if (fileByIndex_.empty()) fileByIndex_.assign(kIndexedCodePoints, nullptr);
            fileByIndex_[cp] = &file;  // map nodes stay put, and none is erased
        }
        return file;
    }

    const std::string& lookUpFileFor(std::uint32_t cp, int px) {
        const auto cached = fallback_.find(cp);
        if (cached != fallback_.end()) return cached->second;
        std::string file = primaryFile_;
        const Face* primary = face(primaryFile_, px);
        if (primary == nullptr || FT_Get_Char_Index(primary->ft, cp) == 0) {
            FcPattern* pattern = FcPatternCreate();
            FcCharSet* charset = FcCharSetCreate();
            FcCharSetAddChar(charset, cp);
            FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(kFamily));
            FcPatternAddCharSet(pattern, FC_CHARSET, charset);
            FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
            const std::string candidate = fontFileFor(pattern);
            FcCharSetDestroy(charset);
            FcPatternDestroy(pattern);
            const Face* other = candidate.empty() ? nullptr : face(candidate, px);
            if (other != nullptr && FT_Get_Char_Index(other->ft, cp) != 0) file = candidate;
        }
        return fallback_.emplace(cp, std::move(file)).first->second;
    }

    // Caches only grow within a call (callers hold pointers into them), so
    // they are trimmed here, before a call takes any.
    // Shaped lines point at faces, so they go with them.
    void trimCaches() {
        if (faces_.size() >= kMaxFaces) {
            faces_.clear();
            glyphs_.clear();
            words_.clear();
        }
        if (words_.size() >= kMaxShapedWords) words_.clear();
        if (glyphs_.size() >= kMaxGlyphs) glyphs_.clear();
        if (glyphs_.empty() || shaped_.size() >= kMaxShapedLines) shaped_.clear();
        if (widths_.size() >= kMaxRememberedWidths) widths_.clear();
        if (bitmaps_.size() >= kMaxRememberedBitmaps) bitmaps_.clear();
        if (askedOnce_.size() >= kMaxRememberedWidths) askedOnce_.clear();
        if (coverages_.size() >= kMaxRememberedBitmaps) coverages_.clear();
        if (coverageAsked_.size() >= kMaxRememberedWidths) coverageAsked_.clear();
    }

    // Shapes the line run by run (a run = consecutive characters one font
    // draws); the advance is the sum over all runs. `out` may be null.
    bool shape(const std::string& text, int px, std::vector<ShapedGlyph>* out, double& advance,
               LineShaping* shaping = nullptr) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> cps;
        if (!decodeUtf8(text, cps) || cps.empty()) return false;
        if (face(primaryFile_, px) == nullptr) return false;

        std::vector<const std::string*> fileOf(cps.size());
        for (std::size_t i = 0; i < cps.size(); ++i) {
            const std::uint32_t cp = cps[i].first;
            // Combining marks stay with their base character's font when it has them.
            const bool mark = hb_unicode_general_category(hb_unicode_funcs_get_default(), cp) ==
                              HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK;
            if (mark && i > 0) {
                const Face* base = face(*fileOf[i - 1], px);
                if (base != nullptr && FT_Get_Char_Index(base->ft, cp) != 0) {
                    fileOf[i] = fileOf[i - 1];
                    continue;
                }
            }
            fileOf[i] = &fileFor(cp, px);
        }

        advance = 0;
        if (out != nullptr) out->reserve(out->size() + cps.size());
        if (shaping != nullptr) shaping->glyphs.reserve(shaping->glyphs.size() + cps.size());
        // One buffer for every run and call: its arrays stay allocated.
        if (buffer_ == nullptr) buffer_ = hb_buffer_create();
        hb_buffer_t* buffer = buffer_;
        std::size_t runStart = 0;
        bool ok = true;
        while (ok && runStart < cps.size()) {
            std::size_t runEnd = runStart + 1;
            while (runEnd < cps.size() &&
                   (fileOf[runEnd] == fileOf[runStart] || *fileOf[runEnd] == *fileOf[runStart]))
                ++runEnd;
            const std::string& file = *fileOf[runStart];
            if (shaping != nullptr) shaping->runStarts.push_back(cps[runStart].second);
            Face* f = const_cast<Face*>(face(file, px));
            if (f == nullptr) {
                ok = false;
                break;
            }
            const unsigned byteStart = cps[runStart].second;
            const unsigned byteEnd =
                runEnd < cps.size() ? cps[runEnd].second : static_cast<unsigned>(text.size());
            const auto emit = [&](const WordGlyph& g) {
                if (out != nullptr)
                    out->push_back({f, g.index, advance + g.xOffset / 64.0, g.yOffset / 64.0});
                advance += g.xAdvance / 64.0;
                if (shaping != nullptr)
                    shaping->glyphs.push_back({g.cluster, g.xAdvance, g.unsafeToBreak});
            };
            hb_buffer_clear_contents(buffer);
            hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), byteStart,
                               static_cast<int>(byteEnd - byteStart));
            hb_buffer_guess_segment_properties(buffer);
            const Words words =
                f->wordsShapeAlone ? knownWords(text, cps, runStart, runEnd, *f) : Words::NotCut;
            if (words == Words::MostKnown) {
                emitWords(byteStart, *f, emit);
                runStart = runEnd;
                continue;
            }
            hb_shape(f->hb, buffer, nullptr, 0);
            unsigned count = 0;
            const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
            const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
            for (unsigned k = 0; k < count; ++k) emit(wordGlyph(info[k], pos[k]));
            if (words == Words::ManyNew && hb_buffer_allocation_successful(buffer))
                keepWords(byteStart, byteEnd, info, pos, count);
            runStart = runEnd;
        }
        return ok;
    }

    static WordGlyph wordGlyph(const hb_glyph_info_t& info, const hb_glyph_position_t& pos) {
        const bool unsafe =
            (hb_glyph_info_get_glyph_flags(&info) & HB_GLYPH_FLAG_UNSAFE_TO_BREAK) != 0;
        return {info.codepoint, info.cluster, pos.x_advance, pos.x_offset, pos.y_offset, unsafe};
    }

    // A run not cut into words; cut, with at most a quarter of its words
    // new (shaped alone: a HarfBuzz call each); cut, with more (shaped whole,
    // once, and its words kept from that). The spaces between words are
    // pieces of their own, kept like words but not counted.
    enum class Words { NotCut, MostKnown, ManyNew };

    // Whether the run in the buffer (segment properties guessed) may be cut
    // into words, and how many of them are kept. A run cut at its spaces
    // shapes as the words do alone: for a font whose space takes part in no
    // lookup, in a script shaped without looking around, cut only before
    // characters that start clusters. The words' keys are left in wordKeys_,
    // and the segment properties in wordProps_.
    Words knownWords(const std::string& text,
                     const std::vector<std::pair<std::uint32_t, std::uint32_t>>& cps,
                     std::size_t runStart, std::size_t runEnd, const Face& f) {
        wordCount_ = 0;
        hb_segment_properties_t& props = wordProps_;
        hb_buffer_get_segment_properties(buffer_, &props);
        if (props.direction != HB_DIRECTION_LTR) return Words::NotCut;
        hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
        bool cut = true;  // the run's start, and after each space
        for (std::size_t i = runStart; i < runEnd; ++i) {
            const std::uint32_t cp = cps[i].first;
            if (!plainScript(hb_unicode_script(unicode, cp))) return Words::NotCut;
            if (cut && cp != ' ' && !startsCluster(cp)) return Words::NotCut;
            cut = cp == ' ';
        }
        const std::uint32_t end =
            runEnd < cps.size() ? cps[runEnd].second : static_cast<std::uint32_t>(text.size());
        std::size_t words = 0, unknown = 0;
        for (std::uint32_t at = cps[runStart].second; at < end;) {
            std::uint32_t next = at + 1;
            if (text[at] != ' ')
                while (next < end && text[next] != ' ') ++next;
            if (wordCount_ == wordKeys_.size()) wordKeys_.emplace_back();
            std::string& key = wordKeys_[wordCount_++];
            key.assign(reinterpret_cast<const char*>(&f.id), sizeof f.id);
            key.append(reinterpret_cast<const char*>(&props.script), sizeof props.script);
            key.append(text, at, next - at);
            if (text[at] != ' ') {
                ++words;
                if (words_.find(key) == words_.end()) ++unknown;
            }
            at = next;
        }
        return unknown * 4 <= words ? Words::MostKnown : Words::ManyNew;
    }

    // The run's words (knownWords' keys), kept or shaped alone now.
    template <typename Emit>
    void emitWords(std::uint32_t at, const Face& f, Emit& emit) {
        for (std::size_t i = 0; i < wordCount_; ++i) {
            const std::string& key = wordKeys_[i];
            const std::uint32_t length = static_cast<std::uint32_t>(key.size() - kWordKeyHead);
            for (WordGlyph g : word(key, f)) {
                g.cluster += at;
                emit(g);
            }
            at += length;
        }
    }

    // A word kept, or shaped alone with the run's properties and kept when
    // short (a long one lives until the next call).
    const std::vector<WordGlyph>& word(const std::string& key, const Face& f) {
        const auto known = words_.find(key);
        if (known != words_.end()) return known->second;
        if (wordBuffer_ == nullptr) wordBuffer_ = hb_buffer_create();
        hb_buffer_t* buffer = wordBuffer_;
        const auto length = static_cast<int>(key.size() - kWordKeyHead);
        hb_buffer_clear_contents(buffer);
        hb_buffer_add_utf8(buffer, key.data() + kWordKeyHead, length, 0, length);
        hb_buffer_set_segment_properties(buffer, &wordProps_);
        hb_shape(f.hb, buffer, nullptr, 0);
        unsigned count = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
        shapedAlone_.clear();
        for (unsigned k = 0; k < count; ++k) shapedAlone_.push_back(wordGlyph(info[k], pos[k]));
        // Kept whole or not at all: a failed allocation must not leave a
        // word short for every later line.
        if (static_cast<std::size_t>(length) > kMaxShapedWordBytes ||
            !hb_buffer_allocation_successful(buffer))
            return shapedAlone_;
        return words_.emplace(key, shapedAlone_).first->second;
    }

    // The short words of a run shaped whole, kept as the run's glyphs cut at
    // its spaces (knownWords' keys name them in order). A run whose glyphs
    // do not fall word by word in order is kept nowhere.
    void keepWords(std::uint32_t at, std::uint32_t end, const hb_glyph_info_t* info,
                   const hb_glyph_position_t* pos, unsigned count) {
        // Where each word's glyphs start; then the words not kept yet.
        wordStarts_.clear();
        unsigned k = 0;
        std::uint32_t from = at;
        for (std::size_t i = 0; i < wordCount_; ++i) {
            const std::string& key = wordKeys_[i];
            const auto length = static_cast<std::uint32_t>(key.size() - kWordKeyHead);
            wordStarts_.push_back(k);
            for (; k < count && info[k].cluster < from + length; ++k)
                if (info[k].cluster < from) return;
            from += length;
        }
        if (k != count || from != end) return;
        wordStarts_.push_back(count);
        for (std::size_t i = 0; i < wordCount_; ++i) {
            const auto length = static_cast<std::uint32_t>(wordKeys_[i].size() - kWordKeyHead);
            // Kept whole or not at all: the glyphs are made before the entry.
            if (length <= kMaxShapedWordBytes && words_.find(wordKeys_[i]) == words_.end()) {
                std::vector<WordGlyph> glyphs;
                glyphs.reserve(wordStarts_[i + 1] - wordStarts_[i]);
                for (unsigned g = wordStarts_[i]; g < wordStarts_[i + 1]; ++g) {
                    glyphs.push_back(wordGlyph(info[g], pos[g]));
                    glyphs.back().cluster -= at;
                }
                words_.try_emplace(std::move(wordKeys_[i]), std::move(glyphs));
            }
            at += length;
        }
    }

    std::mutex mutex_;
    FT_Library library_;
    std::string primaryFile_;
    bool shapeWordsAlone_;
    std::map<std::string, bool> spaceSeparates_;  // by font file
    // Kept words by face id, script and text (the key's head, then the text).
    static constexpr std::size_t kWordKeyHead = sizeof(std::uint32_t) + sizeof(hb_script_t);
    std::unordered_map<std::string, std::vector<WordGlyph>> words_;
    // The keys of the run being shaped, the first wordCount_ of them (the
    // strings are reused from run to run).
    std::vector<std::string> wordKeys_;
    std::size_t wordCount_ = 0;
    std::vector<unsigned> wordStarts_;
    hb_segment_properties_t wordProps_{};
    std::vector<WordGlyph> shapedAlone_;  // the last word shaped alone and not kept
    hb_buffer_t* wordBuffer_ = nullptr;
    std::map<std::pair<std::string, int>, std::unique_ptr<Face>> faces_;
    std::uint32_t faceIds_ = 0;
    hb_buffer_t* buffer_ = nullptr;
    std::unordered_map<std::uint64_t, Glyph> glyphs_;  // by face id and glyph index
    std::map<std::uint32_t, std::string> fallback_;
    static constexpr std::uint32_t kIndexedCodePoints = 0x3000;
    std::vector<const std::string*> fileByIndex_;  // into fallback_
    std::map<std::pair<std::string, int>, int> widths_;
    std::map<std::pair<std::string, int>, TextBitmap> bitmaps_;
    std::set<std::pair<std::string, int>> askedOnce_;
    std::map<std::pair<std::string, int>, TextCoverage> coverages_;
    std::set<std::pair<std::string, int>> coverageAsked_;
    std::map<std::pair<std::string, int>, ShapedLine> shaped_;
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
    ShapedLineWidths(FreeTypeRaster& raster, const std::string& line, int px)
        : raster_(raster), line_(line), px_(px) {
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
            if (!raster.shape(line, px, &shaped.glyphs, shaped.advance, &shaping)) return;
            raster.shaped_.insert_or_assign(std::make_pair(line, px), std::move(shaped));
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
        return raster_.measureLinePx(line_.substr(begin, end - begin), px_);
    }

private:
    FreeTypeRaster& raster_;
    std::string line_;
    int px_;
    bool fast_ = false;
    std::vector<std::int64_t> sums_;       // 26.6 advance of the glyphs before each byte
    std::vector<std::uint8_t> safe_;       // a piece may start or end at this byte
    std::vector<std::uint32_t> scripted_;  // characters of the line's script before each byte
};

std::unique_ptr<LineWidths> FreeTypeRaster::lineWidths(const std::string& line, int fontPx) {
    try {
        return std::make_unique<ShapedLineWidths>(*this, line, fontPx);
    } catch (...) {
        return ISubtitleRaster::lineWidths(line, fontPx);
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
        if (file.empty()) {
            FcPattern* pattern = FcPatternCreate();
            FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(kFamily));
            FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
            file = fontFileFor(pattern);
            FcPatternDestroy(pattern);
        }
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
