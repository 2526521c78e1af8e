// The Linux raster's own workings: FreeType's packed glyph depths, the
// source-over laying of glyphs on a line, and HarfBuzz word shaping with
// particular fonts (Nimbus Sans, DejaVu Sans). These assert FreeType- and
// font-specific results and are built on Linux only; what every platform
// raster must do is in platform_raster_test.cpp.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <hb-ot.h>
#include <unistd.h>

#include <hb.h>
#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "ink_measure.h"
#include "render/linux/font_fallback.h"
#include "render/linux/freetype_raster.h"
#include "render/linux/glyph_coverage.h"
#include "support/pixel_compare.h"

namespace {

TEST(GlyphCoverage, PackedDepthsBecomeEightBitRows) {
    using Rows = std::vector<std::uint8_t>;
    // 5 x 2 images, rows padded to the pitch; leftmost pixel in the high bits.
    const unsigned char mono[] = {0b10110000, 0xEE, 0b01001000, 0xEE};
    const unsigned char monoUp[] = {0b01001000, 0xEE, 0b10110000, 0xEE};  // last row first
    const unsigned char gray2[] = {0b00011011, 0b11000000, 0xEE, 0b11100100, 0b00000000, 0xEE};
    const unsigned char gray4[] = {0x0F, 0x80, 0x1E, 0xEE, 0xF0, 0x00, 0x70, 0xEE};
    const unsigned char gray8[] = {0, 255, 128, 1, 7, 0xEE, 9, 8, 7, 6, 5, 0xEE};
    const unsigned char bgra[] = {1, 2, 3, 0, 1, 2, 3, 255, 1, 2, 3, 77, 0, 0, 0, 0, 0, 0, 0, 9,
                                  0, 0, 0, 1, 0, 0, 0, 2,   0, 0, 0, 3,  0, 0, 0, 4, 0, 0, 0, 5};
    const struct {
        const char* what;
        const unsigned char* buffer;
        int pitch;
        GlyphPixels pixels;
        Rows expected;
    } cases[] = {
        {"1 bit", mono, 2, GlyphPixels::Mono, {255, 0, 255, 255, 0, 0, 255, 0, 0, 255}},
        {"2 bits", gray2, 3, GlyphPixels::Gray2, {0, 85, 170, 255, 255, 255, 170, 85, 0, 0}},
        {"4 bits", gray4, 4, GlyphPixels::Gray4, {0, 255, 136, 0, 17, 255, 0, 0, 0, 119}},
        {"8 bits", gray8, 6, GlyphPixels::Gray8, {0, 255, 128, 1, 7, 9, 8, 7, 6, 5}},
        {"colour: its alpha", bgra, 20, GlyphPixels::Bgra, {0, 255, 77, 0, 9, 1, 2, 3, 4, 5}},
        {"bottom-up rows", monoUp, -2, GlyphPixels::Mono, {255, 0, 255, 255, 0, 0, 255, 0, 0, 255}},
    };
    for (const auto& c : cases) {
        Rows out;
        ASSERT_TRUE(glyphCoverage(c.buffer, c.pitch, 5, 2, c.pixels, 256, out)) << c.what;
        EXPECT_EQ(out, c.expected) << c.what;
    }
    Rows out{1, 2, 3};
    EXPECT_FALSE(glyphCoverage(mono, 2, 17, 2, GlyphPixels::Mono, 256, out))
        << "a pitch too small for the width is refused, not over-read";
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(glyphCoverage(gray8, 6, 5, 2, GlyphPixels::Other, 256, out));
    EXPECT_TRUE(glyphCoverage(nullptr, 0, 0, 0, GlyphPixels::Mono, 256, out)) << "an empty glyph";
    const unsigned char sixteen[] = {0, 15, 8};
    ASSERT_TRUE(glyphCoverage(sixteen, 3, 3, 1, GlyphPixels::Gray8, 16, out));
    EXPECT_EQ(out, (Rows{0, 255, 136})) << "a Gray8 image of 16 levels";
}

TEST(GlyphCoverage, GlyphsLaidOnALineAreSourceOverAnyPlaceTheyLand) {
    // Glyphs overlapping the ink before them, hanging off every edge of the
    // line and wholly outside it, against laying each pixel by the rule.
    const int lw = 40, lh = 12;
    const auto image = [](int w, int h, int seed) {
        std::vector<std::uint8_t> g(static_cast<std::size_t>(w) * h);
        for (std::size_t i = 0; i < g.size(); ++i)
            g[i] = static_cast<std::uint8_t>(i % 7 == 0 ? 0 : (i * 53 + seed * 29) % 256);
        return g;
    };
    const struct {
        int w, h, x, y;
    } glyphs[] = {{10, 8, 2, 2},  {10, 8, 8, 1},   {6, 14, -3, -1}, {9, 5, 35, 9},
                  {4, 4, -10, 3}, {12, 6, 30, -4}, {5, 5, 18, 20},  {7, 9, 14, 3}};
    std::vector<std::uint8_t> line(static_cast<std::size_t>(lw) * lh, 0), want = line;
    int inkRight = 0;
    for (std::size_t n = 0; n < std::size(glyphs); ++n) {
        const auto& g = glyphs[n];
        const auto cov = image(g.w, g.h, static_cast<int>(n));
        layGlyphCoverage(line.data(), lw, lh, cov.data(), g.w, g.h, g.x, g.y, inkRight);
        for (int r = 0; r < g.h; ++r) {
            for (int c = 0; c < g.w; ++c) {
                const int x = g.x + c, y = g.y + r;
                if (x < 0 || x >= lw || y < 0 || y >= lh) continue;
                const unsigned a = want[static_cast<std::size_t>(y) * lw + x];
                const unsigned v = cov[static_cast<std::size_t>(r) * g.w + c];
                want[static_cast<std::size_t>(y) * lw + x] =
                    static_cast<std::uint8_t>(a + v - (a * v + 127) / 255);
            }
        }
        ASSERT_TRUE(testpixels::samePixels(line, want, lw, 1)) << "after glyph " << n;
    }
}

constexpr const char* kNimbusSans = "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf";

// Fonts the tests below make, in a folder of this process's own: parallel
// test processes make the same fonts, and none is left in /tmp afterwards.
class MadeFonts {
public:
    MadeFonts() {
        char pattern[] = "/tmp/qm-test-fonts-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) folder_ = pattern;
    }
    ~MadeFonts() {
        for (const std::string& file : files_) ::unlink(file.c_str());
        if (!folder_.empty()) ::rmdir(folder_.c_str());
    }
    MadeFonts(const MadeFonts&) = delete;
    MadeFonts& operator=(const MadeFonts&) = delete;
    std::string path(const std::string& name) {
        files_.push_back(folder_ + "/" + name);
        return files_.back();
    }

private:
    std::string folder_;
    std::vector<std::string> files_;
};
MadeFonts g_madeFonts;

// The font in `source` without the tables `dropped`, and with `added` (tag
// and bytes) when given; written to a file of this test's named `name`,
// whose path is answered.
std::string rebuiltFont(const char* source, const std::vector<hb_tag_t>& dropped,
                        const std::vector<std::uint8_t>* added, hb_tag_t addedTag,
                        const std::string& name) {
    hb_blob_t* original = hb_blob_create_from_file(source);
    hb_face_t* from = hb_face_create(original, 0);
    hb_face_t* builder = hb_face_builder_create();
    hb_tag_t tags[64];
    unsigned count = 64;
    hb_face_get_table_tags(from, 0, &count, tags);
    for (unsigned i = 0; i < count; ++i) {
        if (std::find(dropped.begin(), dropped.end(), tags[i]) != dropped.end()) continue;
        hb_blob_t* copy = hb_face_reference_table(from, tags[i]);
        hb_face_builder_add_table(builder, tags[i], copy);
        hb_blob_destroy(copy);
    }
    if (added != nullptr) {
        hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(added->data()),
                                         static_cast<unsigned>(added->size()),
                                         HB_MEMORY_MODE_DUPLICATE, nullptr, nullptr);
        hb_face_builder_add_table(builder, addedTag, blob);
        hb_blob_destroy(blob);
    }
    hb_blob_t* font = hb_face_reference_blob(builder);
    unsigned length = 0;
    const char* data = hb_blob_get_data(font, &length);
    // Written aside and renamed into place: a face made from an earlier
    // copy may still map the file.
    const std::string path = g_madeFonts.path(name);
    const std::string aside = path + ".new";
    std::ofstream(aside, std::ios::binary).write(data, length);
    EXPECT_EQ(std::rename(aside.c_str(), path.c_str()), 0) << path;
    hb_blob_destroy(font);
    hb_face_destroy(builder);
    hb_face_destroy(from);
    hb_blob_destroy(original);
    return path;
}

// Nimbus Sans with its GSUB or GPOS table replaced by one of a single lookup
// of `type` whose one subtable has `format` (only the header of it: the
// decision reads no further), wrapped in an extension lookup when asked.
std::string nimbusWithLookup(hb_tag_t table, unsigned type, unsigned format, bool extension) {
    std::vector<std::uint8_t> bytes;
    const auto u16 = [&](unsigned v) {
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        bytes.push_back(static_cast<std::uint8_t>(v));
    };
    u16(1), u16(0);             // version 1.0
    u16(10), u16(12), u16(14);  // script list, feature list, lookup list
    u16(0);                     // no scripts
    u16(0);                     // no features
    u16(1), u16(4);             // one lookup, at 18
    const unsigned extensionType = table == HB_OT_TAG_GPOS ? 9 : 7;
    u16(extension ? extensionType : type), u16(0), u16(1), u16(8);  // its subtable at 26
    if (extension) u16(1), u16(type), u16(0), u16(8);               // what it holds at 34
    u16(format);
    for (int i = 0; i < 8; ++i) u16(0);
    return rebuiltFont(kNimbusSans, {table}, &bytes, table,
                       "nimbus-lookup-" + std::to_string(table) + "-" + std::to_string(type) + "-" +
                           std::to_string(format) + (extension ? "-ext" : "") + ".otf");
}

// DejaVu Sans without its kerning and layout tables: a font whose words may
// be shaped alone that has what Nimbus Sans lacks (marks, Hebrew, Arabic), so
// that runs of those meet the cut.
std::string plainDejaVuSans() {
    return rebuiltFont("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                       {HB_TAG('k', 'e', 'r', 'n'), HB_OT_TAG_GSUB, HB_OT_TAG_GPOS, HB_OT_TAG_GDEF},
                       nullptr, 0, "dejavu-plain.ttf");
}

TEST(WordShaping, OnlyFontsWhoseSpaceStandsApartShapeWordsAlone) {
    const struct {
        std::string file;
        bool alone;
    } cases[] = {
        {kNimbusSans, true},
        // A kerning table, and lookups that take in the space.
        {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", false},
        {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", false},
        // A kerning table only.
        {"/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", false},
        {"/nonexistent/font.otf", false},
        // Lookups that match by class, where the space falls in class 0
        // unseen: pair kerning, context and chained context, plain and
        // behind an extension; lookups by glyph and by coverage do not.
        {nimbusWithLookup(HB_OT_TAG_GPOS, 2, 2, false), false},
        {nimbusWithLookup(HB_OT_TAG_GPOS, 2, 2, true), false},
        {nimbusWithLookup(HB_OT_TAG_GPOS, 7, 2, false), false},
        {nimbusWithLookup(HB_OT_TAG_GPOS, 8, 2, true), false},
        {nimbusWithLookup(HB_OT_TAG_GSUB, 5, 2, false), false},
        {nimbusWithLookup(HB_OT_TAG_GSUB, 6, 2, true), false},
        {nimbusWithLookup(HB_OT_TAG_GPOS, 2, 1, false), true},
        {nimbusWithLookup(HB_OT_TAG_GSUB, 6, 3, true), true},
        {plainDejaVuSans(), true},
    };
    for (const auto& c : cases) EXPECT_EQ(fontShapesWordsAlone(c.file), c.alone) << c.file;
}

// A size the raster has not drawn at (a panel slider moved during playback)
// opens its faces from the bytes already read: no font file is read again,
// and the letters grow with the size.
TEST(FontFiles, ANewSizeReadsNoFontFileAgain) {
    std::unique_ptr<ISubtitleRaster> raster = createFreeTypeRaster(true, kNimbusSans);
    ASSERT_NE(raster, nullptr);
    TextCoverage line;
    ASSERT_TRUE(raster->rasterizeCoverage("Size", 20, line));
    const std::uint64_t read = ftraster::fontFilesReadForTesting();
    int lastHeight = line.height;
    for (const int px : {21, 33, 54, 120, 240}) {
        ASSERT_TRUE(raster->rasterizeCoverage("Size", px, line)) << px;
        EXPECT_GT(line.height, lastHeight) << px;
        lastHeight = line.height;
        EXPECT_EQ(ftraster::fontFilesReadForTesting(), read) << px;
    }
}

void expectWordsShapeAsWholeRuns(const std::vector<std::string>& lines, const std::string& primary);

// Words shaped alone and kept against every run shaped whole: the same
// widths, the same pieces' widths for the wrap and the same pixels, for the
// lines of the real subtitle files, lines made to trip the cut (marks,
// joiners and modifiers after a space, spaces at the ends, other fonts'
// characters, right-to-left and mixed scripts) and random lines of those
// characters. Each line is asked twice, so that the second time its words
// come from memory.
TEST(WordShaping, WordsShapedAloneGiveWhatWholeRunsGive) {
    std::vector<std::string> lines = {"AVATAR To Wa, yes. LT Ty",
                                      "Ты опять опоздал… Поезд ушёл в 9:15",
                                      "  two  spaces  ",
                                      "cafe \u0301x a\u200Db \u200Dc",
                                      "ok \U0001F44D\U0001F3FB ok \U0001F3FB",
                                      "Hello мир 42 Γειά σου",
                                      "שלום עולם ok",
                                      "office ffi fl",
                                      "\u2713 \u21C4 ok ½ 1\u20442",
                                      "x \u02B0y \u02C6z ^w",
                                      "漢字 とかな kanji",
                                      "a\u00A0b c\u2009d"};
    const std::vector<std::string> letters = {
        "a",      "b",      "T",          "o", "V",      "A",      "f",      "i",
        "W",      "e",      " ",          " ", " ",      "ж",      "Й",      "ё",
        "λ",      "Ω",      "7",          ",", "…",      "—",      "\u0301", "\u200D",
        "\u00A0", "\u2713", "\U0001F3FB", "ש", "ب",      "字",     "\u02B0", "½",
        "\u05B8", "ל",      "ا",          "ل", "\u0308", "\u20DD", "\u0E31", "ก"};
    std::mt19937 random(20261216);
    for (int n = 0; n < 300; ++n) {
        std::string line;
        const int length = 1 + static_cast<int>(random() % 24);
        for (int k = 0; k < length; ++k) line += letters[random() % letters.size()];
        lines.push_back(line);
    }
    // The real files are beside the repository on the project's machines;
    // a clone elsewhere checks the made lines alone.
    DIR* const dir = ::opendir(QM_CORPUS);
    if (dir != nullptr) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream file(std::string(QM_CORPUS) + "/" + entry->d_name, std::ios::binary);
            std::string line;
            while (std::getline(file, line)) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty()) lines.push_back(line);
            }
        }
        ::closedir(dir);
        ASSERT_GT(lines.size(), 400u) << "the subtitle files in " << QM_CORPUS;
    }

    // The font found for "Helvetica", and one that draws marks, Hebrew and
    // Arabic itself (the first leaves those to fallback fonts, whose runs
    // hold no space).
    for (const std::string& primary : {std::string(), plainDejaVuSans()})
        expectWordsShapeAsWholeRuns(lines, primary);
}

void expectWordsShapeAsWholeRuns(const std::vector<std::string>& lines,
                                 const std::string& primary) {
    SCOPED_TRACE(primary.empty() ? "the font for Helvetica" : primary);
    const auto words = createFreeTypeRaster(true, primary);
    const auto whole = createFreeTypeRaster(false, primary);
    ASSERT_NE(words, nullptr);
    ASSERT_NE(whole, nullptr);
    for (int px : {13, 54}) {
        for (int pass = 0; pass < 2; ++pass) {
            for (const std::string& line : lines) {
                ASSERT_EQ(words->measureLinePx(line, px), whole->measureLinePx(line, px))
                    << "'" << line << "' @" << px;
                TextCoverage a, b;
                ASSERT_EQ(words->rasterizeCoverage(line, px, a),
                          whole->rasterizeCoverage(line, px, b))
                    << "'" << line << "' @" << px;
                ASSERT_EQ(a.width, b.width) << "'" << line << "' @" << px;
                ASSERT_TRUE(testpixels::samePixels(a.alpha, b.alpha, b.width, 1))
                    << "'" << line << "' @" << px;
                if (pass != 0) continue;
                // The wrap cuts at spaces, and inside words too long for a
                // line: every piece between spaces, and for short lines
                // between any two characters.
                const auto wordWidths = words->lineWidths(line, px);
                const auto wholeWidths = whole->lineWidths(line, px);
                std::vector<std::size_t> cuts = {0};
                for (std::size_t i = 1; i < line.size(); ++i) {
                    const bool character = (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
                    if (line[i] == ' ' || (line.size() <= 24 && character)) cuts.push_back(i);
                }
                cuts.push_back(line.size());
                for (std::size_t i = 0; i < cuts.size(); ++i) {
                    for (std::size_t j = i + 1; j < cuts.size(); ++j) {
                        if (cuts[i] == cuts[j]) continue;
                        ASSERT_EQ(wordWidths->widthOf(cuts[i], cuts[j]),
                                  wholeWidths->widthOf(cuts[i], cuts[j]))
                            << "[" << cuts[i] << ", " << cuts[j] << ") of '" << line << "' @" << px;
                    }
                }
            }
        }
    }
}

// The file fontconfig gives for a family and style; empty when none.
std::string fontFile(const char* family, bool italic, bool bold) {
    FcInit();
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    std::string file;
    FcChar8* path = nullptr;
    if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch)
        file = reinterpret_cast<const char*>(path);
    if (match != nullptr) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    return file;
}

// The coverage cut to its ink: lines whose faces differ in ascent place the
// same glyphs on other rows.
std::vector<std::uint8_t> inkPicture(const TextCoverage& c, int& w) {
    const inkmeasure::Ink ink = inkmeasure::inkOf(c);
    std::vector<std::uint8_t> out;
    w = ink.maxX - ink.minX + 1;
    for (int y = ink.minY; y <= ink.maxY; ++y)
        for (int x = ink.minX; x <= ink.maxX; ++x)
            out.push_back(c.alpha[static_cast<std::size_t>(y) * c.width + x]);
    return out;
}

std::vector<StyleSpan> wholeLine(const std::string& text, std::uint8_t flags) {
    return {{0, static_cast<std::uint32_t>(text.size()), flags}};
}

TEST(StyledRaster, StyledRunsAreDrawnInTheFontsOwnFaces) {
    // A styled line draws what a raster whose font is that face draws plain:
    // Nimbus Sans's own faces, and DejaVu Sans's for letters Nimbus lacks.
    const auto raster = createPlatformRaster();
    ASSERT_NE(raster, nullptr);
    const struct {
        const char* family;
        const char* text;
        std::uint8_t flags;
    } cases[] = {
        {"Nimbus Sans", "Quillmark Ёжик", kStyleItalic},
        {"Nimbus Sans", "Quillmark Ёжик", kStyleBold},
        {"Nimbus Sans", "Quillmark Ёжик", kStyleItalic | kStyleBold},
        {"DejaVu Sans", "\u0531\u0532\u0533", kStyleItalic},  // Armenian
        {"DejaVu Sans", "\u0531\u0532\u0533", kStyleBold},
    };
    for (const auto& c : cases) {
        const std::string face =
            fontFile(c.family, (c.flags & kStyleItalic) != 0, (c.flags & kStyleBold) != 0);
        ASSERT_FALSE(face.empty()) << c.family;
        const auto own = createFreeTypeRaster(true, face);
        ASSERT_NE(own, nullptr) << face;
        for (int px : {20, 54}) {
            const std::string text = c.text;
            TextCoverage styled, plain;
            ASSERT_TRUE(
                raster->rasterizeStyledCoverage(text, wholeLine(text, c.flags), px, styled));
            ASSERT_TRUE(own->rasterizeCoverage(text, px, plain));
            int ws = 0, wp = 0;
            const auto a = inkPicture(styled, ws);
            const auto b = inkPicture(plain, wp);
            EXPECT_EQ(ws, wp) << face << " " << text << " @" << px;
            EXPECT_TRUE(testpixels::samePixels(a, b, wp, 1)) << face << " " << text << " @" << px;
            EXPECT_EQ(raster->measureStyledLinePx(text, wholeLine(text, c.flags), px),
                      own->measureLinePx(text, px))
                << face << " " << text << " @" << px;
        }
    }
}

TEST(StyledRaster, AFontWithoutStyledFacesIsSlantedAndEmboldened) {
    // DejaVu Math TeX Gyre comes in one face only.
    const std::string only = "/usr/share/fonts/truetype/dejavu/DejaVuMathTeXGyre.ttf";
    const auto raster = createFreeTypeRaster(true, only);
    ASSERT_NE(raster, nullptr);
    const int px = 60;
    for (const std::string text : {"l", "lI", "Hill"}) {
        TextCoverage plain, italic, bold;
        ASSERT_TRUE(raster->rasterizeCoverage(text, px, plain));
        ASSERT_TRUE(
            raster->rasterizeStyledCoverage(text, wholeLine(text, kStyleItalic), px, italic));
        ASSERT_TRUE(raster->rasterizeStyledCoverage(text, wholeLine(text, kStyleBold), px, bold));
        // A serif face's letters lean a little by their serifs alone; the
        // shear of a fifth adds about three twentieths of the height.
        EXPECT_GT(
            inkmeasure::leanOf(italic, 0, italic.width) - inkmeasure::leanOf(plain, 0, plain.width),
            0.1)
            << text << ": slanted";
        EXPECT_EQ(raster->measureStyledLinePx(text, wholeLine(text, kStyleItalic), px),
                  raster->measureLinePx(text, px))
            << text << ": a slant keeps the advances";
        EXPECT_GT(inkmeasure::inkOf(bold).total, inkmeasure::inkOf(plain).total * 6 / 5) << text;
        // Each letter grows by a 24th of the em, as FreeType emboldens.
        const int wider = raster->measureStyledLinePx(text, wholeLine(text, kStyleBold), px) -
                          raster->measureLinePx(text, px);
        EXPECT_NEAR(wider, static_cast<double>(text.size()) * px / 24, 1.0) << text;
        EXPECT_EQ(bold.width, plain.width + wider) << text;
    }
}

TEST(StyledRaster, UnderlineAndStrikeFollowTheFontsMetrics) {
    // The band's centre and thickness against the font's own numbers, for
    // the plain and the bold face.
    FT_Library library = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    const auto raster = createPlatformRaster();
    ASSERT_NE(raster, nullptr);
    const std::string text = "xxxxxx";
    for (const bool bold : {false, true}) {
        const std::string file = fontFile("Nimbus Sans", false, bold);
        FT_Face face = nullptr;
        ASSERT_EQ(FT_New_Face(library, file.c_str(), 0, &face), 0) << file;
        const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
        ASSERT_NE(os2, nullptr) << file;
        for (int px : {30, 60, 120}) {
            const double scale = static_cast<double>(px) / face->units_per_EM;
            const std::uint8_t weight = bold ? kStyleBold : 0;
            TextCoverage plain;
            if (bold)
                ASSERT_TRUE(
                    raster->rasterizeStyledCoverage(text, wholeLine(text, weight), px, plain));
            else
                ASSERT_TRUE(raster->rasterizeCoverage(text, px, plain));
            // x stands on the baseline: its lowest ink row is just above it.
            const int baseline = inkmeasure::inkOf(plain).maxY + 1;
            const struct {
                std::uint8_t flag;
                double centre, thickness;  // pixels, up from the baseline
            } lines[] = {
                {kStyleUnderline, face->underline_position * scale,
                 face->underline_thickness * scale},
                {kStyleStrike, (os2->yStrikeoutPosition - os2->yStrikeoutSize / 2.0) * scale,
                 os2->yStrikeoutSize * scale},
            };
            for (const auto& l : lines) {
                TextCoverage lined;
                ASSERT_TRUE(raster->rasterizeStyledCoverage(
                    text, wholeLine(text, static_cast<std::uint8_t>(l.flag | weight)), px, lined));
                ASSERT_EQ(lined.alpha.size(), plain.alpha.size());
                int top = -1, bottom = -1;
                for (std::size_t i = 0; i < lined.alpha.size(); ++i) {
                    if (lined.alpha[i] == plain.alpha[i]) continue;
                    const int y = static_cast<int>(i / static_cast<std::size_t>(lined.width));
                    if (top < 0) top = y;
                    bottom = y;
                }
                ASSERT_GE(top, 0) << file << " @" << px;
                // The band's rows where ink already was are not seen as
                // changed: its thickness and centre from the rows outside
                // the letters hold within a row.
                const double centre = baseline - (top + bottom + 1) / 2.0;
                EXPECT_NEAR(centre, l.centre, 1.0) << file << " @" << px << " flag " << int(l.flag);
                if (l.flag == kStyleUnderline) {
                    EXPECT_NEAR(bottom - top + 1, std::max(1.0, l.thickness), 1.0)
                        << file << " @" << px;
                }
            }
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
}

TEST(StyledRaster, AnswersHoldAfterTheCachesWereDroppedManyTimes) {
    // Far more styled lines, sizes and styles than any cache keeps: the
    // raster drops and refills them, and a line drawn before reads the same
    // after.
    const auto raster = createPlatformRaster();
    ASSERT_NE(raster, nullptr);
    const std::string line = "Ещё раз, once more";
    const std::vector<StyleSpan> spans = {{0, 7, kStyleItalic | kStyleUnderline},
                                          {15, 19, kStyleBold | kStyleStrike}};
    TextCoverage before, after;
    ASSERT_TRUE(raster->rasterizeStyledCoverage(line, spans, 33, before));
    const int width = raster->measureStyledLinePx(line, spans, 33);
    for (int i = 0; i < 1200; ++i) {
        const std::string other = "line " + std::to_string(i);
        const std::vector<StyleSpan> s = {{static_cast<std::uint32_t>(i % 4),
                                           static_cast<std::uint32_t>(other.size()),
                                           static_cast<std::uint8_t>(1 + i % 15)}};
        TextCoverage scratch;
        raster->rasterizeStyledCoverage(other, s, 10 + i % 40, scratch);
        raster->measureStyledLinePx(other, s, 10 + i % 40);
        raster->styledLineWidths(other, s, 10 + i % 40)->widthOf(0, 4);
    }
    ASSERT_TRUE(raster->rasterizeStyledCoverage(line, spans, 33, after));
    EXPECT_EQ(after.width, before.width);
    EXPECT_TRUE(testpixels::samePixels(after.alpha, before.alpha, before.width, 1));
    EXPECT_EQ(raster->measureStyledLinePx(line, spans, 33), width);
    TextCoverage fresh;
    ASSERT_TRUE(createPlatformRaster()->rasterizeStyledCoverage(line, spans, 33, fresh));
    EXPECT_TRUE(testpixels::samePixels(fresh.alpha, before.alpha, before.width, 1));
}

}  // namespace
