// Properties of the platform raster, not pictures of particular glyphs.

#include <gtest/gtest.h>

#include "render/text_raster.h"
#if defined(__linux__)
#include <dirent.h>
#include <hb-ot.h>
#include <unistd.h>

#include <hb.h>
#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "render/linux/freetype_raster.h"
#include "render/linux/glyph_coverage.h"
#endif

namespace {

class PlatformRasterTest : public ::testing::Test {
protected:
    void SetUp() override {
        raster_ = createPlatformRaster();
        ASSERT_NE(raster_, nullptr) << "no font stands in for Helvetica; run scripts/setup.sh";
    }
    std::unique_ptr<ISubtitleRaster> raster_;
};

struct Coverage {
    int minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1;
    long covered = 0;
};

Coverage coverageOf(const TextBitmap& b) {
    Coverage c;
    for (int y = 0; y < b.height; ++y) {
        for (int x = 0; x < b.width; ++x) {
            if (b.rgba[(static_cast<std::size_t>(y) * b.width + x) * 4 + 3] == 0) continue;
            ++c.covered;
            c.minX = std::min(c.minX, x);
            c.maxX = std::max(c.maxX, x);
            c.minY = std::min(c.minY, y);
            c.maxY = std::max(c.maxY, y);
        }
    }
    return c;
}

TEST_F(PlatformRasterTest, PixelsAreWhiteWithStraightAlpha) {
    for (const char* text : {"Hello, world", "Привет, мир… №5 «ёлка»", "Ünïcödé — “quotes” café"}) {
        const TextBitmap b = raster_->rasterizeLine(text, 54);
        ASSERT_TRUE(b.usable()) << text;
        bool sawFull = false;
        for (std::size_t i = 0; i < b.rgba.size(); i += 4) {
            if (b.rgba[i + 3] == 0) {
                ASSERT_EQ(b.rgba[i] | b.rgba[i + 1] | b.rgba[i + 2], 0)
                    << "transparent pixels are all zero";
            } else {
                ASSERT_EQ(b.rgba[i], 255);
                ASSERT_EQ(b.rgba[i + 1], 255);
                ASSERT_EQ(b.rgba[i + 2], 255);
                sawFull = sawFull || b.rgba[i + 3] == 255;
            }
        }
        EXPECT_TRUE(sawFull) << "stems of 54 px text are fully covered: " << text;
        // Antialiased: some partial coverage too.
        bool sawPartial = false;
        for (std::size_t i = 3; i < b.rgba.size(); i += 4)
            sawPartial = sawPartial || (b.rgba[i] > 0 && b.rgba[i] < 255);
        EXPECT_TRUE(sawPartial) << text;
    }
}

TEST_F(PlatformRasterTest, DrawnWidthIsMeasuredPlusFour) {
    for (int px : {12, 27, 54, 100, 240}) {
        for (const char* text : {"W", "Hello, world", "Ты опять опоздал…", "AV To Wa", "x"}) {
            const int measured = raster_->measureLinePx(text, px);
            const TextBitmap b = raster_->rasterizeLine(text, px);
            ASSERT_GT(measured, 0) << text << " @" << px;
            if (!b.usable()) {
                EXPECT_GT(measured + 4, kMaxTextBitmapWidth) << text << " @" << px;
                continue;
            }
            EXPECT_EQ(b.width, measured + 4) << text << " @" << px;
            EXPECT_GT(b.height, px) << "ascent + descent + padding exceed the size";
        }
    }
}

TEST_F(PlatformRasterTest, PenOriginAndBaseline) {
    // Lines whose tallest ink is the same H share their baseline, so letters
    // standing on it end on the same row and a descender goes lower; the pen
    // starts at column 1, so column 0 stays clear for an upright H.
    const Coverage h = coverageOf(raster_->rasterizeLine("H", 54));
    const Coverage hx = coverageOf(raster_->rasterizeLine("Hx", 54));
    const Coverage hp = coverageOf(raster_->rasterizeLine("Hp", 54));
    const Coverage hh = coverageOf(raster_->rasterizeLine("HHHH", 54));
    EXPECT_EQ(h.maxY, hx.maxY);
    EXPECT_EQ(h.maxY, hh.maxY);
    EXPECT_GT(hp.maxY, h.maxY + 5);
    EXPECT_GE(h.minX, 1);
    EXPECT_LE(h.minX, 10);
    EXPECT_GE(h.minY, 1) << "one row of padding above the ascent";
    // The baseline sits near 3/4 of the line's height for a Helvetica-like face.
    const TextBitmap b = raster_->rasterizeLine("H", 54);
    EXPECT_GT(h.maxY, b.height / 2);
    EXPECT_LT(h.maxY, b.height - 5);
}

TEST_F(PlatformRasterTest, AccentsOnCapitalsAreNotCut) {
    // Й is not И: the breve must survive above the capital.
    for (const auto& pair : {std::make_pair("Й", "И"), std::make_pair("Ё", "Е"),
                             std::make_pair("É", "E"), std::make_pair("Å", "A")}) {
        const TextBitmap accented = raster_->rasterizeLine(pair.first, 54);
        const TextBitmap plain = raster_->rasterizeLine(pair.second, 54);
        const Coverage a = coverageOf(accented);
        const Coverage p = coverageOf(plain);
        EXPECT_GE(a.minY, 1) << pair.first << ": nothing touches the top edge";
        EXPECT_GT(a.covered, p.covered + 20) << pair.first;
        EXPECT_GT(a.maxY - a.minY, p.maxY - p.minY + 5)
            << pair.first << ": the accent stands above";
    }
}

TEST_F(PlatformRasterTest, Refusals) {
    const struct {
        const char* what;
        std::string text;
        int px;
    } cases[] = {
        {"empty", "", 20},
        {"size 0", "abc", 0},
        {"negative size", "abc", -3},
        {"stray continuation byte",
         "ab\x80"
         "c",
         20},
        {"cut sequence", "ab\xD0", 20},
        {"overlong", "\xC0\xAF", 20},
        {"surrogate", "\xED\xA0\x80", 20},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", 20},
    };
    for (const auto& c : cases) {
        const TextBitmap b = raster_->rasterizeLine(c.text, c.px);
        EXPECT_EQ(b.width, 0) << c.what;
        EXPECT_EQ(b.height, 0) << c.what;
        EXPECT_TRUE(b.rgba.empty()) << c.what;
        EXPECT_EQ(raster_->measureLinePx(c.text, c.px), -1) << c.what;
    }
}

TEST_F(PlatformRasterTest, SizeLimitsAreInclusive) {
    // Widest line that fits 4096 and one character more.
    std::string line;
    while (raster_->measureLinePx(line + "i", 40) + 4 <= kMaxTextBitmapWidth) line += "i";
    const TextBitmap widest = raster_->rasterizeLine(line, 40);
    ASSERT_TRUE(widest.usable());
    EXPECT_LE(widest.width, kMaxTextBitmapWidth);
    EXPECT_GT(widest.width, kMaxTextBitmapWidth - 20);
    EXPECT_FALSE(raster_->rasterizeLine(line + "ii", 40).usable());

    // Tallest size that fits 512 rows, and the next one up.
    int px = 100;
    while (raster_->rasterizeLine("H", px + 1).usable()) ++px;
    EXPECT_LE(raster_->rasterizeLine("H", px).height, kMaxTextBitmapHeight);
    EXPECT_GT(raster_->rasterizeLine("H", px).height, kMaxTextBitmapHeight - 5);
    EXPECT_GT(raster_->measureLinePx("H", px + 1), 0) << "measuring has no height limit";
}

TEST_F(PlatformRasterTest, MissingCharactersFallBackToAnotherFont) {
    // Characters the Helvetica stand-in lacks are drawn from a font that has
    // them, so they differ from each other instead of all being the same box.
    const TextBitmap check = raster_->rasterizeLine("\u2713", 54);  // check mark
    const TextBitmap arrow = raster_->rasterizeLine("\u21C4", 54);  // arrows
    ASSERT_TRUE(check.usable());
    ASSERT_TRUE(arrow.usable());
    EXPECT_GT(coverageOf(check).covered, 0);
    EXPECT_NE(check.rgba, arrow.rgba);
    // Combining marks stay on their letter: e + U+0301 is about as wide as é.
    EXPECT_NEAR(raster_->measureLinePx("e\u0301", 54), raster_->measureLinePx("\u00e9", 54), 2);
}

TEST_F(PlatformRasterTest, SameInputSameAnswer) {
    const TextBitmap a = raster_->rasterizeLine("Повтор, repeat", 33);
    raster_->rasterizeLine("something else entirely", 71);
    const TextBitmap b = raster_->rasterizeLine("Повтор, repeat", 33);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.rgba, b.rgba);
}

TEST_F(PlatformRasterTest, CoverageIsTheBitmapsAlphaHoweverTheLineWasShaped) {
    // Overlapping glyphs (kerned pairs, a mark over its letter, italic-free
    // ligatures), another font's characters and right-to-left text; drawn
    // straight away, after the wrap shaped the line, again from memory, and
    // after enough other sizes that the raster dropped its faces and glyphs.
    const std::vector<std::string> lines = {"AVATAR To Wa, yes. LT Ty", "café ✓ ⇄ ok",
                                            "Ты опять опоздал… Поезд ушёл в 9:15", "office ffi",
                                            "שלום עולם"};
    for (const std::string& text : lines) {
        for (int px : {13, 54, 108}) {
            const TextBitmap reference = createPlatformRaster()->rasterizeLine(text, px);
            ASSERT_TRUE(reference.usable()) << text;
            std::vector<std::uint8_t> alpha(reference.rgba.size() / 4);
            for (std::size_t i = 0; i < alpha.size(); ++i) {
                alpha[i] = reference.rgba[i * 4 + 3];
                const std::uint8_t white = alpha[i] != 0 ? 255 : 0;
                ASSERT_EQ(reference.rgba[i * 4], white) << text << " @" << px;
            }
            auto raster = createPlatformRaster();
            TextCoverage drawn;
            const auto expectSame = [&](const char* how) {
                EXPECT_EQ(drawn.width, reference.width) << how << " " << text << " @" << px;
                EXPECT_EQ(drawn.height, reference.height) << how << " " << text << " @" << px;
                EXPECT_EQ(drawn.alpha, alpha) << how << " " << text << " @" << px;
            };
            ASSERT_TRUE(raster->rasterizeCoverage(text, px, drawn));
            expectSame("first");
            raster->lineWidths(text, px);
            ASSERT_TRUE(raster->rasterizeCoverage(text, px, drawn));
            expectSame("after the wrap");
            ASSERT_TRUE(raster->rasterizeCoverage(text, px, drawn));
            expectSame("remembered");
            raster->lineWidths(text, px);
            for (int other = 20; other < 50; ++other) raster->measureLinePx("Hg", other);
            ASSERT_TRUE(raster->rasterizeCoverage(text, px, drawn));
            expectSame("after the caches were trimmed");
            ASSERT_TRUE(raster->ISubtitleRaster::rasterizeCoverage(text, px, drawn));
            expectSame("through the bitmap");
        }
    }
    TextCoverage none;
    none.alpha.assign(10, 7);
    EXPECT_FALSE(raster_->rasterizeCoverage("", 54, none));
    EXPECT_FALSE(none.usable());
    EXPECT_FALSE(raster_->rasterizeCoverage("bad \xC3", 54, none));
    EXPECT_FALSE(raster_->rasterizeCoverage("H", 0, none));
}

TEST_F(PlatformRasterTest, PiecesOfALineMeasureAsTheyDoAlone) {
    // Every piece between two character boundaries, from a line shaped once,
    // against the same bytes measured on their own: kerning (AV, To, Wa),
    // Cyrillic, digits and punctuation, marks, another font's characters,
    // a line mixing scripts, and right-to-left text.
    for (const char* line : {"AVATAR To Wa, yes. LT Ty", "Ты опять опоздал… Поезд ушёл в 9:15",
                             "cafe\u0301 \u2713 \u21C4 ok", "Hello мир 42", "שלום עולם"}) {
        for (int px : {13, 54}) {
            const std::string text = line;
            const auto widths = raster_->lineWidths(text, px);
            ASSERT_NE(widths, nullptr);
            std::vector<std::size_t> bounds;
            for (std::size_t i = 0; i <= text.size(); ++i) {
                if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
                    bounds.push_back(i);
            }
            for (std::size_t a = 0; a < bounds.size(); ++a) {
                for (std::size_t b = a + 1; b < bounds.size(); ++b) {
                    const std::string piece = text.substr(bounds[a], bounds[b] - bounds[a]);
                    ASSERT_EQ(widths->widthOf(bounds[a], bounds[b]),
                              raster_->measureLinePx(piece, px))
                        << "'" << piece << "' of '" << text << "' @" << px;
                }
            }
        }
    }
}

#if defined(__linux__)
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
        ASSERT_EQ(line, want) << "after glyph " << n;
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
                ASSERT_EQ(a.alpha, b.alpha) << "'" << line << "' @" << px;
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
#endif

}  // namespace
