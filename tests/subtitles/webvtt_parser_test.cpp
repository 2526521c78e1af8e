/*
 * Checks the WebVTT parser by feeding it whole small files as strings and comparing the cues that
 * come back. Two table-driven tests send their rows through one shared checker that looks at
 * times, text, actor and index. The inline style test parses one cue per row instead and renders
 * its spans with styledText, so text and styles are compared as a single string. The last test
 * covers the signature check, which needs no cues. Rows share no state, so a new one can go
 * anywhere in its table.
 */
#include "subtitles/webvtt_parser.h"

#include <gtest/gtest.h>

#include "subtitles/styled_text.h"

namespace {

// Tables fill this by position, so the order of the fields matters: {1, 2.5, "Hello", ""} is
// start, end, text, actor.
struct Expected {
    double start;
    double end;
    // Line breaks inside a cue are written as \n, with none after the last line.
    const char* text;
    // Empty when the cue names no voice. With two voices in a cue the first one counts: <v Anna>
    // followed by <v Boris> gives "Anna".
    const char* actor;
};

void expectCues(const std::string& input, const std::vector<Expected>& expected) {
    const auto cues = parseWebVtt(input);
    // Must stay an ASSERT: the loop below indexes expected by the position in cues, so a surplus
    // cue would read past its end. It leaves only this helper, and the caller goes on with its
    // next row.
    ASSERT_EQ(cues.size(), expected.size());
    for (std::size_t i = 0; i < cues.size(); ++i) {
        EXPECT_DOUBLE_EQ(cues[i].start, expected[i].start);
        EXPECT_DOUBLE_EQ(cues[i].end, expected[i].end);
        EXPECT_EQ(cues[i].text, expected[i].text);
        EXPECT_EQ(cues[i].actor, expected[i].actor);
        // Cues that are dropped use up no number. In the row with backwards times, a minus sign
        // and an empty cue, the one kept at 7 s has index 0, not 3.
        EXPECT_EQ(cues[i].index, i);
    }
}

TEST(ParseWebVtt, Blocks) {
    const struct {
        const char* what;
        std::string input;
        // In the order of the input. An empty list means that parsing must give no cue at all.
        std::vector<Expected> cues;
    } cases[] = {
        {"header only", "WEBVTT\n", {}},
        {"short and long times",
         "WEBVTT - a title\nKind: captions\n\n00:01.000 --> 00:02.500\nHello\n\n"
         "01:00:00.000 --> 01:00:01.000\nLater\n",
         {{1, 2.5, "Hello", ""}, {3600, 3601, "Later", ""}}},
        {"identifiers and settings",
         "WEBVTT\n\nintro-1\n00:01.000 --> 00:02.000 align:start position:10%\nA\nB\n\n"
         "2\n00:03.000 --> 00:04.000\tline:0\nC\n",
         {{1, 2, "A\nB", ""}, {3, 4, "C", ""}}},
        {"NOTE, STYLE and REGION blocks",
         "WEBVTT\n\nNOTE a comment\n00:09.000 --> 00:10.000 is not a cue here\n\n"
         "STYLE\n::cue { color: red }\n\nREGION\nid:fred\n\nNOTE\n\n"
         "00:01.000 --> 00:02.000\nkept\n",
         {{1, 2, "kept", ""}}},
        {"voices give the actor, markup is removed",
         "WEBVTT\n\n00:01.000 --> 00:02.000\n<v Anna>Hi <i>you</i></v>\n<v Boris>Hey\n\n"
         "00:03.000 --> 00:04.000\n<c.loud>Nobody</c> &amp; <00:03.500>me\n",
         {{1, 2, "Hi you\nHey", "Anna"}, {3, 4, "Nobody & me", ""}}},
        {"invalid times and empty cues keep indices dense",
         "WEBVTT\n\n00:05.000 --> 00:04.000\nbackwards\n\n-00:01.000 --> 00:02.000\nminus\n\n"
         "00:01.000 --> 00:02.000\n<i></i>\n\n00:07.000 --> 00:08.000\nkept\n",
         {{7, 8, "kept", ""}}},
        {"an identifier without a timing line",
         "WEBVTT\n\njust words\nmore words\n\n00:01.000 --> 00:02.000\nA\n",
         {{1, 2, "A", ""}}},
        {"CRLF and lone CR",
         "WEBVTT\r\n\r\n00:01.000 --> 00:02.000\r\nA\r\rid\r00:03.000 --> 00:04.000\rB",
         {{1, 2, "A", ""}, {3, 4, "B", ""}}},
        {"braces and backslashes are text",
         "WEBVTT\n\n00:01.000 --> 00:02.000\n{x} a\\Nb\n",
         {{1, 2, "{x} a\\Nb", ""}}},
    };
    for (const auto& c : cases) {
        // Failures are reported at lines inside expectCues, which are the same for all rows; the
        // trace adds the row's name.
        SCOPED_TRACE(c.what);
        expectCues(c.input, c.cues);
    }
}

// Blocks as the W3C WebVTT parser collects them.
TEST(ParseWebVtt, BlockBoundaries) {
    // An arrow line with no text below it gives no cue. So in the row with a second arrow right
    // after the timing line, 1 to 2 s vanishes and only {3, 4, "B"} is left.
    const struct {
        const char* what;
        std::string input;
        std::vector<Expected> cues;
    } cases[] = {
        {"an arrow inside a cue's text starts the next cue",
         "WEBVTT\n\n00:01.000 --> 00:02.000\nA\n00:03.000 --> 00:04.000\nB\n",
         {{1, 2, "A", ""}, {3, 4, "B", ""}}},
        {"a cue right below the signature line",
         "WEBVTT\n00:01.000 --> 00:02.000\nA\n",
         {{1, 2, "A", ""}}},
        {"a cue right below the header's lines",
         "WEBVTT\nKind: captions\nLanguage: en\n00:01.000 --> 00:02.000\nA\n\n"
         "00:03.000 --> 00:04.000\nB\n",
         {{1, 2, "A", ""}, {3, 4, "B", ""}}},
        {"an identifier right below the header is header",
         "WEBVTT\nKind: captions\nid\n00:01.000 --> 00:02.000\nA\n",
         {{1, 2, "A", ""}}},
        {"an arrow on the signature line is part of it",
         "WEBVTT 00:01.000 --> 00:02.000\nNot text\n\n00:03.000 --> 00:04.000\nB\n",
         {{3, 4, "B", ""}}},
        {"a second arrow right after the timing line",
         "WEBVTT\n\nid\n00:01.000 --> 00:02.000\n00:03.000 --> 00:04.000\nB\n",
         {{3, 4, "B", ""}}},
        {"a bad arrow line ends the cue and starts a block without one",
         "WEBVTT\n\n00:01.000 --> 00:02.000\nA\nnot --> a time\nlost\n\n"
         "00:05.000 --> 00:06.000\nC\n",
         {{1, 2, "A", ""}, {5, 6, "C", ""}}},
        {"an arrow as the third line of a block without a cue starts one",
         "WEBVTT\n\nNOTE a comment\nmore comment\n00:01.000 --> 00:02.000\nA\n",
         {{1, 2, "A", ""}}},
        {"the arrow as a block's second line is its timing line",
         "WEBVTT\n\nNOTE\n00:01.000 --> 00:02.000\nA\n",
         {{1, 2, "A", ""}}},
        {"a line of blanks does not end a block",
         "WEBVTT\n \n00:01.000 --> 00:02.000\nA\n \t\nB\n\n00:03.000 --> 00:04.000\nC\n",
         {{1, 2, "A\n\nB", ""}, {3, 4, "C", ""}}},
        {"three digits are a fraction, fewer too",
         "WEBVTT\n\n00:01.5 --> 00:02.250\nA\n",
         {{1.5, 2.25, "A", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectCues(c.input, c.cues);
    }
}

TEST(ParseWebVtt, InlineStylesAndPlacement) {
    const struct {
        const char* what;
        // Joined straight to "00:02.000", so it has to begin with a blank unless it is empty.
        std::string settings;  // after the end time
        std::string lines;
        // The form styledText writes. For "a b\nc", [u:a ][us:b\nc] means bytes 0 to 2 underlined
        // and bytes 2 to 5 underlined and struck through; where the flags change, a new span
        // starts.
        const char* styled;
        // Numbered as on a numeric keypad: 2 is bottom centre and the default, 8 top centre, 9 top
        // right.
        int anchor;
    } cases[] = {
        {"italic voice", "", "<v Anna><i>Hi</i> there", "[i:Hi] there", 2},
        {"inside a class", "", "<c.yellow><b>x</b></c>", "[b:x]", 2},
        {"classed letter tag", "", "<i.loud>x</i>", "[i:x]", 2},
        {"nested over two lines", "", "<u>a <s>b\nc</s></u>", "[u:a ][us:b\nc]", 2},
        {"top line", " line:0", "Top", "Top", 8},
        {"top line in percent", " line:0%", "Top", "Top", 8},
        {"zero written otherwise", " line:00", "Top", "Top", 8},
        {"zero per cent with a fraction", " line:0.0%", "Top", "Top", 8},
        {"a fraction that is not zero", " line:0.5%", "x", "x", 2},
        {"a percent sign alone", " line:%", "x", "x", 2},
        {"top line with its alignment, among other settings", " align:start line:0,start", "x", "x",
         8},
        {"the last line setting counts", " line:0 line:-1", "x", "x", 2},
        {"bottom line", " line:-1", "x", "x", 2},
        {"another line", " line:10%", "x", "x", 2},
        {"horizontal settings do not move it", " position:10% align:left", "x", "x", 2},
        {"a leading anchor is read and removed", "", "{\\an9}Right", "Right", 9},
        {"and wins over the line setting", " line:0", "{\\an1}x", "x", 1},
        {"anything else in braces stays text", "", "{\\i1}x", "{\\i1}x", 2},
        {"an anchor after text stays text", "", "a {\\an8}b", "a {\\an8}b", 2},
    };
    for (const auto& c : cases) {
        const std::vector<SubtitleCue> cues =
            parseWebVtt("WEBVTT\n\n00:01.000 --> 00:02.000" + c.settings + "\n" + c.lines + "\n");
        // Guards the cues[0] reads below. Unlike the one in expectCues, this stops the whole test,
        // so later rows do not run after a failure here.
        ASSERT_EQ(cues.size(), 1u) << c.what;
        // Shows that the settings behind the end time were not read as part of it.
        EXPECT_DOUBLE_EQ(cues[0].end, 2.0) << c.what;
        // Spans that are out of order, empty or past the text make styledText return an "invalid
        // span" message, which matches no row and so fails here.
        EXPECT_EQ(styledText(cues[0]), c.styled) << c.what;
        EXPECT_EQ(cues[0].placement.anchor, c.anchor) << c.what;
    }
}

TEST(LooksLikeWebVtt, FirstWord) {
    // The word alone is enough, with no line end after it.
    EXPECT_TRUE(looksLikeWebVtt("WEBVTT"));
    EXPECT_TRUE(looksLikeWebVtt("WEBVTT\n\n"));
    // Case matters, and in the next check even one line feed before the word is refused.
    EXPECT_FALSE(looksLikeWebVtt("webvtt\n"));
    EXPECT_FALSE(looksLikeWebVtt("\nWEBVTT\n"));
}

}  // namespace
