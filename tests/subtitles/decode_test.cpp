#include "subtitles/decode.h"

#include <iconv.h>

#include <gtest/gtest.h>

namespace {

// The code page as the C library's converter publishes it; "?" for the byte
// it leaves undefined.
std::string referenceCp1251(unsigned char byte) {
    iconv_t cd = ::iconv_open("UTF-8", "CP1251");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "<no iconv>";
    char in[1] = {static_cast<char>(byte)};
    char out[8] = {};
    char* inp = in;
    char* outp = out;
    size_t inLeft = 1;
    size_t outLeft = sizeof out;
    const size_t r = ::iconv(cd, &inp, &inLeft, &outp, &outLeft);
    ::iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return "?";
    return std::string(out, sizeof out - outLeft);
}

TEST(Cp1251Table, IsThePublishedCodePage) {
    for (int b = 0x80; b <= 0xFF; ++b) {
        const Cp1251Entry& entry = kCp1251High[b - 0x80];
        EXPECT_EQ(entry.byte, b);
        EXPECT_EQ(std::string(entry.utf8), referenceCp1251(static_cast<unsigned char>(b)))
            << std::hex << b;
    }
    // The characters Russian subtitles use every day.
    EXPECT_STREQ(kCp1251High[0x85 - 0x80].utf8, "\u2026");  // …
    EXPECT_STREQ(kCp1251High[0xB9 - 0x80].utf8, "\u2116");  // №
    EXPECT_STREQ(kCp1251High[0xA0 - 0x80].utf8, "\u00A0");  // no-break space
    EXPECT_STREQ(kCp1251High[0x98 - 0x80].utf8, "?");
    EXPECT_STREQ(kCp1251High[0xC0 - 0x80].utf8, "\u0410");
    EXPECT_STREQ(kCp1251High[0xFF - 0x80].utf8, "\u044F");
}

TEST(DecodeSubtitleBytes, Utf8AndFallback) {
    const struct {
        const char* what;
        std::string bytes;
        bool utf8;
        std::string text;
    } cases[] = {
        {"empty", "", false, ""},
        {"ascii", "abc", true, "abc"},
        {"bom only", "\xEF\xBB\xBF", true, ""},
        {"bom stripped", "\xEF\xBB\xBFПривет", true, "Привет"},
        {"overlong accepted", "a\xC0\x80z", true, "a\xC0\x80z"},
        {"four-byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, "\u0444\u0452\u0402\u0402"},
        {"surrogate", "\xED\xA0\x80", false, "\u043D\u00A0\u0402"},
        {"cut sequence", "ab\xD0", false, "ab\u0420"},
        {"lone continuation", "\x80", false, "\u0402"},
        {"cyrillic 1251", "\xCF\xF0\xE8\xE2\xE5\xF2\x85", false, "Привет…"},
        {"bom then 1251", "\xEF\xBB\xBF\xCF\xF0\xE8", false, "\u043F\u00BB\u0457При"},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        EXPECT_EQ(decodeSubtitleBytes(c.bytes, out), c.utf8) << c.what;
        EXPECT_EQ(out, c.text) << c.what;
    }
}

TEST(ParseSubtitleFile, ParserChoiceAndSorting) {
    const std::string srt =
        "1\n00:00:02,000 --> 00:00:03,000\nB\n\n2\n00:00:01,000 --> 00:00:04,000\nA\n\n"
        "3\n00:00:01,000 --> 00:00:02,000\nA2\n";
    auto cues = parseSubtitleFile(srt);
    ASSERT_EQ(cues.size(), 3u);
    EXPECT_EQ(cues[0].text, "A");
    EXPECT_EQ(cues[1].text, "A2") << "equal starts keep file order";
    EXPECT_EQ(cues[2].text, "B");
    EXPECT_EQ(cues[0].index, 1u) << "sorting keeps the parser's index";

    EXPECT_EQ(parseSubtitleFile("\xEF\xBB\xBF" + srt).size(), 3u);
    EXPECT_TRUE(parseSubtitleFile("\xEF\xBB\xBF").empty());

    // An ASS script whose markers start after the sniff window: UTF-8 goes to
    // the SubRip parser and finds nothing; Windows-1251 looks at the whole file.
    const std::string longHeader = "[Script Info]\n; " + std::string(5000, 'x') + "\n";
    const std::string events =
        "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,Anna,0,0,0,,Hi\n";
    EXPECT_TRUE(parseSubtitleFile(longHeader + events).empty());
    const auto cp1251 = parseSubtitleFile("\xC0" + longHeader + events);
    ASSERT_EQ(cp1251.size(), 1u);
    EXPECT_EQ(cp1251[0].actor, "Anna");

    // Windows-1251 text with both markers: the arrow wins.
    const auto both = parseSubtitleFile("\xC0\n00:00:01,000 --> 00:00:02,000\nDialogue: x\n");
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(both[0].text, "Dialogue: x");
}

}  // namespace
