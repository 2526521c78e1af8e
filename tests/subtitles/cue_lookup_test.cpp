/*
 * Checks the lookups that find the cue showing at a time, list the cues showing together and pick
 * the next one, using small hand-made lists and plain scans over random lists. Lookups that accept
 * a CueSpanIndex are run with it and without it, and both runs must agree. The results are
 * pointers into the caller's vector, so the helpers subtract its data pointer and compare
 * positions, with -1 for no cue. The lists are ordered by start, which is why the last match of a
 * scan is the latest-starting cue. Two of the random tests also count the cases they hit, so they
 * cannot pass on lists that are too easy.
 */
#include "subtitles/cue_lookup.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace {

// Spans must be given in start order, since nothing here sorts them. Each cue gets a non-empty
// text because the next-cue search skips cues with empty text. A call with one span yields index 0
// and "cue 0", so lists assembled from such calls hold repeated indexes unless the caller
// renumbers them.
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

// The subtraction is only meaningful when the returned pointer lies inside this same vector, so a
// lookup that returned a copy of a cue would not give a usable position here.
long at(const std::vector<SubtitleCue>& cues, double t) {
    const SubtitleCue* cue = findCueAt(cues, t);
    return cue ? static_cast<long>(cue - cues.data()) : -1;
}

// A cue covers start <= t < end. At 3.0 the first cue {1, 3} is already over and {3, 5} has begun,
// so two touching cues neither overlap nor leave a gap. With {1, 10} and {2, 3}, time 2.5 belongs
// to the inner cue, and at 3.5 the outer one is current again.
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

long at(const std::vector<SubtitleCue>& cues, const CueSpanIndex& spans, double t) {
    const SubtitleCue* cue = findCueAt(cues, spans, t);
    return cue ? static_cast<long>(cue - cues.data()) : -1;
}

// A ten-minute sign over 100 one-second lines, one every two seconds from 1 s.
std::vector<SubtitleCue> signOverShortLines() {
    // Cue 0 is the sign, and line i sits at position i + 1 with the span from 1 + 2i to 2 + 2i.
    // The indexes are rewritten afterwards because each appended cue came from its own one-element
    // list with index 0.
    std::vector<SubtitleCue> cues = cuesOf({{0, 600}});
    for (int i = 0; i < 100; ++i) cues.push_back(cuesOf({{1.0 + 2 * i, 2.0 + 2 * i}})[0]);
    for (std::size_t i = 0; i < cues.size(); ++i) cues[i].index = i;
    return cues;
}

TEST(FindCueAt, ALongCueShowsHoweverManyLaterCuesStarted) {
    const std::vector<SubtitleCue> cues = signOverShortLines();
    const CueSpanIndex spans(cues);
    const struct {
        double t;
        long cue;
    } cases[] = {
        {200.0, 0},  // 100 lines started, the last one just ended
        {150.5, 0}, {151.5, 76}, {0.5, 0}, {1.0, 1}, {599.9, 0}, {600.0, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(at(cues, c.t), c.cue) << "scan at " << c.t;
        EXPECT_EQ(at(cues, spans, c.t), c.cue) << "index at " << c.t;
    }
    // Next means the cue after the showing one in the list, not the next to start after t. The
    // sign is showing at 200, so the answer is the line that began at 1 s, long before.
    const NextCueInfo info = pickNextCueInfo(cues, spans, 200.0, false);
    EXPECT_EQ(info.cue, &cues[1]) << "the line after the sign's start, as for a near one";
    EXPECT_EQ(pickNextCueInfo(cues, 200.0, false).cue, &cues[1]);

    // At 500 the 70 short cues, the last of which ends at 79.5, are over. A search limited to 65
    // cues back from position 70 would stop at position 6 and miss cue 0.
    std::vector<SubtitleCue> farther = cuesOf({{0, 1000}});
    for (int i = 0; i < 70; ++i) farther.push_back(cuesOf({{10.0 + i, 10.5 + i}})[0]);
    EXPECT_EQ(at(farther, 500), 0) << "70 later cues";
    EXPECT_EQ(at(farther, CueSpanIndex(farther), 500), 0);
}

// An index that does not match the list must not change the answer; the result has to equal that
// of the search without an index. Both a default-constructed index and one built from the first 50
// cues are passed with the full list of 101.
TEST(FindCueAt, AnIndexOfAnotherListIsNotTrusted) {
    const std::vector<SubtitleCue> cues = signOverShortLines();
    const CueSpanIndex none;
    // The vector given to the constructor is a temporary that is gone after this statement, so the
    // lookup meets an index whose source list no longer exists.
    const CueSpanIndex shorter(std::vector<SubtitleCue>(cues.begin(), cues.begin() + 50));
    EXPECT_EQ(at(cues, none, 200.0), 0);
    EXPECT_EQ(at(cues, shorter, 200.0), 0);
    EXPECT_EQ(findCueAt({}, none, 1.0), nullptr);
    EXPECT_EQ(at(cues, CueSpanIndex(cues), -1.0), -1);
    EXPECT_EQ(at(cues, CueSpanIndex(cues), std::numeric_limits<double>::quiet_NaN()), -1);
}

// The latest-starting cue showing at t, by looking at every cue.
long bruteForce(const std::vector<SubtitleCue>& cues, double t) {
    long found = -1;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        // Later matches overwrite earlier ones, so equal starts resolve to the later position. A
        // NaN end makes the comparison false, and an end at or before the start leaves no t that
        // fits, so such cues are not found.
        if (cues[i].start <= t && t < cues[i].end) found = static_cast<long>(i);
    }
    return found;
}

// The earlier rule: at most 65 cues back from the last one started. `reached`
// says the bound cut the search short.
long boundedLookBack(const std::vector<SubtitleCue>& cues, double t, bool& reached) {
    std::size_t k = 0;
    while (k < cues.size() && cues[k].start <= t) ++k;
    // This only tells that more cues had started than the search may visit. With 101 started cues
    // it looks at positions 100 down to 36. A hit among them is still the right answer, as the
    // search runs from the latest start backwards.
    reached = k > 65;
    for (std::size_t i = 1; i <= std::min<std::size_t>(k, 65); ++i) {
        if (cues[k - i].end > t) return static_cast<long>(k - i);
    }
    return -1;
}

TEST(FindCueAt, AgreesWithEveryCueLookedAtOnRandomLists) {
    // The fixed seed repeats the same lists on a given standard library, so the list number and
    // time in a failure message are enough to reproduce it. The distributions may yield other
    // values on another library.
    std::mt19937 random(20270105);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int beyondBound = 0, foundBeyondBound = 0;
    for (int list = 0; list < 400; ++list) {
        const std::size_t n = random() % 300;
        std::vector<SubtitleCue> cues;
        double start = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            SubtitleCue cue;
            // Equal starts, dense runs and gaps; mostly short cues, a few that
            // span much of the list, and some no list from a parser holds.
            start += unit(random) < 0.2 ? 0.0 : unit(random) * 3.0;
            // One draw picks the kind of cue: below 0.03 a long one of 100 to 600 s, then up to
            // 0.06 an end before the start, up to 0.08 zero length, up to 0.09 a NaN end, and
            // otherwise 0.1 to 2.1 s.
            const double kind = unit(random);
            const double length = kind < 0.03   ? 100.0 + unit(random) * 500.0
                                  : kind < 0.06 ? -unit(random)
                                  : kind < 0.08 ? 0.0
                                                : 0.1 + unit(random) * 2.0;
            cue.start = start;
            cue.end = kind < 0.09 && kind >= 0.08 ? std::numeric_limits<double>::quiet_NaN()
                                                  : start + length;
            cue.text = "c";
            cues.push_back(cue);
        }
        const CueSpanIndex spans(cues);
        std::vector<double> times;
        for (int i = 0; i < 40; ++i) times.push_back(unit(random) * (start + 10.0));
        // Random times practically never hit a boundary, so exact starts and ends of every seventh
        // cue are added, where the inclusive start and exclusive end decide. NaN ends are left
        // out.
        for (std::size_t i = 0; i < n; i += 7) {
            times.push_back(cues[i].start);
            if (std::isfinite(cues[i].end) && cues[i].end >= 0) times.push_back(cues[i].end);
        }
        for (const double t : times) {
            const long expected = bruteForce(cues, t);
            ASSERT_EQ(at(cues, spans, t), expected) << "list " << list << " t " << t;
            ASSERT_EQ(at(cues, t), expected) << "list " << list << " t " << t;
            bool reached = false;
            const long before = boundedLookBack(cues, t, reached);
            // The bounded search is a valid reference when it was not cut short or when it found a
            // cue. Otherwise its -1 proves nothing, and the case is only counted.
            if (!reached || before >= 0) {
                ASSERT_EQ(expected, before) << "list " << list << " t " << t;
            } else {
                ++beyondBound;
                if (expected >= 0) ++foundBeyondBound;
            }
            // Not frozen, the next cue follows the one showing, found or not.
            const SubtitleCue* next =
                expected < 0 ? nullptr
                             : findNextCue(cues, &cues[static_cast<std::size_t>(expected)]);
            ASSERT_EQ(pickNextCueInfo(cues, spans, t, false).cue, next);
            ASSERT_EQ(pickNextCueInfo(cues, t, false).cue, next);
        }
    }
    // Guards against a vacuous pass: if the generator changed so that long cues were rarely more
    // than 65 cues back, the comparisons above would still succeed without testing that situation.
    EXPECT_GT(foundBeyondBound, 100) << "the lists must reach past the old bound";
    EXPECT_GT(beyondBound, foundBeyondBound) << "and also find nothing there";
}

// Positions in the list of the cues showing, as the lookup lists them.
std::vector<long> showing(const std::vector<SubtitleCue>& cues, const CueSpanIndex* spans,
                          double t) {
    // Taking the front element requires a non-empty list, so the empty list is checked separately
    // with a direct call. A null spans pointer selects the overload without an index.
    std::vector<const SubtitleCue*> out{&cues.front()};  // stale content is cleared
    const std::size_t n = spans ? cuesShowingAt(cues, *spans, t, out) : cuesShowingAt(cues, t, out);
    EXPECT_EQ(n, out.size());
    std::vector<long> positions;
    for (const SubtitleCue* cue : out) positions.push_back(static_cast<long>(cue - cues.data()));
    return positions;
}

// At 2.0 the cues starting at that instant join the one already on, giving 0, 1, 2. At 5.0 the cue
// {2, 5} has just ended while {4, 6} is still on, giving 0, 3. The span from 10 to 12 is a gap and
// yields an empty list.
TEST(CuesShowingAt, EveryCueOnInStartOrder) {
    const auto cues = cuesOf({{1, 10}, {2, 3}, {2, 5}, {4, 6}, {12, 13}});
    const CueSpanIndex spans(cues);
    const CueSpanIndex other;
    const struct {
        double t;
        std::vector<long> on;
    } cases[] = {
        {0.5, {}},
        {1.0, {0}},
        {2.0, {0, 1, 2}},
        {3.0, {0, 2}},
        {4.5, {0, 2, 3}},
        {5.0, {0, 3}},
        {10.0, {}},
        {12.5, {4}},
        {13.0, {}},
        {-1.0, {}},
        {std::numeric_limits<double>::quiet_NaN(), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(showing(cues, &spans, c.t), c.on) << "index at " << c.t;
        EXPECT_EQ(showing(cues, nullptr, c.t), c.on) << "scan at " << c.t;
        EXPECT_EQ(showing(cues, &other, c.t), c.on) << "index of another list at " << c.t;
    }
    std::vector<const SubtitleCue*> out;
    EXPECT_EQ(cuesShowingAt({}, 1.0, out), 0u);
}

// The short cue with i = 290 runs from 300.0 to 300.5 and sits at position 291, so it is listed at
// 300.25 and gone at 300.75. The long cue at position 0 must be listed both times, although
// hundreds of cues lie between the two.
TEST(CuesShowingAt, ALongCueAmongManyAndAReservedListKept) {
    std::vector<SubtitleCue> cues = cuesOf({{0, 1000}});
    for (int i = 0; i < 500; ++i) cues.push_back(cuesOf({{10.0 + i, 10.5 + i}})[0]);
    const CueSpanIndex spans(cues);
    EXPECT_EQ(showing(cues, &spans, 300.25), (std::vector<long>{0, 291}));
    EXPECT_EQ(showing(cues, &spans, 300.75), (std::vector<long>{0}));

    std::vector<const SubtitleCue*> out;
    out.reserve(8);
    // The caller can reuse one vector without allocating. Filling it by swapping in a new vector
    // would move the storage and fail the comparison, even with correct contents.
    const auto* storage = out.data();
    cuesShowingAt(cues, spans, 300.25, out);
    EXPECT_EQ(out.data(), storage) << "within its capacity the list is not reallocated";
}

TEST(CuesShowingAt, AtMostTheLatestThatStarted) {
    // Thirty cues on at once: a bound keeps the ones that started last, in
    // start order, with the index or without, and a list of that size stays.
    std::vector<SubtitleCue> cues;
    for (int i = 0; i < 30; ++i) cues.push_back(cuesOf({{0.1 * i, 100.0}})[0]);
    const CueSpanIndex spans(cues);
    // The cast gives both list elements the same pointer type; a bare nullptr beside &spans would
    // leave the loop's initializer list without a single element type to deduce.
    for (const CueSpanIndex* index : {static_cast<const CueSpanIndex*>(nullptr), &spans}) {
        SCOPED_TRACE(index != nullptr ? "with the index" : "without");
        for (const std::size_t most :
             {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{30}, std::size_t{40}}) {
            std::vector<const SubtitleCue*> out;
            out.reserve(most);
            const auto* storage = out.data();
            const std::size_t n = index != nullptr ? cuesShowingAt(cues, *index, 50.0, out, most)
                                                   : cuesShowingAt(cues, 50.0, out, most);
            const std::size_t want = std::min<std::size_t>(most, 30);
            ASSERT_EQ(n, want) << most;
            ASSERT_EQ(out.size(), want) << most;
            // The expected window is the tail of the list. For a bound of 16, want is 16 and
            // out[0] must be cues[14], up to cues[29] at the end. A bound of 0 gives an empty
            // list, and 40 gives the 30 there are.
            for (std::size_t i = 0; i < want; ++i) EXPECT_EQ(out[i], &cues[30 - want + i]) << most;
            if (most <= 30) {
                EXPECT_EQ(out.data(), storage) << "kept within its room";
            }
        }
    }
}

TEST(CuesShowingAt, AgreesWithEveryCueLookedAtOnRandomLists) {
    std::mt19937 random(5012027);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::size_t overlaps = 0;
    for (int list = 0; list < 300; ++list) {
        // At least one cue is needed here, because showing() reads the front element and a start
        // is picked below with a remainder by n.
        const std::size_t n = 1 + random() % 200;
        std::vector<SubtitleCue> cues;
        double start = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            SubtitleCue cue;
            start += unit(random) < 0.2 ? 0.0 : unit(random) * 2.0;
            const double kind = unit(random);
            cue.start = start;
            cue.end = kind < 0.05   ? start + 50.0 + unit(random) * 300.0
                      : kind < 0.08 ? start - unit(random)
                      : kind < 0.09 ? std::numeric_limits<double>::quiet_NaN()
                                    : start + 0.1 + unit(random) * 3.0;
            cue.text = "c";
            cues.push_back(cue);
        }
        const CueSpanIndex spans(cues);
        for (int i = 0; i < 30; ++i) {
            // Every third time is the exact start of some cue, which is where cues with equal
            // starts come on together.
            const double t = i % 3 == 0 ? cues[random() % n].start : unit(random) * (start + 5.0);
            std::vector<long> expected;
            for (std::size_t k = 0; k < n; ++k) {
                if (cues[k].start <= t && t < cues[k].end) expected.push_back(static_cast<long>(k));
            }
            overlaps += expected.size() > 1;
            ASSERT_EQ(showing(cues, &spans, t), expected) << "list " << list << " t " << t;
            ASSERT_EQ(showing(cues, nullptr, t), expected) << "list " << list << " t " << t;
            // Ties the two lookups together: the last entry of the showing list has to be what
            // findCueAt returns, and an empty list has to match its null result.
            ASSERT_EQ(expected.empty() ? -1 : expected.back(), at(cues, t))
                << "the last one is the current cue";
        }
    }
    EXPECT_GT(overlaps, 500u) << "the lists must hold cues on together";
}

// The last argument selects the rule. With true, the next cue is the first usable one to start
// after t, so 3.5 in the gap gives the cue at 4 in 0.5 s. With false, it follows the showing cue,
// so the same gap gives null and 0.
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
    // The cue {1, 10} is not the one looked up by start time alone: at 5.0 the inner cue is over,
    // the outer one shows, and its follower started at 2. The seconds are start minus t, here 2 -
    // 5 = -3, and are not clamped to zero.
    info = pickNextCueInfo(overlap, 5.0, false);
    EXPECT_EQ(info.cue, &overlap[1]);
    EXPECT_DOUBLE_EQ(info.secondsUntil, -3.0);
}

// The first usable cue that starts after `after`, looked for cue by cue.
const SubtitleCue* firstUsableAfterByScan(const std::vector<SubtitleCue>& cues, double after) {
    for (const SubtitleCue& cue : cues) {
        // Usable means a positive length and some text; a NaN end fails the first comparison. The
        // start must exceed the time by more than the tolerance, so a cue starting exactly at that
        // time is passed over.
        if (cue.end > cue.start && !cue.text.empty() && cue.start > after + kNextCueEpsilon)
            return &cue;
    }
    return nullptr;
}

TEST(NextCue, FrozenNextAgreesWithAScanOnRandomLists) {
    std::mt19937 random(5012027);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int list = 0; list < 300; ++list) {
        const std::size_t n = random() % 200;
        std::vector<SubtitleCue> cues;
        double start = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            SubtitleCue cue;
            // Equal starts, starts within the tolerance, runs of unusable cues.
            const double step = unit(random);
            // One step in ten is half the tolerance, so neighbouring starts differ by an amount
            // the search must treat as equal. Two such steps in a row add up to about the
            // tolerance itself.
            start += step < 0.2 ? 0.0 : step < 0.3 ? kNextCueEpsilon / 2 : unit(random) * 3.0;
            const double kind = unit(random);
            cue.start = start;
            cue.end = kind < 0.1    ? start
                      : kind < 0.15 ? start - 1.0
                      : kind < 0.18 ? std::numeric_limits<double>::quiet_NaN()
                                    : start + 0.1 + unit(random) * 4.0;
            cue.text = kind >= 0.18 && kind < 0.3 ? "" : "c";
            cues.push_back(cue);
        }
        const CueSpanIndex spans(cues);
        std::vector<double> times = {-1.0, 0.0, start + 5.0};
        for (int i = 0; i < 30; ++i) times.push_back(unit(random) * (start + 5.0));
        for (const SubtitleCue& cue : cues) {
            // Each start and the point one tolerance before it are queried, since these sit right
            // on the strict comparison. The time 5 s past the last start, added above, has no next
            // cue.
            times.push_back(cue.start);
            times.push_back(cue.start - kNextCueEpsilon);
        }
        for (const double t : times) {
            const SubtitleCue* expected = firstUsableAfterByScan(cues, t);
            ASSERT_EQ(pickNextCueInfo(cues, t, true).cue, expected)
                << "list " << list << " t " << t;
            ASSERT_EQ(pickNextCueInfo(cues, spans, t, true).cue, expected)
                << "list " << list << " t " << t;
        }
    }
}

// From cue 0, the second cue starts only 5e-10 later, the third has no length and the fourth has
// lost its text, which leaves the one at 7. A null current cue asks for the first usable cue of
// the list.
TEST(NextCue, UsableCuesAndTolerance) {
    auto cues = cuesOf({{1, 2}, {1.0 + 5e-10, 3}, {4, 4}, {5, 6}, {7, 8}});
    cues[3].text.clear();
    EXPECT_EQ(findNextCue(cues, &cues[0]), &cues[4])
        << "within 1e-9, zero length and empty text are skipped";
    EXPECT_EQ(findNextCue(cues, nullptr), &cues[0]);
    EXPECT_EQ(findNextCue({}, nullptr), nullptr);
    EXPECT_EQ(findNextCue(cues, &cues[4]), nullptr);
}

// Fractions are rounded up, so 3.2 shows 4, and 0 appears only once the time has come. Negative
// values show 0, and large ones stop at 9999. Beyond 1e6, or for NaN and either infinity, the text
// is empty. The escape stands for the Cyrillic letter, which looks just like a Latin c.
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
