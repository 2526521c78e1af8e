#include "render/subtitle_self_draw.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "fixed_raster.h"
#include "support/log_tail.h"

namespace {

std::vector<SubtitleCue> cues(std::initializer_list<std::tuple<double, double, const char*>> list) {
    std::vector<SubtitleCue> out;
    for (const auto& [start, end, text] : list) {
        SubtitleCue c;
        c.start = start;
        c.end = end;
        c.text = text;
        c.index = out.size();
        out.push_back(c);
    }
    return out;
}

struct Result {
    bool ok = false;
    std::vector<std::uint8_t> out;
    int w = -1, h = -1, x = -1, y = -1;
    FixedWidthRaster* raster = nullptr;
    std::uint8_t at(int px, int py, int channel) const {
        return out[(static_cast<std::size_t>(py) * w + px) * 4 + channel];
    }
};

struct Args {
    double t = 1.5;
    int mainPx = 30;
    int nextPx = 20;
    bool showNext = false;
    bool freeze = true;
    bool countdown = false;
    bool backdrop = true;
    int frameW = 1280;
    int frameH = 720;
};

Result draw(const std::vector<SubtitleCue>& list, const Args& a, int pxPerByte = 10,
            int height = 30) {
    auto raster = std::make_unique<FixedWidthRaster>(pxPerByte, height);
    Result r;
    r.raster = raster.get();
    static std::vector<std::unique_ptr<SubtitleSelfDraw>> keep;  // the raster lives in the drawer
    keep.push_back(std::make_unique<SubtitleSelfDraw>(std::move(raster)));
    r.ok =
        keep.back()->buildFromCues(list, a.t, a.mainPx, a.nextPx, a.showNext, a.freeze, a.countdown,
                                   a.backdrop, a.frameW, a.frameH, r.out, r.w, r.h, r.x, r.y);
    return r;
}

TEST(SubtitleBoxMetrics, TableByFrameHeight) {
    const struct {
        int h;
        SubtitleBoxMetrics m;
    } cases[] = {
        {1080, {16, 12, 4, 10, 43, 27, 204}}, {720, {8, 6, 2, 10, 28, 18, 204}},
        {100, {8, 6, 2, 10, 4, 4, 204}},      {809, {8, 6, 2, 10, 32, 20, 204}},
        {810, {16, 12, 4, 10, 32, 20, 204}},  {1350, {24, 18, 6, 10, 54, 33, 204}},
        {24, {8, 6, 2, 10, 1, 4, 204}},       {0, {8, 6, 2, 10, 0, 0, 204}},
        {-5, {8, 6, 2, 10, 0, 0, 204}},       {160, {8, 6, 2, 10, 6, 4, 204}},
    };
    for (const auto& c : cases) {
        const SubtitleBoxMetrics m = subtitleBoxMetrics(c.h);
        EXPECT_EQ(m.padX, c.m.padX) << c.h;
        EXPECT_EQ(m.padY, c.m.padY) << c.h;
        EXPECT_EQ(m.lineGap, c.m.lineGap) << c.h;
        EXPECT_EQ(m.blockGap, c.m.blockGap) << c.h;
        EXPECT_EQ(m.bottomMargin, c.m.bottomMargin) << c.h;
        EXPECT_EQ(m.cornerRadius, c.m.cornerRadius) << c.h;
        EXPECT_EQ(m.backdropAlpha, c.m.backdropAlpha) << c.h;
    }
}

TEST(DrawnTextPx, ScaleFloorAndCap) {
    const struct {
        int base, h, px;
    } cases[] = {{27, 1080, 54}, {27, 480, 24},   {64, 1080, 108}, {12, 360, 12},
                 {64, 640, 64},  {64, 2400, 240}, {64, 649, 64}};
    for (const auto& c : cases) EXPECT_EQ(drawnTextPx(c.base, c.h), c.px) << c.base << "@" << c.h;
}

TEST(SubtitleSelfDraw, OneLinePlacement) {
    // A 100 x 30 bitmap: 12 bytes at 8 px a byte, plus the raster's 4.
    Args a;
    const Result r = draw(cues({{1.0, 2.0, "abcdefghijkl"}}), a, 8, 30);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.w, 116);
    EXPECT_EQ(r.h, 42);
    EXPECT_EQ(r.x, 582);
    EXPECT_EQ(r.y, 650);
    ASSERT_EQ(r.out.size(), 116u * 42u * 4u);
    // Box corner transparent, box edge middle backdrop, glyphs white, partial coverage kept.
    EXPECT_EQ(r.at(0, 0, 3), 0);
    EXPECT_EQ(r.at(58, 0, 3), 204);
    EXPECT_EQ(r.at(58, 0, 0), 0);
    EXPECT_EQ(r.at(8 + 1, 6 + 1, 3), 100) << "glyph coverage replaces the backdrop";
    EXPECT_EQ(r.at(8 + 1, 6 + 1, 0), 255);
    EXPECT_EQ(r.at(8 + 50, 6 + 10, 3), 255);
    EXPECT_EQ(r.at(8, 6 + 10, 3), 204) << "the bitmap's transparent padding shows the box";
}

TEST(SubtitleSelfDraw, RoundedCornersFollowTheCircle) {
    Args a;
    a.frameH = 720;  // radius 18
    const Result r = draw(cues({{1.0, 2.0, "abcdefghijkl"}}), a, 8, 60);
    ASSERT_TRUE(r.ok);
    const int rad = 18;
    for (int i = 0; i < rad; ++i) {
        for (int j = 0; j < rad; ++j) {
            const int dx = j - rad, dy = i - rad;
            const bool inside = dx * dx + dy * dy <= rad * rad;
            EXPECT_EQ(r.at(j, i, 3) != 0, inside) << j << "," << i;
            // The bottom-right corner mirrors it around (w - r - 1, h - r - 1).
            const int bj = r.w - 1 - j, bi = r.h - 1 - i;
            EXPECT_EQ(r.at(bj, bi, 3) != 0, inside) << bj << "," << bi;
        }
    }
}

TEST(SubtitleSelfDraw, NoBackdropLeavesOnlyGlyphs) {
    Args a;
    a.backdrop = false;
    const Result r = draw(cues({{1.0, 2.0, "abc"}}), a);
    ASSERT_TRUE(r.ok);
    for (std::size_t i = 0; i < r.out.size(); i += 4) {
        const bool glyph = r.out[i + 3] != 0;
        if (!glyph) {
            ASSERT_EQ(r.out[i] | r.out[i + 1] | r.out[i + 2], 0) << i;
        } else {
            ASSERT_EQ(r.out[i], 255);
        }
    }
}

TEST(SubtitleSelfDraw, NextBlockCountdownAndSizes) {
    const auto list = cues({{1.0, 2.0, "now"}, {3.2, 4.0, "later"}});
    Args a;
    a.showNext = true;
    a.countdown = true;
    Result r = draw(list, a);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.raster->drawn.size(), 2u);
    EXPECT_EQ(r.raster->drawn[0], "now");
    EXPECT_EQ(r.raster->drawn[1], "[2\u0441] later");
    // Main box as wide as the widest line of either block; next box its own width.
    const int nextTextW = 11 * 10 + 4;  // "[2с] later" is 11 bytes
    EXPECT_EQ(r.w, nextTextW + 16);
    EXPECT_EQ(r.h, (30 + 12) + 10 + (30 + 12));
    EXPECT_EQ(r.at(0, 20, 3), 204) << "main box spans the whole width";

    a.countdown = false;
    r = draw(list, a);
    EXPECT_EQ(r.raster->drawn[1], "later");

    // No current cue: only the next block, at the top.
    a.t = 2.5;
    a.countdown = true;
    r = draw(list, a);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.raster->drawn.size(), 1u);
    EXPECT_EQ(r.raster->drawn[0], "[1\u0441] later");
    EXPECT_EQ(r.h, 42);
    a.showNext = false;
    EXPECT_FALSE(draw(list, a).ok);

    // No next cue: no next block even with the countdown on.
    a.t = 3.5;
    a.showNext = true;
    r = draw(list, a);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.raster->drawn, std::vector<std::string>{"later"});

    const struct {
        int mainPx, nextPx, wantMain, wantNext;
    } sizes[] = {
        {0, 0, 27, 13}, {500, 0, 240, 120}, {40, 0, 40, 20}, {15, 0, 15, 10}, {30, 999, 30, 240}};
    for (const auto& s : sizes) {
        Args b;
        b.showNext = true;
        b.mainPx = s.mainPx;
        b.nextPx = s.nextPx;
        b.frameW = 1920;
        b.frameH = 1080;
        r = draw(list, b, 1, 10);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.raster->drawnSizes.size(), 2u);
        EXPECT_EQ(r.raster->drawnSizes[0], s.wantMain) << s.mainPx;
        EXPECT_EQ(r.raster->drawnSizes[1], s.wantNext) << s.nextPx;
    }
}

TEST(SubtitleSelfDraw, UnchangedOverlaysAreReusedOnlyWhenAsked) {
    const auto list = cues({{1.0, 2.0, "now"}, {3.2, 4.0, "later"}});
    auto raster = std::make_unique<FixedWidthRaster>();
    FixedWidthRaster* r = raster.get();
    SubtitleSelfDraw drawer(std::move(raster));
    drawer.setReuseUnchanged(true);
    std::vector<std::uint8_t> out;
    int w = 0, h = 0, x = 0, y = 0;
    auto build = [&](double t, std::vector<std::uint8_t>& into) {
        return drawer.buildFromCues(list, t, 30, 20, true, true, true, true, 1280, 720, into, w, h,
                                    x, y);
    };
    ASSERT_TRUE(build(1.5, out));
    const std::vector<std::uint8_t> first = out;
    const auto drawnOnce = r->drawn.size();
    const int firstW = w, firstX = x;
    ASSERT_TRUE(build(1.6, out)) << "same texts: the countdown still reads 2с";
    EXPECT_EQ(r->drawn.size(), drawnOnce) << "nothing was drawn again";
    EXPECT_EQ(out, first);
    EXPECT_EQ(w, firstW);
    EXPECT_EQ(x, firstX);

    ASSERT_TRUE(build(2.5, out));  // no current cue any more: only the next block, rebuilt
    EXPECT_GT(r->drawn.size(), drawnOnce);
    EXPECT_NE(out.size(), first.size());

    std::vector<std::uint8_t> other;
    const auto before = r->drawn.size();
    ASSERT_TRUE(build(2.5, other)) << "another vector is always built";
    EXPECT_GT(r->drawn.size(), before);
    EXPECT_EQ(other, out);

    // Without asking, every call rebuilds.
    SubtitleSelfDraw plain(std::make_unique<FixedWidthRaster>());
    std::vector<std::uint8_t> a;
    plain.buildFromCues(list, 1.5, 30, 20, true, true, true, true, 1280, 720, a, w, h, x, y);
    EXPECT_EQ(a, first);
}

TEST(SubtitleSelfDraw, RefusalsAndTheirOutputs) {
    const auto list = cues({{1.0, 2.0, "now"}});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        double t;
        int frameW, frameH;
        bool emptyList;
    } cases[] = {{"negative t", -1, 1280, 720, false}, {"NaN t", nan, 1280, 720, false},
                 {"no width", 1.5, 0, 720, false},     {"no height", 1.5, 1280, 0, false},
                 {"no cues", 1.5, 1280, 720, true},    {"nothing at t", 5.0, 1280, 720, false}};
    for (const auto& c : cases) {
        Args a;
        a.t = c.t;
        a.frameW = c.frameW;
        a.frameH = c.frameH;
        const Result r = draw(c.emptyList ? std::vector<SubtitleCue>{} : list, a);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.w, 0) << c.what;
        EXPECT_EQ(r.h, 0);
        EXPECT_EQ(r.x, 0);
        EXPECT_EQ(r.y, 0);
        EXPECT_TRUE(r.out.empty()) << c.what;
    }

    // Frame narrower than the overlay: position computed, size 0, false.
    Args narrow;
    narrow.frameW = 20;
    narrow.frameH = 720;
    const Result r = draw(cues({{1.0, 2.0, "x"}}), narrow, 10, 30);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.w, 0);
    EXPECT_EQ(r.h, 0);
    EXPECT_LT(r.x, 0);
}

TEST(SubtitleSelfDraw, OversizeOverlaysAreRefusedAndLoggedTwice) {
    const LogTail log(qmlog::captureLogPath());
    Args wide;
    wide.frameW = 1920;
    wide.frameH = 720;
    // 30 lines of 30 rows and 2-row gaps, padded: 60 x 970, taller than 720.
    std::string tall;
    for (int i = 0; i < 30; ++i) tall += "line\n";
    for (int i = 0; i < 3; ++i) {
        const Result r = draw(cues({{1.0, 2.0, tall.c_str()}}), wide);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.w, 0);
        EXPECT_TRUE(r.out.empty()) << "out is left as it was";
    }
    EXPECT_EQ(log.countStartingWith("[selfdraw] не влезает: 60x"), 2) << log.text();
    EXPECT_TRUE(log.has("[selfdraw] не влезает: 60x970 при капе 1920x720 — не рисуем"))
        << log.text();
}

}  // namespace
