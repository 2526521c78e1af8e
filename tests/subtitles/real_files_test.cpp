// Subtitle files written by other people's tools, read as the plug-in reads
// them. The corpus lives beside the repository; without it the test skips.

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "subtitles/decode.h"
#include "subtitles/file_cache.h"

namespace {

// The build has to define QM_CORPUS as a string holding the folder's path.
const std::string kCorpus = QM_CORPUS;

// Opens in binary so that line ends and byte-order marks reach the decoder untouched. A file that
// cannot be opened gives an empty string rather than an error, so callers must check what they
// get.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(RealFiles, CueCountsAndChoices) {
    struct stat st {};
    // Only a missing folder skips the test. Once it exists, a file missing from it is a failure,
    // because readAll then returns nothing and the check for empty bytes stops the loop.
    if (::stat(kCorpus.c_str(), &st) != 0) GTEST_SKIP() << "no corpus at " << kCorpus;
    using E = SubtitleEncoding;
    using F = SubtitleFormat;
    const struct {
        const char* file;
        std::size_t cues;
        E encoding;
        F format;
    } cases[] = {
        {"pysrt-utf-8.srt", 1332, E::kUtf8, F::kSubRip},
        {"pysrt-windows-1252.srt", 1332, E::kWindows1251, F::kSubRip},
        {"pysrt-bom-utf-8.srt", 7, E::kUtf8, F::kSubRip},
        {"pysrt-no-indexes.srt", 7, E::kUtf8, F::kSubRip},
        {"pysrt-capability_tester.srt", 35, E::kUtf8, F::kSubRip},  // zero-length, blank dropped
        {"pysrt-empty.srt", 5, E::kUtf8, F::kSubRip},               // two blocks without text
        {"pysrt-invalid.srt", 1, E::kUtf8, F::kSubRip},
        {"pysrt-bom-utf-16-le.srt", 7, E::kUtf16Le, F::kSubRip},
        {"astisub-example-in.srt", 6, E::kUtf8, F::kSubRip},
        {"astisub-example-in-non-utf8.srt", 6, E::kUtf16Le, F::kSubRip},
        {"astisub-missing-sequence-in.srt", 6, E::kUtf8, F::kSubRip},
        {"astisub-example-in-styled.srt", 10, E::kUtf8, F::kSubRip},
        {"astisub-example-in-html-entities.srt", 3, E::kUtf8, F::kSubRip},
        {"astisub-example-in-carriage-return.srt", 3, E::kUtf8, F::kSubRip},
        {"astisub-example-in-carriage-return.ssa", 3, E::kUtf8, F::kAss},
        {"astisub-example-in.ssa", 6, E::kUtf8, F::kAss},
    };
    for (const auto& c : cases) {
        const std::string bytes = readAll(kCorpus + "/" + c.file);
        ASSERT_FALSE(bytes.empty()) << c.file;
        // Detection and parsing are checked separately on the same bytes, so that a wrong cue
        // count can be told from a wrong guess at encoding or format.
        const SubtitleFormatInfo info = detectSubtitleFormat(bytes);
        EXPECT_EQ(info.encoding, c.encoding) << c.file;
        EXPECT_EQ(info.format, c.format) << c.file;
        EXPECT_EQ(parseSubtitleFile(bytes).size(), c.cues) << c.file;
    }
}

TEST(RealFiles, CleanTexts) {
    struct stat st {};
    if (::stat(kCorpus.c_str(), &st) != 0) GTEST_SKIP() << "no corpus at " << kCorpus;
    const struct {
        const char* file;
        // Zero-based position in the parsed list, so 1 is the second cue.
        std::size_t cue;
        double start;
        double end;
        const char* text;
        // The speaker; in this table only the .ssa row has one.
        const char* actor;
    } cases[] = {
        {"astisub-example-in-carriage-return.srt", 1, 3.767, 10.732,
         "That's true. You don’t often find 632\npieces of gum stuck on a sidewalk", ""},
        {"astisub-example-in-carriage-return.ssa", 0, 0.0, 3.766,
         "Did one of the last stories strike you as\nmore interesting than the other?", "Cher"},
        {"astisub-example-in-html-entities.srt", 0, 0.331, 3.75,
         "The man in black fled across the desert, \u00A0\n& the gunslinger followed.", ""},
        {"astisub-example-in-html-entities.srt", 2, 6.331, 9.675,
         "there are other < worlds than these.", ""},
        {"astisub-example-in-styled.srt", 0, 17.985, 20.521, "[instrumental music]", ""},
        {"astisub-example-in-styled.srt", 5, 89.59, 91.992, "[automated]\n'The time is 7:35.'", ""},
        {"astisub-example-in-non-utf8.srt", 0, 99.0, 101.004, "(deep rumbling)", ""},  // ",04"
        {"pysrt-bom-utf-16-le.srt", 0, 6.5, 9.0,
         "About 2 months ago I found myself on\nthe comment section of YouTube", ""},
        {"pysrt-capability_tester.srt", 3, 11.501, 14.5,
         "This line should be bold\nThis line should be italics\nThis line should be "
         "underline\nThis line should be strikethrough\nBoth lines\nshould be underline",
         ""},
    };
    for (const auto& c : cases) {
        const auto cues = parseSubtitleFile(readAll(kCorpus + "/" + c.file));
        // Fatal, because the next line would otherwise index past the end of the list.
        ASSERT_LT(c.cue, cues.size()) << c.file;
        const SubtitleCue& cue = cues[c.cue];
        // Doubles hold most decimal fractions only approximately. The tolerance of a nanosecond
        // absorbs that rounding and still catches an error of a single millisecond.
        EXPECT_NEAR(cue.start, c.start, 1e-9) << c.file << " #" << c.cue;
        EXPECT_NEAR(cue.end, c.end, 1e-9) << c.file << " #" << c.cue;
        EXPECT_EQ(cue.text, c.text) << c.file << " #" << c.cue;
        EXPECT_EQ(cue.actor, c.actor) << c.file << " #" << c.cue;
    }
}

// Compares one film stored in two encodings: the times must agree cue by cue, while accented
// letters may differ, since the second file's bytes are read through another code page.
TEST(RealFiles, SameFilmInTwoEncodings) {
    struct stat st {};
    if (::stat(kCorpus.c_str(), &st) != 0) GTEST_SKIP() << "no corpus at " << kCorpus;
    const auto utf8 = parseSubtitleFile(readAll(kCorpus + "/pysrt-utf-8.srt"));
    const auto legacy = parseSubtitleFile(readAll(kCorpus + "/pysrt-windows-1252.srt"));
    // Has to stop the test on a mismatch: the loop indexes both lists with a bound taken from the
    // first.
    ASSERT_EQ(utf8.size(), legacy.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Exact equality is fair here, unlike in CleanTexts: both values come out of the same
        // parser, with no decimal literal on either side.
        EXPECT_EQ(utf8[i].start, legacy[i].start) << i;
        EXPECT_EQ(utf8[i].end, legacy[i].end) << i;
    }
    // Windows-1252 bytes read through the Cyrillic page: É (0xC9) shows as Й.
    EXPECT_EQ(utf8[1].text, "CE FILM RELATE DES ÉVÉNEMENTS\nQUI ONT EXISTÉ.");
    // Both code pages share the ASCII letters, so only the accented ones change.
    EXPECT_EQ(legacy[1].text, "CE FILM RELATE DES ЙVЙNEMENTS\nQUI ONT EXISTЙ.");

    SubtitleFileCache cache;
    // The cache opens and reads the file by its own route and must end up with as many cues as
    // parsing the bytes directly.
    const auto* cached = cache.cuesFor(kCorpus + "/pysrt-utf-8.srt", 0, 2000);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(cached->size(), utf8.size());
}

}  // namespace
