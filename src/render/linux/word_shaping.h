#pragma once
// HarfBuzz shaping of the Linux raster's lines, run by run (a run is the
// characters one font draws), word by word where the font allows: words
// between spaces are shaped alone and kept, so that a new cue mostly costs
// words seen before. Lines shaped for the wrap are kept for drawing them.
//
// Not thread-safe: its owner (the raster) calls it from any thread, one call
// at a time, under the raster's lock. Shaped lines handed out stay owned here
// until the next trimLines() or keepLine() of the same line; their glyphs
// point at faces of the FontFallback given, so the lines must be dropped
// whenever it drops its faces.

#include <hb.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "render/linux/font_fallback.h"

namespace ftraster {

// Code points of a UTF-8 line with the byte offset each starts at; false for
// malformed UTF-8 (overlong forms, surrogates, values past U+10FFFF, cut
// sequences, stray continuation bytes).
bool decodeUtf8(const std::string& text, std::vector<std::pair<std::uint32_t, std::uint32_t>>& out);

// A shaped glyph; in a kept word, its cluster counts from the word's start.
struct WordGlyph {
    std::uint32_t index;
    std::uint32_t cluster;
    std::int32_t xAdvance, xOffset, yOffset;
    bool unsafeToBreak;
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

// A stretch of a line drawn with an underline or strike-through (`flags`
// as StyleFlag; its italic and bold bits name the face whose lines it
// follows), from pen position x0 to x1, pixels from the line start.
struct Decoration {
    double x0, x1;
    std::uint8_t flags;
};

struct ShapedLine {
    std::vector<ShapedGlyph> glyphs;
    double advance = 0;
    std::vector<Decoration> decorations;
};

// A line's styles: StyleFlag bits for each of its bytes, and a key that
// names them (empty for a plain line, which has no byte flags).
struct LineStyle {
    std::string key;
    std::vector<std::uint8_t> byteFlags;
};

class WordShaper {
public:
    // `fonts` must outlive this.
    explicit WordShaper(FontFallback& fonts) : fonts_(fonts) {}
    ~WordShaper();
    WordShaper(const WordShaper&) = delete;
    WordShaper& operator=(const WordShaper&) = delete;

    // Shapes the line run by run; the advance is the sum over all runs. A
    // styled stretch is a run of its own, in its style's faces, and the pen
    // goes on across. `out`, `shaping`, `style` and `decorations` may be
    // null.
    bool shape(const std::string& text, int px, std::vector<ShapedGlyph>* out, double& advance,
               LineShaping* shaping = nullptr, const LineStyle* style = nullptr,
               std::vector<Decoration>* decorations = nullptr);

    // The line's glyphs, shaped now or kept from the wrap's shaping; null
    // when it cannot be shaped.
    const ShapedLine* shapedLine(const std::string& text, int px, const LineStyle* style = nullptr);
    void keepLine(const std::string& text, int px, ShapedLine&& line,
                  const LineStyle* style = nullptr);

    // Kept words and lines only grow within a call; these trim them before
    // one. `dropAll` also drops every kept line.
    void forgetWords();
    void trimWords();
    void trimLines(bool dropAll);

private:
    static WordGlyph wordGlyph(const hb_glyph_info_t& info, const hb_glyph_position_t& pos);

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
                     std::size_t runStart, std::size_t runEnd, const Face& f);

    // Each character's font file and synthetic style: the style's own face
    // where it has the letter, else the fallback's; combining marks stay with
    // their base character's font when it has them.
    void pickFaces(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& cps,
                   const std::vector<std::uint8_t>* flags, int px,
                   std::vector<const std::string*>& fileOf, std::vector<std::uint8_t>& syntheticOf);

    // The run's words (knownWords' keys), kept or shaped alone now.
    template <typename Emit>
    void emitWords(std::uint32_t at, const Face& f, Emit& emit);

    // A word kept, or shaped alone with the run's properties and kept when
    // short (a long one lives until the next call).
    const std::vector<WordGlyph>& word(const std::string& key, const Face& f);

    // The short words of a run shaped whole, kept as the run's glyphs cut at
    // its spaces (knownWords' keys name them in order). A run whose glyphs
    // do not fall word by word in order is kept nowhere.
    void keepWords(std::uint32_t at, std::uint32_t end, const hb_glyph_info_t* info,
                   const hb_glyph_position_t* pos, unsigned count);

    FontFallback& fonts_;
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
    hb_buffer_t* buffer_ = nullptr;
    std::map<std::tuple<std::string, std::string, int>, ShapedLine> shaped_;  // text, style key, px
};

}  // namespace ftraster
