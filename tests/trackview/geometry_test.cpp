/*
 * Pins the track view's arithmetic to worked values: packed colours, letterboxing, panel layout,
 * conversion between time and pixels, ruler ticks, clock text, row choice, peak columns and
 * subtitle spans. The helpers are called directly with plain numbers and share no state, so the
 * tests can run in any order. Most cases are ordinary sizes, with a few zero, negative or NaN
 * inputs beside them. The last test feeds extreme values through one table and compares text, so
 * that functions with different results can share a loop.
 */
#include "trackview/geometry.h"

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "timeline/timeline.h"
#include "trackview/row_switches.h"

namespace {

using namespace trackview;

TEST(TrackViewPalette, Colours) {
    // Colours are packed with red in the low byte, green shifted by 8 and blue by 16. Swapping red
    // and blue would still pass for the grey-like rows at a glance, but not for the accent colours
    // below.
    EXPECT_EQ(trackPanelColor(), 20u | 20u << 8 | 24u << 16);
    EXPECT_EQ(trackRowColor(0), 24u | 24u << 8 | 30u << 16);
    EXPECT_EQ(trackRowColor(3), 29u | 29u << 8 | 36u << 16);
    // The three switches are ranked: an armed row takes the orange tone even though it also has
    // video, and video decides between the two accented tones only once arming is off.
    EXPECT_EQ(trackRowPeakColor(5, kRecArmed, kAccented, kHasVideo), 255u | 188u << 8 | 84u << 16);
    EXPECT_EQ(trackRowPeakColor(5, kNotArmed, kAccented, kHasVideo), 126u | 235u << 8 | 160u << 16);
    EXPECT_EQ(trackRowPeakColor(5, kNotArmed, kAccented, kNoVideo), 150u | 210u << 8 | 255u << 16);
    EXPECT_EQ(trackRowPeakColor(6, kNotArmed, kNotAccented, kNoVideo),
              136u | 166u << 8 | 216u << 16)
        << "row 6: 2 x 8 lighter";
    // Seven tenths of the colour with three tenths of the ruler colour (32, 32,
    // 39), truncated: 178.5 + 9.6 = 188.1, 0 + 9.6, 70 + 11.7 = 81.7.
    EXPECT_EQ(trackRegionFillRgb(255, 0, 100), 188u | 9u << 8 | 81u << 16);
    EXPECT_EQ(trackRegionFillRgb(0, 0, 0), 9u | 9u << 8 | 11u << 16) << "the ruler's share alone";
    EXPECT_EQ(trackRegionFillRgb(255, 255, 255), 188u | 188u << 8 | 190u << 16);
    // 65 % of the colour with 35 % white, truncated: 89.25, 154.25, 255.
    EXPECT_EQ(trackRegionEdgeRgb(0, 0, 0), 89u | 89u << 8 | 89u << 16);
    // The mask keeps red alone: 65 % of 100 is 65, plus 35 % of 255 is 89.25, giving 154.25,
    // truncated to 154.
    EXPECT_EQ(trackRegionEdgeRgb(100, 100, 100) & 0xFF, 154u);
    EXPECT_EQ(trackRegionEdgeRgb(255, 255, 255), 255u | 255u << 8 | 255u << 16)
        << "white stays white";
}

TEST(TrackViewGeometry, Letterbox) {
    // The smaller scale wins and the spare space is halved. 1920x1080 in 1280x1024 scales by 2/3
    // to 1280x720, leaving (1024 - 720) / 2 = 152 above. 1080x1920 in 1280x720 scales by 0.375 to
    // 405x720, leaving 437.5 at the left, cut to 437. A zero source side or a negative area gives
    // an all-zero rectangle.
    const struct {
        int sw, sh, aw, ah, x, y, w, h;
    } cases[] = {{1920, 1080, 1280, 1024, 0, 152, 1280, 720},
                 {1080, 1920, 1280, 720, 437, 0, 405, 720},
                 {0, 1080, 1280, 720, 0, 0, 0, 0},
                 {1920, 1080, 1280, -1, 0, 0, 0, 0}};
    for (const auto& c : cases) {
        const LetterboxRect r = geometry::computeLetterbox(c.sw, c.sh, c.aw, c.ah);
        EXPECT_EQ(r.x, c.x);
        EXPECT_EQ(r.y, c.y);
        EXPECT_EQ(r.w, c.w);
        EXPECT_EQ(r.h, c.h);
    }
}

TEST(TrackViewGeometry, Layouts) {
    // The fraction is an upper bound, not a target: a quarter of 720 is 180, yet the panel takes
    // 25 + 3 x 40 = 145 and the video keeps 575.
    Layout l = computeLayout(1280, 720, 3, 0, 0.25);
    ASSERT_TRUE(l.valid);
    EXPECT_EQ(l.ruler.h, 25);
    EXPECT_EQ(l.rowHeight, 40);
    EXPECT_EQ(l.rowCount, 3);
    EXPECT_EQ(l.video.h, 575);
    EXPECT_EQ(l.labelFontPx, 14);
    EXPECT_EQ(l.halfPanelPx, 72);
    EXPECT_EQ(l.rowTop(0), 575 + 25);
    EXPECT_EQ(l.row(2).y, 575 + 25 + 80);
    // Only rows 0 to 2 exist here. An index past the end answers an empty row and a negative one
    // answers 0, so neither reads as a place inside the panel.
    EXPECT_EQ(l.row(3).h, 0);
    EXPECT_EQ(l.rowTop(-1), 0);

    l = computeLayout(1920, 1080, 3, 0, 0.5);
    EXPECT_EQ(l.ruler.h, 32);
    EXPECT_EQ(l.rowHeight, 44);
    EXPECT_EQ(l.rowCount, 3);
    // 1080 minus a ruler of 32 and three rows of 44 leaves 916.
    EXPECT_EQ(l.video.h, 916);

    l = computeLayout(1280, 720, 0, 0, 0.25);
    EXPECT_EQ(l.rowCount, 0);
    EXPECT_EQ(l.video.h, 720 - 25) << "the ruler is always reserved";
    EXPECT_FALSE(computeLayout(0, 720, 3, 0, 0.25).valid);
    // Twenty tracks and a generous fraction still give at most eight rows.
    EXPECT_LE(computeLayout(1920, 1080, 20, 0, 0.9).rowCount, 8);
}

TEST(TrackViewGeometry, TimeAndPixels) {
    // The arguments are time, view start, span, left edge and width, so a time equal to the view
    // start lands on the left edge.
    EXPECT_EQ(timeToX(10, 10, 20, 5, 1000), 5);
    EXPECT_EQ(timeToX(15, 10, 0, 5, 1000), 5) << "span 0 maps everything to left";
    EXPECT_EQ(timeToX(0.5, 0, 1, 0, 1), 1) << "halves away from zero";
    EXPECT_EQ(timeToX(-0.5, 0, 1, 0, 1), -1);
    // Far outside the view: far off screen, never an overflowed conversion.
    EXPECT_EQ(timeToX(1e12, 0, 10, 100, 1920), 100 + (1 << 30));
    // The offset is held to 2^30 either way before the left edge is added, which is why the case
    // above expects 100 more than 2^30. NaN goes to the negative end.
    EXPECT_EQ(timeToX(-1e12, 0, 10, 0, 1920), -(1 << 30));
    EXPECT_EQ(timeToX(std::nan(""), 0, 10, 0, 1920), -(1 << 30));
    // The inverse mapping: 505 - 5 = 500 of 1000 pixels is half of the 20 seconds, added to the
    // start at 10.
    EXPECT_DOUBLE_EQ(xToTime(505, 10, 20, 5, 1000), 20.0);
    EXPECT_DOUBLE_EQ(xToTime(505, 10, 0, 5, 1000), 10.0);
    EXPECT_DOUBLE_EQ(pxPerSecond(1000, 20), 50.0);
    EXPECT_DOUBLE_EQ(pxPerSecond(0, 20), 0.0);
    // The playhead sits in the middle of the view: 30 - 20 / 2 = 20.
    EXPECT_DOUBLE_EQ(viewStartFor(30, 20), 20.0);
    EXPECT_DOUBLE_EQ(viewStartFor(30, 0), 30.0);
}

TEST(TrackViewGeometry, RulerTicks) {
    // The spacing of the first two ticks, or -1 when there are fewer than two, so a missing tick
    // fails the comparison instead of reading past the end.
    auto step = [](const std::vector<RulerTick>& t) {
        return t.size() >= 2 ? t[1].time - t[0].time : -1.0;
    };
    // At 100 pixels a second a 1 second step already gives the 80 pixels asked for; asking for 150
    // needs 2 seconds, or 200 pixels.
    EXPECT_DOUBLE_EQ(step(rulerTicks(0, 10, 0, 1000, 80)), 1.0);
    EXPECT_DOUBLE_EQ(step(rulerTicks(0, 10, 0, 1000, 150)), 2.0);
    // Here 600 seconds cover only 6 pixels, short of the 80 asked for, and the step still stays at
    // 600.
    EXPECT_DOUBLE_EQ(step(rulerTicks(0, 100000, 0, 1000, 80)), 600.0);
    const auto ticks = rulerTicks(0.5, 10, 100, 1000, 80);
    ASSERT_FALSE(ticks.empty());
    // Ticks fall on multiples of the step, not on the view start: from 0.5 the first is at 1.0,
    // and 0.5 of 10 seconds over 1000 pixels is 50 past the left edge at 100.
    EXPECT_DOUBLE_EQ(ticks[0].time, 1.0);
    EXPECT_EQ(ticks[0].x, 150);
    EXPECT_TRUE(rulerTicks(0, 0, 0, 1000, 80).empty());
    EXPECT_TRUE(rulerTicks(0, 10, 0, 0, 80).empty());
    // The number of ticks is capped, so a huge span with a tiny spacing cannot fill memory.
    EXPECT_LE(rulerTicks(0, 1e9, 0, 1 << 30, 1).size(), 4096u);
}

TEST(TrackViewGeometry, ClockMarkersRows) {
    EXPECT_EQ(formatClock(0), "0:00");
    EXPECT_EQ(formatClock(-5), "0:00");
    EXPECT_EQ(formatClock(65.9), "1:05");
    EXPECT_EQ(formatClock(3600), "1:00:00");
    EXPECT_EQ(formatClock(std::numeric_limits<double>::quiet_NaN()), "0:00");

    MarkerDot region;
    region.isRegion = true;
    region.start = 5;
    // The view runs from 10 to 30. This region begins before it but ends inside, so it is still
    // shown; ending at 9 puts it wholly outside, which answers -1.
    region.end = 20;
    EXPECT_EQ(markerX(region, 10, 20, 0, 1000), 0) << "placed at the view's left edge";
    region.end = 9;
    EXPECT_EQ(markerX(region, 10, 20, 0, 1000), -1);
    MarkerDot marker;
    marker.start = 30;
    EXPECT_EQ(markerX(marker, 10, 20, 0, 1000), 1000) << "exactly at the view end is visible";
    marker.start = 30.01;
    EXPECT_EQ(markerX(marker, 10, 20, 0, 1000), -1);

    const std::vector<TrackFlags> tracks = {{"a1", kRecArmed, kNoVideo},
                                            {"v1", kNotArmed, kHasVideo},
                                            {"a2", kRecArmed, kNoVideo},
                                            {"v2", kNotArmed, kHasVideo}};
    auto names = [](const std::vector<TrackFlags>& t) {
        std::vector<std::string> n;
        for (const auto& x : t) n.push_back(x.name);
        return n;
    };
    // Tracks with video come first and armed ones fill what is left, each group in its input
    // order. With a limit of 2 no armed track fits, although a1 is listed first.
    EXPECT_EQ(names(pickTrackRows(tracks, 2)), (std::vector<std::string>{"v1", "v2"}));
    EXPECT_EQ(names(pickTrackRows(tracks, 3)), (std::vector<std::string>{"v1", "v2", "a1"}));
    EXPECT_TRUE(pickTrackRows(tracks, 0).empty());
    EXPECT_STREQ(emptyStateText(), "нет дорожки с видео и нет дорожки с включенной звукозаписью");
}

TEST(TrackViewGeometry, PeakColumnsAndSpans) {
    // 1.25 x 30 = 37.5 rounds up to 38. A rate of 0 or a NaN time gives column 0.
    EXPECT_EQ(columnIndexForTime(1.25, 30), 38);
    EXPECT_EQ(columnIndexForTime(1.25, 0), 0);
    EXPECT_EQ(columnIndexForTime(std::nan(""), 30), 0);
    // The margin of 2 widens the view from 10..15 to 8..17 and 8 is already a multiple of the
    // chunk of 4. At 30 columns a second that is columns 240 to 510 with both ends counted, hence
    // 271.
    const CacheRange r = cacheRangeFor(10, 5, 2, 4);
    EXPECT_DOUBLE_EQ(r.chunkStart, 8.0);
    EXPECT_EQ(r.firstColumn, 240);
    EXPECT_EQ(r.columnCount, 271);
    EXPECT_EQ(cacheRangeFor(10, 0, 2, 4).columnCount, 0);

    std::vector<PeakColumn> columns(4);
    const double maxima[] = {0.5, 2.0, std::nan(""),
                             0.1, 0.6, 0.2};  // two channels of three samples
    EXPECT_EQ(foldTakePeaks(maxima, 0x1000000, 3, 2, columns, 0), 0) << "low 20 bits 0: nothing";
    // The target starts at 1, so column 0 must stay untouched and invalid. Two channels of three
    // samples use up all six values, leaving none for minima, so each low is the high negated.
    EXPECT_EQ(foldTakePeaks(maxima, 3, 3, 2, columns, 1), 3) << "maxima only, mirrored";
    EXPECT_FALSE(columns[0].valid);
    EXPECT_FLOAT_EQ(columns[1].hi, 0.5f);
    EXPECT_FLOAT_EQ(columns[1].lo, -0.5);
    EXPECT_FLOAT_EQ(columns[2].hi, 1.0) << "clamped";
    EXPECT_FLOAT_EQ(columns[2].lo, -1.0);
    EXPECT_FLOAT_EQ(columns[3].hi, -1.0) << "a maximum that is not a number gives -1 for both";
    EXPECT_FLOAT_EQ(columns[3].lo, -1.0);

    std::vector<PeakColumn> mono(3);
    // With one channel the same six values hold three maxima and then three minima: 0.5 pairs with
    // -0.4, and -2.0 is clamped to -1.
    const double withMinima[] = {0.5, 0.7, 0.9, -0.4, -0.6, -2.0};
    EXPECT_EQ(foldTakePeaks(withMinima, 6, 3, 1, mono, 0), 3);
    EXPECT_FLOAT_EQ(mono[0].hi, 0.5);
    EXPECT_FLOAT_EQ(mono[0].lo, -0.4f);
    EXPECT_FLOAT_EQ(mono[2].lo, -1.0);
    // Samples 0 and 1 would land at -2 and -1; only sample 2 reaches index 0, so the count is 1.
    EXPECT_EQ(foldTakePeaks(withMinima, 6, 3, 1, mono, -2), 1) << "targets below 0 are skipped";

    const std::vector<TimeSpan> spans = {{0, 5}, {4, 10}, {12, 20}};
    // 0..5 is trimmed to 3..5, 4..10 fits whole and 12..20 lies past the end. The overlap between
    // the first two is kept, not merged.
    const auto cut = intersectSubtitleSpans(spans, 3, 11);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_DOUBLE_EQ(cut[0].start, 3.0);
    EXPECT_DOUBLE_EQ(cut[1].end, 10.0);
    EXPECT_TRUE(intersectSubtitleSpans(spans, 5, 5).empty());
}

// Every exported helper that turns doubles into ints or adds to an edge, fed
// what a careless or hostile caller might pass: each answers a held value.
// Run under UndefinedBehaviorSanitizer, a single overflow stops the test.
TEST(ExportedHelpers, HostileInputsSaturate) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double kNaN = std::nan("");
    auto range = [](const CacheRange& r) {
        char text[96];
        std::snprintf(text, sizeof text, "first=%d count=%d chunk=%g", r.firstColumn, r.columnCount,
                      r.chunkStart);
        return std::string(text);
    };
    auto layout = [](const Layout& l) {
        return "rows=" + std::to_string(l.rowCount) + "x" + std::to_string(l.rowHeight) +
               " video.h=" + std::to_string(l.video.h) + " half=" + std::to_string(l.halfPanelPx) +
               " lastRowTop=" + std::to_string(l.rowTop(l.rowCount - 1));
    };
    // Builds a Layout by hand, with edges that computeLayout would not produce, so that rowTop and
    // row are tested on their own sums: INT_MAX - 10 + 7 x 400 must stop at INT_MAX.
    auto handMade = [](int rowsY, int rowHeight) {
        Layout l;
        l.rows.y = rowsY;
        l.rowHeight = rowHeight;
        l.rowCount = 8;
        return std::to_string(l.rowTop(7)) + " " + std::to_string(l.row(7).y);
    };
    auto lastTick = [](const std::vector<RulerTick>& t) {
        if (t.empty()) return std::string("no ticks");
        return std::to_string(t.size()) + " ticks, last x=" + std::to_string(t.back().x);
    };
    const SyncPolicy sync{0.1, 0.1, 0.01, 100};
    const int kMax = INT_MAX;
    const int kMin = INT_MIN;
    const std::string max = std::to_string(kMax);
    const std::string min = std::to_string(kMin);

    // The lambdas capture by reference and run inside this test, while the locals they name are
    // alive. Expected texts follow from the limits: LLONG_MAX seconds is 2562047788015215 hours,
    // 30 minutes and 7 seconds.
    const struct {
        const char* call;
        std::function<std::string()> answer;
        std::string expected;
    } cases[] = {
        {"formatClock(inf)", [&] { return formatClock(kInf); }, "2562047788015215:30:07"},
        {"formatClock(9.3e18)", [&] { return formatClock(9.3e18); }, "2562047788015215:30:07"},
        {"formatClock(9.1e18)", [&] { return formatClock(9.1e18); }, "2527777777777777:46:40"},
        {"formatClock(-inf)", [&] { return formatClock(-kInf); }, "0:00"},
        {"cacheRangeFor(1e300, 5, 2, 4)", [&] { return range(cacheRangeFor(1e300, 5, 2, 4)); },
         "first=" + max + " count=1 chunk=1e+300"},
        {"cacheRangeFor(0, 1e300, 0, 4)", [&] { return range(cacheRangeFor(0, 1e300, 0, 4)); },
         "first=0 count=" + max + " chunk=0"},
        {"cacheRangeFor(-1e300, 2e300, 0, 4)",
         [&] { return range(cacheRangeFor(-1e300, 2e300, 0, 4)); },
         "first=" + min + " count=" + max + " chunk=-1e+300"},
        {"cacheRangeFor(-inf, 5, 0, 4)", [&] { return range(cacheRangeFor(-kInf, 5, 0, 4)); },
         "first=" + min + " count=1 chunk=-inf"},
        {"cacheRangeFor(0, 5, 0, inf)", [&] { return range(cacheRangeFor(0, 5, 0, kInf)); },
         "first=0 count=151 chunk=0"},
        {"computeLayout(1280, 720, 3, 0, 1e300)",
         [&] { return layout(computeLayout(1280, 720, 3, 0, 1e300)); },
         "rows=3x195 video.h=110 half=72 lastRowTop=525"},
        {"computeLayout(1280, 720, 3, 0, -1e300)",
         [&] { return layout(computeLayout(1280, 720, 3, 0, -1e300)); },
         "rows=0x0 video.h=695 half=18 lastRowTop=0"},
        {"computeLayout(1280, 720, 3, 0, NaN)",
         [&] { return layout(computeLayout(1280, 720, 3, 0, kNaN)); },
         "rows=0x0 video.h=695 half=18 lastRowTop=0"},
        {"computeLayout(INT_MAX, INT_MAX, INT_MAX, 0, 0.5)",
         [&] { return layout(computeLayout(kMax, kMax, kMax, 0, 0.5)); },
         "rows=8x16 video.h=2147483487 half=72 lastRowTop=2147483631"},
        {"Layout{rows.y INT_MAX - 10, 8 rows of 400}.rowTop(7)",
         [&] { return handMade(kMax - 10, 400); }, max + " " + max},
        {"Layout{rows.y INT_MIN + 10, 8 rows of -400}.rowTop(7)",
         [&] { return handMade(kMin + 10, -400); }, min + " " + min},
        {"timeToX(1e300, 0, 10, INT_MAX - 5, 1000)",
         [&] { return std::to_string(timeToX(1e300, 0, 10, kMax - 5, 1000)); }, max},
        {"timeToX(-inf, 0, 10, INT_MIN + 5, 1000)",
         [&] { return std::to_string(timeToX(-kInf, 0, 10, kMin + 5, 1000)); }, min},
        {"xToTime(INT_MAX, 0, 10, INT_MIN, 1000)",
         [&] { return std::to_string(xToTime(kMax, 0, 10, kMin, 1000)); }, "42949672.950000"},
        {"rulerTicks(0, 10, INT_MAX - 100, 1000, 80)",
         [&] { return lastTick(rulerTicks(0, 10, kMax - 100, 1000, 80)); },
         "2 ticks, last x=" + max},
        {"markerX(marker at 5, 0, 10, INT_MAX - 10, 1000)",
         [&] {
             // The marker belongs 500 pixels right of an edge that is only 10 below INT_MAX.
             MarkerDot m;
             m.start = m.end = 5;
             return std::to_string(markerX(m, 0, 10, kMax - 10, 1000));
         },
         max},
        {"columnIndexForTime(1e300, 30)",
         [&] { return std::to_string(columnIndexForTime(1e300, 30)); }, "1073741824"},
        {"foldTakePeaks(2 maxima, INT_MAX samples a channel)",
         [&] {
             // Only two values exist although INT_MAX samples are claimed, so the reading has to
             // stop at the array's end; the low of 0.5 is mirrored to -0.5.
             const double peaks[] = {0.25, 0.5};
             std::vector<PeakColumn> columns(4);
             const int written = foldTakePeaks(peaks, 2, kMax, 1, columns, 0);
             return std::to_string(written) + " " + std::to_string(columns[1].lo);
         },
         "2 -0.500000"},
        {"syncDecision(now LLONG_MIN, then 1)",
         [&] { return std::to_string(syncDecision(false, 0, 0, true, -1, LLONG_MIN, 1, sync)); },
         "0"},
        {"syncDecision(now LLONG_MAX, then 0)",
         [&] { return std::to_string(syncDecision(false, 0, 0, true, -1, LLONG_MAX, 0, sync)); },
         "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.answer(), c.expected) << c.call;
}

}  // namespace
