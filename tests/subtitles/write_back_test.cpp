#include "subtitles/write_back.h"

#include <gtest/gtest.h>

#include "subtitles/decode.h"

namespace {

const std::string kThree =
    "1\n00:00:01,000 --> 00:00:02,000\nFirst\n\n"
    "2\n00:00:03,000 --> 00:00:04,000\nSecond\nsecond line\n\n"
    "3\n00:00:05,000 --> 00:00:06,000\n<i>Third</i>\n";

TEST(UpdateCueTextSrt, ReplacesOneCueOnly) {
    const std::string out = updateCueTextInFile(kThree, 1, "New\ntext\n\n  \n");
    EXPECT_EQ(out,
              "1\n00:00:01,000 --> 00:00:02,000\nFirst\n\n"
              "2\n00:00:03,000 --> 00:00:04,000\nNew\ntext\n\n"
              "3\n00:00:05,000 --> 00:00:06,000\n<i>Third</i>\n");
    const auto cues = parseSubtitleFile(out);
    ASSERT_EQ(cues.size(), 3u);
    EXPECT_EQ(cues[1].text, "New\ntext");
}

TEST(UpdateCueTextSrt, LineEndsAndRefusals) {
    std::string crlf;
    for (char c : kThree) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    const std::string out = updateCueTextInFile(crlf, 0, "X");
    EXPECT_NE(out.find("\r\nX\r\n"), std::string::npos);
    EXPECT_NE(out.find("-->"), std::string::npos);
    EXPECT_EQ(out.find('\n'), out.find("\r\n") + 1) << "every line end is CRLF";
    size_t lf = 0;
    size_t crlfCount = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\n') {
            ++lf;
            if (i > 0 && out[i - 1] == '\r') ++crlfCount;
        }
    }
    EXPECT_EQ(lf, crlfCount);
    EXPECT_EQ(out.substr(out.size() - 2), "\r\n") << "a file that ended with a line end still does";

    EXPECT_EQ(updateCueTextInFile(kThree, 3, "X"), "");
    EXPECT_EQ(updateCueTextInFile(kThree, 0, " \n\t"), "");
    EXPECT_EQ(updateCueTextInFile("", 0, "X"), "");
    // A block whose end is not after its start is not counted.
    const std::string skipped =
        "00:00:05,000 --> 00:00:04,000\nbad\n\n00:00:07,000 --> 00:00:08,000\ngood\n";
    EXPECT_EQ(updateCueTextInFile(skipped, 0, "fixed"),
              "00:00:05,000 --> 00:00:04,000\nbad\n\n00:00:07,000 --> 00:00:08,000\nfixed\n");
}

TEST(UpdateCueTextAss, ReplacesAfterTheNinthComma) {
    const std::string script =
        "[Script Info]\nTitle: x\n"
        "Dialogue: 0,0:00:00.50,0:00:00.90,Default,Pre,0,0,0,,outside events\n"
        "[Events]\n"
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
        "Comment: 0,0:00:01.00,0:00:02.00,Default,Anna,0,0,0,,comment\n"
        "Dialogue: 0,0:00:01.00,0:00:02.00,Default,Anna,0,0,0,,Old text, with commas\n"
        "   Dialogue: 0,0:00:03.00,0:00:04.00,Default,Boris,0,0,0,,Other\n";
    EXPECT_EQ(updateCueTextInFile(script, 0, "New\ntext"),
              "[Script Info]\nTitle: x\n"
              "Dialogue: 0,0:00:00.50,0:00:00.90,Default,Pre,0,0,0,,outside events\n"
              "[Events]\n"
              "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
              "Comment: 0,0:00:01.00,0:00:02.00,Default,Anna,0,0,0,,comment\n"
              "Dialogue: 0,0:00:01.00,0:00:02.00,Default,Anna,0,0,0,,New\\Ntext\n"
              "   Dialogue: 0,0:00:03.00,0:00:04.00,Default,Boris,0,0,0,,Other\n");
    const std::string second = updateCueTextInFile(script, 1, "B");
    EXPECT_NE(second.find("\nDialogue: 0,0:00:03.00,0:00:04.00,Default,Boris,0,0,0,,B\n"),
              std::string::npos)
        << "an indented line loses its indentation when replaced";
    EXPECT_NE(second.find("Old text, with commas"), std::string::npos);
    EXPECT_EQ(updateCueTextInFile(script, 2, "C"), "");

    // Fewer than nine commas: the text goes after the last one.
    EXPECT_EQ(updateCueTextInFile("[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,short\n", 0, "long"),
              "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,long\n");
}

}  // namespace
