#include "subtitles/text_helpers.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "subtitles/ass_parser.h"
#include "subtitles/srt_parser.h"
#include "subtitles/styled_text.h"
#include "subtitles/webvtt_parser.h"

namespace {

TEST(Trim, OnlyTheSixBlankBytes) {
    EXPECT_EQ(subs::trim(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
    EXPECT_EQ(subs::trim("   "), "");
    EXPECT_EQ(subs::trim(""), "");
    EXPECT_EQ(subs::trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0")
        << "a no-break space is not blank";
}

TEST(SplitLines, EveryKindOfLineEnd) {
    using V = std::vector<std::string>;
    EXPECT_EQ(subs::splitLines(""), V{""});
    EXPECT_EQ(subs::splitLines("a\n"), (V{"a", ""}));
    EXPECT_EQ(subs::splitLines("a\r\nb"), (V{"a", "b"}));
    EXPECT_EQ(subs::splitLines("a\rb\r\r\nc\r"), (V{"a", "b", "c", ""}))
        << "a lone CR ends a line; CR CR LF is one line end";
    EXPECT_EQ(subs::splitLines("a\r\rb"), (V{"a", "", "b"})) << "classic Mac blank line";
    EXPECT_EQ(subs::splitLines("\n\n"), (V{"", "", ""}));
}

TEST(LineCursor, ReportsEachLineEnd) {
    const std::string text = "a\r\nb\nc\rd\r\r\ne";
    subs::LineCursor cursor(text);
    std::string_view line;
    std::vector<std::pair<std::string, std::string>> seen;
    while (cursor.next(line)) seen.emplace_back(line, cursor.lineEnd());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a", "\r\n"}, {"b", "\n"}, {"c", "\r"}, {"d", "\r\r\n"}, {"e", ""}};
    EXPECT_EQ(seen, expected);

    // A file of lone CRs is walked in one pass, not one search per line.
    const std::string mac(200000, '\r');
    subs::LineCursor many(mac);
    std::size_t lines = 0;
    while (many.next(line)) ++lines;
    EXPECT_EQ(lines, mac.size() + 1);
}

TEST(ParseTimestamp, FormsAndRefusals) {
    const struct {
        const char* text;
        double seconds;
    } cases[] = {
        {"00:00:01,000", 1.0},
        {"00:01:02,500", 62.5},
        {"0:01:02.50", 62.5},
        {"  01:00:00,001 ", 3600.001},
        {"00:00:03", 3.0},
        {"00:00:01.5", 1.5},
        {"1:30", 90.0},
        {"1:40", 100.0},
        {"0:0:75", 75.0},          // fields are not limited to 59
        {"1.5:0:0", 5400.0},       // fractions in any field
        {"00:00:01,000abc", 1.0},  // text after the last number is ignored
        {"00:00:01 ,000", 1.0},    // a blank ends the number
        {"00: 00: 02", 2.0},       // blanks before a number are skipped
        {"-1:00", -1.0},           // a minus sign makes no time
        {"0:-1:05", -1.0},
        {"0:1:-5", -1.0},  // also in the seconds, which could not be read otherwise
        {"+0:02", 2.0},
        {"0:1e1", 10.0},  // exponents as %lf reads them
        {"5", -1.0},      // a bare number is not a time
        {"", -1.0},
        {"   ", -1.0},
        {"abc", -1.0},
        {"1 :30", -1.0},  // a blank before a colon ends the match
        {":30", -1.0},
        {"12:", -1.0},
        {"1:2:x", 62.0},  // the third field failed: read as minutes and seconds
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(subs::parseTimestamp(c.text), c.seconds) << c.text;
}

TEST(ParseTimestamp, ExactlyWhatTheCLibraryReads) {
    // The fast reading must give the same doubles as strtod for common forms.
    const char* numbers[] = {"0.001", "1.000", "59.999", "3.14159", "0.1", "12345.678", "2.675"};
    for (const char* n : numbers) {
        const std::string text = std::string("0:0:") + n;
        EXPECT_EQ(subs::parseTimestamp(text), std::strtod(n, nullptr)) << n;
    }
    EXPECT_EQ(subs::parseTimestamp("0:00:01,1"), 0.0 + 1.1);
    EXPECT_EQ(subs::parseTimestamp("1:02:03,456"), 1 * 3600.0 + 2 * 60.0 + 3.456);
}

TEST(ParseTimestamp, OnlyFiniteTimes) {
    // Not a time: a cue with them would show for ever or never.
    for (const char* text : {"0:inf", "0:nan", "inf:0", "0:0:infinity", "1e308:0:0", "0:1e400"})
        EXPECT_EQ(subs::parseTimestamp(text), -1.0) << text;
    EXPECT_DOUBLE_EQ(subs::parseTimestamp("0:0x10"), 16.0);
}

TEST(ParseTimestamp, EachFormatsSecondsFraction) {
    using S = subs::TimeStyle;
    const struct {
        const char* text;
        S style;
        double seconds;
    } cases[] = {
        // SubRip: one or two digits are whole milliseconds, three or more a fraction.
        {"00:11:01,97", S::kSubRip, 661.097},
        {"00:00:01,5", S::kSubRip, 1.005},
        {"00:00:01.5", S::kSubRip, 1.005},
        {"00:00:01,05", S::kSubRip, 1.005},
        {"00:00:01,970", S::kSubRip, 1.97},
        {"00:00:01,0970", S::kSubRip, 1.097},
        {"00:00:01", S::kSubRip, 1.0},
        {"1:02,5", S::kSubRip, 62.005},    // minutes and seconds
        {"00:01,5:03", S::kSubRip, 93.0},  // a fraction of the minutes stays one
        {"00:00:01,5abc", S::kSubRip, 1.005},
        // ASS: hundredths after a full stop, or after a colon.
        {"0:00:04:56", S::kAss, 4.56},
        {"0:00:04:5", S::kAss, 4.5},
        {"0:01:02.5", S::kAss, 62.5},
        {"0:00:04.5:6", S::kAss, 4.5},  // one decimal mark only
        {"0:00:04:", S::kAss, 4.0},
        {"0:04:56", S::kAss, 296.0},  // three fields are h:mm:ss
        // Other formats: a colon ends the time, short fractions are fractions.
        {"0:00:04:56", S::kPlain, 4.0},
        {"00:00:01,5", S::kPlain, 1.5},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(subs::parseTimestampView(c.text, c.style), c.seconds) << c.text;
    // The colon form reads exactly as the full-stop form.
    EXPECT_EQ(subs::parseTimestampView("1:23:45:67", S::kAss),
              subs::parseTimestampView("1:23:45.67", S::kAss));
    EXPECT_EQ(subs::parseTimestampView("00:00:01,97", S::kSubRip),
              subs::parseTimestampView("00:00:01,097", S::kSubRip));
}

TEST(InvisibleText, OnlyWellFormedMarksAndSpaces) {
    const struct {
        std::string in;
        bool invisible;
    } cases[] = {
        {"", true},
        {" \t\r\n", true},
        {"\u200B\u200C\u200D\u200E\u200F\u2060\uFEFF\u00AD", true},
        {"\u2066\u2069\u202A\u202E", true},
        {".", false},
        {"\u200B\u200Ba", false},
        {"\xE2\x80", false},  // a cut sequence
        {"\xC2", false},
        {"\xE2\x80\x8B\x80", false},  // a stray continuation byte
        {"\u2065", false},
        {"\u2070", false},
        {"\U0001F600", false},
    };
    for (const auto& c : cases) EXPECT_EQ(subs::isInvisibleText(c.in), c.invisible) << c.in;
}

TEST(CleanAssText, TagsAndEscapes) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"{\\i1}Line two{\\i0}", "Line two"},
        {"A\\Nb", "A\nb"},
        {"A\\nb", "A\nb"},
        {"A\\hb", "A b"},
        {"A\\xb", "A\\xb"},     // unknown escapes keep the backslash
        {"A\\", "A\\"},         // a final backslash stays
        {"A\\\\Nb", "A\\\nb"},  // the first backslash is plain, the second starts \N
        {"keep {unterminated tag", "keep"},
        {"{a}{b}x{c", "x"},
        {"{no {nesting} here}", "here}"},
        {"  <i>html stays</i>  ", "<i>html stays</i>"},
        {"\\h\\hX\\h", "X"},  // escapes that give blanks are trimmed too
        {"{\\an8}", ""},
        // Vector drawings run from \pN (N >= 1) to \p0 or the end of the line.
        {"{\\p1}m 0 0 l 0 2 2 2{\\p0}Text", "Text"},
        {"Hi {\\p1}m 0 0 l 1 1", "Hi"},
        {"{\\p2}m 0 0{\\p0} and {\\p1}m 1 1", "and"},
        {"{\\p10}m 0 0 b 1 1 2 2 3 3", ""},
        {"{\\p1}m 0 0\\Nl 1 1{\\p0}x", "x"},
        {"A{\\p1}m 0 0\\Nl 1 1{\\p0}B", "AB"},  // no line break from inside a drawing
        {"A{\\p0}\\NB", "A\nB"},
        {"{\\p1\\p0}Text", "Text"},  // the last \p of a block holds
        {"{\\p0\\c&H00FF00&\\p1}m 0 0", ""},
        {"{\\p0}Text", "Text"},
        {"{\\pos(10,20)}Text", "Text"},  // other tags that start with p
        {"{\\pbo5\\p}Text", "Text"},
        {"{\\p1}m 0 0 {unterminated", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(subs::cleanAssText(c.in), c.out) << c.in;
}

TEST(CleanMarkupText, TagsAndReferences) {
    const struct {
        const char* in;
        bool assOverrides;
        const char* out;
        const char* voice;
    } cases[] = {
        {"<i>Hello</i>", true, "Hello", ""},
        {"<B><U>x</u></b> <S>y</S>", true, "x y", ""},
        {"<font color=\"#00ff00\" size=9>green</font >", true, "green", ""},
        {"<FONT face=Arial>F</Font>", true, "F", ""},
        {"2<3,5>1,4<6", true, "2<3,5>1,4<6", ""},
        {"a < b > c", true, "a < b > c", ""},
        {"<3 you", true, "<3 you", ""},
        {"<invalid_tag>shown</invalid_tag>", true, "<invalid_tag>shown</invalid_tag>", ""},
        {"<i unclosed", true, "<i unclosed", ""},
        {"<italic>word</italic>", true, "<italic>word</italic>", ""},
        {"&amp; &lt;i&gt; &quot;q&quot; &apos;a&apos;", true, "& <i> \"q\" 'a'", ""},
        {"a&nbsp;b", true, "a\u00A0b", ""},
        {"&#233;&#xE9;&#X1F600;", true, "\u00E9\u00E9\U0001F600", ""},
        {"&bogus; &#; &#xD800; &#0; &#x110000; & alone", true,
         "&bogus; &#; &#xD800; &#0; &#x110000; & alone", ""},
        {"{\\an8}<i>top</i>\\Nnext", true, "top\nnext", ""},
        {"{braces} stay\\N", false, "{braces} stay\\N", ""},
        {"<v Anna>Hi</v> <c.yellow>there</c>", false, "Hi there", "Anna"},
        {"<v.loud Boris Petrov>Hey", false, "Hey", "Boris Petrov"},
        {"<lang en>yes</lang><ruby>k<rt>r</rt></ruby>", false, "yeskr", ""},
        {"<00:00:01.500>karaoke <01:02.000>words", false, "karaoke words", ""},
        {"  <i> </i>  ", false, "", ""},
        // Named references: the HTML 4 set, case-sensitive, and only with the semicolon.
        {"&lrm;a&rlm;", false, "\u200Ea\u200F", ""},
        {"caf&eacute; &Eacute;T&Eacute;", true, "caf\u00E9 \u00C9T\u00C9", ""},
        {"&AElig;&zwnj;&yuml;&Yuml;", false, "\u00C6\u200C\u00FF\u0178", ""},  // ends of the table
        {"&Omega;&omega;&thetasym;&hellip;&euro;&mdash;", true,
         "\u03A9\u03C9\u03D1\u2026\u20AC\u2014", ""},
        {"&frac12; &deg; &copy; &trade; &larr; &hearts;", false,
         "\u00BD \u00B0 \u00A9 \u2122 \u2190 \u2665", ""},
        {"&EACUTE; &eacute &Lrm; &lrm2; &hel lip; AT&T; &;", true,
         "&EACUTE; &eacute &Lrm; &lrm2; &hel lip; AT&T; &;", ""},
        {"&amp;eacute; &averyveryverylongname;", false, "&eacute; &averyveryverylongname;", ""},
    };
    for (const auto& c : cases) {
        std::string out = "keep|";
        std::string voice;
        subs::appendCleanMarkupText(c.in, c.assOverrides, out, &voice);
        EXPECT_EQ(out, std::string("keep|") + c.out) << c.in;
        EXPECT_EQ(voice, c.voice) << c.in;
    }
}

TEST(CleanMarkupText, ManyOpenBracketsStayAsWrittenInOnePass) {
    // Each '<' looking through the rest of the line for its '>' would take
    // minutes on a line this long.
    const std::string line = std::string(4u << 20, '<') + ">";
    std::string out;
    subs::appendCleanMarkupText(line, false, out, nullptr);
    EXPECT_EQ(out, line);
    // A real tag far beyond the bound is not one: it stays as written.
    const std::string longTag = "<font " + std::string(600, 'x') + ">a</font>";
    out.clear();
    subs::appendCleanMarkupText(longTag, false, out, nullptr);
    EXPECT_EQ(out, "<font " + std::string(600, 'x') + ">a");
}

bool isCharacterBoundary(const std::string& text, std::size_t at) {
    return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// What every parser promises of a cue's spans, whatever the input.
void expectValidSpans(const std::vector<SubtitleCue>& cues, const std::string& input) {
    for (const SubtitleCue& cue : cues) {
        for (std::size_t i = 0; i < cue.styles.size(); ++i) {
            const StyleSpan& span = cue.styles[i];
            ASSERT_LT(span.begin, span.end) << input;
            ASSERT_LE(span.end, cue.text.size()) << input;
            ASSERT_NE(span.flags, 0) << input;
            ASSERT_EQ(span.flags & ~0xF, 0) << input;
            ASSERT_TRUE(isCharacterBoundary(cue.text, span.begin)) << input;
            ASSERT_TRUE(isCharacterBoundary(cue.text, span.end)) << input;
            if (i > 0) {
                const StyleSpan& before = cue.styles[i - 1];
                ASSERT_LE(before.end, span.begin) << input;
                ASSERT_FALSE(before.end == span.begin && before.flags == span.flags)
                    << "touching runs of one style are one span: " << input;
            }
        }
        ASSERT_GE(cue.placement.anchor, 1) << input;
        ASSERT_LE(cue.placement.anchor, 9) << input;
    }
}

TEST(StyleSpans, StayValidOverRandomMarkup) {
    const char* const pieces[] = {"<i>",
                                  "</i>",
                                  "<b>",
                                  "</b>",
                                  "<u>",
                                  "</u>",
                                  "<s>",
                                  "</s>",
                                  "<I>",
                                  "<b.x>",
                                  "< i>",
                                  "{\\i1}",
                                  "{\\i0}",
                                  "{\\b700}",
                                  "{\\b0}",
                                  "{\\u1}",
                                  "{\\s1}",
                                  "{\\r}",
                                  "{\\rX}",
                                  "{\\an8}",
                                  "{\\a6}",
                                  "{\\pos(1,2)}",
                                  "{\\p1}",
                                  "{\\p0}",
                                  "{",
                                  "}",
                                  "<",
                                  ">",
                                  "&amp;",
                                  "&#x41;",
                                  "&",
                                  "\\N",
                                  "\\h",
                                  "\\",
                                  " ",
                                  "  ",
                                  "\t",
                                  "\n",
                                  "\n\n",
                                  "a",
                                  "word",
                                  "\xC3\xA9",
                                  "\xD0\x9F\xD1\x80",
                                  "\xE2\x80\x94",
                                  "\xF0\x9F\x98\x80",
                                  "\x80",
                                  "\xC3",
                                  "1",
                                  "-->"};
    std::mt19937 random(32);
    for (int round = 0; round < 3000; ++round) {
        std::string body;
        const int count = 1 + static_cast<int>(random() % 14);
        for (int i = 0; i < count; ++i) body += pieces[random() % std::size(pieces)];
        const std::string srt = "1\n00:00:01,000 --> 00:00:02,000\n" + body + "\n";
        const std::string vtt = "WEBVTT\n\n00:01.000 --> 00:02.000 line:0\n" + body + "\n";
        std::string oneLine = body;
        for (char& c : oneLine) {
            if (c == '\n') c = ' ';
        }
        const std::string ass =
            "[V4+ Styles]\nFormat: Name, Italic, Alignment\nStyle: X,-1,7\n"
            "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,," +
            oneLine + "\n";
        ASSERT_NO_FATAL_FAILURE(expectValidSpans(parseSrt(srt), srt));
        ASSERT_NO_FATAL_FAILURE(expectValidSpans(parseWebVtt(vtt), vtt));
        ASSERT_NO_FATAL_FAILURE(expectValidSpans(parseAssDialogue(ass), ass));
    }
}

// Words, blanks, line breaks and italic tags against a model: each visible
// byte carries the flags of the tags open before it, and trimming a line
// drops its edge blanks with their flags.
TEST(StyleSpans, FollowTheTextThroughTrimmingAndLineBreaks) {
    std::mt19937 random(3202);
    for (int round = 0; round < 2000; ++round) {
        const bool ass = round % 2 == 1;
        std::string markup;
        std::vector<std::string> lines(1);
        std::vector<std::string> flagLines(1);  // 'i' or '-' per byte of lines
        std::vector<bool> blankLines(1, true);  // written with nothing but blanks
        int depth = 0;
        const int count = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i) {
            switch (random() % 6) {
                case 0:
                case 1: {
                    const std::string word = random() % 2 ? "ab" : "\xC3\xA9";
                    markup += word;
                    lines.back() += word;
                    flagLines.back() += std::string(word.size(), depth > 0 ? 'i' : '-');
                    blankLines.back() = false;
                    break;
                }
                case 2:
                    markup += ' ';
                    lines.back() += ' ';
                    flagLines.back() += depth > 0 ? 'i' : '-';
                    break;
                case 3:
                    markup += ass ? "\\N" : "\n";
                    lines.emplace_back();
                    flagLines.emplace_back();
                    blankLines.push_back(true);
                    break;
                case 4:
                    markup += ass ? "{\\i1}" : "<i>";
                    depth = ass ? 1 : depth + 1;
                    blankLines.back() = false;
                    break;
                default:
                    markup += ass ? "{\\i0}" : "</i>";
                    blankLines.back() = false;
                    depth = depth > 0 ? depth - 1 : 0;
                    if (ass) depth = 0;
                    break;
            }
        }
        // The model: each line trimmed of spaces (SubRip trims each line and
        // drops blank ones; ASS trims only the whole text), then the whole
        // text trimmed of blanks.
        std::string text, flags;
        bool first = true;
        for (std::size_t l = 0; l < lines.size(); ++l) {
            if (!ass && blankLines[l]) continue;
            std::string line = lines[l], lineFlags = flagLines[l];
            if (!ass) {
                const std::size_t b = line.find_first_not_of(' ');
                const std::size_t e = line.find_last_not_of(' ');
                line = b == std::string::npos ? "" : line.substr(b, e - b + 1);
                lineFlags = b == std::string::npos ? "" : lineFlags.substr(b, e - b + 1);
            }
            if (!first) {
                text += '\n';
                flags += '?';
            }
            first = false;
            text += line;
            flags += lineFlags;
        }
        const std::size_t b = text.find_first_not_of(" \n");
        if (b == std::string::npos) continue;  // no cue
        const std::size_t e = text.find_last_not_of(" \n");
        text = text.substr(b, e - b + 1);
        flags = flags.substr(b, e - b + 1);

        const std::vector<SubtitleCue> cues =
            ass ? parseAssDialogue("[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,,,0,0,0,," +
                                   markup + "\n")
                : parseSrt("00:00:01,000 --> 00:00:02,000\n" + markup + "\n");
        ASSERT_EQ(cues.size(), 1u) << markup;
        ASSERT_EQ(cues[0].text, text) << markup;
        // Line feeds may fall either side of a span's edge; every other byte
        // must carry the model's flags.
        std::string got(text.size(), '-');
        for (const StyleSpan& span : cues[0].styles) {
            ASSERT_EQ(span.flags, kStyleItalic) << markup;
            for (std::size_t k = span.begin; k < span.end; ++k) got[k] = 'i';
        }
        for (std::size_t k = 0; k < text.size(); ++k) {
            if (flags[k] == '?') continue;
            ASSERT_EQ(got[k], flags[k]) << "byte " << k << " of '" << text << "' from '" << markup
                                        << "': " << styledText(cues[0]);
        }
    }
}

}  // namespace
