/*
 * Checks how subtitle bytes become UTF-8 text and then sorted cues: the Windows-1251 table, the
 * choice of encoding, encoding back again, and the choice of parser. The table is compared with
 * iconv first, and a later decoding test then uses it to build its expected text. Encoding cases
 * are arranged around a count of valid multi-byte sequences against bad bytes, taken from the cue
 * text when it holds enough of them and otherwise from the whole input. The parsing tests run
 * small SubRip, WebVTT and ASS files through the same code and look at the resulting cues.
 */
#include "subtitles/decode.h"

#include <iconv.h>

#include <gtest/gtest.h>

namespace {

// The code page as the C library's converter publishes it; "?" for the byte
// it leaves undefined.
std::string referenceCp1251(unsigned char byte) {
    iconv_t cd = ::iconv_open("UTF-8", "CP1251");
    // Without a converter for this code page the marker text is returned, so the table comparison
    // fails with a readable reason instead of passing unchecked.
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
    // iconv lowers outLeft by the bytes it wrote, so 8 minus the rest is the length of the UTF-8
    // sequence. The buffer has no terminator to rely on.
    return std::string(out, sizeof out - outLeft);
}

// The table is indexed by byte minus 0x80 and covers 128 entries. Checking entry.byte as well
// catches a missing or swapped row, which would shift the characters after it.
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
    // The byte without a character decodes to a plain question mark, the same text the reference
    // gives on a failed conversion. The next two lines pin the ends of the run from capital А at
    // 0xC0 to small я at 0xFF.
    EXPECT_STREQ(kCp1251High[0x98 - 0x80].utf8, "?");
    EXPECT_STREQ(kCp1251High[0xC0 - 0x80].utf8, "\u0410");
    EXPECT_STREQ(kCp1251High[0xFF - 0x80].utf8, "\u044F");
}

// The return value tells whether the bytes were taken as UTF-8; if not, they are read as
// Windows-1251. Empty input reports false. In the last row the byte-order mark is followed by
// invalid UTF-8, so its three bytes are not stripped but decoded as letters like the rest.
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
        // The output starts with old content to show that it is replaced, not appended to, and
        // that empty input clears it as well.
        std::string out = "stale";
        EXPECT_EQ(decodeSubtitleBytes(c.bytes, out), c.utf8) << c.what;
        EXPECT_EQ(out, c.text) << c.what;
    }
}

TEST(DecodeSubtitle, Utf16AndStrayBytes) {
    const std::string cyr = "\xD0\x9F\xD1\x80\xD0\xB8";  // При
    std::string sixteenCyr;  // eighteen two-byte sequences: room for one stray byte
    for (int i = 0; i < 6; ++i) sixteenCyr += cyr;
    const struct {
        const char* what;
        std::string bytes;
        SubtitleEncoding encoding;
        std::size_t bom;
        std::string text;
    } cases[] = {
        {"UTF-16LE",
         std::string("\xFF\xFE"
                     "A\0\x1F\x04\n\0",
                     8),
         SubtitleEncoding::kUtf16Le, 2, "A\u041F\n"},
        {"UTF-16BE", std::string("\xFE\xFF\0A\x04\x1F", 6), SubtitleEncoding::kUtf16Be, 2,
         "A\u041F"},
        {"surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), SubtitleEncoding::kUtf16Le,
         2, "\U0001F600"},
        {"unpaired surrogates",
         std::string("\xFF\xFE\x3D\xD8"
                     "a\0\x00\xDE",
                     8),
         SubtitleEncoding::kUtf16Le, 2, "\uFFFDa\uFFFD"},
        {"odd last byte",
         std::string("\xFF\xFE"
                     "a\0b",
                     5),
         SubtitleEncoding::kUtf16Le, 2, "a\uFFFD"},
        {"one stray byte per 16 sequences", sixteenCyr + "\xE9" + "!",
         SubtitleEncoding::kUtf8WithStrayBytes, 0, sixteenCyr + "\uFFFD!"},
        {"stray byte after a mark", "\xEF\xBB\xBF" + sixteenCyr + "\x98",
         SubtitleEncoding::kUtf8WithStrayBytes, 3, sixteenCyr + "\uFFFD"},
        {"fewer than 8 sequences", cyr + "\xE9", SubtitleEncoding::kWindows1251, 0,
         "\u0420\u045F\u0421\u0402\u0420\u0451\u0439"},
        {"too many stray bytes", sixteenCyr + "\xE9\xE9", SubtitleEncoding::kWindows1251, 0, ""},
    };
    for (const auto& c : cases) {
        DecodedSubtitle decoded;
        ASSERT_TRUE(decodeSubtitle(c.bytes, decoded)) << c.what;
        EXPECT_EQ(decoded.encoding, c.encoding) << c.what;
        EXPECT_EQ(decoded.bomBytes, c.bom) << c.what;
        // An empty text in a row means that the text is not compared, not that it is expected to
        // be empty.
        if (!c.text.empty()) {
            EXPECT_EQ(decoded.text, c.text) << c.what;
        }
    }
}

TEST(DecodeSubtitle, RealWindows1251TextStaysWindows1251) {
    // Russian text where every UTF-8-looking pair is an accident: letters
    // follow letters, so nearly every high byte is invalid as UTF-8.
    const std::string russian =
        "\xCF\xF0\xE8\xE2\xE5\xF2\x85 \xC0\xE0 \xD0\xB8 \xC2\xAB\xCA\xE0\xEA\xC2\xBB "
        "\xB9\x35 \xA8\xEB\xEA\xE0 \x97 \xE4\xE0.\n";
    std::string many;
    // Each repeat holds three valid pairs (D0 B8, C2 AB, C2 BB) and 20 high bytes that fit no
    // sequence. Fifty repeats give 150 pairs, far above the minimum of 8, so it is the ratio to
    // bad bytes that must refuse UTF-8.
    for (int i = 0; i < 50; ++i) many += russian;
    std::string text;
    EXPECT_FALSE(decodeSubtitleBytes(many, text));
    std::string expected;
    for (unsigned char c : many) {
        if (c < 0x80) {
            expected.push_back(static_cast<char>(c));
        } else {
            expected += kCp1251High[c - 0x80].utf8;
        }
    }
    EXPECT_EQ(text, expected);
}

// The dialogue decides: bad bytes in a header or a comment, which no viewer
// sees, no longer turn UTF-8 dialogue into Windows-1251.
TEST(DecodeSubtitle, JudgedByTheCueText) {
    const std::string cyr = "\xD0\x9F\xD1\x80\xD0\xB8";  // При
    // Nine two-byte sequences, one more than the 8 needed for a verdict, so a single use of this
    // string as cue text is enough to judge by.
    std::string nineCyr;
    for (int i = 0; i < 3; ++i) nineCyr += cyr;
    const std::string timing = "00:00:01,000 --> 00:00:02,000\n";
    const std::string dialogue = "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,";
    // Russian in Windows-1251 with a few pairs that happen to be valid UTF-8.
    const std::string russian =
        "\xCF\xF0\xE8\xE2\xE5\xF2 \xD0\xB8 \xC2\xAB\xCA\xE0\xEA\xC2\xBB \xA8\xEB\xEA\xE0\n";
    std::string utf8Header;  // plenty of UTF-8 outside the dialogue
    for (int i = 0; i < 8; ++i) utf8Header += cyr;
    const struct {
        const char* what;
        std::string bytes;
        SubtitleEncoding encoding;
        std::size_t badBytes;
    } cases[] = {
        {"ASS: Latin-1 bytes in the script header",
         "[Script Info]\nOriginal Script: J\xF6rg M\xFCller \xE9\xE8\xE0\xE7\xF1\n[Events]\n" +
             dialogue + nineCyr + nineCyr + "\n",
         SubtitleEncoding::kUtf8WithStrayBytes, 7},
        {"SubRip: a Latin-1 credit line above the first cue",
         "Fran\xE7ois Caf\xE9 \xE9\xE8\xE0\n\n1\n" + timing + nineCyr + "\n",
         SubtitleEncoding::kUtf8WithStrayBytes, 5},
        {"WebVTT: a Latin-1 comment",
         "WEBVTT\n\nNOTE \xE9\xE9\xE9\xE9\n\n00:01.000 --> 00:02.000\n" + nineCyr,
         SubtitleEncoding::kUtf8WithStrayBytes, 4},
        {"too little cue text to judge by: the whole file",
         "Fran\xE7ois Caf\xE9\n\n" + timing + cyr + "\n", SubtitleEncoding::kWindows1251, 0},
        {"Windows-1251 dialogue with UTF-8-looking pairs",
         "1\n" + timing + russian + russian + russian, SubtitleEncoding::kWindows1251, 0},
        {"Windows-1251 ASS dialogue", "[Events]\n" + dialogue + russian + dialogue + russian,
         SubtitleEncoding::kWindows1251, 0},
        {"an arrow in ASS text does not make the rest cue text",
         "[Script Info]\nTitle: \xE9\xE9\xE9\n[V4+ Styles]\nStyle: a --> b\n" + nineCyr + nineCyr +
             "\n[Events]\n" + dialogue + "x\n",
         SubtitleEncoding::kWindows1251, 0},
        {"WebVTT: a Latin-1 NOTE block between cues",
         "WEBVTT\n\n00:01.000 --> 00:02.000\n" + nineCyr + "\n\nNOTE Fran\xE7ois\nCaf\xE9\n\n" +
             "00:03.000 --> 00:04.000\n" + nineCyr + "\n",
         SubtitleEncoding::kUtf8WithStrayBytes, 2},
        {"SubRip: a Latin-1 credit block after the last cue",
         "1\n" + timing + nineCyr + "\n\nFran\xE7ois\nCaf\xE9 \xE9\n",
         SubtitleEncoding::kUtf8WithStrayBytes, 3},
        {"UTF-8 outside the dialogue still counts as before",
         "[Script Info]\nTitle: " + utf8Header + "\n[Events]\n" + dialogue + cyr + "\xE9\n",
         SubtitleEncoding::kUtf8WithStrayBytes, 1},
    };
    for (const auto& c : cases) {
        DecodedSubtitle decoded;
        ASSERT_TRUE(decodeSubtitle(c.bytes, decoded)) << c.what;
        EXPECT_EQ(decoded.encoding, c.encoding) << c.what;
        // The remaining checks concern replacement characters, which only this encoding is
        // expected to produce here.
        if (c.encoding != SubtitleEncoding::kUtf8WithStrayBytes) continue;
        // The dialogue as written, each bad byte a replacement character.
        EXPECT_NE(decoded.text.find(cyr), std::string::npos) << c.what;
        EXPECT_TRUE(isValidUtf8Text(decoded.text)) << c.what;
        std::size_t bad = 0;
        // Stepping on by one byte cannot count a character twice, since the three bytes of U+FFFD
        // are EF BF BD and a match can start only at EF.
        for (std::size_t at = decoded.text.find("\uFFFD"); at != std::string::npos;
             at = decoded.text.find("\uFFFD", at + 1))
            ++bad;
        EXPECT_EQ(bad, c.badBytes) << c.what;
    }
}

// The last character lies outside the basic plane, so the UTF-16 runs have to write and read a
// surrogate pair. The byte-order mark is put in front by the test, as it tells the decoder which
// byte order follows.
TEST(EncodeSubtitleText, RoundTripsThroughEachEncoding) {
    const std::string text = "Привет, мир… №5 \U0001F600";
    for (SubtitleEncoding encoding :
         {SubtitleEncoding::kUtf8, SubtitleEncoding::kUtf16Le, SubtitleEncoding::kUtf16Be}) {
        std::string encoded;
        ASSERT_TRUE(encodeSubtitleText(text, encoding, encoded));
        const std::string bom = encoding == SubtitleEncoding::kUtf16Le   ? "\xFF\xFE"
                                : encoding == SubtitleEncoding::kUtf16Be ? "\xFE\xFF"
                                                                         : "";
        std::string decoded;
        decodeSubtitleBytes(bom + encoded, decoded);
        EXPECT_EQ(decoded, text);
    }
    std::string cp1251;
    EXPECT_TRUE(encodeSubtitleText("Привет… №5", SubtitleEncoding::kWindows1251, cp1251));
    EXPECT_EQ(cp1251, "\xCF\xF0\xE8\xE2\xE5\xF2\x85 \xB9\x35");
    // Windows-1251 has no place for these characters, and the encoder reports that by returning
    // false.
    EXPECT_FALSE(encodeSubtitleText("日本", SubtitleEncoding::kWindows1251, cp1251));
}

// A cue of marks that draw nothing would show an empty backdrop box.
TEST(ParseSubtitleText, CuesThatDrawNothingAreDropped) {
    const struct {
        const char* text;   // as written in the file
        bool markup;        // character references are read (SubRip, WebVTT)
        const char* shown;  // nullptr: the cue is dropped
    } cases[] = {
        {"&lrm;&rlm;", true, nullptr},
        {"&nbsp;", true, nullptr},
        {"&zwnj; &shy;", true, nullptr},
        {"\u200B", false, nullptr},
        {"\u00AD \u2060\uFEFF", false, nullptr},
        {"\u200E\n\u200F", false, nullptr},
        {"\u00A0\u3000\u202F", false, nullptr},
        {"&lrm;x", true, "\u200Ex"},
        {"\u200Bx\u200B", false, "\u200Bx\u200B"},
        {"\u2010", false, "\u2010"},  // a hyphen, just past the marks
        {"\u00A1", false, "\u00A1"},
        {"\u0301", false, "\u0301"},
        {"\uFFFD", false, "\uFFFD"},
        {"&lrm", true, "&lrm"},
    };
    for (const auto& c : cases) {
        // An ASS dialogue entry is a single line, so line breaks are written as \N there. The loop
        // ends because the replacement contains no newline character itself.
        std::string assText = c.text;
        for (std::size_t at; (at = assText.find('\n')) != std::string::npos;)
            assText.replace(at, 1, "\\N");
        const struct {
            SubtitleFormat format;
            std::string file;
        } files[] = {
            {SubtitleFormat::kSubRip, std::string("1\n00:00:01,000 --> 00:00:02,000\n") + c.text +
                                          "\n\n2\n00:00:03,000 --> 00:00:04,000\nZ\n"},
            {SubtitleFormat::kWebVtt, std::string("WEBVTT\n\n00:01.000 --> 00:02.000\n") + c.text +
                                          "\n\n00:03.000 --> 00:04.000\nZ\n"},
            {SubtitleFormat::kAss, "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,D,,0,0,0,," +
                                       assText +
                                       "\nDialogue: 0,0:00:03.00,0:00:04.00,D,,0,0,0,,Z\n"},
        };
        for (const auto& f : files) {
            // Character references are plain text in ASS, so the rows written with them are run
            // only through SubRip and WebVTT.
            if (c.markup && f.format == SubtitleFormat::kAss) continue;
            SCOPED_TRACE(f.file);
            const auto cues = parseSubtitleText(f.file, f.format);
            ASSERT_EQ(cues.size(), c.shown ? 2u : 1u);
            if (c.shown) {
                // Invisible marks are only a reason to drop a cue when nothing else is in it.
                // Beside a visible letter they stay in the text, as U+200E does before the x.
                EXPECT_EQ(cues[0].text, c.shown);
            }
            EXPECT_EQ(cues.back().text, "Z");
        }
    }
}

TEST(ParseSubtitleFile, ParserChoiceAndSorting) {
    // The blocks are out of time order on purpose: B starts at 2 s, A and A2 both at 1 s. Sorting
    // must be stable to keep A before A2, and A keeps index 1, its zero-based place in the file.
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

    // An ASS script whose markers start after the sniff window (a long style
    // list, embedded fonts) is found in every encoding.
    const std::string longHeader = "[Script Info]\n; " + std::string(5000, 'x') + "\n";
    const std::string events =
        "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,Anna,0,0,0,,Hi --> there\n";
    // The leading \xC0 makes the second variant invalid as UTF-8, so the late search for markers
    // is also tried on Windows-1251 text. The arrow inside the dialogue must not make either one
    // SubRip.
    for (const std::string& bytes : {longHeader + events, "\xC0" + longHeader + events}) {
        const auto ass = parseSubtitleFile(bytes);
        ASSERT_EQ(ass.size(), 1u);
        EXPECT_EQ(ass[0].actor, "Anna");
        EXPECT_EQ(detectSubtitleFormat(bytes).format, SubtitleFormat::kAss);
    }
    const auto dialogueOnly =
        parseSubtitleFile(longHeader + "Dialogue: 0,0:00:01.00,0:00:02.00,D,Anna,0,0,0,,Hi\n");
    EXPECT_TRUE(dialogueOnly.empty()) << "no events section, no cues, as within the window";

    // WebVTT by its first word, after any byte-order mark.
    const std::string vtt = "WEBVTT\n\n00:01.000 --> 00:02.000\n<v Anna>Hi\n";
    for (const std::string& bytes : {vtt, "\xEF\xBB\xBF" + vtt}) {
        const auto fromVtt = parseSubtitleFile(bytes);
        ASSERT_EQ(fromVtt.size(), 1u);
        EXPECT_EQ(fromVtt[0].actor, "Anna");
    }

    // Windows-1251 text with both markers: the arrow wins.
    const auto both = parseSubtitleFile("\xC0\n00:00:01,000 --> 00:00:02,000\nDialogue: x\n");
    ASSERT_EQ(both.size(), 1u);
    // The dialogue marker ends up as ordinary cue text because the file was read as SubRip, with
    // the stray first line ignored.
    EXPECT_EQ(both[0].text, "Dialogue: x");
}

}  // namespace
