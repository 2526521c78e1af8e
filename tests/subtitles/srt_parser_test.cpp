/*
 * Feeds SubRip text held in string literals to the parser and compares the cues that come out:
 * times, text, styles, anchor and index. The larger tests are tables whose rows pair an input with
 * its expected result, and three of them share one checker. Together they settle where a cue ends,
 * which lines count as timing lines and how odd times and markup are treated, before the last
 * tests turn to file order and to huge or binary input. Rejected blocks vanish without an error,
 * so they show up only as cues that are absent.
 */
#include "subtitles/srt_parser.h"

#include <gtest/gtest.h>

#include "subtitles/styled_text.h"

namespace {

// Times are in seconds, as in the parsed cues: 1:30 is 90.0.
struct Expected {
    double start;
    double end;
    const char* text;
};

// The fatal size check leaves only this helper: it returns before the loop can index past the
// shorter list, and the caller's table goes on with its next row. The input is printed with most
// failures because the line numbers reported are the same for each row.
void expectCues(const std::string& input, const std::vector<Expected>& expected) {
    const std::vector<SubtitleCue> cues = parseSrt(input);
    ASSERT_EQ(cues.size(), expected.size()) << input;
    for (size_t i = 0; i < cues.size(); ++i) {
        EXPECT_DOUBLE_EQ(cues[i].start, expected[i].start) << input;
        EXPECT_DOUBLE_EQ(cues[i].end, expected[i].end) << input;
        EXPECT_EQ(cues[i].text, expected[i].text) << input;
        EXPECT_EQ(cues[i].actor, "");
        // A dropped block leaves no gap: when the first block ends before it starts, the second
        // one gets index 0.
        EXPECT_EQ(cues[i].index, i) << "indices count accepted cues only";
    }
}

// A valid timing line ends the cue above it and takes back a number directly above: in A, 2,
// timing line, the 2 is the next cue's index and not text. With no blank line before it, an
// invalid one such as 00:00:09,000 --> 00:00:08,000 stays in the text. A cue is kept only if it
// ends after it starts and some text is left after cleaning, so one that holds just {\an8} is
// dropped.
TEST(ParseSrt, Blocks) {
    const struct {
        const char* what;
        // Times may leave out fields from the left but need at least one colon: 1:30 --> 1:40
        // gives 90 to 100 s, while 5 --> 6 is dropped together with its text C.
        std::string input;
        // An empty list means that the input yields no cue at all. That covers 1e400:00:00 too,
        // which is too large for a double and is refused like inf and nan.
        std::vector<Expected> cues;
    } cases[] = {
        {"empty", "", {}},
        {"no arrow", "1\nHello\n\n", {}},
        {"one cue", "1\n00:00:01,000 --> 00:00:02,500\nHello\n", {{1.0, 2.5, "Hello"}}},
        {"CRLF", "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\n\r\n", {{1.0, 2.5, "Hello"}}},
        {"end before start",
         "1\n00:00:05,000 --> 00:00:04,000\nText\n\n2\n00:00:06,000 --> 00:00:07,000\nB\n",
         {{6.0, 7.0, "B"}}},
        {"end equals start", "00:00:05,000 --> 00:00:05,000\nText\n", {}},
        {"short forms",
         "00:00:01.500 --> 00:00:03\nA\n\n1:30 --> 1:40\nB\n\n5 --> 6\nC\n",
         {{1.5, 3.0, "A"}, {90.0, 100.0, "B"}}},
        {"tags and indent",
         "00:00:01,000 --> 00:00:02,000\nLine one\n  {\\i1}Line two{\\i0}\n",
         {{1, 2, "Line one\nLine two"}}},
        {"escapes", "00:00:01,000 --> 00:00:02,000\nA\\Nb and\\hc\n", {{1, 2, "A\nb and c"}}},
        {"line that cleans to nothing",
         "00:00:01,000 --> 00:00:02,000\nA\n{\\an8}\nB\n",
         {{1, 2, "A\n\nB"}}},
        {"cue of only a tag is dropped",
         "00:00:01,000 --> 00:00:02,000\n{\\an8}\n\n00:00:03,000 --> 00:00:04,000\nX\n",
         {{3, 4, "X"}}},
        {"a timing line ends the cue before it, taking its index line",
         "1\n00:00:01,000 --> 00:00:02,000\nA\n2\n00:00:03,000 --> 00:00:04,000\nB\n",
         {{1, 2, "A"}, {3, 4, "B"}}},
        {"without index lines either",
         "00:00:01,000 --> 00:00:02,000\nA\nA2\n00:00:03,000 --> 00:00:04,000\nB\n",
         {{1, 2, "A\nA2"}, {3, 4, "B"}}},
        {"a number not before a timing line stays text",
         "00:00:01,000 --> 00:00:02,000\nRoom\n101\n\n00:00:03,000 --> 00:00:04,000\nB\n",
         {{1, 2, "Room\n101"}, {3, 4, "B"}}},
        {"an invalid timing line does not split a cue",
         "00:00:01,000 --> 00:00:02,000\nA\n00:00:09,000 --> 00:00:08,000\nB\n",
         {{1, 2, "A\n00:00:09,000 --> 00:00:08,000\nB"}}},
        {"a cue that was only an index line is dropped",
         "00:00:01,000 --> 00:00:02,000\n7\n00:00:03,000 --> 00:00:04,000\nB\n",
         {{3, 4, "B"}}},
        {"lone carriage returns",
         "1\r00:00:01,000 --> 00:00:02,000\rA\rB\r\r2\r00:00:03,000 --> 00:00:04,000\rC\r",
         {{1, 2, "A\nB"}, {3, 4, "C"}}},
        {"CR CR LF is one line end",
         "00:00:01,000 --> 00:00:02,000\r\r\nA\r\r\nB\r\r\n\r\r\n00:00:03,000 --> "
         "00:00:04,000\r\r\nC",
         {{1, 2, "A\nB"}, {3, 4, "C"}}},
        {"markup and references",
         "00:00:01,000 --> 00:00:02,000\n<i>Hi</i> &amp; <font color=red>bye</font>\n<b>a < "
         "b</b>\n",
         {{1, 2, "Hi & bye\na < b"}}},
        {"a cue of only markup is dropped",
         "00:00:01,000 --> 00:00:02,000\n<i></i>\n\n00:00:03,000 --> 00:00:04,000\nX\n",
         {{3, 4, "X"}}},
        {"times that are not finite",
         "00:00:01,000 --> inf:00\nA\n\nnan:0 --> 00:00:02,000\nB\n\n"
         "00:00:01,000 --> 1e400:00:00\nC\n",
         {}},
        {"a blank-only line inside the text is dropped",
         "00:00:01,000 --> 00:00:02,000\nA\n \t \nB\n",
         {{1, 2, "A\nB"}}},
        {"position data after the end time",
         "00:00:01,000 --> 00:00:02,000  X1:100 X2:600 Y1:1 Y2:2\nA\n",
         {{1, 2, "A"}}},
        {"trailing junk after a time", "00:00:01,000abc --> 00:00:02,000xyz\nA\n", {{1, 2, "A"}}},
        {"negative start", "-1:00:00,000 --> 00:00:02,000\nA\n", {}},
        {"a leading minus is not a time", "-00:00:01,000 --> 00:00:02,000\nA\n", {}},
        {"nor a minus in another field", "00:00:01,000 --> 00:00:-02,000\nA\n", {}},
        {"unterminated brace",
         "00:00:01,000 --> 00:00:02,000\nkeep {drop\nnext\n",
         {{1, 2, "keep\nnext"}}},
        {"timing line at end of input", "00:00:01,000 --> 00:00:02,000", {}},
        {"no index lines",
         "00:00:01,000 --> 00:00:02,000\nA\n\n00:00:03,000 --> 00:00:04,000\nB",
         {{1, 2, "A"}, {3, 4, "B"}}},
    };
    for (const auto& c : cases) {
        // Names the row in a failure, which would otherwise point only at the shared helper's
        // lines.
        SCOPED_TRACE(c.what);
        expectCues(c.input, c.cues);
    }
}

// Digits after the separator count milliseconds and are not a decimal fraction: 00:11:01,97 is 11
// * 60 + 1 + 0.097 = 661.097 s, not 661.97. A blank line does not end a cue by itself; the next
// line with content decides. Text carries the cue on and the blank lines vanish, while a timing
// line, alone or below its index, ends the cue even if its own times are invalid.
TEST(ParseSrt, ShortFractionsAndBlankLinesInsideACue) {
    const struct {
        const char* what;
        std::string input;
        std::vector<Expected> cues;
    } cases[] = {
        {"two digits are milliseconds",
         "1\n00:11:01,97 --> 00:11:01,831\nA\n",
         {{661.097, 661.831, "A"}}},
        {"one digit too, after a comma or a full stop",
         "00:00:01,5 --> 00:00:02.5\nA\n",
         {{1.005, 2.005, "A"}}},
        {"three digits as ever", "00:00:01,970 --> 00:00:02,500\nA\n", {{1.97, 2.5, "A"}}},
        {"text after a blank line stays in the cue",
         "1\n00:00:01,000 --> 00:00:02,000\nA\n\nB\n\n2\n00:00:03,000 --> 00:00:04,000\nC\n",
         {{1, 2, "A\nB"}, {3, 4, "C"}}},
        {"several blank lines are dropped",
         "00:00:01,000 --> 00:00:02,000\nA\n\n \n\r\nB\n",
         {{1, 2, "A\nB"}}},
        {"an index and a timing line after it start the next cue",
         "1\n00:00:01,000 --> 00:00:02,000\nA\n\n\n2\n00:00:03,000 --> 00:00:04,000\nC\n",
         {{1, 2, "A"}, {3, 4, "C"}}},
        {"so does a timing line alone",
         "00:00:01,000 --> 00:00:02,000\nA\n\n00:00:03,000 --> 00:00:04,000\nC\n",
         {{1, 2, "A"}, {3, 4, "C"}}},
        {"and a cue whose times are not valid, which is dropped",
         "00:00:01,000 --> 00:00:02,000\nA\n\n2\n00:00:09,000 --> 00:00:08,000\nX\n\n"
         "00:00:10,000 --> 00:00:11,000\nC\n",
         {{1, 2, "A"}, {10, 11, "C"}}},
        {"a number without a timing line below it is text",
         "00:00:01,000 --> 00:00:02,000\nThe answer:\n\n42\nB\n\n00:00:03,000 --> "
         "00:00:04,000\nC\n",
         {{1, 2, "The answer:\n42\nB"}, {3, 4, "C"}}},
        {"blank lines at the end are dropped",
         "00:00:01,000 --> 00:00:02,000\nA\n\n\n\n",
         {{1, 2, "A"}}},
        {"text may start after a blank line",
         "00:00:01,000 --> 00:00:02,000\n\nA\n\n00:00:03,000 --> 00:00:04,000\nC\n",
         {{1, 2, "A"}, {3, 4, "C"}}},
        {"a cue without text is still none",
         "1\n00:00:01,000 --> 00:00:02,000\n\n2\n00:00:03,000 --> 00:00:04,000\nC\n",
         {{3, 4, "C"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectCues(c.input, c.cues);
    }
}

// After a blank line, an arrow makes a timing line only if both sides look like times or numbers,
// so 00:00:05,000 --> soon remains text. A negative time and 5 --> 6 pass that test but are not
// valid, so their cue is dropped and its text B does not leak into the cue before. A number is an
// index only if the next line with content is a timing line, however many blank lines lie between;
// the 42 above B is text.
TEST(ParseSrt, DoubleSpacedFilesAndArrowsInText) {
    const struct {
        const char* what;
        std::string input;
        std::vector<Expected> cues;
    } cases[] = {
        {"a blank line after every line",
         "1\n\n00:00:01,000 --> 00:00:02,000\n\nA\n\n\n\n2\n\n00:00:03,000 --> "
         "00:00:04,000\n\nB\n\n\n\n3\n\n00:00:05,000 --> 00:00:06,000\n\nC\n\n",
         {{1, 2, "A"}, {3, 4, "B"}, {5, 6, "C"}}},
        {"one blank line between an index and its timing line",
         "1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\n\n00:00:03,000 --> 00:00:04,000\nB\n",
         {{1, 2, "A"}, {3, 4, "B"}}},
        {"several, with blank lines below the timing line too",
         "1\n00:00:01,000 --> 00:00:02,000\n\nA\n\n\n\n2\n\n\n00:00:03,000 --> "
         "00:00:04,000\n\n\nB\n",
         {{1, 2, "A"}, {3, 4, "B"}}},
        {"a double-spaced cue without text is none",
         "1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\n\n00:00:03,000 --> 00:00:04,000\n\n3\n\n"
         "00:00:05,000 --> 00:00:06,000\nC\n",
         {{1, 2, "A"}, {5, 6, "C"}}},
        {"a number with text below it after a blank line is text",
         "1\n00:00:01,000 --> 00:00:02,000\nA\n\n42\n\nB\n\n00:00:03,000 --> 00:00:04,000\nC\n",
         {{1, 2, "A\n42\nB"}, {3, 4, "C"}}},
        {"prose with an arrow after a blank line is text",
         "1\n00:00:01,000 --> 00:00:02,000\nA\n\nsee --> there\nmore text\n",
         {{1, 2, "A\nsee --> there\nmore text"}}},
        {"so is a number above it",
         "1\n00:00:01,000 --> 00:00:02,000\nA\n\n7\n\nsee --> there\n",
         {{1, 2, "A\n7\nsee --> there"}}},
        {"prose before the arrow",
         "1\n00:00:01,000 --> 00:00:02,000\nA\n\nx --> 00:00:05,000\nB\n",
         {{1, 2, "A\nx --> 00:00:05,000\nB"}}},
        {"prose after it",
         "1\n00:00:01,000 --> 00:00:02,000\nA\n\n00:00:05,000 --> soon\nB\n",
         {{1, 2, "A\n00:00:05,000 --> soon\nB"}}},
        {"a negative time is still a timing line, its cue dropped",
         "1\n00:00:01,000 --> 00:00:02,000\nA\n\n-00:00:01,000 --> 00:00:02,000\nB\n\n"
         "00:00:03,000 --> 00:00:04,000\nC\n",
         {{1, 2, "A"}, {3, 4, "C"}}},
        {"so are bare numbers, after an index and blank lines",
         "1\n00:00:01,000 --> 00:00:02,000\nA\n\n2\n\n5 --> 6\nB\n\n00:00:03,000 --> "
         "00:00:04,000\nC\n",
         {{1, 2, "A"}, {3, 4, "C"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectCues(c.input, c.cues);
    }
}

// Nested copies of one tag need as many closers: with two italics open, the first closer leaves c
// italic and the second ends the run before d. Crossing tags split into runs, each with the styles
// open at that point. An anchor places the cue only when it comes before the text, and the first
// one wins: 8 followed by 1 gives 8.
TEST(ParseSrt, InlineStylesAndLeadingAnchor) {
    const std::string timing = "1\n00:00:01,000 --> 00:00:02,000\n";
    const struct {
        const char* what;
        std::string lines;
        // A run is written as its style letters, a colon and its text: [ib:x][b:y] is x in bold
        // italic, then y in bold.
        const char* styled;  // the text with its spans written in
        // A keypad digit from 1 to 9. 2 is what a cue without a usable anchor gets, so {\an0} and
        // {\an10} both end there.
        int anchor;
    } cases[] = {
        {"italic run", "<i>Hello</i> world", "[i:Hello] world", 2},
        {"upper case and classes", "<I>a</I> <b.loud>b</b>", "[i:a] [b:b]", 2},
        {"underline and strike", "<u>u</u> <s>s</s>", "[u:u] [s:s]", 2},
        {"nested", "<b><i>x</i>y</b>", "[ib:x][b:y]", 2},
        {"crossing", "<b>a<i>b</b>c</i>", "[b:a][ib:b][i:c]", 2},
        {"unclosed runs to the cue's end", "<i>one\ntwo", "[i:one\ntwo]", 2},
        {"second line only", "A\n<i>B</i>", "A\n[i:B]", 2},
        {"stray closer ignored", "a</b>b<b>c", "ab[b:c]", 2},
        {"a tag with a blank is text", "< i>x</i>", "< i>x", 2},
        {"empty run", "<i></i>x", "x", 2},
        {"trimmed with the text", "  <i> Hello </i>  ", "[i:Hello]", 2},
        {"references inside", "<i>A &amp; B</i>", "[i:A & B]", 2},
        {"multi-byte text", "<b>Привет</b> мир", "[b:Привет] мир", 2},
        {"twice the same tag", "<i>a<i>b</i>c</i>d", "[i:abc]d", 2},
        {"leading anchor", "{\\an8}Top", "Top", 8},
        {"anchor on a line of its own", "{\\an7}\nText", "Text", 7},
        {"anchor inside a leading tag", "<i>{\\an9}x</i>", "[i:x]", 9},
        {"anchor with other overrides", "{\\i1\\an4}x", "x", 4},
        {"anchor after text is removed but does not place", "Hello {\\an8}there", "Hello there", 2},
        {"no keypad number", "{\\an10}x", "x", 2},
        {"zero", "{\\an0}x", "x", 2},
        {"the first of two counts", "{\\an8}{\\an1}x", "x", 8},
        {"legacy alignment is not read here", "{\\a6}x", "x", 2},
    };
    for (const auto& c : cases) {
        const std::vector<SubtitleCue> cues = parseSrt(timing + c.lines + "\n");
        // Fatal because the checks below need a first cue. Unlike a mismatch inside expectCues, it
        // ends the whole table.
        ASSERT_EQ(cues.size(), 1u) << c.what;
        EXPECT_EQ(styledText(cues[0]), c.styled) << c.what;
        EXPECT_EQ(cues[0].placement.anchor, c.anchor) << c.what;
        // An anchor changes the alignment alone; it must not pass for an explicit position.
        EXPECT_FALSE(cues[0].placement.hasPos) << c.what;
    }
}

TEST(ParseSrt, StylesAndPlacementBelongToTheirOwnCue) {
    // The first cue's index line is given back to the next cue, its open tag too.
    const std::vector<SubtitleCue> cues = parseSrt(
        "00:00:01,000 --> 00:00:02,000\n{\\an8}<i>A\n2\n"
        "00:00:03,000 --> 00:00:04,000\nB\n\n00:00:05,000 --> 00:00:06,000\n<b>C</b>\n");
    ASSERT_EQ(cues.size(), 3u);
    // The unclosed italic runs to the end of its cue, and that end moves back to A once the 2 has
    // gone to the next cue.
    EXPECT_EQ(styledText(cues[0]), "[i:A]");
    EXPECT_EQ(cues[0].placement.anchor, 8);
    // Neither the open italic nor anchor 8 carries over from the cue before.
    EXPECT_EQ(styledText(cues[1]), "B");
    EXPECT_TRUE(cues[1].placement.isDefault());
    EXPECT_EQ(styledText(cues[2]), "[b:C]");
}

TEST(ParseSrt, KeepsFileOrder) {
    const auto cues =
        parseSrt("00:00:05,000 --> 00:00:06,000\nlate\n\n00:00:01,000 --> 00:00:02,000\nearly\n");
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].text, "late");
    // The index follows the place in the file and not the time: the cue at 1 s comes second and
    // has index 1.
    EXPECT_EQ(cues[1].index, 1u);
}

// No time is measured. The inputs are so large that work growing with the square of their length
// would show as a test that hardly ends.
TEST(ParseSrt, HostileInputStaysBounded) {
    std::string junk;
    // 7919 is odd, so the result runs through all 256 byte values before it repeats. The largest
    // product, 199999 * 7919 = 1583792081, still fits a 32-bit int.
    for (int i = 0; i < 200000; ++i) junk += static_cast<char>((i * 7919) % 256);
    const auto fromJunk = parseSrt(junk);
    // A loose ceiling: how many cues junk happens to give is of no interest, as long as the number
    // stays small.
    EXPECT_LE(fromJunk.size(), 1000u);

    // Timing lines one after another: each ends the cue before it, and the
    // walk stays one pass over the text.
    std::string arrows;
    for (int i = 0; i < 100000; ++i) arrows += "00:00:01,000 --> 00:00:02,000\n";
    // No timing line has text below it before the next one, so no cue is kept.
    EXPECT_TRUE(parseSrt(arrows).empty());

    // Blank lines inside a cue: one look ahead per run, not per line.
    const std::string blanks(4u << 20, '\n');
    // The 4194304 line feeds before B shrink to one line break, and the same number after it to
    // nothing.
    const auto spread = parseSrt("00:00:01,000 --> 00:00:02,000\nA" + blanks + "B\n" + blanks);
    ASSERT_EQ(spread.size(), 1u);
    EXPECT_EQ(spread[0].text, "A\nB");

    // Numbers between blank lines, none above a timing line: each run is
    // looked over by at most two looks ahead.
    std::string numbers;
    for (int i = 0; i < 200000; ++i) numbers += "\n\n7";
    const auto counted = parseSrt("00:00:01,000 --> 00:00:02,000\nA" + numbers + "\n");
    ASSERT_EQ(counted.size(), 1u);
    // The A is one byte, and each repeat adds a line feed and a 7 once its blank line is gone: 1 +
    // 2 * 200000 = 400001.
    EXPECT_EQ(counted[0].text.size(), 1 + 2 * 200000u);

    const std::string longLine(1 << 20, 'x');
    const auto cues = parseSrt("00:00:01,000 --> 00:00:02,000\n" + longLine + "\n");
    ASSERT_EQ(cues.size(), 1u);
    // A line of 1048576 bytes comes back whole; the parser does not shorten long lines.
    EXPECT_EQ(cues[0].text.size(), longLine.size());

    // The length has to be given, since a plain literal would stop at the NUL: 29 bytes of timing
    // line, a line feed, then a, NUL, b and a line feed make 34.
    const std::string withNul("00:00:01,000 --> 00:00:02,000\na\0b\n", 34);
    const auto nul = parseSrt(withNul);
    ASSERT_EQ(nul.size(), 1u);
    // The NUL is ordinary text to the parser and neither ends the line nor gets removed.
    EXPECT_EQ(nul[0].text, std::string("a\0b", 3));
}

}  // namespace
