/*
 * Checks replacing one cue's text inside a whole subtitle file held in memory, through a helper
 * that returns the edited file and through subs::editCueTextInBytes, which returns a CueEdit and
 * writes its result to out. The successful edits are mostly compared with the input after a plain
 * byte splice, so a change to another cue, a line end or a byte-order mark fails the test. Refused
 * edits go through a table that pairs each input with its CueEdit. Cue indices count from 0 over
 * the cues the reader accepts, not over the numbers written in the file.
 */
#include "subtitles/write_back.h"

#include <gtest/gtest.h>

#include <cstring>

#include "subtitles/decode.h"

namespace {

// Index 1 is the cue numbered 2. It has two text lines, so replacing it shows whether the whole
// text goes and not just its first line.
const std::string kThree =
    "1\n00:00:01,000 --> 00:00:02,000\nFirst\n\n"
    "2\n00:00:03,000 --> 00:00:04,000\nSecond\nsecond line\n\n"
    "3\n00:00:05,000 --> 00:00:06,000\n<i>Third</i>\n";

TEST(UpdateCueTextSrt, ReplacesOneCueOnly) {
    // The new text ends in blank and space-only lines. These are dropped before the splice, or
    // they would add to the blank line that already separates cues 2 and 3.
    const std::string out = updateCueTextInFile(kThree, 1, "New\ntext\n\n  \n");
    EXPECT_EQ(out,
              "1\n00:00:01,000 --> 00:00:02,000\nFirst\n\n"
              "2\n00:00:03,000 --> 00:00:04,000\nNew\ntext\n\n"
              "3\n00:00:05,000 --> 00:00:06,000\n<i>Third</i>\n");
    // Reading the result back proves that the edit left three cues and that the new text survives
    // a round trip.
    const auto cues = parseSubtitleFile(out);
    ASSERT_EQ(cues.size(), 3u);
    EXPECT_EQ(cues[1].text, "New\ntext");
}

TEST(UpdateCueTextSrt, LineEndsAndRefusals) {
    std::string crlf;
    for (char c : kThree) {
        // A CR goes in before each LF, which turns the fixture into its CRLF form without a second
        // literal.
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    const std::string out = updateCueTextInFile(crlf, 0, "X");
    EXPECT_NE(out.find("\r\nX\r\n"), std::string::npos);
    EXPECT_NE(out.find("-->"), std::string::npos);
    // Looks at the first line end only: a bare LF ahead of the first CRLF would make the left side
    // smaller. The loop below covers the rest.
    EXPECT_EQ(out.find('\n'), out.find("\r\n") + 1) << "every line end is CRLF";
    size_t lf = 0;
    size_t crlfCount = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\n') {
            ++lf;
            // The test on i keeps out[i - 1] inside the string when the very first byte is an LF.
            if (i > 0 && out[i - 1] == '\r') ++crlfCount;
        }
    }
    EXPECT_EQ(lf, crlfCount);
    EXPECT_EQ(out.substr(out.size() - 2), "\r\n") << "a file that ended with a line end still does";

    // Index 3 is one past the last of three cues. The next two calls fail for other reasons,
    // whitespace-only text and a file without cues, yet the helper answers them alike.
    EXPECT_EQ(updateCueTextInFile(kThree, 3, "X"), "");
    EXPECT_EQ(updateCueTextInFile(kThree, 0, " \n\t"), "");
    EXPECT_EQ(updateCueTextInFile("", 0, "X"), "");
    // A block whose end is not after its start is not counted.
    const std::string skipped =
        "00:00:05,000 --> 00:00:04,000\nbad\n\n00:00:07,000 --> 00:00:08,000\ngood\n";
    // Index 0 therefore names the cue at 7 s, while the bytes of the uncounted block still come
    // through unchanged.
    EXPECT_EQ(updateCueTextInFile(skipped, 0, "fixed"),
              "00:00:05,000 --> 00:00:04,000\nbad\n\n00:00:07,000 --> 00:00:08,000\nfixed\n");
}

TEST(UpdateCueTextAss, ReplacesAfterTheNinthComma) {
    // Two decoys must not be counted: a Dialogue line ahead of [Events] and a Comment line inside
    // it. That leaves Anna's line as index 0 and Boris's as index 1.
    const std::string script =
        "[Script Info]\nTitle: x\n"
        "Dialogue: 0,0:00:00.50,0:00:00.90,Default,Pre,0,0,0,,outside events\n"
        "[Events]\n"
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
        "Comment: 0,0:00:01.00,0:00:02.00,Default,Anna,0,0,0,,comment\n"
        "Dialogue: 0,0:00:01.00,0:00:02.00,Default,Anna,0,0,0,,Old text, with commas\n"
        "   Dialogue: 0,0:00:03.00,0:00:04.00,Default,Boris,0,0,0,,Other\n";
    // An ASS event is a single line, so the line break is written as \N. The old text has a comma
    // of its own; everything after the ninth comma is replaced, not just the part up to the next
    // one.
    EXPECT_EQ(updateCueTextInFile(script, 0, "New\ntext"),
              "[Script Info]\nTitle: x\n"
              "Dialogue: 0,0:00:00.50,0:00:00.90,Default,Pre,0,0,0,,outside events\n"
              "[Events]\n"
              "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
              "Comment: 0,0:00:01.00,0:00:02.00,Default,Anna,0,0,0,,comment\n"
              "Dialogue: 0,0:00:01.00,0:00:02.00,Default,Anna,0,0,0,,New\\Ntext\n"
              "   Dialogue: 0,0:00:03.00,0:00:04.00,Default,Boris,0,0,0,,Other\n");
    const std::string second = updateCueTextInFile(script, 1, "B");
    EXPECT_NE(second.find("\n   Dialogue: 0,0:00:03.00,0:00:04.00,Default,Boris,0,0,0,,B\n"),
              std::string::npos)
        << "only the text changes: an indented line keeps its indentation";
    EXPECT_NE(second.find("Old text, with commas"), std::string::npos);
    // Would find a cue if either decoy were counted.
    EXPECT_EQ(updateCueTextInFile(script, 2, "C"), "");

    // Fewer than nine commas: the text goes after the last one.
    EXPECT_EQ(updateCueTextInFile("[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,short\n", 0, "long"),
              "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,long\n");
}

// What a byte-exact edit must give: the file with exactly [from, from + oldLength) replaced.
std::string spliced(const std::string& file, const std::string& oldBytes,
                    const std::string& newBytes) {
    // Finds the first occurrence, so a caller must pass bytes that do not occur earlier in the
    // file. That is why some cases include neighbouring commas or line ends.
    const std::size_t at = file.find(oldBytes);
    EXPECT_NE(at, std::string::npos) << "fixture lacks the old text";
    std::string out = file;
    // EXPECT_NE does not stop the function, and replace() at npos would throw, so the position is
    // tested again here.
    if (at != std::string::npos) out.replace(at, oldBytes.size(), newBytes);
    return out;
}

// Right for ASCII only, where the high byte of each UTF-16 unit is zero. It adds no byte-order
// mark; the caller puts that in front.
std::string utf16le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

TEST(EditCueText, OnlyTheCueBytesChange) {
    // Mixed line ends, a stray CR CR LF, Windows-1251 bytes the table shows as
    // "?" (0x98) in other cues, and no line end at the end of the file.
    const std::string mixed =
        "1\r\n00:00:01,000 --> 00:00:02,000\r\nFirst \x98\r\n\r\n"
        "2\n00:00:03,000 --> 00:00:04,000\nOld one\nOld two\n\n"
        "3\r00:00:05,000 --> 00:00:06,000\rMac \xCF\xF0\xE8\r\r"
        "4\r\r\n00:00:07,000 --> 00:00:08,000\r\r\nLast";
    // newText is UTF-8 with LF, while oldBytes and newBytes are raw file bytes. The expected line
    // break is the one the edited cue already uses: "a\nb" becomes "a\rb" in the lone-CR cue, and
    // "x\ny" gets CR CR LF in the last one.
    const struct {
        const char* what;
        unsigned long index;
        const char* newText;
        std::string oldBytes;
        std::string newBytes;
    } cases[] = {
        {"LF cue", 1, "New\none", "Old one\nOld two", "New\none"},
        {"CRLF cue in Windows-1251", 0, "Привет\nмир", "First \x98",
         "\xCF\xF0\xE8\xE2\xE5\xF2\r\n\xEC\xE8\xF0"},
        {"lone-CR cue", 2, "a\nb", "Mac \xCF\xF0\xE8", "a\rb"},
        {"last cue without a line end", 3, "x\ny", "Last", "x\r\r\ny"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_EQ(subs::editCueTextInBytes(mixed, c.index, c.newText, out), subs::CueEdit::kDone)
            << c.what;
        EXPECT_EQ(out, spliced(mixed, c.oldBytes, c.newBytes)) << c.what;
    }

    // UTF-16 in both byte orders, with a character outside the basic plane.
    const std::string body =
        "1\r\n00:00:01,000 --> 00:00:02,000\r\nOld\r\n\r\n"
        "2\r\n00:00:03,000 --> 00:00:04,000\r\nKeep\r\n";
    const std::string le = "\xFF\xFE" + utf16le(body);
    std::string out;
    // Expected units: U+0416 is 16 04, the line break becomes CR and LF at two bytes each, and
    // U+1F600 becomes the surrogates D83D DE00, stored as 3D D8 00 DE. That makes 10 bytes, and
    // the length is passed because the literal contains zeros.
    ASSERT_EQ(subs::editCueTextInBytes(le, 0, "Ж\n\U0001F600", out), subs::CueEdit::kDone);
    EXPECT_EQ(out,
              spliced(le, utf16le("Old"), std::string("\x16\x04\r\0\n\0\x3D\xD8\x00\xDE", 10)));
    std::string be = "\xFE\xFF";
    // Big-endian puts the zero byte before the character, the reverse of utf16le.
    for (char ch : body) be += std::string(1, '\0') + ch;
    ASSERT_EQ(subs::editCueTextInBytes(be, 1, "Ж", out), subs::CueEdit::kDone);
    EXPECT_EQ(out, spliced(be, std::string("\0K\0e\0e\0p", 8), "\x04\x16"));

    // UTF-8 with stray bytes: they stay as they were in the other cues.
    std::string stray = "00:00:01,000 --> 00:00:02,000\n\xE9 ";
    // Twenty valid two-byte letters against a single stray \xE9 have the file taken as UTF-8, so
    // the new letter is written as two bytes.
    for (int i = 0; i < 20; ++i) stray += "ж";
    stray += "\n\n00:00:03,000 --> 00:00:04,000\nold\n";
    ASSERT_EQ(subs::editCueTextInBytes(stray, 1, "ё", out), subs::CueEdit::kDone);
    EXPECT_EQ(out, spliced(stray, "old", "ё"));

    // SubRip text that goes on past a blank line is replaced whole.
    const std::string gap =
        "1\n00:00:01,000 --> 00:00:02,000\nTop\n\nbottom\n\n2\n00:00:03,000 --> "
        "00:00:04,000\nB\n";
    // The text of cue 0 runs through "bottom" and stops before the blank line and the number 2
    // that lead into the next timing line.
    ASSERT_EQ(subs::editCueTextInBytes(gap, 0, "New", out), subs::CueEdit::kDone);
    EXPECT_EQ(out, spliced(gap, "Top\n\nbottom", "New"));

    // ASS: the text field only, wherever the Format line puts it.
    const std::string ass =
        "\xEF\xBB\xBF[Events]\r\nFormat: Start, End, Text, Name\r\n"
        "  Dialogue: 0:00:01.00,0:00:02.00,Old,Anna  \r\n";
    // Text is the third of four columns here, so it ends at the comma before Anna. The byte-order
    // mark, the indentation and the two trailing spaces must all remain.
    ASSERT_EQ(subs::editCueTextInBytes(ass, 0, "A\nB", out), subs::CueEdit::kDone);
    EXPECT_EQ(out, spliced(ass, ",Old,", ",A\\NB,"));
}

TEST(EditCueText, Refusals) {
    const std::string srt =
        "00:00:01,000 --> 00:00:02,000\nA\n\n00:00:03,000 --> 00:00:04,000\nB\n";
    const std::string vtt = "WEBVTT\n\n00:01.000 --> 00:02.000\nA\n";
    const std::string cp1251 = "00:00:01,000 --> 00:00:02,000\n\xCF\xF0\xE8\n";
    const std::string ass = "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,D,,0,0,0,,A\n";
    // Text before another column: a comma in new text would move it.
    const std::string assTextFirst =
        "[Events]\nFormat: Start, End, Text, Name\nDialogue: 0:00:01.00,0:00:02.00,A,Anna\n";
    // UTF-8 with one stray byte, taken as UTF-8 only for the Cyrillic of cue 0.
    std::string stray = "00:00:01,000 --> 00:00:02,000\n";
    // Replacing these letters with "hello" leaves \xFF without the Cyrillic that outweighed it,
    // and the whole file would then be read in another encoding. The last row keeps twenty of them
    // and is accepted.
    for (int i = 0; i < 20; ++i) stray += "ж";
    stray += "\n\n00:00:03,000 --> 00:00:04,000\nB\xFF\n";
    const struct {
        const char* what;
        // A reference, so the rows share the strings above. The row that passes a literal binds to
        // a temporary, which brace initialisation keeps alive as long as the array.
        const std::string& file;
        unsigned long index;
        const char* newText;
        // The same text can differ by format: an empty line ends a SubRip or WebVTT cue, but in
        // ASS it is joined with \N and accepted.
        subs::CueEdit expected;
    } cases[] = {
        {"empty line", srt, 0, "one\n\ntwo", subs::CueEdit::kEndsCueEarly},
        {"blank-only line", srt, 0, "one\n \t\ntwo", subs::CueEdit::kEndsCueEarly},
        {"leading empty line", srt, 0, "\none", subs::CueEdit::kEndsCueEarly},
        {"a timing line", srt, 0, "one\n00:00:05,000 --> 00:00:06,000",
         subs::CueEdit::kEndsCueEarly},
        {"empty line in WebVTT", vtt, 0, "one\n\ntwo", subs::CueEdit::kEndsCueEarly},
        {"any arrow in WebVTT", vtt, 0, "one\nleft --> right", subs::CueEdit::kEndsCueEarly},
        {"trailing empty lines are dropped", srt, 0, "one\n\n\n", subs::CueEdit::kDone},
        {"ASS joins lines, blank ones too", ass, 0, "one\n\ntwo", subs::CueEdit::kDone},
        {"blank", srt, 0, " \n", subs::CueEdit::kBlankText},
        {"no such cue", srt, 2, "x", subs::CueEdit::kNoSuchCue},
        {"not in Windows-1251", cp1251, 0, "日本", subs::CueEdit::kNotEncodable},
        {"empty file", "", 0, "x", subs::CueEdit::kEmptyFile},
        {"not UTF-8", srt, 0, "caf\xE9", subs::CueEdit::kBadText},
        {"nothing once markup is removed", srt, 0, "<i></i>", subs::CueEdit::kReadsDifferently},
        {"would read as another format", srt, 0, "[Events]\nDialogue: 0,0:00:01.00,0,,,,,,,x",
         subs::CueEdit::kReadsDifferently},
        {"a comma before the Name column", assTextFirst, 0, "a, b",
         subs::CueEdit::kReadsDifferently},
        {"the stray bytes' file would turn Windows-1251", stray, 0, "hello",
         subs::CueEdit::kReadsDifferently},
        {"the same file, Cyrillic kept", stray, 0, "жжжжжжжжжжжжжжжжжжжж!", subs::CueEdit::kDone},
    };
    for (const auto& c : cases) {
        // The marker value shows that a refusal leaves out alone. For accepted rows only the
        // returned CueEdit is checked here.
        std::string out = "untouched";
        EXPECT_EQ(subs::editCueTextInBytes(c.file, c.index, c.newText, out), c.expected) << c.what;
        if (c.expected != subs::CueEdit::kDone) {
            EXPECT_EQ(out, "untouched") << c.what;
        }
    }
    // The helper drops the reason: this refusal looks the same as the one for a missing cue.
    EXPECT_EQ(updateCueTextInFile(srt, 0, "one\n\ntwo"), "");
    EXPECT_EQ(updateCueTextInFile("\xEF\xBB\xBF" + srt, 1, "C"),
              "\xEF\xBB\xBF" + spliced(srt, "B", "C"))
        << "the helper keeps a byte-order mark and finds the cue behind it";
}

TEST(EditCueText, ManyArrowLinesStayOnePass) {
    // Arrow lines whose times are not valid, then one real cue: the walk
    // looks at each line once instead of gathering text under every arrow.
    std::string file;
    // Each line starts at 9 s and ends at 8 s, so none counts as a cue and index 0 is the one
    // appended below. At 30 bytes a line this makes 6,000,000 bytes, enough for a quadratic walk
    // to show in the run time.
    for (int i = 0; i < 200000; ++i) file += "00:00:09,000 --> 00:00:08,000\n";
    file += "\n00:00:01,000 --> 00:00:02,000\nold\n";
    std::string out;
    ASSERT_EQ(subs::editCueTextInBytes(file, 0, "new", out), subs::CueEdit::kDone);
    EXPECT_EQ(out, spliced(file, "\nold\n", "\nnew\n"));
}

}  // namespace
