/*
 * Pins down the timeline arithmetic with literal numbers: converting between project and file
 * time, picking a span, deciding when to seek, sync or pace, and shortening notes. The functions
 * are called directly with their policies and earlier state as arguments, so no test depends on
 * another.
 */
#include "timeline/timeline.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

// paceStep's switches by name.
constexpr bool kActive = true, kInactive = false;
constexpr bool kEnabled = true, kDisabled = false;

TEST(Timeline, ProjectTimeToFileTimeAndBack) {
    // File time is 5 + (12 - 10) * 2 = 9. A rate of 0 counts as 1 and gives 7, and a position
    // before the clip stops at 0.
    EXPECT_DOUBLE_EQ(computeFilePts(12, 10, 5, 2), 9.0);
    EXPECT_DOUBLE_EQ(computeFilePts(12, 10, 5, 0), 7.0);
    EXPECT_DOUBLE_EQ(computeFilePts(8, 10, 0, 1), 0.0);

    double out = 0;
    EXPECT_TRUE(timelineToFilePts(12, 10, 5, 2, out));
    EXPECT_DOUBLE_EQ(out, 9.0);
    EXPECT_TRUE(timelineToFilePts(12, 10, -5, 1, out));
    EXPECT_DOUBLE_EQ(out, 2.0) << "a negative offset counts as 0";
    // On refusal out still gets a value, the unconverted input time: -1 here and 3 for the
    // negative start below.
    EXPECT_FALSE(timelineToFilePts(-1, 10, 5, 2, out));
    EXPECT_DOUBLE_EQ(out, -1.0);
    EXPECT_FALSE(timelineToFilePts(3, -1, 5, 2, out));
    EXPECT_DOUBLE_EQ(out, 3.0);
    EXPECT_TRUE(timelineToFilePts(std::numeric_limits<double>::infinity(), 0, 0, 1, out));

    // The inverse: 10 + (9 - 5) / 2 = 12. Here a rate of 0 is refused instead of counting as 1,
    // and out receives the input 9.
    EXPECT_TRUE(filePtsToTimeline(9, 10, 5, 2, out));
    EXPECT_DOUBLE_EQ(out, 12.0);
    EXPECT_FALSE(filePtsToTimeline(9, 10, 5, 0, out));
    EXPECT_DOUBLE_EQ(out, 9.0);
    EXPECT_TRUE(filePtsToTimeline(0, 1, 5, 1, out));
    EXPECT_DOUBLE_EQ(out, 0.0) << "negative results become 0";
}

TEST(Timeline, SpansAndSeeking) {
    // Pairs are start and length, with the end excluded: 5 belongs to the second span and 10 to
    // none.
    const std::vector<std::pair<double, double>> spans = {{0, 5}, {5, 5}, {2, 0}};
    EXPECT_EQ(pickSpanAtPosition(spans, 5), 1);
    EXPECT_EQ(pickSpanAtPosition(spans, 10), -1);
    EXPECT_EQ(pickSpanAtPosition(spans, 0), 0);
    EXPECT_EQ(pickSpanAtPosition({{2, 0}}, 2), -1) << "a span of length 0 is never picked";
    EXPECT_EQ(pickSpanAtPosition({}, 1), -1);

    // With the flag true, 0.5 limits a forward gap and 0.1 a backward one; with it false, 0.25
    // applies both ways. A first time of -1 seeks in either case.
    const SeekPolicy seek{0.5, 0.1, 0.25};
    EXPECT_TRUE(shouldSeek(-1, 5, false, seek));
    EXPECT_TRUE(shouldSeek(-1, -1, true, seek));
    EXPECT_FALSE(shouldSeek(1, 1.4, true, seek));
    EXPECT_TRUE(shouldSeek(1, 1.6, true, seek));
    EXPECT_TRUE(shouldSeek(1, 0.85, true, seek));
    EXPECT_FALSE(shouldSeek(1, 0.8, false, seek)) << "one limit both ways: 0.2 back is within 0.25";
    EXPECT_TRUE(shouldSeek(1, 0.7, false, seek));
    EXPECT_TRUE(shouldSeek(1, 1.3, false, seek));
}

TEST(Timeline, SyncAndPacing) {
    // The last number is the interval in milliseconds: 1000 - 400 = 600 reaches 500, while 1000 -
    // 600 = 400 does not.
    const SyncPolicy sync{0.2, 0.1, 0.02, 500};
    EXPECT_FALSE(syncDecision(true, 5, 1.0, true, 1.01, 0, -1, sync)) << "matched within 0.02";
    EXPECT_TRUE(syncDecision(false, 5, 1.0, true, 2.0, 1000, 400, sync)) << "due after 600 ms";
    EXPECT_FALSE(syncDecision(false, 5, 1.0, true, 2.0, 1000, 600, sync)) << "not due after 400 ms";
    EXPECT_FALSE(syncDecision(true, 5, 1.0, true, 2.0, 1000, 600, sync));
    EXPECT_TRUE(syncDecision(true, 5, 1.0, true, 2.0, 1000, 400, sync)) << "due and lagging";
    EXPECT_FALSE(syncDecision(true, 1.1, 1.0, true, 2.0, 1000, 400, sync)) << "due but not lagging";
    EXPECT_TRUE(syncDecision(false, 0, 0, true, 2.0, 0, -1, sync));
    EXPECT_TRUE(syncDecision(false, 0, 0, false, -1, 0, 0, sync));
    EXPECT_TRUE(syncDecision(false, 0, 1.2, false, 1.0, 0, 0, sync));
    EXPECT_FALSE(syncDecision(false, 0, 1.05, false, 1.0, 0, 0, sync));

    // Two thresholds stop flicker: a lead above 0.2 starts, one under 0.05 stops, and anything
    // between keeps the present state.
    const PacePolicy pace{0.2, 0.05};
    EXPECT_TRUE(paceStep(kActive, kEnabled, 1.1, 1.0, pace))
        << "a lead of 0.1 keeps an active state";
    EXPECT_FALSE(paceStep(kInactive, kEnabled, 1.1, 1.0, pace))
        << "and does not start an inactive one";
    EXPECT_TRUE(paceStep(kInactive, kEnabled, 1.3, 1.0, pace));
    EXPECT_FALSE(paceStep(kActive, kEnabled, 1.01, 1.0, pace));
    EXPECT_FALSE(paceStep(kActive, kDisabled, 5, 0, pace));
}

TEST(Timeline, TruncateNotesKeepsCharactersWhole) {
    // The limit counts bytes. Byte 5 falls inside the third two-byte letter, so the cut moves back
    // to 4; the ellipsis comes on top of the limit.
    EXPECT_EQ(truncateNotes("абвгд", 5), "аб\u2026");
    EXPECT_EQ(truncateNotes("short", 5), "short");
    EXPECT_EQ(truncateNotes("short", 100), "short");
    EXPECT_EQ(truncateNotes("abc", 0), "");
    EXPECT_EQ(truncateNotes("abcdef", 3), "abc\u2026");
    EXPECT_EQ(truncateNotes("\u20ac\u20ac", 2), "\u2026") << "the cut reaches 0";

    // The base resolver finds nothing, but its rate is 1, not 0.
    const MediaSourceResolution r = MediaSourceResolver().resolveAtPosition(3.0);
    EXPECT_FALSE(r.found);
    EXPECT_TRUE(r.path.empty());
    EXPECT_EQ(r.rate, 1.0);
}

}  // namespace
