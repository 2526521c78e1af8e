/*
 * Turns a UTF-8 line into placed glyphs: the text is decoded, a font file is picked for each
 * character, neighbours with the same file and synthetic style form a run, and the glyphs of each
 * run pass through one emitter that moves the pen. Where the font allows it, knownWords first cuts
 * the run into words and leaves their keys and segment properties in members; emitWords, word and
 * keepWords read these, so they must run before the next run is examined. Shaping only adds to the
 * kept words and lines; dropping them is left to the trim calls between lines.
 */
#include "render/linux/word_shaping.h"

#include "subtitles/subtitle_cue.h"

namespace ftraster {

namespace {

// Lines shaped for the wrap, kept for drawing them: a line that needs no
// wrapping is shaped once for both.
constexpr std::size_t kMaxShapedLines = 32;
// Words shaped alone and kept: a new cue is mostly words seen before. Short
// words only, so that what is kept stays small.
constexpr std::size_t kMaxShapedWords = 4096;
// Counts bytes of text, without the key's head: 20 Cyrillic letters of two bytes each still fit,
// 21 do not.
constexpr std::size_t kMaxShapedWordBytes = 40;

// Scripts HarfBuzz shapes with its default shaper, which reads nothing of
// the text around what it shapes.
bool plainScript(hb_script_t script) {
    // Spaces, digits and most punctuation are COMMON and most combining marks INHERITED; without
    // these two, nearly any line with a space would be refused.
    return script == HB_SCRIPT_LATIN || script == HB_SCRIPT_CYRILLIC || script == HB_SCRIPT_GREEK ||
           script == HB_SCRIPT_COMMON || script == HB_SCRIPT_INHERITED;
}

// A character that starts a cluster of its own: not a mark, joiner,
// modifier or anything else HarfBuzz would join to the character before.
bool startsCluster(std::uint32_t cp) {
    // Doubtful categories answer false. That costs only speed, since the run is then shaped whole,
    // while a wrong true would cut where the shaping may differ.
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

}  // namespace

// On failure `out` still holds the characters before the bad byte, so the result must be checked
// first. Empty text succeeds with nothing in `out`.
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
        // Must come before the continuation bytes are read, or a sequence cut off at the end would
        // be read past the text.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then
            // 0x20AC.
            cp = (cp << 6) | (p[i + k] & 0x3Fu);
        }
        // The smallest value each length may encode, indexed by length. C0 AF decodes to 0x2F,
        // below the 0x80 needed for two bytes, and is refused.
        static constexpr std::uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out.emplace_back(cp, static_cast<std::uint32_t>(i));
        i += len;
    }
    return true;
}

WordShaper::~WordShaper() {
    if (buffer_ != nullptr) hb_buffer_destroy(buffer_);
    if (wordBuffer_ != nullptr) hb_buffer_destroy(wordBuffer_);
}

namespace {

// Returns a reference, so the null case needs a string that outlives the call. A null style and
// one with an empty key share the same kept line.
const std::string& styleKey(const LineStyle* style) {
    static const std::string plain;
    return style != nullptr ? style->key : plain;
}

}  // namespace

const ShapedLine* WordShaper::shapedLine(const std::string& text, int px, const LineStyle* style) {
    const auto key = std::make_tuple(text, styleKey(style), px);
    const auto known = shaped_.find(key);
    if (known != shaped_.end()) return &known->second;
    ShapedLine line;
    if (!shape(text, px, &line.glyphs, line.advance, nullptr, style, &line.decorations))
        return nullptr;
    // A map's nodes stay put when others are inserted, so the pointer survives lines added later.
    // A line that failed is not kept and is tried again on the next call.
    return &shaped_.emplace(key, std::move(line)).first->second;
}

void WordShaper::keepLine(const std::string& text, int px, ShapedLine&& line,
                          const LineStyle* style) {
    shaped_.insert_or_assign(std::make_tuple(text, styleKey(style), px), std::move(line));
}

void WordShaper::forgetWords() {
    words_.clear();
}

// Drops everything at once, and only between calls: word() hands out references into the map,
// which a clear during shaping would leave dangling. One call may therefore pass the limit.
void WordShaper::trimWords() {
    if (words_.size() >= kMaxShapedWords) words_.clear();
}

void WordShaper::trimLines(bool dropAll) {
    if (dropAll || shaped_.size() >= kMaxShapedLines) shaped_.clear();
}

template <typename Emit>
void WordShaper::emitWords(std::uint32_t at, const Face& f, Emit& emit) {
    for (std::size_t i = 0; i < wordCount_; ++i) {
        const std::string& key = wordKeys_[i];
        const std::uint32_t length = static_cast<std::uint32_t>(key.size() - kWordKeyHead);
        // Each glyph is copied, because the kept word must go on counting clusters from zero. For
        // "ab cd" in a run at byte 10 the pieces are shifted by 10, 12 and 13.
        for (WordGlyph g : word(key, f)) {
            g.cluster += at;
            emit(g);
        }
        at += length;
    }
}

void WordShaper::pickFaces(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& cps,
                           const std::vector<std::uint8_t>* flags, int px,
                           std::vector<const std::string*>& fileOf,
                           std::vector<std::uint8_t>& syntheticOf) {
    const auto faceStyleAt = [&](std::size_t i) -> std::uint8_t {
        // Flags are per byte, hence the lookup by byte offset. Underline and strike bits are
        // masked out, so they neither change the face nor split a run.
        return flags != nullptr ? (*flags)[cps[i].second] & (kStyleItalic | kStyleBold) : 0;
    };
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const std::uint32_t cp = cps[i].first;
        const std::uint8_t faceStyle = faceStyleAt(i);
        // Combining marks stay with their base character's font when it has them.
        const bool mark = hb_unicode_general_category(hb_unicode_funcs_get_default(), cp) ==
                          HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK;
        // The neighbour may itself be a mark that took its base's font, so a chain of marks
        // follows the base. A mark in another style, or one the font lacks, is picked like any
        // other character.
        if (mark && i > 0 && faceStyleAt(i - 1) == faceStyle) {
            const Face* base = fonts_.face(*fileOf[i - 1], px, syntheticOf[i - 1]);
            if (base != nullptr && FT_Get_Char_Index(base->ft, cp) != 0) {
                fileOf[i] = fileOf[i - 1];
                syntheticOf[i] = syntheticOf[i - 1];
                continue;
            }
        }
        // This branch leaves the synthetic style alone, so the vector must arrive filled with
        // zeros.
        if (faceStyle == 0) {
            fileOf[i] = &fonts_.fileFor(cp, px);
        } else {
            const FontFallback::Source& source = fonts_.styledSourceFor(cp, px, faceStyle);
            fileOf[i] = &source.file;
            syntheticOf[i] = source.synthetic;
        }
    }
}

// Glyphs and decorations are appended, not replaced. When a later run has no face the result is
// false but the glyphs of earlier runs are already in the outputs, so a caller must discard them,
// as shapedLine does. Malformed or empty text fails before `advance` is touched.
bool WordShaper::shape(const std::string& text, int px, std::vector<ShapedGlyph>* out,
                       double& advance, LineShaping* shaping, const LineStyle* style,
                       std::vector<Decoration>* decorations) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cps;
    if (!decodeUtf8(text, cps) || cps.empty()) return false;
    if (fonts_.face(fonts_.primaryFile(), px) == nullptr) return false;
    // Flags are indexed by byte offset, so a style whose flags do not match the text's length is
    // ignored and the line is shaped plain.
    const std::vector<std::uint8_t>* flags =
        style != nullptr && !style->key.empty() && style->byteFlags.size() == text.size()
            ? &style->byteFlags
            : nullptr;
    std::vector<const std::string*> fileOf(cps.size());
    std::vector<std::uint8_t> syntheticOf(cps.size(), 0);
    pickFaces(cps, flags, px, fileOf, syntheticOf);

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
        // Different pointers may name the same file, so the contents are compared when the
        // pointers differ.
        while (runEnd < cps.size() && syntheticOf[runEnd] == syntheticOf[runStart] &&
               (fileOf[runEnd] == fileOf[runStart] || *fileOf[runEnd] == *fileOf[runStart]))
            ++runEnd;
        const std::string& file = *fileOf[runStart];
        if (shaping != nullptr) shaping->runStarts.push_back(cps[runStart].second);
        Face* f = const_cast<Face*>(fonts_.face(file, px, syntheticOf[runStart]));
        if (f == nullptr) {
            ok = false;
            break;
        }
        const unsigned byteStart = cps[runStart].second;
        const unsigned byteEnd =
            runEnd < cps.size() ? cps[runEnd].second : static_cast<unsigned>(text.size());
        const std::int32_t widen = static_cast<std::int32_t>(f->emboldenStrength);
        // Takes unwidened glyphs, kept or fresh, and adds the widening here. An advance of 640
        // with 32 of widening gives 672, or 10.5 pixels; a zero advance, as marks often have,
        // stays zero so that the mark does not push the pen.
        const auto emit = [&](const WordGlyph& g) {
            // Emboldened outlines are wider: so are their advances.
            const std::int32_t xAdvance = g.xAdvance != 0 ? g.xAdvance + widen : 0;
            if (out != nullptr)
                out->push_back({f, g.index, advance + g.xOffset / 64.0, g.yOffset / 64.0});
            const double before = advance;
            advance += xAdvance / 64.0;
            if (shaping != nullptr)
                shaping->glyphs.push_back({g.cluster, xAdvance, g.unsafeToBreak});
            if (decorations == nullptr || flags == nullptr || g.cluster >= flags->size()) return;
            const std::uint8_t at = (*flags)[g.cluster];
            if ((at & (kStyleUnderline | kStyleStrike)) == 0) return;
            // Adjoining glyphs with equal flags extend one stretch, even across a change of font.
            // The exact comparison of doubles holds because x1 was set from this same pen
            // position.
            if (!decorations->empty() && decorations->back().flags == at &&
                decorations->back().x1 == before)
                decorations->back().x1 = advance;
            else
                decorations->push_back({before, advance, at});
        };
        hb_buffer_clear_contents(buffer);
        // Passing the whole line with an offset makes clusters count from the line's start, which
        // the flag lookup and keepWords rely on, and lets HarfBuzz see the text around the run.
        hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), byteStart,
                           static_cast<int>(byteEnd - byteStart));
        // Has to precede knownWords, which reads the direction and script from this buffer.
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
        // After shaping, the glyphs are emitted before any are kept, so keepWords giving up does
        // not affect the line.
        for (unsigned k = 0; k < count; ++k) emit(wordGlyph(info[k], pos[k]));
        if (words == Words::ManyNew && hb_buffer_allocation_successful(buffer))
            keepWords(byteStart, byteEnd, info, pos, count);
        runStart = runEnd;
    }
    return ok;
}

// After shaping, HarfBuzz's `codepoint` field holds the glyph index, not a character. The vertical
// advance is dropped, as the pen moves only horizontally.
WordGlyph WordShaper::wordGlyph(const hb_glyph_info_t& info, const hb_glyph_position_t& pos) {
    const bool unsafe = (hb_glyph_info_get_glyph_flags(&info) & HB_GLYPH_FLAG_UNSAFE_TO_BREAK) != 0;
    return {info.codepoint, info.cluster, pos.x_advance, pos.x_offset, pos.y_offset, unsafe};
}

WordShaper::Words WordShaper::knownWords(
    const std::string& text, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& cps,
    std::size_t runStart, std::size_t runEnd, const Face& f) {
    wordCount_ = 0;
    hb_segment_properties_t& props = wordProps_;
    hb_buffer_get_segment_properties(buffer_, &props);
    // Right-to-left glyphs come out in visual order, so emitting words in text order would reverse
    // them.
    if (props.direction != HB_DIRECTION_LTR) return Words::NotCut;
    hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
    bool cut = true;  // the run's start, and after each space
    for (std::size_t i = runStart; i < runEnd; ++i) {
        const std::uint32_t cp = cps[i].first;
        if (!plainScript(hb_unicode_script(unicode, cp))) return Words::NotCut;
        // A mark right after a space would join the space's cluster, so cutting between them could
        // change the shaping.
        if (cut && cp != ' ' && !startsCluster(cp)) return Words::NotCut;
        cut = cp == ' ';
    }
    const std::uint32_t end =
        runEnd < cps.size() ? cps[runEnd].second : static_cast<std::uint32_t>(text.size());
    std::size_t words = 0, unknown = 0;
    // Each space is a piece of its own: "a  bc" gives "a", " ", " ", "bc". Going by bytes is sound
    // because 0x20 never occurs inside a multi-byte UTF-8 character.
    for (std::uint32_t at = cps[runStart].second; at < end;) {
        std::uint32_t next = at + 1;
        if (text[at] != ' ')
            while (next < end && text[next] != ' ') ++next;
        if (wordCount_ == wordKeys_.size()) wordKeys_.emplace_back();
        std::string& key = wordKeys_[wordCount_++];
        // The id and script go in as raw bytes of fixed size. Other methods find the text by
        // skipping kWordKeyHead bytes, so a change to the head must change that constant too.
        key.assign(reinterpret_cast<const char*>(&f.id), sizeof f.id);
        key.append(reinterpret_cast<const char*>(&props.script), sizeof props.script);
        key.append(text, at, next - at);
        if (text[at] != ' ') {
            ++words;
            if (words_.find(key) == words_.end()) ++unknown;
        }
        at = next;
    }
    // With 8 words, 2 unknown give 8 <= 8 and the words are used; 3 give 12 and the run is shaped
    // whole. An unknown word that occurs twice counts twice, and a run of spaces alone counts as
    // known.
    return unknown * 4 <= words ? Words::MostKnown : Words::ManyNew;
}

// A reference into the map survives later insertions, but one to shapedAlone_ is overwritten by
// the next word shaped, so the caller must finish with it first.
const std::vector<WordGlyph>& WordShaper::word(const std::string& key, const Face& f) {
    const auto known = words_.find(key);
    if (known != words_.end()) return known->second;
    if (wordBuffer_ == nullptr) wordBuffer_ = hb_buffer_create();
    hb_buffer_t* buffer = wordBuffer_;
    const auto length = static_cast<int>(key.size() - kWordKeyHead);
    hb_buffer_clear_contents(buffer);
    hb_buffer_add_utf8(buffer, key.data() + kWordKeyHead, length, 0, length);
    // The run's properties are used rather than guessed anew: a word such as "42" has no script of
    // its own to guess from.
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

void WordShaper::keepWords(std::uint32_t at, std::uint32_t end, const hb_glyph_info_t* info,
                           const hb_glyph_position_t* pos, unsigned count) {
    // Where each word's glyphs start; then the words not kept yet.
    wordStarts_.clear();
    unsigned k = 0;
    std::uint32_t from = at;
    for (std::size_t i = 0; i < wordCount_; ++i) {
        const std::string& key = wordKeys_[i];
        const auto length = static_cast<std::uint32_t>(key.size() - kWordKeyHead);
        wordStarts_.push_back(k);
        // A cluster before the current word means the glyphs are out of text order, so nothing is
        // kept.
        for (; k < count && info[k].cluster < from + length; ++k)
            if (info[k].cluster < from) return;
        from += length;
    }
    // Leftover glyphs, or pieces that do not add up to the run, mean the cuts cannot be trusted.
    if (k != count || from != end) return;
    // An end marker, so that the last word also finds its end at the next entry.
    wordStarts_.push_back(count);
    for (std::size_t i = 0; i < wordCount_; ++i) {
        const auto length = static_cast<std::uint32_t>(wordKeys_[i].size() - kWordKeyHead);
        // Kept whole or not at all: the glyphs are made before the entry.
        if (length <= kMaxShapedWordBytes && words_.find(wordKeys_[i]) == words_.end()) {
            std::vector<WordGlyph> glyphs;
            glyphs.reserve(wordStarts_[i + 1] - wordStarts_[i]);
            for (unsigned g = wordStarts_[i]; g < wordStarts_[i + 1]; ++g) {
                glyphs.push_back(wordGlyph(info[g], pos[g]));
                // Clusters become relative to the word: with "cd" starting at byte 13, a glyph at
                // 14 is stored as 1.
                glyphs.back().cluster -= at;
            }
            // The key is moved out, so the string must not be read again in this run; its length
            // was taken above, and knownWords refills it for the next.
            words_.try_emplace(std::move(wordKeys_[i]), std::move(glyphs));
        }
        at += length;
    }
}

}  // namespace ftraster
