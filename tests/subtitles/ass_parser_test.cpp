#include "subtitles/ass_parser.h"

#include <gtest/gtest.h>

namespace {

const char* kStandardFormat =
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

struct Expected {
    double start;
    double end;
    const char* text;
    const char* actor;
};

void expectCues(const std::string& input, const std::vector<Expected>& expected) {
    const auto cues = parseAssDialogue(input);
    ASSERT_EQ(cues.size(), expected.size()) << input;
    for (size_t i = 0; i < cues.size(); ++i) {
        EXPECT_DOUBLE_EQ(cues[i].start, expected[i].start);
        EXPECT_DOUBLE_EQ(cues[i].end, expected[i].end);
        EXPECT_EQ(cues[i].text, expected[i].text);
        EXPECT_EQ(cues[i].actor, expected[i].actor);
        EXPECT_EQ(cues[i].index, i);
    }
}

TEST(ParseAssDialogue, Events) {
    const std::string anna = "Dialogue: 0,0:00:01.00,0:00:03.50,Default,Anna,0,0,0,,Hello, world\n";
    const struct {
        const char* what;
        std::string input;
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
