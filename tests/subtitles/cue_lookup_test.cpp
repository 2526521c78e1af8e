/*
 * Checks the lookups that choose which cue shows at a given time and which comes next, and the
 * countdown text for the wait. Cue lists are built from bare start and end pairs, and results are
 * compared by position or address, since the lookups return pointers into the caller's list.
 */
#include "subtitles/cue_lookup.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

std::vector<SubtitleCue> cuesOf(std::initializer_list<std::pair<double, double>> spans) {
    std::vector<SubtitleCue> cues;
    for (const auto& span : spans) {
        SubtitleCue cue;
        cue.start = span.first;
        cue.end = span.second;
        cue.text = "cue " + std::to_string(cues.size());
        cue.index = cues.size();
        cues.push_back(cue);
    }
    return cues;
}

// Turns the returned pointer into a list position, or -1 for no cue. The subtraction holds only
// because findCueAt points into the vector it was given.
long at(const std::vector<SubtitleCue>& cues, double t) {
    const SubtitleCue* cue = findCueAt(cues, t);
    return cue ? static_cast<long>(cue - cues.data()) : -1;
}

TEST(FindCueAt, SpansAndOverlaps) {
    const auto adjacent = cuesOf({{1, 3}, {3, 5}});
    EXPECT_EQ(at(adjacent, 0.99), -1);
    EXPECT_EQ(at(adjacent, 1.0), 0);
    EXPECT_EQ(at(adjacent, 3.0), 1) << "start inclusive, end exclusive";
    EXPECT_EQ(at(adjacent, 5.0), -1);
    EXPECT_EQ(at(adjacent, -0.5), -1);
    EXPECT_EQ(at(adjacent, std::numeric_limits<double>::quiet_NaN()), -1);
    EXPECT_EQ(at({}, 1.0), -1);

    const auto overlap = cuesOf({{1, 10}, {2, 3}});
    EXPECT_EQ(at(overlap, 2.5), 1);
    EXPECT_EQ(at(overlap, 3.5), 0);

    const auto sameStart = cuesOf({{1, 4}, {1, 4}});
    EXPECT_EQ(at(sameStart, 2), 1) << "the later one in the list wins";
}

// The search walks back from the last cue that has started. With 70 short cues after the long one,
// 65 steps cover positions 70 to 6 and miss position 0, although that cue is still running at 500.
// With 64 they cover 64 to 0 and reach it.
TEST(FindCueAt, LooksBackAtMost65Cues) {
    std::vector<SubtitleCue> cues = cuesOf({{0, 1000}});
    for (int i = 0; i < 70; ++i) cues.push_back(cuesOf({{10.0 + i, 10.5 + i}})[0]);
    EXPECT_EQ(at(cues, 500), -1);
    std::vector<SubtitleCue> near = cuesOf({{0, 1000}});
    for (int i = 0; i < 64; ++i) near.push_back(cuesOf({{10.0 + i, 10.5 + i}})[0]);
    EXPECT_EQ(at(near, 500), 0) << "64 later cues: still within reach";
}

// The flag matters only in a gap between cues: at 3.5 true gives the cue at 4, half a second away,
// while false gives none. While a cue is showing, both give the same answer.
TEST(NextCue, FrozenAndFollowing) {
    const auto cues = cuesOf({{1, 3}, {4, 5}});
    NextCueInfo info = pickNextCueInfo(cues, 2.0, true);
    EXPECT_EQ(info.cue, &cues[1]);
    EXPECT_DOUBLE_EQ(info.secondsUntil, 2.0);
    info = pickNextCueInfo(cues, 2.0, false);
    EXPECT_EQ(info.cue, &cues[1]);
    EXPECT_DOUBLE_EQ(info.secondsUntil, 2.0);
    info = pickNextCueInfo(cues, 3.5, true);
    EXPECT_EQ(info.cue, &cues[1]);
    EXPECT_DOUBLE_EQ(info.secondsUntil, 0.5);
    info = pickNextCueInfo(cues, 3.5, false);
    EXPECT_EQ(info.cue, nullptr);
    EXPECT_EQ(info.secondsUntil, 0.0);
    EXPECT_EQ(pickNextCueInfo(cues, -1.0, false).cue, nullptr);
    EXPECT_EQ(pickNextCueInfo({}, 1.0, true).cue, nullptr);
    EXPECT_EQ(pickNextCueInfo(cues, 4.5, true).cue, nullptr);

    // Overlap: the next cue after the showing one may already have started.
    const auto overlap = cuesOf({{1, 10}, {2, 3}});
    // At 5.0 the first cue is showing and its successor started at 2, so the wait is 2 - 5 = -3,
    // not clamped here.
    info = pickNextCueInfo(overlap, 5.0, false);
    EXPECT_EQ(info.cue, &overlap[1]);
    EXPECT_DOUBLE_EQ(info.secondsUntil, -3.0);
}

TEST(NextCue, UsableCuesAndTolerance) {
    auto cues = cuesOf({{1, 2}, {1.0 + 5e-10, 3}, {4, 4}, {5, 6}, {7, 8}});
    // cuesOf gives each cue a text, so the empty one has to be made by hand.
    cues[3].text.clear();
    EXPECT_EQ(findNextCue(cues, &cues[0]), &cues[4])
        << "within 1e-9, zero length and empty text are skipped";
    EXPECT_EQ(findNextCue(cues, nullptr), &cues[0]);
    EXPECT_EQ(findNextCue({}, nullptr), nullptr);
    EXPECT_EQ(findNextCue(cues, &cues[4]), nullptr);
}

// Seconds round up, so 3.2 shows as 4; negatives show 0 and large values stop at 9999. Beyond 1e6,
// or when not finite, the text is empty. The suffix is the Cyrillic letter U+0441, not a Latin c.
TEST(FormatCountdown, Texts) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0.0, "0\u0441"},
        {0.2, "1\u0441"},
        {3.2, "4\u0441"},
        {-3.0, "0\u0441"},
        {9999.5, "9999\u0441"},
        {1e6, "9999\u0441"},
        {1000000.5, ""},
        {std::numeric_limits<double>::quiet_NaN(), ""},
        {std::numeric_limits<double>::infinity(), ""},
        {-std::numeric_limits<double>::infinity(), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(formatCountdown(c.seconds), c.text) << c.seconds;
}

}  // namespace
