/*
 * Asks fontconfig which font file draws a character in a given style, and opens that file with
 * FreeType and HarfBuzz as a face of one pixel size. A lookup tries the primary file first, then
 * fontconfig's match for the character, and settles for the primary when neither has the glyph;
 * bold or italic that a file lacks travels along as synthetic bits. File bytes, faces, file styles
 * and per-character choices are cached in the FontFallback object, without a lock. Faces borrow
 * the bytes of their file, so files must outlive them, and dropFacesWhenFull ends the face
 * pointers handed out before it.
 */
#include "render/linux/font_fallback.h"

#include <fontconfig/fontconfig.h>
#include <hb-ot.h>

#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <initializer_list>

#include "subtitles/subtitle_cue.h"

namespace ftraster {

namespace {

constexpr const char* kFamily = "Helvetica";
// Faces kept per raster before the oldest set is dropped (sizes x fonts).
// Styled lines bring up to four faces of each font.
constexpr std::size_t kMaxFaces = 48;

// Process-wide tally of font files opened; relaxed order is enough because no other data is
// published through it.
std::atomic<std::uint64_t> g_filesRead{0};

// Both substitutions must run before FcFontMatch, which expects a completed pattern. They edit the
// caller's pattern, which stays the caller's to destroy. Empty when nothing matches.
std::string fontFileFor(FcPattern* pattern) {
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    std::string file;
    FcChar8* path = nullptr;
    if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch &&
        path != nullptr) {
        // The path belongs to the match, so it is copied before the match is destroyed.
        file = reinterpret_cast<const char*>(path);
    }
    if (match != nullptr) FcPatternDestroy(match);
    return file;
}

// Slant and weight are both set even when a bit is clear: a request for bold alone also asks for
// upright, rather than leaving the slant open.
void addStyle(FcPattern* pattern, std::uint8_t style) {
    FcPatternAddInteger(pattern, FC_SLANT,
                        (style & kStyleItalic) != 0 ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddInteger(pattern, FC_WEIGHT,
                        (style & kStyleBold) != 0 ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
}

// The file fontconfig matches for "Helvetica" with the character, in the
// style when one is given (plain lookups leave slant and weight to
// fontconfig's defaults).
std::string fileWithCharacter(std::uint32_t cp, const std::uint8_t* style) {
    FcPattern* pattern = FcPatternCreate();
    FcCharSet* charset = FcCharSetCreate();
    // The charset is a wish, not a filter: fontconfig returns its nearest font even when that
    // lacks the character, so callers check the glyph themselves.
    FcCharSetAddChar(charset, cp);
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(kFamily));
    FcPatternAddCharSet(pattern, FC_CHARSET, charset);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    if (style != nullptr) addStyle(pattern, *style);
    std::string file = fontFileFor(pattern);
    FcCharSetDestroy(charset);
    FcPatternDestroy(pattern);
    return file;
}

// Underline from the font's own fields, strike-through from its OS/2
// table; where either is missing, what common sans fonts carry.
void decorationMetrics(Face& f, int px) {
    const FT_Face ft = f.ft;
    // Font units to pixels: at 50 px with 1000 units per em, one unit is 0.05 px.
    const double scale = static_cast<double>(px) / ft->units_per_EM;
    f.underlineThickness =
        ft->underline_thickness > 0 ? ft->underline_thickness * scale : px / 14.0;
    // Thickness decides for both fields: without one, the position is not believed either. Offsets
    // are measured upwards from the baseline, so an underline's centre is normally negative.
    f.underlineCentre = ft->underline_thickness > 0 ? ft->underline_position * scale : -0.1 * px;
    f.strikeThickness = f.underlineThickness;
    f.strikeCentre = 0.26 * px;
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(ft, FT_SFNT_OS2));
    // FreeType marks a missing OS/2 table with version 0xFFFF.
    if (os2 != nullptr && os2->version != 0xFFFF) {
        if (os2->yStrikeoutSize > 0) {
            // With a scale of 0.05, a size of 40 and a position of 300 give a 2 px stroke whose
            // top is at 15, so its centre is at 14.
            f.strikeThickness = os2->yStrikeoutSize * scale;
            // The field is the stroke's top.
            f.strikeCentre = os2->yStrikeoutPosition * scale - f.strikeThickness / 2;
        } else if (os2->version >= 2 && os2->sxHeight > 0) {
            // The x-height field exists from version 2 on; half of it runs through the middle of
            // the lowercase letters.
            f.strikeCentre = os2->sxHeight * scale / 2;
        }
    }
    // Synthetic bold thickens strokes, not these lines; a synthetic
    // slant leaves them where they are.
    f.underlineThickness = std::max(1.0, f.underlineThickness);
    // Raised to a full pixel only after the centre is worked out, so a thin stroke grows evenly
    // about its centre: 0.6 px becomes 1 px in the same place.
    f.strikeThickness = std::max(1.0, f.strikeThickness);
}

// Big-endian fields of a font table, read only inside it.
class TableBytes {
public:
    // Borrows the blob's bytes without taking a reference: the blob must outlive this object.
    explicit TableBytes(hb_blob_t* blob) {
        unsigned length = 0;
        data_ = reinterpret_cast<const std::uint8_t*>(hb_blob_get_data(blob, &length));
        size_ = data_ != nullptr ? length : 0;
    }
    bool u16(std::size_t at, std::uint32_t& value) const {
        // The first test keeps the subtraction from wrapping below zero when an offset points past
        // the end. On failure the value is left as it was.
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
    // An absent table has no lookups, hence none by class.
    if (table.empty()) return true;
    std::uint32_t lookupList = 0, lookups = 0;
    // Byte 8 of the GSUB and GPOS header holds the offset of the lookup list, which starts with
    // its count.
    if (!table.u16(8, lookupList) || !table.u16(lookupList, lookups)) return false;
    for (std::uint32_t i = 0; i < lookups; ++i) {
        std::uint32_t offset = 0, type = 0, subtables = 0;
        // Lookup offsets count from the start of the list, two bytes each after the count; a
        // lookup holds its type, its flags and, at byte 4, its number of subtables.
        if (!table.u16(lookupList + 2 + 2 * i, offset) || !table.u16(lookupList + offset, type) ||
            !table.u16(lookupList + offset + 4, subtables))
            return false;
        const std::size_t lookup = std::size_t{lookupList} + offset;
        for (std::uint32_t k = 0; k < subtables; ++k) {
            std::uint32_t at = 0, format = 0;
            if (!table.u16(lookup + 6 + 2 * k, at) || !table.u16(lookup + at, format)) return false;
            std::uint32_t held = type;
            // Type 9 in GPOS and 7 in GSUB are extensions: the real type is at byte 2 and a 32-bit
            // offset, counted from the extension subtable itself, at byte 4. The format is then
            // read again from the subtable it leads to.
            if (type == (positioning ? 9u : 7u)) {
                std::uint32_t extended = 0;
                if (!table.u16(lookup + at + 2, held) || !table.u32(lookup + at + 4, extended) ||
                    !table.u16(lookup + at + extended, format))
                    return false;
            }
            const bool byClass =
                positioning ? held == 2 || held == 7 || held == 8 : held == 5 || held == 6;
            // Pair positioning and the contextual types match by class in format 2; their other
            // formats list glyphs or coverage, which HarfBuzz can report.
            if (byClass && format == 2) return false;
        }
    }
    return true;
}

// The blob is released only after the check, since the reader looks straight into its bytes.
bool noClassSubtables(hb_face_t* face, hb_tag_t tag) {
    hb_blob_t* blob = hb_face_reference_table(face, tag);
    const bool none = noClassSubtables(TableBytes(blob), tag == HB_OT_TAG_GPOS);
    hb_blob_destroy(blob);
    return none;
}

}  // namespace

// True only when no layout rule can involve the space glyph, so that words shaped one by one come
// out as they would within the line. Doubt of any kind answers false, which costs speed but not
// correctness.
bool spaceSeparatesWords(hb_font_t* font) {
    hb_face_t* face = hb_font_get_face(font);
    for (const hb_tag_t tag :
         {HB_TAG('k', 'e', 'r', 'n'), HB_TAG('k', 'e', 'r', 'x'), HB_TAG('m', 'o', 'r', 'x'),
          HB_TAG('m', 'o', 'r', 't'), HB_TAG('S', 'i', 'l', 'f')}) {
        hb_blob_t* table = hb_face_reference_table(face, tag);
        const unsigned length = hb_blob_get_length(table);
        hb_blob_destroy(table);
        // These tables kern or shape outside GSUB and GPOS, and the checks below do not look into
        // them, so their mere presence settles it.
        if (length != 0) return false;
    }
    hb_codepoint_t space = 0;
    // Without a glyph of its own for the space there is nothing to look for in the lookups.
    if (!hb_font_get_nominal_glyph(font, 0x20, &space)) return false;
    if (!noClassSubtables(face, HB_OT_TAG_GSUB) || !noClassSubtables(face, HB_OT_TAG_GPOS))
        return false;
    hb_set_t* sets[4] = {hb_set_create(), hb_set_create(), hb_set_create(), hb_set_create()};
    bool separates = true;
    for (const hb_tag_t table : {HB_OT_TAG_GSUB, HB_OT_TAG_GPOS}) {
        const unsigned lookups = hb_ot_layout_table_get_lookup_count(face, table);
        for (unsigned i = 0; i < lookups && separates; ++i) {
            for (hb_set_t* set : sets) hb_set_clear(set);
            // The four sets receive the glyphs before, in and after the match, and those put out.
            // The space in any of them means that a lookup can see or produce it. The sets are
            // cleared for each lookup.
            hb_ot_layout_lookup_collect_glyphs(face, table, i, sets[0], sets[1], sets[2], sets[3]);
            for (hb_set_t* set : sets) separates = separates && !hb_set_has(set, space);
        }
    }
    for (hb_set_t* set : sets) hb_set_destroy(set);
    return separates;
}

// Takes over the FreeType library, which the destructor closes.
FontFallback::FontFallback(FT_Library library, std::string primaryFile, bool shapeWordsAlone)
    : library_(library), primaryFile_(std::move(primaryFile)), shapeWordsAlone_(shapeWordsAlone) {}

FontFallback::~FontFallback() {
    // The order matters: faces go first, as they read from the bytes in files_ and belong to the
    // library; the library goes last.
    faces_.clear();
    files_.clear();
    FT_Done_FreeType(library_);
}

std::uint64_t fontFilesReadForTesting() {
    return g_filesRead.load(std::memory_order_relaxed);
}

const FontFallback::FontFile* FontFallback::fontFile(const std::string& file) {
    const auto found = files_.find(file);
    if (found != files_.end()) return found->second.get();
    auto f = std::make_unique<FontFile>();
    // Counted before the outcome is known, so failed attempts count too.
    g_filesRead.fetch_add(1, std::memory_order_relaxed);
    f->blob = hb_blob_create_from_file(file.c_str());
    f->hb = hb_face_create(f->blob, 0);
    unsigned length = 0;
    if (hb_blob_get_data(f->blob, &length) == nullptr || length == 0 ||
        hb_face_get_glyph_count(f->hb) == 0)
        f.reset();  // not a font: asked again, as a failed face was
    if (!f) return nullptr;
    // The cache owns the entry, and dropping faces leaves it in place, so a face made again does
    // not read its file again.
    const FontFile* result = f.get();
    files_.emplace(file, std::move(f));
    return result;
}

// Null when the file or the size cannot be used; failures are not cached. The synthetic bits are
// part of the key because they change what is drawn from the same file.
const Face* FontFallback::face(const std::string& file, int px, std::uint8_t synthetic) {
    const auto key = std::make_tuple(file, px, synthetic);
    const auto found = faces_.find(key);
    if (found != faces_.end()) return found->second.get();
    const FontFile* bytes = fontFile(file);
    if (bytes == nullptr) return nullptr;
    auto f = std::make_unique<Face>();
    // A face made again after a drop gets a new number, so the ids of dropped faces do not come
    // back.
    f->id = ++faceIds_;
    unsigned length = 0;
    const char* data = hb_blob_get_data(bytes->blob, &length);
    // FreeType reads this memory in place for as long as the face lives. Index 0 is the face
    // HarfBuzz was given too, so glyph numbers agree between the two.
    if (FT_New_Memory_Face(library_, reinterpret_cast<const FT_Byte*>(data),
                           static_cast<FT_Long>(length), 0, &f->ft) != 0) {
        f->ft = nullptr;
        return nullptr;
    }
    if (FT_Set_Pixel_Sizes(f->ft, 0, static_cast<FT_UInt>(px)) != 0) return nullptr;
    // HarfBuzz reads advances and kerning from the font's own tables
    // (much faster than asking FreeType glyph by glyph); positions come
    // back in 26.6 pixels.
    f->hb = hb_font_create(bytes->hb);
    // On failure HarfBuzz hands back an empty font rather than null; the glyph count tells it
    // apart.
    if (f->hb == nullptr || hb_face_get_glyph_count(hb_font_get_face(f->hb)) == 0) return nullptr;
    hb_font_set_scale(f->hb, px * 64, px * 64);
    if (shapeWordsAlone_) {
        // The verdict depends on the file alone, not on size or style, so it is kept by file and
        // outlives dropped faces.
        const auto known = spaceSeparates_.find(file);
        f->wordsShapeAlone =
            known != spaceSeparates_.end()
                ? known->second
                : spaceSeparates_.emplace(file, spaceSeparatesWords(f->hb)).first->second;
    }
    // Typographic metrics from the font's own units, unrounded.
    const double scale = static_cast<double>(px) / f->ft->units_per_EM;
    // FreeType's descender is negative below the baseline, hence the sign change. At 50 px and
    // 1000 units, 900, -200 and a height of 1200 give ascent 45, descent 10 and leading 5.
    f->ascent = f->ft->ascender * scale;
    f->descent = -f->ft->descender * scale;
    f->leading = std::max(0.0, f->ft->height * scale - f->ascent - f->descent);
    decorationMetrics(*f, px);
    f->synthetic = synthetic;
    // FreeType's own emboldening strength: a 24th of the em.
    if ((synthetic & kStyleBold) != 0) f->emboldenStrength = std::lround(px * 64 / 24.0);
    const Face* result = f.get();
    faces_.emplace(key, std::move(f));
    return result;
}

// Kept by character alone: the size serves only to open a face whose glyphs can be asked for. A
// character that no candidate has is remembered as the primary file and not searched again.
const std::string& FontFallback::lookUpFileFor(std::uint32_t cp, int px) {
    const auto cached = fallback_.find(cp);
    if (cached != fallback_.end()) return cached->second;
    std::string file = primaryFile_;
    const Face* primary = face(primaryFile_, px);
    if (primary == nullptr || FT_Get_Char_Index(primary->ft, cp) == 0) {
        const std::string candidate = fileWithCharacter(cp, nullptr);
        const Face* other = candidate.empty() ? nullptr : face(candidate, px);
        // The candidate is taken only when its own character map confirms the glyph.
        if (other != nullptr && FT_Get_Char_Index(other->ft, cp) != 0) file = candidate;
    }
    return fallback_.emplace(cp, std::move(file)).first->second;
}

// What the file says of itself: fontconfig's match may claim a style it
// only means to synthesise.
const FontFallback::FileStyle& FontFallback::fileStyle(const std::string& file) {
    const auto known = fileStyles_.find(file);
    if (known != fileStyles_.end()) return known->second;
    // A file that cannot be opened is remembered with no family and no styles, so whatever style
    // is asked of it counts as lacking.
    FileStyle style;
    FT_Face probe = nullptr;
    if (FT_New_Face(library_, file.c_str(), 0, &probe) == 0) {
        if (probe->family_name != nullptr) style.family = probe->family_name;
        if ((probe->style_flags & FT_STYLE_FLAG_ITALIC) != 0) style.styles |= kStyleItalic;
        if ((probe->style_flags & FT_STYLE_FLAG_BOLD) != 0) style.styles |= kStyleBold;
        FT_Done_Face(probe);
    }
    return fileStyles_.emplace(file, std::move(style)).first->second;
}

std::uint8_t FontFallback::lacks(const std::string& file, std::uint8_t style) {
    return static_cast<std::uint8_t>(style & ~fileStyle(file).styles);
}

// The primary font's best file for a style, worked out once per combination of bits. Both callers
// mask the style to italic and bold first, which keeps underline and the like out of the cached
// answer.
const FontFallback::Source& FontFallback::stylePrimary(std::uint8_t style) {
    std::unique_ptr<Source>& known = stylePrimary_[style & 3];
    if (known != nullptr) return *known;
    auto source = std::make_unique<Source>();
    source->file = primaryFile_;
    source->synthetic = lacks(primaryFile_, style);
    if (source->synthetic != 0) {
        // The primary font's own family, which need not be named Helvetica.
        const std::string family = fileStyle(primaryFile_).family;
        FcPattern* pattern = FcPatternCreate();
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
        addStyle(pattern, style);
        std::string file = fontFileFor(pattern);
        FcPatternDestroy(pattern);
        // Another family's face would change the letters, not the style.
        if (!family.empty() && !file.empty() && fileStyle(file).family == family) {
            // A sibling may still lack part of the style: when bold italic is asked and the
            // family's file is only bold, italic stays to be synthesised.
            source->synthetic = lacks(file, style);
            source->file = std::move(file);
        }
    }
    known = std::move(source);
    return *known;
}

const FontFallback::Source& FontFallback::lookUpStyledSourceFor(std::uint32_t cp, int px,
                                                                std::uint8_t style) {
    // Other style bits do not affect the choice of font, so they must not split the cache.
    style &= kStyleItalic | kStyleBold;
    const auto key = std::make_pair(cp, style);
    const auto cached = styledFallback_.find(key);
    if (cached != styledFallback_.end()) return cached->second;
    // A copy, since the fields may be replaced below while the cached primary has to stay as it
    // is.
    Source source = stylePrimary(style);
    const Face* primary = face(source.file, px, source.synthetic);
    if (primary == nullptr || FT_Get_Char_Index(primary->ft, cp) == 0) {
        const std::string candidate = fileWithCharacter(cp, &style);
        const std::uint8_t lacking = candidate.empty() ? style : lacks(candidate, style);
        const Face* other = candidate.empty() ? nullptr : face(candidate, px, lacking);
        if (other != nullptr && FT_Get_Char_Index(other->ft, cp) != 0) {
            source.file = candidate;
            source.synthetic = lacking;
        } else {
            // No styled face has the character: the file of the plain lookup is used, with the
            // whole style synthesised.
            source.file = fileFor(cp, px);
            source.synthetic = style;
        }
    }
    return styledFallback_.emplace(key, std::move(source)).first->second;
}

// The primary font's face in a style, without asking about a character; null when it cannot be
// opened.
const Face* FontFallback::styleFace(std::uint8_t style, int px) {
    const Source& source = stylePrimary(style & (kStyleItalic | kStyleBold));
    return face(source.file, px, source.synthetic);
}

// Must be called while no face pointer is in use; true tells the caller that those it kept are
// dead. It stands apart from face() because the lookups hold one face while opening another. With
// 47 faces nothing happens, with 48 all go.
bool FontFallback::dropFacesWhenFull() {
    if (faces_.size() < kMaxFaces) return false;
    faces_.clear();
    return true;
}

// Names no character and no style, so fontconfig's defaults decide; empty when it finds no font.
std::string primaryFontFile() {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(kFamily));
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    std::string file = fontFileFor(pattern);
    FcPatternDestroy(pattern);
    return file;
}

}  // namespace ftraster
