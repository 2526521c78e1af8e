// Subtitle files written by other people's tools, read as the plug-in reads
// them. The corpus lives beside the repository; without it the test skips.

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "subtitles/decode.h"
#include "subtitles/file_cache.h"

namespace {

const std::string kCorpus = QM_CORPUS;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(RealFiles, CueCountsAndChoices) {
    struct stat st {};
    if (::stat(kCorpus.c_str(), &st) != 0) GTEST_SKIP() << "no corpus at " << kCorpus;
    const struct {
        const char* file;
        std::size_t cues;
        bool utf8;
        bool ass;
    } cases[] = {
        {"pysrt-utf-8.srt", 1332, true, false},
        {"pysrt-windows-1252.srt", 1332, false, false},
        {"pysrt-bom-utf-8.srt", 7, true, false},
        {"pysrt-no-indexes.srt", 7, true, false},
        {"pysrt-capability_tester.srt", 35, true, false},  // zero-length and blank cues dropped
        {"pysrt-empty.srt", 5, true, false},               // two blocks without text
        {"pysrt-invalid.srt", 1, true, false},
        {"pysrt-bom-utf-16-le.srt", 0, false, false},  // UTF-16 is not read
        {"astisub-example-in.srt", 6, true, false},
        {"astisub-missing-sequence-in.srt", 6, true, false},
        {"astisub-example-in-styled.srt", 10, true, false},
        {"astisub-example-in-html-entities.srt", 3, true, false},
        {"astisub-example-in-carriage-return.srt", 0, true, false},  // CR-only line ends: one line
        {"astisub-example-in.ssa", 6, true, true},
    };
    for (const auto& c : cases) {
        const std::string bytes = readAll(kCorpus + "/" + c.file);
        ASSERT_FALSE(bytes.empty()) << c.file;
        const SubtitleFormatInfo info = detectSubtitleFormat(bytes);
        EXPECT_EQ(info.utf8, c.utf8) << c.file;
        EXPECT_EQ(info.ass, c.ass) << c.file;
        EXPECT_EQ(parseSubtitleFile(bytes).size(), c.cues) << c.file;
    }
}

TEST(RealFiles, SameFilmInTwoEncodings) {
    struct stat st {};
    if (::stat(kCorpus.c_str(), &st) != 0) GTEST_SKIP() << "no corpus at " << kCorpus;
    const auto utf8 = parseSubtitleFile(readAll(kCorpus + "/pysrt-utf-8.srt"));
    const auto legacy = parseSubtitleFile(readAll(kCorpus + "/pysrt-windows-1252.srt"));
    ASSERT_EQ(utf8.size(), legacy.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        EXPECT_EQ(utf8[i].start, legacy[i].start) << i;
        EXPECT_EQ(utf8[i].end, legacy[i].end) << i;
    }
    // Windows-1252 bytes read through the Cyrillic page: É (0xC9) shows as Й.
    EXPECT_EQ(utf8[1].text, "CE FILM RELATE DES ÉVÉNEMENTS\nQUI ONT EXISTÉ.");
    EXPECT_EQ(legacy[1].text, "CE FILM RELATE DES ЙVЙNEMENTS\nQUI ONT EXISTЙ.");

    SubtitleFileCache cache;
    const auto* cached = cache.cuesFor(kCorpus + "/pysrt-utf-8.srt", 0, 2000);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->size(), utf8.size());
}

}  // namespace
