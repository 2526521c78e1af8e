/*
 * Checks how a subtitle is found for a video by feeding fixed strings and lists to the lookup
 * functions and comparing the exact result. An empty string is the common answer when nothing
 * usable turns up, whether the input was blank, ambiguous or switched off. The last test moves on
 * to the text itself: joining subtitle sources and building a bounded key. The tests share no
 * state, so their order does not matter.
 */
#include "subtitles/discovery.h"

#include <gtest/gtest.h>

namespace {

// chooseSubtitlePath's switches by name.
constexpr bool kFlag = true, kNoFlag = false;
constexpr bool kTrySrt = true, kNoSrt = false;
constexpr bool kTryAss = true, kNoAss = false;

TEST(Discovery, VideoExtensions) {
    for (const char* yes :
         {"Movie.MP4", "/a/b/clip.webm", "x.mov", "x.M4V", "c:\\v\\a.mkv", "a.avi"}) {
        EXPECT_TRUE(isVideoFileExtension(yes)) << yes;
    }
    // Only a dot in the last path component counts, and a backslash separates components too:
    // c:\x.mp4\y has the name y and so no extension.
    for (const char* no :
         {"/a/b.mp4/readme", "archive.mp4.txt", "noext", "a.", "c:\\x.mp4\\y", ""}) {
        EXPECT_FALSE(isVideoFileExtension(no)) << no;
    }
}

TEST(Discovery, SidecarAndChoice) {
    EXPECT_EQ(sidecarSubtitlePath("/v/Episode 01.mkv", "srt", nullptr), "/v/Episode 01.srt");
    // The dot in the folder name is not an extension, so .srt is appended to noext instead of
    // replacing what follows /v.
    EXPECT_EQ(sidecarSubtitlePath("/v.d/noext", "srt", nullptr), "/v.d/noext.srt");
    EXPECT_EQ(sidecarSubtitlePath("/v/a.mkv", "", "ass"), "/v/a.ass");
    EXPECT_EQ(sidecarSubtitlePath("/v/a.mkv", nullptr, ""), "");
    EXPECT_EQ(sidecarSubtitlePath("", "srt", "ass"), "");

    EXPECT_EQ(chooseSubtitlePath("/x/explicit.srt", kFlag, "/v/a.mkv", kTrySrt, kTryAss),
              "/x/explicit.srt");
    EXPECT_EQ(chooseSubtitlePath("/x/explicit.srt", kNoFlag, "", kNoSrt, kNoAss),
              "/x/explicit.srt");
    EXPECT_EQ(chooseSubtitlePath("", kNoFlag, "/v/a.mkv", kNoSrt, kTryAss), "/v/a.ass");
    EXPECT_EQ(chooseSubtitlePath("", kNoFlag, "/v/a.mkv", kTrySrt, kTryAss), "/v/a.srt");
    EXPECT_EQ(chooseSubtitlePath("", kNoFlag, "/v/a.mkv", kNoSrt, kNoAss), "");
    // Both switches are on, yet without a video path there is no name to derive.
    EXPECT_EQ(chooseSubtitlePath("", kFlag, "", kTrySrt, kTryAss), "");
}

TEST(Discovery, SingleFileOutOfAList) {
    using V = std::vector<std::string>;
    EXPECT_EQ(pickSingleSubtitleFile(V{"ep1.SRT", "notes.txt"}, nullptr), "ep1.SRT");
    EXPECT_EQ(pickSingleSubtitleFile(V{"ep1.srt", "EP1.ass"}, "ass"), "EP1.ass");
    EXPECT_EQ(pickSingleSubtitleFile(V{"ep1.srt", "EP1.ass"}, "ASS"), "EP1.ass");
    EXPECT_EQ(pickSingleSubtitleFile(V{"ep1.srt", "EP1.ass"}, nullptr), "ep1.srt");
    // ep1 and EP1 above match without regard to case; ep1 and ep2 do not, and two candidates give
    // no answer.
    EXPECT_EQ(pickSingleSubtitleFile(V{"ep1.srt", "ep2.ass"}, nullptr), "");
    EXPECT_EQ(pickSingleSubtitleFile(V{".hidden.srt"}, nullptr), "");
    EXPECT_EQ(pickSingleSubtitleFile(V{"a.srt", "b.srt"}, nullptr), "");
    EXPECT_EQ(pickSingleSubtitleFile(V{"", "only.ass"}, "srt"), "only.ass");
    EXPECT_EQ(pickSingleSubtitleFile(V{}, nullptr), "");
    // WebVTT after the kinds above.
    EXPECT_EQ(pickSingleSubtitleFile(V{"talk.VTT", "notes.txt"}, nullptr), "talk.VTT");
    EXPECT_EQ(pickSingleSubtitleFile(V{"talk.vtt", "talk.srt"}, nullptr), "talk.srt");
    // Asking for vtt does not lift it above ass.
    EXPECT_EQ(pickSingleSubtitleFile(V{"talk.vtt", "talk.ass"}, "vtt"), "talk.ass");
    EXPECT_EQ(pickSingleSubtitleFile(V{"a.vtt", "b.vtt"}, nullptr), "");
}

TEST(Discovery, SourceTextAndKey) {
    EXPECT_EQ(pickSubtitleSource({}, "fallback"), "fallback");
    EXPECT_EQ(pickSubtitleSource({"a"}, "f"), "a");
    // At most three texts are joined; the fourth is dropped.
    EXPECT_EQ(pickSubtitleSource({"a", "b", "c", "d"}, "f"), "a\nb\nc");
    EXPECT_EQ(subtitleCopyKey("a=b\nc"), "a_b_c");
    EXPECT_EQ(subtitleCopyKey("x\r"), "x_");
    EXPECT_EQ(subtitleCopyKey(std::string(300, 'p')), std::string(256, 'p'));
}

}  // namespace
