#include "trackview/geometry.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace trackview;

TEST(TrackViewPalette, Colours) {
    EXPECT_EQ(trackPanelColor(), 20u | 20u << 8 | 24u << 16);
    EXPECT_EQ(trackRowColor(0), 24u | 24u << 8 | 30u << 16);
    EXPECT_EQ(trackRowColor(3), 29u | 29u << 8 | 36u << 16);
    EXPECT_EQ(trackRowPeakColor(5, true, true, true), 255u | 188u << 8 | 84u << 16);
    EXPECT_EQ(trackRowPeakColor(5, false, true, true), 126u | 235u << 8 | 160u << 16);
    EXPECT_EQ(trackRowPeakColor(5, false, true, false), 150u | 210u << 8 | 255u << 16);
    EXPECT_EQ(trackRowPeakColor(6, false, false, false), 136u | 166u << 8 | 216u << 16)
        << "row 6: 2 x 8 lighter";
    // Seven tenths of the colour with three tenths of the ruler colour (32, 32,
    // 39), truncated: 178.5 + 9.6 = 188.1, 0 + 9.6, 70 + 11.7 = 81.7.
    EXPECT_EQ(trackRegionFillRgb(255, 0, 100), 188u | 9u << 8 | 81u << 16);
    EXPECT_EQ(trackRegionFillRgb(0, 0, 0), 9u | 9u << 8 | 11u << 16) << "the ruler's share alone";
    EXPECT_EQ(trackRegionFillRgb(255, 255, 255), 188u | 188u << 8 | 190u << 16);
    // 65 % of the colour with 35 % white, truncated: 89.25, 154.25, 255.
    EXPECT_EQ(trackRegionEdgeRgb(0, 0, 0), 89u | 89u << 8 | 89u << 16);
    EXPECT_EQ(trackRegionEdgeRgb(100, 100, 100) & 0xFF, 154u);
    EXPECT_EQ(trackRegionEdgeRgb(255, 255, 255), 255u | 255u << 8 | 255u << 16)
        << "white stays white";
}

TEST(TrackViewGeometry, Letterbox) {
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
    EXPECT_EQ(l.row(3).h, 0);
    EXPECT_EQ(l.rowTop(-1), 0);

    l = computeLayout(1920, 1080, 3, 0, 0.5);
    EXPECT_EQ(l.ruler.h, 32);
    EXPECT_EQ(l.rowHeight, 44);
    EXPECT_EQ(l.rowCount, 3);
    EXPECT_EQ(l.video.h, 916);

    l = computeLayout(1280, 720, 0, 0, 0.25);
    EXPECT_EQ(l.rowCount, 0);
    EXPECT_EQ(l.video.h, 720 - 25) << "the ruler is always reserved";
    EXPECT_FALSE(computeLayout(0, 720, 3, 0, 0.25).valid);
    EXPECT_LE(computeLayout(1920, 1080, 20, 0, 0.9).rowCount, 8);
}

TEST(TrackViewGeometry, TimeAndPixels) {
    EXPECT_EQ(timeToX(10, 10, 20, 5, 1000), 5);
    EXPECT_EQ(timeToX(15, 10, 0, 5, 1000), 5) << "span 0 maps everything to left";
    EXPECT_EQ(timeToX(0.5, 0, 1, 0, 1), 1) << "halves away from zero";
    EXPECT_EQ(timeToX(-0.5, 0, 1, 0, 1), -1);
    // Far outside the view: far off screen, never an overflowed conversion.
    EXPECT_EQ(timeToX(1e12, 0, 10, 100, 1920), 100 + (1 << 30));
    EXPECT_EQ(timeToX(-1e12, 0, 10, 0, 1920), -(1 << 30));
    EXPECT_EQ(timeToX(std::nan(""), 0, 10, 0, 1920), -(1 << 30));
    EXPECT_DOUBLE_EQ(xToTime(505, 10, 20, 5, 1000), 20.0);
    EXPECT_DOUBLE_EQ(xToTime(505, 10, 0, 5, 1000), 10.0);
    EXPECT_DOUBLE_EQ(pxPerSecond(1000, 20), 50.0);
    EXPECT_DOUBLE_EQ(pxPerSecond(0, 20), 0.0);
    EXPECT_DOUBLE_EQ(viewStartFor(30, 20), 20.0);
    EXPECT_DOUBLE_EQ(viewStartFor(30, 0), 30.0);
}

TEST(TrackViewGeometry, RulerTicks) {
    auto step = [](const std::vector<RulerTick>& t) {
        return t.size() >= 2 ? t[1].time - t[0].time : -1.0;
    };
    EXPECT_DOUBLE_EQ(step(rulerTicks(0, 10, 0, 1000, 80)), 1.0);
    EXPECT_DOUBLE_EQ(step(rulerTicks(0, 10, 0, 1000, 150)), 2.0);
    EXPECT_DOUBLE_EQ(step(rulerTicks(0, 100000, 0, 1000, 80)), 600.0);
    const auto ticks = rulerTicks(0.5, 10, 100, 1000, 80);
    ASSERT_FALSE(ticks.empty());
    EXPECT_DOUBLE_EQ(ticks[0].time, 1.0);
    EXPECT_EQ(ticks[0].x, 150);
    EXPECT_TRUE(rulerTicks(0, 0, 0, 1000, 80).empty());
    EXPECT_TRUE(rulerTicks(0, 10, 0, 0, 80).empty());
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
    region.end = 20;
    EXPECT_EQ(markerX(region, 10, 20, 0, 1000), 0) << "placed at the view's left edge";
    region.end = 9;
    EXPECT_EQ(markerX(region, 10, 20, 0, 1000), -1);
    MarkerDot marker;
    marker.start = 30;
    EXPECT_EQ(markerX(marker, 10, 20, 0, 1000), 1000) << "exactly at the view end is visible";
    marker.start = 30.01;
    EXPECT_EQ(markerX(marker, 10, 20, 0, 1000), -1);

    const std::vector<TrackFlags> tracks = {
        {"a1", true, false}, {"v1", false, true}, {"a2", true, false}, {"v2", false, true}};
    auto names = [](const std::vector<TrackFlags>& t) {
        std::vector<std::string> n;
        for (const auto& x : t) n.push_back(x.name);
        return n;
    };
    EXPECT_EQ(names(pickTrackRows(tracks, 2)), (std::vector<std::string>{"v1", "v2"}));
    EXPECT_EQ(names(pickTrackRows(tracks, 3)), (std::vector<std::string>{"v1", "v2", "a1"}));
    EXPECT_TRUE(pickTrackRows(tracks, 0).empty());
    EXPECT_STREQ(emptyStateText(), "нет дорожки с видео и нет дорожки с включенной звукозаписью");
}

TEST(TrackViewGeometry, PeakColumnsAndSpans) {
    EXPECT_EQ(columnIndexForTime(1.25, 30), 38);
    EXPECT_EQ(columnIndexForTime(1.25, 0), 0);
    EXPECT_EQ(columnIndexForTime(std::nan(""), 30), 0);
    const CacheRange r = cacheRangeFor(10, 5, 2, 4);
    EXPECT_DOUBLE_EQ(r.chunkStart, 8.0);
    EXPECT_EQ(r.firstColumn, 240);
    EXPECT_EQ(r.columnCount, 271);
    EXPECT_EQ(cacheRangeFor(10, 0, 2, 4).columnCount, 0);

    std::vector<PeakColumn> columns(4);
    const double maxima[] = {0.5, 2.0, std::nan(""),
                             0.1, 0.6, 0.2};  // two channels of three samples
    EXPECT_EQ(foldTakePeaks(maxima, 0x1000000, 3, 2, columns, 0), 0) << "low 20 bits 0: nothing";
    EXPECT_EQ(foldTakePeaks(maxima, 3, 3, 2, columns, 1), 3) << "maxima only, mirrored";
    EXPECT_FALSE(columns[0].valid);
    EXPECT_FLOAT_EQ(columns[1].hi, 0.5f);
    EXPECT_FLOAT_EQ(columns[1].lo, -0.5);
    EXPECT_FLOAT_EQ(columns[2].hi, 1.0) << "clamped";
    EXPECT_FLOAT_EQ(columns[2].lo, -1.0);
    EXPECT_FLOAT_EQ(columns[3].hi, -1.0) << "a maximum that is not a number gives -1 for both";
    EXPECT_FLOAT_EQ(columns[3].lo, -1.0);

    std::vector<PeakColumn> mono(3);
    const double withMinima[] = {0.5, 0.7, 0.9, -0.4, -0.6, -2.0};
    EXPECT_EQ(foldTakePeaks(withMinima, 6, 3, 1, mono, 0), 3);
    EXPECT_FLOAT_EQ(mono[0].hi, 0.5);
    EXPECT_FLOAT_EQ(mono[0].lo, -0.4f);
    EXPECT_FLOAT_EQ(mono[2].lo, -1.0);
    EXPECT_EQ(foldTakePeaks(withMinima, 6, 3, 1, mono, -2), 1) << "targets below 0 are skipped";

    const std::vector<TimeSpan> spans = {{0, 5}, {4, 10}, {12, 20}};
    const auto cut = intersectSubtitleSpans(spans, 3, 11);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_DOUBLE_EQ(cut[0].start, 3.0);
    EXPECT_DOUBLE_EQ(cut[1].end, 10.0);
    EXPECT_TRUE(intersectSubtitleSpans(spans, 5, 5).empty());
}

}  // namespace
