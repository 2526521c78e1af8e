/*
 * Checks how subtitle text turns into display lines: it is cut at hard breaks, wrapped to a pixel
 * width, and its style spans are carried along. Widths come from a fixed raster, 10 px a byte
 * unless a test sets another, so the expected breaks can be worked out by hand. The plain tests
 * call the split and the wrap apart, while the styled ones feed the result of the first step into
 * the second. Some tests also read the raster's count of measured bytes, which is why they start
 * with a fresh raster.
 */
#include "render/line_layout.h"

#include <gtest/gtest.h>

#include "fixed_raster.h"

namespace {

using Lines = std::vector<std::string>;

// In these C++ literals a doubled backslash is one byte of text. In the case "a\\\\Nb" the text
// holds two backslashes before N: the second pairs with N as the break, and the first stays at the
// end of its line. When there are more lines than the limit the earliest are dropped, so five
// lines with a limit of 2 give 4 and 5.
TEST(SplitSubtitleLines, HardBreaksAndTrimming) {
    const struct {
        const char* what;
        std::string text;
        std::size_t max;
        Lines lines;
    } cases[] = {
        {"backslash N", "Hello\\NWorld", 64, {"Hello", "World"}},
        {"backslash n", "Hello\\nWorld", 64, {"Hello", "World"}},
        {"escaped backslash before N", "a\\\\Nb", 64, {"a\\", "b"}},
        {"lone backslash at the end", "end\\", 64, {"end\\"}},
        {"other escapes stay", "a\\hb", 64, {"a\\hb"}},
        {"blank runs vanish", "  one \r\n\n\t two\t ", 64, {"one", "two"}},
        {"only space, tab and CR are trimmed", "\va\f", 64, {"\va\f"}},
        {"last lines kept", "1\n2\n3\n4\n5", 2, {"4", "5"}},
        {"zero lines", "a\nb", 0, {}},
        {"empty text", "", 5, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitSubtitleLines(c.text, c.max), c.lines) << c.what;
}

// The counterpart of the split that keeps the last lines: here the earliest survive, and the count
// covers the non-blank lines beyond the limit too. Five lines with a limit of 2 give 1 and 2 and a
// count of 5.
TEST(FirstSubtitleLines, FirstLinesAndHowManyThereAre) {
    const struct {
        const char* what;
        std::string text;
        std::size_t max;
        Lines lines;
        std::size_t found;
    } cases[] = {
        {"first lines kept", "1\n2\n3\n4\n5", 2, {"1", "2"}, 5},
        {"all when they fit", " a \\N b ", 5, {"a", "b"}, 2},
        {"blank lines are not counted", "a\n\n \r\n\tb\n", 1, {"a"}, 2},
        {"zero lines still counts", "a\nb", 0, {}, 2},
        {"empty text", "", 5, {}, 0},
    };
    for (const auto& c : cases) {
        // No case expects 99, so a call that returned without writing the count would fail, the
        // empty text included.
        std::size_t found = 99;
        EXPECT_EQ(firstSubtitleLines(c.text, c.max, found), c.lines) << c.what;
        EXPECT_EQ(found, c.found) << c.what;
    }
}

// At 10 px a byte a 50 px line holds five bytes. The twelve-letter word gives abcde and fghij, and
// its rest, kl, still has room for a space and xy, which makes exactly five.
TEST(WrapSubtitleLines, WordsAndCharacters) {
    const struct {
        const char* what;
        Lines in;
        int width;
        std::size_t max;
        Lines out;
        // Trailing spaces past the cap do not count as text left out, but a tab does. With zero
        // lines or zero width the answer is also false, although nothing of the text is shown.
        bool left;  // text left out
    } cases[] = {
        {"exact fit", {"aa bb cc"}, 50, 64, {"aa bb", "cc"}, false},
        {"long word cut, next word joins",
         {"abcdefghijkl xy"},
         50,
         64,
         {"abcde", "fghij", "kl xy"},
         false},
        {"hard breaks kept", {"aa", "bb"}, 500, 64, {"aa", "bb"}, false},
        {"space runs are one separator", {"  aa    bb  "}, 500, 64, {"aa bb"}, false},
        {"only spaces gives nothing", {"    "}, 500, 64, {}, false},
        {"tab is part of a word", {"aa\tbb cc"}, 50, 64, {"aa\tbb", "cc"}, false},
        {"cap stops at once", {"aaaa bbbb", "cccc", "dddd"}, 40, 2, {"aaaa", "bbbb"}, true},
        {"cap inside a cut word", {"abcdefghijkl"}, 50, 2, {"abcde", "fghij"}, true},
        {"cap on the last line", {"aa", "bb", "   "}, 50, 2, {"aa", "bb"}, false},
        {"a tab after the cap is text", {"aa", "bb", "\t"}, 50, 2, {"aa", "bb"}, true},
        {"zero lines", {"aa"}, 50, 0, {}, false},
        {"zero width", {"aa"}, 0, 5, {}, false},
        {"empty input", {}, 50, 5, {}, false},
    };
    for (const auto& c : cases) {
        FixedWidthRaster raster;
        // Starts as the opposite of the expected answer, so the call has to write it even where it
        // returns no lines.
        bool left = !c.left;
        EXPECT_EQ(wrapSubtitleLines(c.in, c.width, raster, 20, c.max, &left), c.out) << c.what;
        EXPECT_EQ(left, c.left) << c.what;
    }
    // Characters narrower than an eighth of the font size: a line's worth of
    // characters is taken as the most it can show, and the rest is left.
    FixedWidthRaster narrow(1);
    // At 1 px a byte all 30 letters would fit into 50 px, so it is the limit of 22 characters that
    // cuts here, not the width.
    bool left = false;
    EXPECT_EQ(wrapSubtitleLines({std::string(30, 'i')}, 50, narrow, 20, 1, &left),
              Lines{std::string(22, 'i')});
    EXPECT_TRUE(left) << "50 * 8 / 20 + 2 characters are measured";
    // The flag is still true from the call before, so the first pass also shows that false is
    // written. Exactly 22 letters sit on the limit and lose nothing.
    for (const std::string& fits : {std::string(22, 'i'), std::string(22, 'i') + "   "}) {
        EXPECT_EQ(wrapSubtitleLines({fits}, 50, narrow, 20, 1, &left), Lines{std::string(22, 'i')});
        EXPECT_FALSE(left) << "spaces past the cut are no text";
    }
    FixedWidthRaster raster;
    EXPECT_TRUE(wrapSubtitleLines({"aa"}, 50, raster, 0, 5).empty()) << "font size 0";
}

TEST(WrapSubtitleLines, Utf8CharactersAreNeverSplit) {
    FixedWidthRaster raster;  // 10 px a byte: "ж" (2 bytes) is 20 px
    EXPECT_EQ(wrapSubtitleLines({"жжж"}, 45, raster, 20, 64), (Lines{"жж", "ж"}));
    EXPECT_EQ(wrapSubtitleLines({"жa"}, 15, raster, 20, 64), (Lines{"ж", "a"}))
        << "a character wider than the line still gets a line of its own";
    // Each character is 30 px wide against a 25 px line, so each takes a line whole instead of
    // being cut to the two bytes that would fit.
    const Lines three = wrapSubtitleLines({"€€"}, 25, raster, 20, 64);  // 3-byte characters
    EXPECT_EQ(three, (Lines{"€", "€"}));
}

// At the usual 10 px a byte only one letter would fit on a 10 px line. The single joined line
// therefore shows that an unknown width neither breaks lines nor loses text.
TEST(WrapSubtitleLines, UnknownWidths) {
    FixedWidthRaster raster;
    raster.measureAsUnknown = true;  // every measurement is -1
    EXPECT_EQ(wrapSubtitleLines({"aaaaaaaaaa bbbbbbbbbbbbb cc"}, 10, raster, 20, 64),
              (Lines{"aaaaaaaaaa bbbbbbbbbbbbb cc"}))
        << "-1 counts as fitting, so the whole line joins";
}

TEST(WrapSubtitleLines, LongTextCostsWhatTheShownLinesDo) {
    // 10 px a byte, 50 px lines at 20 px: five letters a line.
    const struct {
        const char* what;
        Lines in;
    } cases[] = {
        {"one megabyte-long word", {std::string(1 << 20, 'a')}},
        {"a megabyte of short words", {[] {
             // The text grows by six bytes a turn until it reaches a megabyte. Its pairs fit as
             // "aa bb", which is exactly 50 px.
             std::string s;
             while (s.size() < (1u << 20)) s += "aa bb ";
             return s;
         }()}},
        {"many long lines", Lines(2000, std::string(4096, 'a'))},
    };
    for (const auto& c : cases) {
        FixedWidthRaster raster;
        const Lines out = wrapSubtitleLines(c.in, 50, raster, 20, 64);
        ASSERT_EQ(out.size(), 64u) << c.what;
        for (const std::string& line : out) ASSERT_LE(line.size(), 5u) << c.what;
        // Size checks alone would accept lines of any content, so the first line must also be the
        // start of the input.
        EXPECT_EQ(out.front(), c.in.front().substr(0, out.front().size())) << c.what;
        // Measuring the whole rest of the text for every line would read gigabytes.
        EXPECT_LT(raster.measuredBytes, 200000u) << c.what;
    }
    // What 64 lines show is the same as without the cut.
    FixedWidthRaster raster;
    // The short word has exactly the 320 letters that 64 lines of five can show. In both texts the
    // cap is reached before the b, so both must give the same lines.
    const Lines long1 = wrapSubtitleLines({std::string(1 << 20, 'a') + " b"}, 50, raster, 20, 64);
    const Lines short1 = wrapSubtitleLines({std::string(64 * 5, 'a') + " b"}, 50, raster, 20, 64);
    EXPECT_EQ(long1, Lines(64, "aaaaa"));
    EXPECT_EQ(short1, Lines(64, "aaaaa"));

    // Wide lines (100 letters) of a raster that measures every piece afresh:
    // a line's worth of the word is measured for each line, never the rest
    // of it, and the cut is found without measuring every prefix (either
    // alone would read over a megabyte here).
    FixedWidthRaster wide;
    const Lines cut = wrapSubtitleLines({std::string(1 << 20, 'a')}, 1000, wide, 20, 64);
    ASSERT_EQ(cut.size(), 64u);
    EXPECT_EQ(cut, Lines(64, std::string(100, 'a')));
    // The 64 lines show only 6400 letters, and the budget leaves 6250 measured bytes for each
    // line.
    EXPECT_LT(wide.measuredBytes, 400000u);
}

}  // namespace

// Each display line keeps its share of the cue's styles after the split and
// the wrap, counted from its own first byte; joined spaces keep theirs.
TEST(StyledLineLayout, SpansFollowTheirBytesIntoEachLine) {
    using StyledLines = std::vector<StyledSubtitleLine>;
    // Compares text and spans line by line. The size check comes first because the loop indexes
    // both lists by the length of the first.
    const auto same = [](const StyledLines& a, const StyledLines& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i].text != b[i].text || a[i].spans != b[i].spans) return false;
        return true;
    };
    // Spans are half-open byte ranges, given in the raw text and expected relative to the display
    // line. In "ab cd\nef" the span 3 to 7 covers c, d, the line feed and e, so it becomes 3 to 5
    // on the first line and 0 to 1 on the second. Where spaces collapse, the later bytes move
    // left: 5 to 7 in "ab   cd" becomes 3 to 5, and the joined space stays unstyled.
    const struct {
        const char* what;
        std::string text;
        std::vector<StyleSpan> spans;
        int widthPx;  // 10 px a byte
        StyledLines lines;
    } cases[] = {
        {"plain", "one two", {}, 200, {{"one two", {}}}},
        {"a span across the line feed",
         "ab cd\nef",
         {{3, 7, kStyleItalic}},
         200,
         {{"ab cd", {{3, 5, kStyleItalic}}}, {"ef", {{0, 1, kStyleItalic}}}}},
        {"wrapped inside a span",
         "aa bb cc",
         {{0, 8, kStyleBold}},
         50,
         {{"aa bb", {{0, 5, kStyleBold}}}, {"cc", {{0, 2, kStyleBold}}}}},
        {"spaces collapsed, underline kept across",
         "ab   cd",
         {{0, 7, kStyleUnderline}},
         200,
         {{"ab cd", {{0, 5, kStyleUnderline}}}}},
        {"a style only after the spaces",
         "ab   cd",
         {{5, 7, kStyleStrike}},
         200,
         {{"ab cd", {{3, 5, kStyleStrike}}}}},
        {"trimmed lines shift their spans",
         "  xy\n zw",
         {{2, 3, kStyleItalic}, {6, 8, kStyleBold}},
         200,
         {{"xy", {{0, 1, kStyleItalic}}}, {"zw", {{0, 2, kStyleBold}}}}},
    };
    for (const auto& c : cases) {
        FixedWidthRaster raster(10);
        std::size_t found = 0;
        const StyledLines wrapped = wrapStyledSubtitleLines(
            firstStyledSubtitleLines(c.text, c.spans, 64, found), c.widthPx, raster, 30, 64);
        EXPECT_TRUE(same(wrapped, c.lines)) << c.what;
    }
}

namespace {

// Bold bytes measure twice as wide as plain ones.
class WideBoldRaster : public FixedWidthRaster {
public:
    // Adds 10 px for each bold byte to the plain width, so "aa bb" with bb in bold is 50 + 20 = 70
    // px. The 10 matches the default byte width; with another one bold would no longer be double.
    // Span offsets must be relative to the text passed in.
    int measureStyledLinePx(const std::string& text, const std::vector<StyleSpan>& spans,
                            int fontPx) override {
        int width = measureLinePx(text, fontPx);
        for (const StyleSpan& s : spans)
            if (s.flags & kStyleBold) width += static_cast<int>(s.end - s.begin) * 10;
        return width;
    }
    // Overridden as well, so that the widths handed out for a line are built on this raster and
    // its spans.
    std::unique_ptr<LineWidths> styledLineWidths(const std::string& line,
                                                 const std::vector<StyleSpan>& spans,
                                                 int fontPx) override {
        return std::make_unique<StyledPieceByPieceWidths>(*this, line, spans, fontPx);
    }
};

}  // namespace

// In 60 px the plain "aa bb" takes 50 and fits, while a third word would make 80. With bb in bold
// both "aa bb" and "bb cc" come to 70, so each word ends up alone.
TEST(StyledLineLayout, TheWrapMeasuresWithTheStyles) {
    const struct {
        const char* what;
        std::vector<StyleSpan> spans;
        std::vector<std::string> lines;
    } cases[] = {
        {"plain: 50 of 60 px fit", {}, {"aa bb", "cc"}},
        {"a bold word takes the room of two", {{3, 5, kStyleBold}}, {"aa", "bb", "cc"}},
        {"italic measures as plain here", {{3, 5, kStyleItalic}}, {"aa bb", "cc"}},
    };
    for (const auto& c : cases) {
        WideBoldRaster raster;
        std::size_t found = 0;
        const auto wrapped = wrapStyledSubtitleLines(
            firstStyledSubtitleLines("aa bb cc", c.spans, 64, found), 60, raster, 30, 64);
        std::vector<std::string> texts;
        // Only the texts are compared, since the spans of wrapped lines have their own test above.
        for (const StyledSubtitleLine& line : wrapped) texts.push_back(line.text);
        EXPECT_EQ(texts, c.lines) << c.what;
    }
}
