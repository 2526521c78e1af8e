/*
 * Feeds rows of beat readings to hub::HeartbeatWatch and checks the live() answer after each
 * reading. A row runs on a new watch from its first reading to its last, so the order inside a row
 * matters while the rows do not affect each other.
 */
#include "hub/heartbeat.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Reading {
    // -1 stands for a moment at which no beat could be read.
    std::int32_t beat;
    std::uint64_t atMs;
    bool live;
    bool fromNewObject = false;  // rebase() first: the segment was made again
};

struct BeatCase {
    const char* what;
    std::vector<Reading> readings;
};

TEST(HeartbeatWatch, LiveOnlyAfterARealChange) {
    // The window is 3000 ms with its end included: a change seen at 100 is still live at 3100 and
    // no longer at 3101.
    const BeatCase cases[] = {
        {"a steady beat is a baseline", {{41, 0, false}, {41, 1000, false}}},
        {"a change is live for the window",
         {{41, 0, false}, {42, 100, true}, {42, 3100, true}, {42, 3101, false}}},
        {"no reading, then the stale beat: a baseline again",
         {{-1, 1000, false}, {41, 1040, false}, {41, 3900, false}}},
        {"a stale beat around a missing reading is no change",
         {{41, 0, false}, {-1, 100, false}, {41, 200, false}}},
        {"a live beat, lost, then seen again: not live until it moves",
         {{41, 0, false}, {42, 100, true}, {-1, 200, false}, {42, 300, false}, {43, 400, true}}},
        {"after no reading a new value is a baseline; the next change is life",
         {{41, 0, false}, {-1, 100, false}, {57, 200, false}, {57, 900, false}, {58, 1000, true}}},
        {"another object's beat is a baseline; the next change is life",
         {{41, 0, false}, {900, 100, false, true}, {900, 500, false}, {901, 600, true}}},
        {"life seen before the move lasts out its window",
         {{41, 0, false},
          {42, 100, true},
          {900, 200, true, true},
          {900, 3100, true},
          {900, 3101, false}}},
    };
    for (const auto& c : cases) {
        hub::HeartbeatWatch watch;
        for (std::size_t i = 0; i < c.readings.size(); ++i) {
            const Reading& r = c.readings[i];
            // Must come before live(), so the new object's first beat is taken as a baseline, not
            // as a change.
            if (r.fromNewObject) watch.rebase();
            EXPECT_EQ(watch.live(r.beat, r.atMs), r.live) << c.what << ", reading " << i;
        }
    }
}

}  // namespace
