/*
 * Feeds small ASS and SSA scripts to parseAssDialogue and compares the cues that come back: times,
 * text, actor, index, inline styling and placement. Most tests are tables whose rows run through
 * one loop, with SCOPED_TRACE naming the row that failed. Plain fields go through expectCues,
 * while the style tests assemble scripts from styleLine and dialogue and compare the bracket
 * notation of styledText, where [i:a]b is an italic a followed by a plain b. looksLikeAss is
 * tested apart, with markers placed around the edge of its search window.
 */
#include "subtitles/ass_parser.h"

#include <gtest/gtest.h>

#include "subtitles/styled_text.h"

namespace {

// Ten columns with Text last, so whatever follows the ninth comma is text, commas included.
// Scripts without a Format line are expected to parse by the same layout.
const char* kStandardFormat =
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// The index is left out because expectCues derives it from the position in the list, so rows must
// list their cues in output order.
struct Expected {
    double start;
    double end;
    const char* text;
    const char* actor;
};

// The size check has to be an ASSERT: it leaves the helper before the loop could index past the
// end of expected. It leaves only the helper, so the caller's loop still goes on to its next row.
void expectCues(const std::string& input, const std::vector<Expected>& expected) {
    const auto cues = parseAssDialogue(input);
    ASSERT_EQ(cues.size(), expected.size()) << input;
    for (size_t i = 0; i < cues.size(); ++i) {
        EXPECT_DOUBLE_EQ(cues[i].start, expected[i].start);
        EXPECT_DOUBLE_EQ(cues[i].end, expected[i].end);
        EXPECT_EQ(cues[i].text, expected[i].text);
        EXPECT_EQ(cues[i].actor, expected[i].actor);
        // Dropped lines must not use up a number. In the row with three rejected lines before
        // "kept", that cue is expected at index 0.
        EXPECT_EQ(cues[i].index, i);
    }
}

// Covers how sections, Format lines and fields are read. The column order comes from the Format
// line, with Name or Actor heading the speaker, unless the time columns are missing from it. The
// section header is matched with its case and by its prefix, while the Dialogue key may be in any
// case. A line with too few fields still gives a cue if something is left for the text: four
// fields do, two do not.
TEST(ParseAssDialogue, Events) {
    // The text holds a comma, so each row that expects a cue from this line also checks that the
    // text is not cut there.
    const std::string anna = "Dialogue: 0,0:00:01.00,0:00:03.50,Default,Anna,0,0,0,,Hello, world\n";
    const struct {
        const char* what;
        std::string input;
        // An empty list means that the script must yield no cue at all.
        std::vector<Expected> cues;
    } cases[] = {
        {"standard",
         std::string("[Events]\n") + kStandardFormat + anna,
         {{1.0, 3.5, "Hello, world", "Anna"}}},
        {"no format line", "[Events]\n" + anna, {{1.0, 3.5, "Hello, world", "Anna"}}},
        {"actor column in any case",
         "[Events]\nFormat: Layer, Start, End, Style, ACTOR, MarginL, MarginR, MarginV, Effect, "
         "Text\n"
         "Dialogue: 0,0:00:01.00,0:00:02.00,Default,Boris,0,0,0,,Hi\n",
         {{1, 2, "Hi", "Boris"}}},
        {"name column elsewhere",
         "[Events]\nFormat: Name, Start, End, Text\nDialogue: Vera,0:00:01.00,0:00:02.00,Hi\n",
         {{1, 2, "Hi", "Vera"}}},
        {"format without a name column",
         "[Events]\nFormat: Layer, Start, End, Style, Text\n"
         "Dialogue: 0,0:00:01.00,0:00:03.50,Default,Hello, world\n",
         {{1.0, 3.5, "Hello, world", ""}}},
        {"reordered columns",
         "[Events]\nFormat: Layer, Style, Name, End, Start, MarginL, MarginR, MarginV, Effect, "
         "Text\nDialogue: 0,Default,Anna,0:00:05.00,0:00:04.00,0,0,0,,Late, early\n",
         {{4, 5, "Late, early", "Anna"}}},
        {"an extra column before the text",
         "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
         "Extra, Text\nDialogue: 0,0:00:01.00,0:00:02.00,Default,Anna,0,0,0,,x,Text, with comma\n",
         {{1, 2, "Text, with comma", "Anna"}}},
        {"text not in the last column",
         "[Events]\nFormat: Start, End, Text, Name\nDialogue: 0:00:01.00,0:00:02.00,Hi,Vera\n",
         {{1, 2, "Hi", "Vera"}}},
        {"a format without the time columns keeps the standard layout",
         "[Events]\nFormat: Layer, Begin, Finish, Style, Name, MarginL, MarginR, MarginV, "
         "Effect, Text\n" +
             anna,
         {{1.0, 3.5, "Hello, world", "Anna"}}},
        {"before the events header", anna + "[Events]\n", {}},
        {"under other sections", "[Script Info]\n" + anna + "[V4+ Styles]\n" + anna, {}},
        {"lower-case events header", "[events]\n" + anna, {}},
        {"events header prefix only",
         "[Events extra\n" + anna,
         {{1.0, 3.5, "Hello, world", "Anna"}}},
        {"override tags and escapes",
         "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\an8}{\\i1}Line "
         "one\\NLine\\htwo\n",
         {{1, 2, "Line one\nLine two", ""}}},
        {"bad times and empty text keep indices dense",
         "[Events]\n"
         "Dialogue: 0,0:00:03.00,0:00:03.00,Default,,0,0,0,,same\n"
         "Dialogue: 0,0:00:04.00,0:00:03.00,Default,,0,0,0,,backwards\n"
         "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\an8}\n"
         "Dialogue: 0,0:00:05.00,0:00:06.00,Default,Anna,0,0,0,,kept\n",
         {{5, 6, "kept", "Anna"}}},
        {"four fields",
         "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Short text\n",
         {{1, 2, "Short text", ""}}},
        {"two fields", "[Events]\nDialogue: 0,0:00:01.00\n", {}},
        {"comments ignored", "[Events]\nComment: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,no\n", {}},
        {"lower-case keys",
         "[Events]\ndialogue: 0,0:00:01.00,0:00:02.00,Default,X,0,0,0,,yes\n",
         {{1, 2, "yes", "X"}}},
        {"CRLF and indentation",
         "[Events]\r\n   Dialogue: 0,0:00:01.00,0:00:02.00,Default,X,0,0,0,,ok  \r\n",
         {{1, 2, "ok", "X"}}},
        {"commas in the text",
         "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,D,N,0,0,0,,a, b, c\n",
         {{1, 2, "a, b, c", "N"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectCues(c.input, c.cues);
    }
}

// Digits after the last separator are a decimal fraction even when that separator is a colon:
// 0:00:04:56 is 4.56 s, and 0:01:02.5 is 62.5 s, not 62.05. Text between {\p1} and {\p0} is
// drawing commands and is removed; if nothing else remains, the line gives no cue, whereas "Sign"
// after {\p0} survives.
TEST(ParseAssDialogue, ColonHundredthsDrawingsAndArrows) {
    const struct {
        const char* what;
        std::string input;
        std::vector<Expected> cues;
    } cases[] = {
        {"a colon before the hundredths",
         "[Events]\nDialogue: 0,0:00:04:56,0:00:06:05,Default,,0,0,0,,A\n",
         {{4.56, 6.05, "A", ""}}},
        {"hundredths stay hundredths",
         "[Events]\nDialogue: 0,0:01:02.5,0:01:02.75,Default,,0,0,0,,A\n",
         {{62.5, 62.75, "A", ""}}},
        {"a line of only a drawing is no cue",
         "[Events]\n"
         "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\p1}m 0 0 l 0 2 2 2 2 0\n"
         "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,{\\an7\\p1}m 0 0 l 5 5{\\p0}\n"
         "Dialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,{\\p1}m 0 0 l 1 1{\\p0}Sign\n",
         {{5, 6, "Sign", ""}}},
        {"an arrow is text in ASS",
         "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,a --> b\n",
         {{1, 2, "a --> b", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectCues(c.input, c.cues);
    }
}

// Alignment is the nineteenth of 23 columns. styleLine writes its values in this same order, so a
// change to one needs the matching change in the other.
const char* kStyleFormat =
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
    "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
    "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n";

// A style line of the standard layout with the columns the parser reads.
std::string styleLine(const std::string& name, int bold, int italic, int underline, int strike,
                      int alignment) {
    // Nothing is escaped, so a comma in the name would shift all later columns. The numbers go in
    // unchecked, which lets a test pass -1 as a flag or 11 as an alignment.
    return "Style: " + name + ",Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000," +
           std::to_string(bold) + "," + std::to_string(italic) + "," + std::to_string(underline) +
           "," + std::to_string(strike) + ",100,100,0,0,1,2,2," + std::to_string(alignment) +
           ",10,10,10,1\n";
}

// Each line runs from 1 to 2 seconds with an empty name and effect. The text comes last and may
// hold commas; the style name may not.
std::string dialogue(const std::string& style, const std::string& text) {
    return "Dialogue: 0,0:00:01.00,0:00:02.00," + style + ",,0,0,0,," + text + "\n";
}

// Bold accepts weights: 700 and 900 switch it on, 400 and 600 off. A tag without a value, such as
// {\i}, goes back to the style, as {\r} does for all flags, while {\rLoud} takes over the flags of
// Loud. Of several alignment tags the first counts, and likewise the first of \pos and \move,
// where \move gives its starting point. Tags with a wrong number of arguments or a value out of
// range change nothing.
TEST(ParseAssDialogue, OverridesAndStyleColumns) {
    // Flags are written as 1 in Loud and as -1 in Thought and Struck, so both forms have to switch
    // a flag on. Default has them all off and anchor 2, so its rows show the effect of the
    // overrides alone.
    const std::string script =
        std::string("[Script Info]\nPlayResX: 1920\nPlayResY: 1080\n\n") + "[V4+ Styles]\n" +
        kStyleFormat + styleLine("Default", 0, 0, 0, 0, 2) + styleLine("Thought", 0, -1, 0, 0, 8) +
        styleLine("Loud", 1, 0, 1, 0, 2) + styleLine("Struck", 0, 0, 0, -1, 3) + "\n[Events]\n" +
        kStandardFormat;
    const struct {
        // A leading asterisk is not part of the name: *Thought must find Thought.
        const char* style;
        const char* text;
        const char* styled;
        // Keypad numbering, where 2 is bottom centre and 8 top centre. The older \a tag counts
        // differently and is converted: \a6 gives 8, \a9 gives 4 and \a11 gives 6, while \a4 has
        // no meaning and leaves the style's 2.
        int anchor;
        bool hasPos;
        // Compared only when hasPos is true; the zeros in the other rows are filler.
        double x, y;
    } cases[] = {
        {"Default", "{\\i1}a{\\i0}b", "[i:a]b", 2, false, 0, 0},
        {"Default", "{\\b1}a{\\b0}b", "[b:a]b", 2, false, 0, 0},
        {"Default", "{\\b700}a{\\b400}b", "[b:a]b", 2, false, 0, 0},
        {"Default", "{\\b900}a{\\b600}b", "[b:a]b", 2, false, 0, 0},
        {"Default", "{\\u1}a{\\s1}b{\\u0}c", "[u:a][us:b][s:c]", 2, false, 0, 0},
        {"Default", "{\\i1}a{\\r}b", "[i:a]b", 2, false, 0, 0},
        {"Default", "{\\i1}a{\\rLoud}b", "[i:a][bu:b]", 2, false, 0, 0},
        {"Default", "{\\i1}a{\\rNobody}b", "[i:a]b", 2, false, 0, 0},
        {"Default", "{\\i1}a\\Nb", "[i:a\nb]", 2, false, 0, 0},
        {"Default", "  {\\i1} a ", "[i:a]", 2, false, 0, 0},
        {"Default", "a{\\i1}", "a", 2, false, 0, 0},
        {"Default", "{\\i1}{\\p1}m 0 0 l 1 1{\\p0}Sign", "[i:Sign]", 2, false, 0, 0},
        {"Default", "{\\bord2\\blur1\\be1\\shad2\\iclip(0,0,1,1)\\alpha&H80&}x", "x", 2, false, 0,
         0},
        {"Thought", "x", "[i:x]", 8, false, 0, 0},
        {"*Thought", "x", "[i:x]", 8, false, 0, 0},
        {"Thought", "a{\\i0}b", "[i:a]b", 8, false, 0, 0},
        {"Thought", "{\\i0}a{\\r}b", "a[i:b]", 8, false, 0, 0},
        {"Thought", "{\\i0}a{\\i}b", "a[i:b]", 8, false, 0, 0},
        {"Thought", "{\\an1}x", "[i:x]", 1, false, 0, 0},
        {"Loud", "x{\\b0}y", "[bu:x][u:y]", 2, false, 0, 0},
        {"Struck", "x", "[s:x]", 3, false, 0, 0},
        {"Default", "{\\an8}x", "x", 8, false, 0, 0},
        {"Default", "{\\an10}x", "x", 2, false, 0, 0},
        {"Default", "{\\an7}x{\\an3}y", "xy", 7, false, 0, 0},
        {"Default", "{\\a6}x", "x", 8, false, 0, 0},
        {"Default", "{\\a9}x", "x", 4, false, 0, 0},
        {"Default", "{\\a11}x", "x", 6, false, 0, 0},
        {"Default", "{\\a4}x", "x", 2, false, 0, 0},
        {"Default", "{\\a5\\an3}x", "x", 7, false, 0, 0},
        {"Default", "{\\pos(100,200)}x", "x", 2, true, 100, 200},
        {"Default", "{\\pos( 10.5 , -20 )}x", "x", 2, true, 10.5, -20},
        {"Default", "{\\an7\\move(1,2,3,4)}x", "x", 7, true, 1, 2},
        {"Default", "{\\move(5, 6, 7, 8, 0, 500)}x", "x", 2, true, 5, 6},
        {"Default", "{\\move(1,2,3)}x", "x", 2, false, 0, 0},
        {"Default", "{\\pos(1,2,3)}x", "x", 2, false, 0, 0},
        {"Default", "{\\pos(a,b)}x", "x", 2, false, 0, 0},
        {"Default", "{\\pos(1,2)}x{\\pos(3,4)}", "x", 2, true, 1, 2},
        {"Default", "{\\move(5,6,7,8)\\pos(1,2)}x", "x", 2, true, 5, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.style) + ": " + c.text);
        const auto cues = parseAssDialogue(script + dialogue(c.style, c.text));
        // Stops the whole test if the count is wrong, since the checks below read cues[0].
        ASSERT_EQ(cues.size(), 1u);
        EXPECT_EQ(styledText(cues[0]), c.styled);
        EXPECT_EQ(cues[0].placement.anchor, c.anchor);
        EXPECT_EQ(cues[0].placement.hasPos, c.hasPos);
        if (c.hasPos) {
            EXPECT_DOUBLE_EQ(cues[0].placement.posX, c.x);
            EXPECT_DOUBLE_EQ(cues[0].placement.posY, c.y);
        }
        EXPECT_DOUBLE_EQ(cues[0].placement.playResX, 1920);
        EXPECT_DOUBLE_EQ(cues[0].placement.playResY, 1080);
    }
}

// A style is looked up by its name, then as Default, and failing both the line is plain with
// anchor 2. The section header decides how Alignment is read: under [V4 Styles] 11 is the older
// numbering and gives 6, under [V4+ Styles] it is off the keypad and gives 2. It also decides the
// columns assumed when there is no Format line, as Alignment is the thirteenth in the older layout
// and the nineteenth in the newer.
TEST(ParseAssDialogue, StyleSectionsAndLookups) {
    const struct {
        const char* what;
        std::string styles;  // what stands before [Events]
        std::string style;   // of the dialogue line
        const char* styled;
        int anchor;
    } cases[] = {
        {"no styles section", "", "Default", "x", 2},
        {"an unknown style falls back to Default",
         std::string("[V4+ Styles]\n") + kStyleFormat + styleLine("Default", 0, 1, 0, 0, 9),
         "Nobody", "[i:x]", 9},
        {"without Default an unknown style is plain",
         std::string("[V4+ Styles]\n") + kStyleFormat + styleLine("Sign", 1, 0, 0, 0, 9), "Nobody",
         "x", 2},
        {"columns found by their names",
         "[V4+ Styles]\nFormat: Name, Alignment, Italic, Bold\nStyle: Top,7,0,-1\n", "Top", "[b:x]",
         7},
        {"no Format line: the standard columns",
         "[V4+ Styles]\n" + styleLine("Default", 0, 0, 1, 0, 5), "Default", "[u:x]", 5},
        {"an alignment off the keypad",
         std::string("[V4+ Styles]\n") + kStyleFormat + styleLine("Default", 0, 0, 0, 0, 11),
         "Default", "x", 2},
        {"a weight as the Bold column", "[V4+ Styles]\nFormat: Name, Bold\nStyle: Default,700\n",
         "Default", "[b:x]", 2},
        {"SSA: legacy alignment, top centre",
         "[V4 Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
         "TertiaryColour, BackColour, Bold, Italic, BorderStyle, Outline, Shadow, Alignment, "
         "MarginL, MarginR, MarginV, AlphaLevel, Encoding\n"
         "Style: Default,Arial,20,16777215,65535,65535,-2147483640,-1,0,1,2,2,6,30,30,10,0,0\n",
         "Default", "[b:x]", 8},
        {"SSA without a Format line: middle right",
         "[V4 Styles]\n"
         "Style: Default,Arial,20,16777215,65535,65535,-2147483640,0,-1,1,2,2,11,30,30,10,0,0\n",
         "Default", "[i:x]", 6},
        {"styles of another section are not styles",
         "[Fonts]\n" + styleLine("Default", 1, 1, 1, 1, 8), "Default", "x", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto cues =
            parseAssDialogue(c.styles + "\n[Events]\n" + kStandardFormat + dialogue(c.style, "x"));
        ASSERT_EQ(cues.size(), 1u);
        EXPECT_EQ(styledText(cues[0]), c.styled);
        EXPECT_EQ(cues[0].placement.anchor, c.anchor);
    }
}

// With neither size given the result is 384 by 288. With one given, the other follows from 4:3:
// 1920 wide gives 1920 * 3 / 4 = 1440 high. The exception is 1280 or 1024, which pair with each
// other. Zero and text that is no number count as not given, and a derived size does not fall
// below 1: a width of 1 would give 0.75 and ends as 1.
TEST(ParseAssDialogue, ScriptResolution) {
    const struct {
        const char* info;
        double x, y;
    } cases[] = {
        {"", 384, 288},
        {"PlayResX: 1920\nPlayResY: 1080\n", 1920, 1080},
        {"PlayResX: 1920\n", 1920, 1440},
        {"PlayResY: 1080\n", 1440, 1080},
        {"PlayResY: 1024\n", 1280, 1024},
        {"PlayResX: 1280\n", 1280, 1024},
        {"PlayResX: 0\nPlayResY: wide\n", 384, 288},
        {"PlayResX:640\nPlayResY:  480  \n", 640, 480},
        {"PlayResX: 1\n", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info);
        const auto cues = parseAssDialogue(std::string("[Script Info]\n") + c.info +
                                           "\n[Events]\n" + dialogue("Default", "{\\pos(1,2)}x"));
        ASSERT_EQ(cues.size(), 1u);
        EXPECT_DOUBLE_EQ(cues[0].placement.playResX, c.x);
        EXPECT_DOUBLE_EQ(cues[0].placement.playResY, c.y);
    }
}

// The first line sets anchor, position and italics, and the second must show none of them, so no
// state may carry over from line to line. In the third, \N stands before {\b0}, so the line break
// belongs to the bold run.
TEST(ParseAssDialogue, OverridesArePerLine) {
    const auto cues = parseAssDialogue(
        "[Events]\n" + dialogue("Default", "{\\an8\\pos(1,2)\\i1}a") + dialogue("Default", "b") +
        "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\b1}c\\N{\\b0}d, e\n");
    ASSERT_EQ(cues.size(), 3u);
    EXPECT_EQ(styledText(cues[0]), "[i:a]");
    EXPECT_EQ(cues[0].placement.anchor, 8);
    EXPECT_EQ(styledText(cues[1]), "b");
    EXPECT_TRUE(cues[1].placement.isDefault());
    EXPECT_EQ(styledText(cues[2]), "[b:c\n]d, e");
}

// A marker counts only if it lies wholly inside the window. "[Events]" has 8 characters, so after
// 4088 spaces it ends exactly at 4096 and is found, and after 4089 its last character falls
// outside. The header is matched with its case, and a Dialogue key alone is not enough without a
// Format key.
TEST(LooksLikeAss, WindowAndMarkers) {
    EXPECT_TRUE(looksLikeAss("[Script Info]\n[Events]\n", 4096));
    EXPECT_TRUE(looksLikeAss("Format: x\nDialogue: y", 4096));
    EXPECT_FALSE(looksLikeAss("Dialogue: only", 4096));
    EXPECT_FALSE(looksLikeAss("[events]", 4096));
    EXPECT_FALSE(looksLikeAss(std::string(4096, ' ') + "[Events]", 4096));
    EXPECT_TRUE(looksLikeAss(std::string(4088, ' ') + "[Events]", 4096));
    EXPECT_FALSE(looksLikeAss(std::string(4089, ' ') + "[Events]", 4096));
}

}  // namespace
