// Properties of the platform raster, not pictures of particular glyphs:
// they hold for whichever raster the platform has (FreeType on Linux,
// CoreText on macOS). The Linux raster's own workings are tested in
// freetype_raster_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ink_measure.h"
#include "render/line_layout.h"
#include "render/text_raster.h"
#include "support/pixel_compare.h"

namespace {

using inkmeasure::Ink;
using inkmeasure::inkOf;
using inkmeasure::leanOf;

class PlatformRasterTest : public ::testing::Test {
protected:
    void SetUp() override {
        raster_ = createPlatformRaster();
        // A fatal failure in SetUp keeps the test body from running, so the tests can use raster_
        // without checking it for null.
        ASSERT_NE(raster_, nullptr) << "no font stands in for Helvetica; run scripts/setup.sh";
    }
    // GoogleTest builds a new fixture object for each test, so each one gets a raster created for
    // it.
    std::unique_ptr<ISubtitleRaster> raster_;
};

// Bounds and number of the pixels with any alpha at all, however faint. With no such pixel the
// maxima stay at -1, below the minima. Unlike Ink it counts pixels and does not add up their
// alpha.
struct Coverage {
    int minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1;
    long covered = 0;
};

Coverage coverageOf(const TextBitmap& b) {
    Coverage c;
    for (int y = 0; y < b.height; ++y) {
        for (int x = 0; x < b.width; ++x) {
            // Four bytes a pixel with alpha last. In a bitmap 10 wide, column 2 of row 1 has its
            // alpha at (10 + 2) * 4 + 3 = 51.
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

// Straight alpha means the colour is not scaled by the coverage: a half-covered pixel is still 255
// in all three channels, where premultiplied alpha would give about 128.
TEST_F(PlatformRasterTest, PixelsAreWhiteWithStraightAlpha) {
    for (const char* text : {"Hello, world", "Привет, мир… №5 «ёлка»", "Ünïcödé — “quotes” café"}) {
        const TextBitmap b = raster_->rasterizeLine(text, 54);
        ASSERT_TRUE(b.usable()) << text;
        bool sawFull = false;
        for (std::size_t i = 0; i < b.rgba.size(); i += 4) {
            if (b.rgba[i + 3] == 0) {
                // The OR of the three channels is zero only when each of them is.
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
        // Starts at the first alpha byte and steps by four, so it reads alpha only.
        for (std::size_t i = 3; i < b.rgba.size(); i += 4)
            sawPartial = sawPartial || (b.rgba[i] > 0 && b.rgba[i] < 255);
        EXPECT_TRUE(sawPartial) << text;
    }
}

// Whoever lays out by the measured width relies on the bitmap being exactly four columns wider, at
// small and large sizes alike and with kerned pairs such as AV and To.
TEST_F(PlatformRasterTest, DrawnWidthIsMeasuredPlusFour) {
    for (int px : {12, 27, 54, 100, 240}) {
        for (const char* text : {"W", "Hello, world", "Ты опять опоздал…", "AV To Wa", "x"}) {
            const int measured = raster_->measureLinePx(text, px);
            const TextBitmap b = raster_->rasterizeLine(text, px);
            ASSERT_GT(measured, 0) << text << " @" << px;
            // Long text at a large size may be too wide to draw, yet its measurement must still be
            // positive. Excess width is the only refusal accepted here, so an unusable bitmap of a
            // line that would have fitted fails.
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
    // The descender of p has to reach more than five rows below the H, so a one-row difference
    // from antialiasing is not enough.
    EXPECT_GT(hp.maxY, h.maxY + 5);
    EXPECT_GE(h.minX, 1);
    // Leaves up to nine columns after the pen's start for the blank space a font puts to the left
    // of the H.
    EXPECT_LE(h.minX, 10);
    EXPECT_GE(h.minY, 1) << "one row of padding above the ascent";
    // The baseline sits near 3/4 of the line's height for a Helvetica-like face.
    const TextBitmap b = raster_->rasterizeLine("H", 54);
    // The last row of an H is the row on the baseline. It must lie in the lower half and still
    // leave room beneath it for descenders.
    EXPECT_GT(h.maxY, b.height / 2);
    EXPECT_LT(h.maxY, b.height - 5);
}

// Each pair is a capital with and without its mark, drawn at the same size, so what differs is the
// mark.
TEST_F(PlatformRasterTest, AccentsOnCapitalsAreNotCut) {
    // Й is not И: the breve must survive above the capital.
    for (const auto& pair : {std::make_pair("Й", "И"), std::make_pair("Ё", "Е"),
                             std::make_pair("É", "E"), std::make_pair("Å", "A")}) {
        const TextBitmap accented = raster_->rasterizeLine(pair.first, 54);
        const TextBitmap plain = raster_->rasterizeLine(pair.second, 54);
        const Coverage a = coverageOf(accented);
        const Coverage p = coverageOf(plain);
        EXPECT_GE(a.minY, 1) << pair.first << ": nothing touches the top edge";
        // More pixels alone could come from a heavier letter shape, so the next check also asks
        // for over five more rows of ink. A mark clipped at the top would fail that one.
        EXPECT_GT(a.covered, p.covered + 20) << pair.first;
        EXPECT_GT(a.maxY - a.minY, p.maxY - p.minY + 5)
            << pair.first << ": the accent stands above";
    }
}

// A refusal has one form for drawing, an empty bitmap of size 0 by 0, and one for measuring, -1.
// Empty text counts as a refusal too and does not measure as 0.
TEST_F(PlatformRasterTest, Refusals) {
    // The text with the stray byte is written as two literals because a hex escape takes every hex
    // digit that follows, and c is one. In the cut sequence D0 opens a two-byte character whose
    // second byte never comes.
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
    // The loop stopped when one more letter would pass the limit with the four padding columns
    // counted in, so this line must still be drawn.
    const TextBitmap widest = raster_->rasterizeLine(line, 40);
    ASSERT_TRUE(widest.usable());
    EXPECT_LE(widest.width, kMaxTextBitmapWidth);
    // The line grew one narrow letter at a time, so it has to end within 20 columns of the limit.
    // A larger gap would mean lines are refused too early.
    EXPECT_GT(widest.width, kMaxTextBitmapWidth - 20);
    EXPECT_FALSE(raster_->rasterizeLine(line + "ii", 40).usable());

    // Tallest size that fits 512 rows, and the next one up.
    int px = 100;
    while (raster_->rasterizeLine("H", px + 1).usable()) ++px;
    EXPECT_LE(raster_->rasterizeLine("H", px).height, kMaxTextBitmapHeight);
    // The size was raised one pixel at a time until drawing was refused, so the last accepted
    // height must be close to the limit and not merely below it.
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
    // Two missing characters would both come out as the same box with equal bytes, so a difference
    // shows that real glyphs were found.
    EXPECT_NE(check.rgba, arrow.rgba);
    // Combining marks stay on their letter: e + U+0301 is about as wide as é.
    EXPECT_NEAR(raster_->measureLinePx("e\u0301", 54), raster_->measureLinePx("\u00e9", 54), 2);
}

TEST_F(PlatformRasterTest, CyrillicLettersAreDrawnNotBoxes) {
    // A letter no font offers comes out as the same box every time; every
    // Cyrillic letter must be a picture of its own.
    std::vector<std::string> letters;
    // This range is 64 letters without Ё and ё, which lie outside it in Unicode and are added
    // below, for 66 in all.
    for (char32_t c = 0x410; c <= 0x44F; ++c) {
        // Encodes the code point as two UTF-8 bytes, which holds from 0x80 to 0x7FF. For 0x416,
        // 0x416 >> 6 is 0x10 and gives D0, and the low six bits 0x16 give 96, which is Ж.
        letters.push_back(
            {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))});
    }
    letters.push_back("Ё");
    letters.push_back("ё");
    // A private-use character that fonts are not expected to have, so its picture stands for the
    // box. It may also come back unusable, hence the check before comparing.
    const TextBitmap missing = raster_->rasterizeLine("\U0010FFFD", 40);
    // A set drops duplicates, so its size equals the number of letters only if no two pictures
    // have the same bytes. This catches a shared box even when the sample of a missing character
    // could not be drawn.
    std::set<std::vector<std::uint8_t>> pictures;
    for (const std::string& letter : letters) {
        const TextBitmap b = raster_->rasterizeLine(letter, 40);
        ASSERT_TRUE(b.usable()) << letter;
        EXPECT_GT(coverageOf(b).covered, 20) << letter;
        if (missing.usable()) {
            EXPECT_NE(b.rgba, missing.rgba) << letter << " is drawn as a box";
        }
        pictures.insert(b.rgba);
    }
    EXPECT_EQ(pictures.size(), letters.size()) << "some letters share one picture";
}

TEST_F(PlatformRasterTest, WrappedLinesFitAndKeepEveryWord) {
    const struct {
        const char* text;
        int widthPx;
        int px;
    } cases[] = {
        {"Ты опять опоздал, а поезд ушёл в девять пятнадцать", 300, 27},
        {"The quick brown fox jumps over the lazy dog again and again", 260, 27},
        {"Hello мир, это Quillmark: subtitles over picture", 200, 33},
        {"Тихо. Слышишь? Нет.", 340, 54},
    };
    for (const auto& c : cases) {
        // The limit of 20 lines is far more than these texts need, so a word that is missing below
        // was lost by the wrap and not by the cap.
        const std::vector<std::string> lines =
            wrapSubtitleLines({c.text}, c.widthPx, *raster_, c.px, 20);
        // A text that fitted on one line would pass the checks below without testing any break.
        ASSERT_GT(lines.size(), 1u) << c.text << " is wider than " << c.widthPx;
        std::string joined;
        for (const std::string& line : lines) {
            EXPECT_LE(raster_->measureLinePx(line, c.px), c.widthPx) << "'" << line << "'";
            // The source texts have single spaces between words. Joining the lines with one space
            // gives the text back only if the breaks fell on spaces; a cut inside a word would
            // leave an extra space.
            joined += (joined.empty() ? "" : " ") + line;
        }
        EXPECT_EQ(joined, c.text) << "every word, in order, cut only at spaces";
    }
}

TEST_F(PlatformRasterTest, SameInputSameAnswer) {
    const TextBitmap a = raster_->rasterizeLine("Повтор, repeat", 33);
    // The result is dropped on purpose. Other text at another size goes through the raster so that
    // anything it remembers has a chance to disturb the repeat.
    raster_->rasterizeLine("something else entirely", 71);
    const TextBitmap b = raster_->rasterizeLine("Повтор, repeat", 33);
    EXPECT_EQ(a.width, b.width);
    EXPECT_TRUE(testpixels::samePixels(b.rgba, a.rgba, a.width));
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
            // Made by a raster of its own, used for this one call, so the reference cannot depend
            // on earlier drawing.
            const TextBitmap reference = createPlatformRaster()->rasterizeLine(text, px);
            ASSERT_TRUE(reference.usable()) << text;
            std::vector<std::uint8_t> alpha(reference.rgba.size() / 4);
            for (std::size_t i = 0; i < alpha.size(); ++i) {
                alpha[i] = reference.rgba[i * 4 + 3];
                // Wherever there is alpha the red channel is 255, otherwise 0. This confirms that
                // the alpha taken out here holds all the bitmap has to say.
                const std::uint8_t white = alpha[i] != 0 ? 255 : 0;
                ASSERT_EQ(reference.rgba[i * 4], white) << text << " @" << px;
            }
            auto raster = createPlatformRaster();
            // The same object receives each drawing below, so every call must replace what the one
            // before it left there. The lambda captures it by reference and reads the latest
            // result.
            TextCoverage drawn;
            const auto expectSame = [&](const char* how) {
                EXPECT_EQ(drawn.width, reference.width) << how << " " << text << " @" << px;
                EXPECT_EQ(drawn.height, reference.height) << how << " " << text << " @" << px;
                EXPECT_TRUE(testpixels::samePixels(drawn.alpha, alpha, reference.width, 1))
                    << how << " " << text << " @" << px;
            };
            ASSERT_TRUE(raster->rasterizeCoverage(text, px, drawn));
            expectSame("first");
            // The widths are thrown away; the call is here because it shapes the line as the wrap
            // would before drawing.
            raster->lineWidths(text, px);
            ASSERT_TRUE(raster->rasterizeCoverage(text, px, drawn));
            expectSame("after the wrap");
            ASSERT_TRUE(raster->rasterizeCoverage(text, px, drawn));
            expectSame("remembered");
            raster->lineWidths(text, px);
            // Thirty sizes, 20 to 49, none of them among the tested 13, 54 and 108, so the loop
            // itself never brings back the size that is drawn next.
            for (int other = 20; other < 50; ++other) raster->measureLinePx("Hg", other);
            ASSERT_TRUE(raster->rasterizeCoverage(text, px, drawn));
            expectSame("after the caches were trimmed");
            // The qualified name bypasses the override and runs the base class's version, which
            // has to agree with the platform's own.
            ASSERT_TRUE(raster->ISubtitleRaster::rasterizeCoverage(text, px, drawn));
            expectSame("through the bitmap");
        }
    }
    TextCoverage none;
    // Filled with old bytes first, so the refused call has to leave a coverage that does not pass
    // as usable.
    none.alpha.assign(10, 7);
    EXPECT_FALSE(raster_->rasterizeCoverage("", 54, none));
    EXPECT_FALSE(none.usable());
    EXPECT_FALSE(raster_->rasterizeCoverage("bad \xC3", 54, none));
    EXPECT_FALSE(raster_->rasterizeCoverage("H", 0, none));
}

// The byte offsets where the text's characters start, and its end.
std::vector<std::size_t> characterBounds(const std::string& text) {
    std::vector<std::size_t> bounds;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // UTF-8 continuation bytes have 10 as their top two bits, which the mask 0xC0 isolates.
        // For "aж", bytes 61 D0 B6, the bounds are 0, 1 and 3. Empty text gives the single bound
        // 0.
        if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            bounds.push_back(i);
    }
    return bounds;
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
            // One object answers for all pieces of the line, and the wrap relies on its answers
            // being the same as separate measurements.
            const auto widths = raster_->lineWidths(text, px);
            ASSERT_NE(widths, nullptr);
            const std::vector<std::size_t> bounds = characterBounds(text);
            for (std::size_t a = 0; a < bounds.size(); ++a) {
                // A line of n characters has n * (n + 1) / 2 pieces: the 12 characters of "Hello
                // мир 42" give 78. A combining mark counts as a character here, so it is also
                // measured apart from its letter.
                for (std::size_t b = a + 1; b < bounds.size(); ++b) {
                    const std::string piece = text.substr(bounds[a], bounds[b] - bounds[a]);
                    // An ASSERT ends the test at the first mismatch, where an EXPECT could report
                    // one for very many pieces.
                    ASSERT_EQ(widths->widthOf(bounds[a], bounds[b]),
                              raster_->measureLinePx(piece, px))
                        << "'" << piece << "' of '" << text << "' @" << px;
                }
            }
        }
    }
}

// Draws with spans and returns the coverage. The check inside is an EXPECT because a GoogleTest
// ASSERT cannot be used in a function that returns a value, so after a failure the caller still
// goes on with whatever the coverage holds.
TextCoverage styled(ISubtitleRaster& r, const std::string& text, std::vector<StyleSpan> spans,
                    int px) {
    TextCoverage c;
    EXPECT_TRUE(r.rasterizeStyledCoverage(text, spans, px, c)) << text;
    return c;
}

// One span over the full text. Offsets count bytes, not letters, so for "Жирный" it runs from 0 to
// 12.
std::vector<StyleSpan> whole(const std::string& text, std::uint8_t flags) {
    return {{0, static_cast<std::uint32_t>(text.size()), flags}};
}

TEST_F(PlatformRasterTest, WithoutSpansStyledCallsGiveThePlainAnswers) {
    for (const char* line :
         {"AVATAR To Wa, yes.", "Ты опять опоздал… Поезд ушёл", "café ✓ ⇄ ok", "שלום עולם", "x"}) {
        for (int px : {13, 27, 54, 108}) {
            const std::string text = line;
            // Two rasters, so the styled calls cannot be answered from what the plain ones left in
            // memory.
            const auto plainRaster = createPlatformRaster();
            const auto styledRaster = createPlatformRaster();
            TextCoverage plain, drawn;
            ASSERT_TRUE(plainRaster->rasterizeCoverage(text, px, plain)) << text;
            ASSERT_TRUE(styledRaster->rasterizeStyledCoverage(text, {}, px, drawn)) << text;
            EXPECT_EQ(drawn.width, plain.width) << text << " @" << px;
            EXPECT_EQ(drawn.height, plain.height) << text << " @" << px;
            EXPECT_EQ(drawn.alpha, plain.alpha) << text << " @" << px;
            EXPECT_EQ(styledRaster->measureStyledLinePx(text, {}, px),
                      plainRaster->measureLinePx(text, px))
                << text << " @" << px;
            const auto plainWidths = plainRaster->lineWidths(text, px);
            const auto styledWidths = styledRaster->styledLineWidths(text, {}, px);
            ASSERT_NE(styledWidths, nullptr);
            for (std::size_t end = 1; end <= text.size(); ++end) {
                // Skips ends that fall inside a character, since a width is asked only up to a
                // character boundary. The length check lets the end of the text through.
                if (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
                    continue;
                EXPECT_EQ(styledWidths->widthOf(0, end), plainWidths->widthOf(0, end))
                    << text << " up to " << end << " @" << px;
            }
        }
    }
    TextCoverage none;
    // The span belongs to another text and reaches past the end of the empty one; the call must
    // still refuse.
    EXPECT_FALSE(raster_->rasterizeStyledCoverage("", whole("x", kStyleBold), 54, none));
    EXPECT_FALSE(
        raster_->rasterizeStyledCoverage("bad \xC3", whole("bad \xC3", kStyleBold), 54, none));
    EXPECT_FALSE(raster_->rasterizeStyledCoverage("H", whole("H", kStyleItalic), 0, none));
    EXPECT_EQ(raster_->measureStyledLinePx("bad \xC3", whole("bad \xC3", kStyleBold), 54), -1);
}

// leanOf compares the mean columns of the top and bottom quarters, whose centres are three
// quarters of the height apart. A stem with slope s therefore gives about 0.75 * s, and the bound
// of 0.08 asks for a slope near 0.11, about 6 degrees. The letters are plain stems because round
// or lopsided ones would shift the means by their shape.
TEST_F(PlatformRasterTest, ItalicRunsLeanAndPlainOnesStandUpright) {
    const int px = 80;
    for (const char* letters : {"l", "I", "lI", "Il"}) {
        const std::string text = letters;
        const TextCoverage plain = styled(*raster_, text, {}, px);
        const TextCoverage italic = styled(*raster_, text, whole(text, kStyleItalic), px);
        EXPECT_LT(std::abs(leanOf(plain, 0, plain.width)), 0.03) << text;
        EXPECT_GT(leanOf(italic, 0, italic.width), 0.08) << text << " italic";
    }
    // In one line: the plain letters stay upright beside the italic ones.
    const std::string line = "ll ll";
    const TextCoverage mixed = styled(*raster_, line, {{3, 5, kStyleItalic}}, px);
    // The column where the italic pair's pen starts: the width of the plain part plus one, as the
    // pen begins at column 1. Columns before it are judged as plain, the rest as italic.
    const int split = raster_->measureLinePx("ll ", px) + 1;
    EXPECT_LT(std::abs(leanOf(mixed, 0, split)), 0.03);
    EXPECT_GT(leanOf(mixed, split, mixed.width), 0.08);
}

TEST_F(PlatformRasterTest, BoldRunsAreHeavierAndWider) {
    const int px = 54;
    for (const char* word : {"Heavy", "Жирный", "mmm"}) {
        const std::string text = word;
        const TextCoverage plain = styled(*raster_, text, {}, px);
        const TextCoverage bold = styled(*raster_, text, whole(text, kStyleBold), px);
        // Asks for over a fifth more alpha than the plain word has. Alpha is summed, not pixels
        // counted, so thicker stems and darker edges both add to it.
        EXPECT_GT(inkOf(bold).total, inkOf(plain).total * 6 / 5) << text;
        EXPECT_GT(bold.width, plain.width) << text;

        EXPECT_EQ(bold.width, raster_->measureStyledLinePx(text, whole(text, kStyleBold), px) + 4)
            << text << ": drawn as wide as measured";
    }
}

TEST_F(PlatformRasterTest, UnderlineAndStrikeLieWhereTheyBelongUnderTheirRunOnly) {
    // Letters without descenders, so the plain ink's lowest row is the
    // baseline's; x-only text, so its ink spans the x-height.
    const int px = 54;
    // Byte ranges of the run that gets the line. In "line Under line" it is 5 to 10, just the
    // middle word, so both ends of the band can be checked against neighbours.
    const struct {
        const char* text;
        std::uint32_t begin, end;
        std::uint8_t flag;
    } cases[] = {
        {"Under line", 0, 5, kStyleUnderline},
        {"line Under line", 5, 10, kStyleUnderline},
        {"xxxxx xxx", 0, 5, kStyleStrike},
        {"xxx xxxxx xxx", 4, 9, kStyleStrike},
        {"Bold line", 0, 4, kStyleUnderline | kStyleBold},
        {"xxxxx xxx", 0, 5, kStyleStrike | kStyleItalic},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        // Keeps only the flags that change the letters. The reference is drawn with these, so
        // underlined bold is compared with bold, and the pixels that differ belong to the line
        // alone.
        const std::uint8_t face = c.flag & (kStyleItalic | kStyleBold);
        const std::vector<StyleSpan> faceOnly =
            face != 0 ? std::vector<StyleSpan>{{c.begin, c.end, face}} : std::vector<StyleSpan>{};
        const TextCoverage plain = styled(*raster_, text, faceOnly, px);
        const TextCoverage lined = styled(*raster_, text, {{c.begin, c.end, c.flag}}, px);
        // Both drawings must have the same size, as the loops below use one index for both.
        ASSERT_EQ(lined.width, plain.width) << text;
        ASSERT_EQ(lined.height, plain.height) << text;
        // Where the run's pen starts and ends.
        const auto penAt = [&](std::uint32_t byte) {
            // Empty text measures as -1, so without this case a run at the start would have its
            // pen at column 0 instead of 1.
            if (byte == 0) return 1;
            const std::vector<StyleSpan> head = face != 0 && byte > c.begin
                                                    ? std::vector<StyleSpan>{{c.begin, byte, face}}
                                                    : std::vector<StyleSpan>{};
            return 1 + raster_->measureStyledLinePx(text.substr(0, byte), head, px);
        };
        const int x0 = penAt(c.begin), x1 = penAt(c.end);
        int top = -1, bottom = -1;
        for (int y = 0; y < lined.height; ++y) {
            for (int x = 0; x < lined.width; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * lined.width + x;
                // Letters already at full alpha hide the line where they cross it, so the band's
                // rows are found from the pixels around them.
                if (lined.alpha[i] == plain.alpha[i]) continue;
                EXPECT_GE(x, x0 - 1) << text << ": nothing added before the run";
                EXPECT_LE(x, x1 + 1) << text << ": nothing added after the run";
                if (top < 0) top = y;
                bottom = y;
            }
        }
        ASSERT_GE(top, 0) << text << ": a line is drawn";
        // At 54 px this allows a band of at most five rows.
        EXPECT_LE(bottom - top + 1, std::max(2, px / 10)) << text << ": a thin band";
        for (int y = top; y <= bottom; ++y) {
            // One column at each end of the run is left out, because the ends of the pen's path
            // need not fall on whole pixels.
            for (int x = x0 + 1; x < x1 - 1; ++x)
                EXPECT_EQ(lined.alpha[static_cast<std::size_t>(y) * lined.width + x], 255)
                    << text << ": a solid band across the run, row " << y << " column " << x;
        }
        // Taken from the drawing without the line and only between the run's columns, so neither
        // the band nor the neighbouring words shift the bounds.
        const Ink letters = inkOf(plain, x0, x1);
        if ((c.flag & kStyleUnderline) != 0) {
            EXPECT_GT(top, letters.maxY) << text << ": below the baseline";
            EXPECT_LT(bottom, lined.height) << text;
        } else {
            const int xHeight = letters.maxY - letters.minY + 1;
            // The strike must have its middle between a quarter and three quarters of the height
            // of the x, measured from its top row.
            const double middle = (top + bottom) / 2.0;
            EXPECT_GT(middle, letters.minY + xHeight * 0.25) << text << ": through the middle";
            EXPECT_LT(middle, letters.minY + xHeight * 0.75) << text << ": through the middle";
        }
    }
}

// Widths of a line cut at its spans' ends, each part measured alone.
int sumOfParts(ISubtitleRaster& r, const std::string& text, const std::vector<StyleSpan>& spans,
               int px) {
    // Both ends of the text are cuts too, so parts outside any span are measured as well. For
    // "half bold and half" the cuts are 0, 2, 7, 12, 16 and 18, which makes five parts.
    std::vector<std::size_t> cuts = {0, text.size()};
    for (const StyleSpan& s : spans) {
        cuts.push_back(s.begin);
        cuts.push_back(s.end);
    }
    // The sort is needed first because std::unique removes only neighbouring duplicates. A
    // repeated cut would make an empty part, and that measures as -1.
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    int sum = 0;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        std::vector<StyleSpan> part;
        for (const StyleSpan& s : spans) {
            // With cuts at each span's ends a span either covers a part fully or misses it, so no
            // clipping is needed. Its offsets then start from 0, as the part is measured as a text
            // of its own.
            if (s.begin <= cuts[i] && s.end >= cuts[i + 1])
                part.push_back({0, static_cast<std::uint32_t>(cuts[i + 1] - cuts[i]), s.flags});
        }
        sum += r.measureStyledLinePx(text.substr(cuts[i], cuts[i + 1] - cuts[i]), part, px);
    }
    return sum;
}

// Splitting a word into runs must not move the letters that follow. In "Подчёркнутый" the first
// run ends at byte 10, after five two-byte letters, and the next begins there.
TEST_F(PlatformRasterTest, ARunBoundaryInsideAWordKeepsThePen) {
    const struct {
        const char* text;
        std::vector<StyleSpan> spans;
    } cases[] = {
        {"Wonderful", {{0, 6, kStyleBold}}},
        {"unbelievable", {{2, 6, kStyleItalic}}},
        {"Подчёркнутый", {{0, 10, kStyleBold | kStyleItalic}, {10, 24, kStyleUnderline}}},
        {"half bold and half", {{2, 7, kStyleBold}, {12, 16, kStyleItalic | kStyleStrike}}},
    };
    for (const auto& c : cases) {
        for (int px : {27, 54}) {
            const std::string text = c.text;
            const int width = raster_->measureStyledLinePx(text, c.spans, px);
            // Each part is a whole number of pixels, so their sum may be slightly off the width of
            // the line measured in one go; two pixels are allowed.
            EXPECT_NEAR(width, sumOfParts(*raster_, text, c.spans, px), 2) << text << " @" << px;
            const TextCoverage drawn = styled(*raster_, text, c.spans, px);
            EXPECT_EQ(drawn.width, width + 4) << text << " @" << px;
        }
    }
}

TEST_F(PlatformRasterTest, CyrillicInItalicAndBoldIsDrawnNotBoxes) {
    TextCoverage missing;
    // The return value is ignored because the raster may refuse this character, and usable() tells
    // later whether there is a box to compare with.
    raster_->rasterizeStyledCoverage("\U0010FFFD", whole("\U0010FFFD", kStyleItalic), 40, missing);
    for (const std::uint8_t flags : {std::uint8_t{kStyleItalic}, std::uint8_t{kStyleBold},
                                     std::uint8_t{kStyleItalic | kStyleBold}}) {
        // A new set for each style, so pictures are compared within one style only.
        std::set<std::vector<std::uint8_t>> pictures;
        int letters = 0;
        for (char32_t c = 0x410; c <= 0x44F; ++c, ++letters) {
            const std::string letter = {static_cast<char>(0xC0 | (c >> 6)),
                                        static_cast<char>(0x80 | (c & 0x3F))};
            const TextCoverage drawn = styled(*raster_, letter, whole(letter, flags), 40);
            const TextCoverage plain = styled(*raster_, letter, {}, 40);
            ASSERT_TRUE(drawn.usable()) << letter;
            // The ink must exceed that of twenty fully covered pixels, 5100 in summed alpha.
            EXPECT_GT(inkOf(drawn).total, 20 * 255) << letter;
            // Catches a style that was dropped without notice: a letter missing from the italic or
            // bold face and drawn from the plain one would match it exactly.
            EXPECT_NE(drawn.alpha, plain.alpha) << letter << " is drawn in its style";
            if (missing.usable()) {
                EXPECT_NE(drawn.alpha, missing.alpha) << letter << " is a box";
            }
            pictures.insert(drawn.alpha);
        }
        EXPECT_EQ(pictures.size(), static_cast<std::size_t>(letters))
            << "some letters share one picture, flags " << int(flags);
    }
}

TEST_F(PlatformRasterTest, PiecesOfAStyledLineMeasureAsTheyDoAlone) {
    const struct {
        const char* text;
        // The Cyrillic spans do not all fall on character boundaries: 3, 14 and 29 are the second
        // bytes of ы, ь and л. The line and its pieces must treat such a character alike.
        std::vector<StyleSpan> spans;
    } cases[] = {
        {"Wonderful bold words", {{0, 6, kStyleBold}, {10, 14, kStyleItalic}}},
        {"Ты опять опоздал", {{3, 14, kStyleItalic | kStyleUnderline}, {20, 29, kStyleBold}}},
        {"AVATAR To Wa", {{1, 4, kStyleBold | kStyleItalic}, {7, 12, kStyleStrike}}},
    };
    for (const auto& c : cases) {
        for (int px : {13, 54}) {
            const std::string text = c.text;
            const auto widths = raster_->styledLineWidths(text, c.spans, px);
            ASSERT_NE(widths, nullptr);
            const std::vector<std::size_t> bounds = characterBounds(text);
            for (std::size_t a = 0; a < bounds.size(); ++a) {
                for (std::size_t b = a + 1; b < bounds.size(); ++b) {
                    std::vector<StyleSpan> piece;
                    for (const StyleSpan& s : c.spans) {
                        // Clips the span to the piece and then counts from the piece's start. For
                        // the piece 4 to 12 of "Wonderful bold words", the span 0 to 6 becomes 0
                        // to 2 and 10 to 14 becomes 6 to 8.
                        const std::size_t from = std::max<std::size_t>(s.begin, bounds[a]);
                        const std::size_t to = std::min<std::size_t>(s.end, bounds[b]);
                        // A span outside the piece ends up with from not below to and is skipped.
                        // Otherwise a span ending before the piece would make the unsigned
                        // subtraction wrap around.
                        if (from < to)
                            piece.push_back({static_cast<std::uint32_t>(from - bounds[a]),
                                             static_cast<std::uint32_t>(to - bounds[a]), s.flags});
                    }
                    const std::string part = text.substr(bounds[a], bounds[b] - bounds[a]);
                    ASSERT_EQ(widths->widthOf(bounds[a], bounds[b]),
                              raster_->measureStyledLinePx(part, piece, px))
                        << "'" << part << "' of '" << text << "' @" << px;
                }
            }
        }
    }
}

}  // namespace
