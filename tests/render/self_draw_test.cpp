/*
 * Checks the overlay builder from cue list to finished pixels: which lines it draws, how it sizes,
 * stacks, cuts and places their boxes, and what it reports when it refuses. Most tests go through
 * the draw helper, which gives a raster of known line sizes to a new builder and gathers the
 * pixels, placement and dropped lines in one record, so the expected numbers can be worked out by
 * hand. Tests about reuse, refusals, file reads or counts keep one builder over several calls,
 * because that state lives in it. A few use the platform raster, where real glyph edges and styles
 * matter.
 */
#include "render/subtitle_self_draw.h"
#include "subtitles/cue_lookup.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "cue_list.h"
#include "fixed_raster.h"
#include "host/plugin_params.h"
#include "hub/overlay_blend.h"
#include "ink_measure.h"
#include "render/box_shapes.h"
#include "render/text_raster.h"
#include "subtitles/ass_parser.h"
#include "subtitles/cue_lookup.h"
#include "support/fake_clock.h"
#include "support/log_tail.h"
#include "support/pixel_compare.h"

namespace {

// The builder's switches by name, in its order: next line, freeze, countdown,
// backdrop.
constexpr bool kShowNext = true, kNoNext = false;
constexpr bool kFreeze = true;
constexpr bool kCountdown = true, kNoCountdown = false;
constexpr bool kBackdrop = true;

// The same switches as a record, named by the ones that are on.
enum SwitchOn : unsigned { kNextOn = 1u, kFreezeOn = 2u, kCountdownOn = 4u, kBackdropOn = 8u };
// A bit that is not given sets its switch to false, whatever the record starts with, so a table
// row names just what is on.
SubtitleOverlaySwitches switchesOn(unsigned on) {
    SubtitleOverlaySwitches s;
    s.showNext = (on & kNextOn) != 0;
    s.freezeNext = (on & kFreezeOn) != 0;
    s.countdown = (on & kCountdownOn) != 0;
    s.backdrop = (on & kBackdropOn) != 0;
    return s;
}

using testcues::cues;

// The sizes start at -1, which a refusal does not leave: it writes 0, so an output the builder
// failed to touch shows up as a mismatch. The raster pointer is borrowed from the builder that
// owns it.
struct Result {
    bool ok = false;
    std::vector<std::uint8_t> out;
    int w = -1, h = -1, x = -1, y = -1;
    int dropped = -1;
    bool moreDropped = false;
    FixedWidthRaster* raster = nullptr;
    // Four bytes a pixel, alpha in channel 3. There is no bounds check, so a test asserts ok
    // before reading; the cast does the multiplication in size_t rather than int.
    std::uint8_t at(int px, int py, int channel) const {
        return out[(static_cast<std::size_t>(py) * w + px) * 4 + channel];
    }
};

// The default time lies inside a cue from 1 to 2 s. The default frame gives 8 and 6 pixels of
// padding, 2 between lines, 10 between blocks, a bottom margin of 28 and a corner radius of 18,
// which the sums in the tests below rely on.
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

// Each call uses a new builder, so nothing is reused between two calls. With the default raster a
// line is 10 pixels a byte plus 4 wide and 30 rows high whatever font size is asked for.
Result draw(const std::vector<SubtitleCue>& list, const Args& a, int pxPerByte = 10,
            int height = 30) {
    auto raster = std::make_unique<FixedWidthRaster>(pxPerByte, height);
    Result r;
    r.raster = raster.get();
    // Static, so the builders outlive the call and the raster pointers in earlier results stay
    // valid. Holding them by unique_ptr means growth of the vector moves only the pointers.
    static std::vector<std::unique_ptr<SubtitleSelfDraw>> keep;  // the raster lives in the drawer
    keep.push_back(std::make_unique<SubtitleSelfDraw>(std::move(raster)));
    r.ok =
        keep.back()->buildFromCues(list, a.t, a.mainPx, a.nextPx, a.showNext, a.freeze, a.countdown,
                                   a.backdrop, a.frameW, a.frameH, r.out, r.w, r.h, r.x, r.y);
    // Read after the build, since both describe the overlay just built.
    r.dropped = keep.back()->droppedLines();
    r.moreDropped = keep.back()->moreLinesDropped();
    return r;
}

// The rows follow a few sums. Padding and line gap grow in whole steps of 540 rows, turning at the
// half: 809 is one step, 810 two, 1350 three, and small frames stay at one. The bottom margin is
// 4% of the height rounded down (720 gives 28), but 1 at 24 rows. The radius is a fortieth, at
// least 4. A height of 0 or less gives neither margin nor radius.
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

// The size is the base times height over 540, so 27 at 1080 is 54. It is held to a tenth of the
// height: 64 at 1080 would be 128 and becomes 108, and 64 at 649 is cut to 64. At the low end, 12
// at 360 would be 8 and comes out as 12.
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
    // The 100 x 30 bitmap gains 8 a side and 6 above and below: 116 x 42. Centred, x is (1280 -
    // 116) / 2 = 582; above the margin, y is 720 - 28 - 42 = 650.
    EXPECT_EQ(r.w, 116);
    EXPECT_EQ(r.h, 42);
    EXPECT_EQ(r.x, 582);
    EXPECT_EQ(r.y, 650);
    ASSERT_EQ(r.out.size(), 116u * 42u * 4u);
    // Box corner transparent, box edge middle backdrop, glyphs white, partial coverage kept.
    EXPECT_EQ(r.at(0, 0, 3), 0);
    // Column 58 is the middle of the top row, clear of the 18-pixel corner at either end, so the
    // straight edge of the box is seen here.
    EXPECT_EQ(r.at(58, 0, 3), 204);
    EXPECT_EQ(r.at(58, 0, 0), 0);
    // Coverage 100 laid over the backdrop (204): alpha 100 + 204 * 155 / 255,
    // white weighted by 100 of those 224.
    EXPECT_EQ(r.at(8 + 1, 6 + 1, 3), 224) << "glyph edges lie over the backdrop";
    // 255 * 100 / 224 is 113.8, rounded to 114. The colour is stored undivided by nothing but its
    // own alpha, not premultiplied; a premultiplied byte would be 100.
    EXPECT_EQ(r.at(8 + 1, 6 + 1, 0), 114);
    EXPECT_EQ(r.at(8 + 50, 6 + 10, 3), 255);
    EXPECT_EQ(r.at(8, 6 + 10, 3), 204) << "the bitmap's transparent padding shows the box";
}

// Lines of 60 rows make a box of 116 x 72, large enough for the corner circles not to meet. The
// circle's centre is pixel (18, 18): (6, 6) is 12 away both ways, 288 <= 324, and painted, while
// (5, 5) gives 338 and stays clear.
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
            // Only the top-left and bottom-right corners are walked; the second uses the same
            // inside answer with both coordinates counted from the far edge.
            EXPECT_EQ(r.at(bj, bi, 3) != 0, inside) << bj << "," << bi;
        }
    }
}

// With no box below, a partly covered pixel keeps full white and carries its coverage in alpha
// alone. A pixel with no alpha must have zero colour bytes too, not leftover white.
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
    // The gap from 2.0 to 3.2 lets one list show three states: a current cue with a next one, a
    // next one alone, and, at 3.5, a current cue with nothing after it.
    const auto list = cues({{1.0, 2.0, "now"}, {3.2, 4.0, "later"}});
    Args a;
    a.showNext = true;
    a.countdown = true;
    Result r = draw(list, a);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.raster->drawn.size(), 2u);
    EXPECT_EQ(r.raster->drawn[0], "now");
    // At 1.5 there are 1.7 s until 3.2, rounded up to 2. The Cyrillic letter takes two bytes in
    // UTF-8, and the raster's width goes by bytes, which is why the prefix counts as six.
    EXPECT_EQ(r.raster->drawn[1], "[2\u0441] later");
    // Main box as wide as the widest line of either block; next box its own width.
    const int nextTextW = 11 * 10 + 4;  // "[2с] later" is 11 bytes
    EXPECT_EQ(r.w, nextTextW + 16);
    EXPECT_EQ(r.h, (30 + 12) + 10 + (30 + 12));
    // Row 20 of the 42 lies between the two corner arcs, so column 0 is backdrop only if the box
    // really begins there. The text "now" alone would give a box of 50, not 130.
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
    // 0.7 s are left at 2.5, which rounds up to 1, so the countdown does not read 0 while the cue
    // is still ahead.
    EXPECT_EQ(r.raster->drawn[0], "[1\u0441] later");
    EXPECT_EQ(r.h, 42);
    a.showNext = false;
    EXPECT_FALSE(draw(list, a).ok);

    // No next cue: no next block even with the countdown on.
    a.t = 3.5;
    a.showNext = true;
    r = draw(list, a);
    ASSERT_TRUE(r.ok);
    // The cue that was next is now current, and a current line is drawn bare, without the
    // countdown prefix.
    EXPECT_EQ(r.raster->drawn, std::vector<std::string>{"later"});

    // A main size of 0 means the initial 27, and a next size of 0 means half the main one: 27
    // gives 13, and 15 gives 7, raised to 10. Both sizes stop at 240, so 500 becomes 240 and its
    // half 120.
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
        // The raster's bitmaps do not grow with the font size, so the sizes are read from what it
        // was asked for, not from the overlay's height.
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
    // Kept before the move, because the builder owns the raster afterwards and the number of lines
    // drawn is what tells reuse from a rebuild.
    FixedWidthRaster* r = raster.get();
    SubtitleSelfDraw drawer(std::move(raster));
    drawer.setReuseUnchanged(true);
    std::vector<std::uint8_t> out;
    int w = 0, h = 0, x = 0, y = 0;
    auto build = [&](double t, std::vector<std::uint8_t>& into) {
        return drawer.buildFromCues(list, t, 30, 20, kShowNext, kFreeze, kCountdown, kBackdrop,
                                    1280, 720, into, w, h, x, y);
    };
    EXPECT_EQ(drawer.overlaysPainted(), 0u);
    ASSERT_TRUE(build(1.5, out));
    // A copy, because later builds write into out itself and the first pixels are needed for
    // comparison to the end of the test.
    const std::vector<std::uint8_t> first = out;
    const auto drawnOnce = r->drawn.size();
    const int firstW = w, firstX = x;
    EXPECT_EQ(drawer.overlaysPainted(), 1u);
    ASSERT_TRUE(build(1.6, out)) << "same texts: the countdown still reads 2с";
    EXPECT_EQ(r->drawn.size(), drawnOnce) << "nothing was drawn again";
    EXPECT_EQ(drawer.overlaysPainted(), 1u) << "the same pixels keep their count";
    EXPECT_TRUE(testpixels::samePixels(out, first, firstW));
    EXPECT_EQ(w, firstW);
    EXPECT_EQ(x, firstX);

    ASSERT_TRUE(build(2.5, out));  // no current cue any more: only the next block, rebuilt
    EXPECT_GT(r->drawn.size(), drawnOnce);
    // The overlay shrinks from two blocks (94 rows) to one (42) at the same width of 130, so the
    // byte counts must differ.
    EXPECT_NE(out.size(), first.size());
    EXPECT_EQ(drawer.overlaysPainted(), 2u);

    std::vector<std::uint8_t> other;
    const auto before = r->drawn.size();
    // Reuse relies on the pixels already standing in the caller's vector, so a different vector
    // cannot be answered by leaving it as it is, even at the same time with the same texts.
    ASSERT_TRUE(build(2.5, other)) << "another vector is always built";
    EXPECT_GT(r->drawn.size(), before);
    EXPECT_TRUE(testpixels::samePixels(other, out, w));
    EXPECT_EQ(drawer.overlaysPainted(), 3u);

    // Without asking, every call rebuilds.
    SubtitleSelfDraw plain(std::make_unique<FixedWidthRaster>());
    std::vector<std::uint8_t> a;
    plain.buildFromCues(list, 1.5, 30, 20, kShowNext, kFreeze, kCountdown, kBackdrop, 1280, 720, a,
                        w, h, x, y);
    EXPECT_TRUE(testpixels::samePixels(a, first, firstW));
}

// The positional form, the record form and the record form with a span index must agree on
// refusals as well as on drawn overlays. The narrow frame, the time past the last cue and the
// negative time are there for that, and the outputs are compared whatever the answer was.
TEST(SubtitleSelfDraw, TheRecordFormsAnswerWhatThePositionalFormsAnswer) {
    const auto list = cues({{1.0, 2.0, "now"}, {3.2, 4.0, "later"}});
    const CueSpanIndex spans(list);
    const struct {
        const char* what;
        double t;
        int mainPx, nextPx;
        SubtitleOverlaySwitches switches;
        int frameW, frameH;
    } cases[] = {
        {"current only", 1.5, 30, 20, switchesOn(kFreezeOn | kBackdropOn), 1280, 720},
        {"next with countdown", 1.5, 30, 20,
         switchesOn(kNextOn | kFreezeOn | kCountdownOn | kBackdropOn), 1280, 720},
        {"next unfrozen", 1.5, 30, 20, switchesOn(kNextOn | kBackdropOn), 1280, 720},
        {"next alone, no backdrop", 2.5, 30, 20, switchesOn(kNextOn | kFreezeOn | kCountdownOn),
         1280, 720},
        {"initial sizes", 1.5, 0, 0, switchesOn(kNextOn | kFreezeOn | kBackdropOn), 1920, 1080},
        {"frame too narrow", 1.5, 30, 20, switchesOn(kFreezeOn | kBackdropOn), 20, 720},
        {"nothing at t", 9.0, 30, 20, switchesOn(kNextOn | kFreezeOn | kCountdownOn | kBackdropOn),
         1280, 720},
        {"negative t", -1.0, 30, 20, switchesOn(kFreezeOn | kBackdropOn), 1280, 720},
    };
    for (const auto& c : cases) {
        SubtitleOverlayRequest request;
        request.t = c.t;
        request.mainPx = c.mainPx;
        request.nextPx = c.nextPx;
        request.switches = c.switches;
        request.frameW = c.frameW;
        request.frameH = c.frameH;
        const SubtitleOverlaySwitches& s = c.switches;

        SubtitleSelfDraw positional(std::make_unique<FixedWidthRaster>());
        std::vector<std::uint8_t> expected;
        int w = -1, h = -1, x = -1, y = -1;
        const bool ok = positional.buildFromCues(list, c.t, c.mainPx, c.nextPx, s.showNext,
                                                 s.freezeNext, s.countdown, s.backdrop, c.frameW,
                                                 c.frameH, expected, w, h, x, y);

        for (const bool withSpans : {false, true}) {
            // A new builder for each form, so none of them can answer with something left from the
            // one before.
            SubtitleSelfDraw drawer(std::make_unique<FixedWidthRaster>());
            std::vector<std::uint8_t> pixels;
            PlacedSubtitleImage image(pixels);
            const bool drawn = withSpans ? drawer.buildFromCues(list, spans, request, image)
                                         : drawer.buildFromCues(list, request, image);
            const std::string where = std::string(c.what) + (withSpans ? ", spans" : "");
            EXPECT_EQ(drawn, ok) << where;
            EXPECT_EQ(image.width, w) << where;
            EXPECT_EQ(image.height, h) << where;
            EXPECT_EQ(image.x, x) << where;
            EXPECT_EQ(image.y, y) << where;
            EXPECT_EQ(&image.pixels, &pixels) << "written in the caller's vector";
            // A refused overlay has width 0; max passes a row width of at least 1 to the
            // comparison.
            EXPECT_TRUE(testpixels::samePixels(pixels, expected, std::max(w, 1))) << where;
        }
    }
}

TEST(SubtitleSelfDraw, FileReadsFollowTheTestClock) {
    // Stands before the builder, so even the first read of the file is timed by the test clock.
    FakeClock clock;
    SubtitleSelfDraw drawer(std::make_unique<FixedWidthRaster>());
    SubtitleOverlayRequest request;
    request.t = 1.0;
    request.switches.backdrop = true;
    request.frameW = 1280;
    request.frameH = 720;
    std::vector<std::uint8_t> pixels;
    PlacedSubtitleImage image(pixels);
    ASSERT_TRUE(drawer.build(QM_SAMPLE_SUBS, request, image)) << drawer.lastError();
    EXPECT_EQ(drawer.reloads(), 1u);
    clock.advance(1999);
    ASSERT_TRUE(drawer.build(QM_SAMPLE_SUBS, request, image));
    EXPECT_EQ(drawer.reloads(), 1u) << "read again before 2 s on the test clock";
    clock.advance(1);
    // The build at 1999 ms did not restart the wait. The 2 s count from the last read, so one more
    // millisecond is enough; were they counted from the last build, this one would still use the
    // old cues.
    ASSERT_TRUE(drawer.build(QM_SAMPLE_SUBS, request, image));
    EXPECT_EQ(drawer.reloads(), 2u) << "2 s on the test clock: read again";

    // The positional form reads the same clock.
    std::vector<std::uint8_t> out;
    int w = 0, h = 0, x = 0, y = 0;
    clock.advance(2000);
    // The count starts over from the second read, so a full 2000 ms were needed again. Sizes of 0
    // give the same pixels as the record whose sizes were left at their defaults.
    ASSERT_TRUE(drawer.build(QM_SAMPLE_SUBS, 1.0, 0, 0, kNoNext, kFreeze, kNoCountdown, kBackdrop,
                             1280, 720, out, w, h, x, y));
    EXPECT_EQ(drawer.reloads(), 3u);
    EXPECT_TRUE(testpixels::samePixels(out, pixels, w));
    EXPECT_EQ(w, image.width);
    EXPECT_EQ(y, image.y);
}

// A refusal clears what it hands back: size and position become 0 and the vector stays empty, so a
// caller that ignores the answer has no old picture to show.
TEST(SubtitleSelfDraw, RefusalsAndTheirOutputs) {
    const auto list = cues({{1.0, 2.0, "now"}});
    // NaN compares false with everything, so a check such as t < 0 does not catch it; it needs its
    // own row.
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
    // The overlay for "x" is 30 wide, so x is (20 - 30) / 2 = -5. This refusal leaves the computed
    // position in place, unlike the early ones above, which leave 0.
    EXPECT_LT(r.x, 0);

    // One letter the wrap cannot narrow: an overlay 30 wide (14 + 2 x 8).
    const struct {
        // Integer division rounds toward zero: at 29 the half of -1 is 0, so x looks valid though
        // the overlay is a pixel too wide. The answer therefore cannot be read from the sign of x.
        int frameW;
        bool ok;
        int x;
    } widths[] = {{28, false, -1}, {29, false, 0}, {30, true, 0}, {31, true, 0}, {33, true, 1}};
    for (const auto& c : widths) {
        Args a;
        a.frameW = c.frameW;
        const Result one = draw(cues({{1.0, 2.0, "x"}}), a, 10, 30);
        EXPECT_EQ(one.ok, c.ok) << c.frameW;
        EXPECT_EQ(one.w, c.ok ? 30 : 0) << c.frameW;
        EXPECT_EQ(one.x, c.x) << c.frameW;
    }
}

// x is half the spare width and y is the height less margin and overlay. The answer has to compare
// sizes as well as signs: 1921 in 1920 gives x 0, and a margin of -1 lifts y to 0 for 42 rows in
// 41, yet both are outside.
TEST(PlaceSubtitleOverlay, CentredAboveTheMarginAndNeverOutsideTheFrame) {
    const struct {
        int frameW, frameH, w, h, margin;
        bool inside;
        int x, y;
    } cases[] = {
        {1280, 720, 116, 42, 28, true, 582, 650},
        {1920, 1080, 1920, 100, 43, true, 0, 937},   // exactly as wide
        {1920, 1080, 1919, 100, 43, true, 0, 937},   // one narrower: the half rounds down
        {1920, 1080, 1917, 100, 43, true, 1, 937},   // three narrower
        {1920, 1080, 1921, 100, 43, false, 0, 937},  // one wider halves to 0
        {1920, 1080, 1922, 100, 43, false, -1, 937},
        {1920, 1080, 1923, 100, 43, false, -1, 937},  // three wider
        {29, 720, 30, 42, 28, false, 0, 650},
        {1280, 100, 116, 96, 4, true, 582, 0},  // resting on the top edge
        {1280, 100, 116, 97, 4, false, 582, -1},
        {1280, 42, 116, 42, 0, true, 582, 0},  // as tall as the frame
        {1280, 41, 116, 42, 0, false, 582, -1},
        {1280, 41, 116, 42, -1, false, 582, 0},  // a margin below the frame's edge
        {1, 1, 1, 1, 0, true, 0, 0},
    };
    for (const auto& c : cases) {
        // Values that no row expects, so a function that returned false without writing the
        // position would be caught.
        int x = 99, y = 99;
        EXPECT_EQ(placeSubtitleOverlay(c.frameW, c.frameH, c.w, c.h, c.margin, x, y), c.inside)
            << c.w << "x" << c.h << " in " << c.frameW << "x" << c.frameH;
        EXPECT_EQ(x, c.x) << c.w << " in " << c.frameW;
        EXPECT_EQ(y, c.y) << c.h << " in " << c.frameH;
    }
}

// Lines whose coverage takes every value: runs of 20 bare pixels (longer
// than any stride the painter skips by), lone bare pixels, partial and full
// coverage, in rows that differ.
class GradedRaster : public FixedWidthRaster {
public:
    GradedRaster(int pxPerByte, int height) : FixedWidthRaster(pxPerByte, height) {}
    // Blocks of 20 columns by 3 rows are bare along diagonals; elsewhere the value is a mix of x
    // and y modulo 256. At (0, 0) it is 0, at (20, 0) 740 % 256 = 228, at (0, 3) 303 % 256 = 47.
    // Static, so the test can work out the expected pixel from the same formula.
    static std::uint8_t coverageAt(int x, int y) {
        if ((x / 20 + y / 3) % 3 == 0) return 0;
        return static_cast<std::uint8_t>((x * 37 + y * 101) % 256);
    }
    // The base class fixes the bitmap's size; only the pixels are replaced. Colour follows the
    // same rule as a real line here: white wherever there is coverage, zero where there is none.
    TextBitmap rasterizeLine(const std::string& text, int fontPx) override {
        TextBitmap b = FixedWidthRaster::rasterizeLine(text, fontPx);
        for (int y = 0; y < b.height; ++y) {
            for (int x = 0; x < b.width; ++x) {
                std::uint8_t* p = &b.rgba[(static_cast<std::size_t>(y) * b.width + x) * 4];
                p[3] = coverageAt(x, y);
                p[0] = p[1] = p[2] = p[3] != 0 ? 255 : 0;
            }
        }
        return b;
    }
};

TEST(SubtitleSelfDraw, EveryPixelIsTheLetterOverItsBoxOrOverNothing) {
    // Short lines on a tall frame make boxes too low for both corner circles
    // (each row is then worked out pixel by pixel); the others are drawn row
    // by row. Both must give white laid source-over on the box or on
    // transparency, by each pixel's coverage.
    const struct {
        // A box is low when a side is under twice the radius plus 1. At 720 that is 42 rows
        // against 37 and at 100 it is 21 against 9, so both are round. At 1080 it is 26 against 55
        // and at 2160 it is 88 against 109, so both are low.
        int frameH, lineH;
        bool backdrop;
    } cases[] = {{720, 30, true},  {720, 30, false}, {1080, 2, true},
                 {1080, 2, false}, {100, 9, true},   {2160, 40, true}};
    const auto list = cues({{1.0, 2.0, "abcdefghijklmnopqrst"}, {2.5, 3.0, "abc"}});
    int lowCases = 0, roundCases = 0;
    for (const auto& c : cases) {
        SubtitleSelfDraw drawer(std::make_unique<GradedRaster>(7, c.lineH));
        std::vector<std::uint8_t> out;
        int w = 0, h = 0, x = 0, y = 0;
        ASSERT_TRUE(drawer.buildFromCues(list, 1.5, 30, 20, kShowNext, kFreeze, kNoCountdown,
                                         c.backdrop, 1920, c.frameH, out, w, h, x, y))
            << c.frameH;
        const SubtitleBoxMetrics m = subtitleBoxMetrics(c.frameH);
        // The texts are 20 and 3 bytes at 7 pixels each, plus the raster's 4: 144 and 25.
        const int mainTextW = 20 * 7 + 4, nextTextW = 3 * 7 + 4;
        const int mainW = mainTextW + 2 * m.padX, mainH = c.lineH + 2 * m.padY;
        const int nextW = nextTextW + 2 * m.padX, nextH = mainH;
        ASSERT_EQ(w, mainW) << c.frameH;
        ASSERT_EQ(h, mainH + m.blockGap + nextH) << c.frameH;
        const struct {
            // The main box fills the width and starts the image; the next box is centred below it
            // after the block gap. They do not overlap, so a pixel belongs to one box at most.
            int x, y, w, h, textW;
        } boxes[] = {{0, 0, mainW, mainH, mainTextW},
                     {(w - nextW) / 2, mainH + m.blockGap, nextW, nextH, nextTextW}};
        bool low = false;
        for (const auto& b : boxes)
            low = low || b.w < 2 * m.cornerRadius + 1 || b.h < 2 * m.cornerRadius + 1;
        ++(low ? lowCases : roundCases);
        for (int oy = 0; oy < h; ++oy) {
            for (int ox = 0; ox < w; ++ox) {
                // Both stay 0 for a pixel in the gap or beside the narrower box, which then has to
                // come out fully transparent.
                double ground = 0;  // alpha of what lies below the letter, black
                int coverage = 0;
                for (const auto& b : boxes) {
                    const int i = oy - b.y, j = ox - b.x;
                    if (i < 0 || i >= b.h || j < 0 || j >= b.w) continue;
                    if (c.backdrop && roundedBoxCovers(i, j, b.w, b.h, m.cornerRadius))
                        ground = 204;
                    // Position inside the line's bitmap. In the padding it falls outside, and
                    // coverage stays 0 so that just the backdrop is expected.
                    const int tx = j - m.padX, ty = i - m.padY;
                    if (tx >= 0 && tx < b.textW && ty >= 0 && ty < c.lineH)
                        coverage = GradedRaster::coverageAt(tx, ty);
                }
                const double a = coverage / 255.0, g = ground / 255.0;
                // White over black: the ground adds to the alpha but nothing to the colour, which
                // is divided by the resulting alpha because it is stored unmultiplied. Coverage
                // 100 on the box gives 0.392 + 0.8 * 0.608 = 0.878, that is alpha 224 and white
                // 114.
                const double outA = a + g * (1 - a);
                const double white = outA > 0 ? 255 * a / outA : 0;
                const std::uint8_t* p = &out[(static_cast<std::size_t>(oy) * w + ox) * 4];
                // One step of slack covers rounding to whole bytes.
                ASSERT_NEAR(p[3], outA * 255, 1)
                    << c.frameH << (c.backdrop ? " boxed" : " bare") << " at " << ox << "," << oy;
                for (int ch = 0; ch < 3; ++ch)
                    ASSERT_NEAR(p[ch], white, 1) << c.frameH << (c.backdrop ? " boxed" : " bare")
                                                 << " at " << ox << "," << oy;
            }
        }
    }
    // Guards the table itself: if the metrics changed so that all boxes fell on one side, half of
    // what this test is for would go unchecked.
    EXPECT_GT(lowCases, 0);
    EXPECT_GT(roundCases, 0);
}

// The width is the frame's, at least 1920. The height is two thirds of the frame's, at least 720
// and rounded down: 1920 rows give 1280, 8192 give 5461, and 720 would give 480 but gets 720. An
// empty frame gets the two minimums.
TEST(SubtitleOverlayCap, GrowsWithTheFrame) {
    const struct {
        int w, h, capW, capH;
    } cases[] = {{1280, 720, 1920, 720},   {1920, 1080, 1920, 720},  {1080, 1920, 1920, 1280},
                 {3840, 2160, 3840, 1440}, {7680, 4320, 7680, 2880}, {8192, 8192, 8192, 5461},
                 {0, 0, 1920, 720}};
    for (const auto& c : cases) {
        const SubtitleOverlayCap cap = subtitleOverlayCap(c.w, c.h);
        EXPECT_EQ(cap.width, c.capW) << c.w << "x" << c.h;
        EXPECT_EQ(cap.height, c.capH) << c.w << "x" << c.h;
    }
}

// Lines of 1, 2, ... n bytes, so an overlay's width tells which lines it kept.
std::string growingLines(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += std::string(static_cast<std::size_t>(i), 'a') + "\n";
    return text;
}

TEST(SubtitleSelfDraw, TallStacksLoseTheNextBlockFirstThenTheLastLines) {
    // With 692 rows of room, 21 lines take 21 * 30 + 20 * 2 + 12 = 682 and a 22nd would make 714.
    // A next block of 20 lines needs 650 more beside the current 170, so it goes as a whole and
    // counts as 20. At 3840 x 2160 the 30 lines take 900 + 29 * 8 + 48 = 1180 of the 1440 allowed.
    const struct {
        const char* what;
        int mainLines, nextLines, frameW, frameH;
        bool showNext;
        int wantDropped, wantKeptMain;  // lines kept in the main block
        bool wantNext;
    } cases[] = {
        // 1280 x 720: at most 720 - 28 rows; a line is 30 rows and 2 between.
        {"both fit", 5, 3, 1280, 720, true, 0, 5, true},
        {"next block goes first", 5, 20, 1280, 720, true, 20, 5, false},
        {"then the current block's last lines", 30, 4, 1280, 720, true, 4 + 9, 21, false},
        {"one block alone", 30, 0, 1280, 720, false, 9, 21, false},
        // The cap grows with the frame: 2160 lines take 1440 rows.
        {"4K takes what 1080p cuts", 30, 0, 3840, 2160, false, 0, 30, false},
    };
    for (const auto& c : cases) {
        std::string nextText;
        for (int i = 0; i < c.nextLines; ++i) nextText += "n\n";
        const auto list =
            cues({{1.0, 2.0, growingLines(c.mainLines).c_str()}, {2.5, 3.0, nextText.c_str()}});
        Args a;
        a.showNext = c.showNext;
        a.frameW = c.frameW;
        a.frameH = c.frameH;
        const Result r = draw(list, a);
        ASSERT_TRUE(r.ok) << c.what << ": a showing cue is never left out";
        EXPECT_EQ(r.dropped, c.wantDropped) << c.what;
        const SubtitleBoxMetrics m = subtitleBoxMetrics(c.frameH);
        const int mainH = c.wantKeptMain * 30 + (c.wantKeptMain - 1) * m.lineGap + 2 * m.padY;
        // The block gap is counted with the next block: when that block is dropped, its gap goes
        // too and the current block ends the image.
        const int nextH =
            c.wantNext ? c.nextLines * 30 + (c.nextLines - 1) * m.lineGap + 2 * m.padY + m.blockGap
                       : 0;
        EXPECT_EQ(r.h, mainH + nextH) << c.what;
        EXPECT_EQ(r.w, c.wantKeptMain * 10 + 4 + 2 * m.padX)
            << c.what << ": the widest kept line is the last kept one";
        // The cut has to leave the margin free as well, not just keep the overlay inside the
        // frame.
        EXPECT_LE(r.y + r.h + m.bottomMargin, c.frameH) << c.what;
    }

    // No current cue: the next block alone is cut the same way.
    Args a;
    // Before the cue starts nothing is current, so the same 30 lines arrive as the next block and
    // keep their first 21.
    a.t = 0.5;
    a.showNext = true;
    const Result r = draw(cues({{1.0, 2.0, growingLines(30).c_str()}}), a);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.dropped, 9);
    EXPECT_EQ(r.w, 21 * 10 + 4 + 16);
}

TEST(SubtitleSelfDraw, ABlockShowsItsFirstLinesAndDrawsNoneItCannotShow) {
    // 1280 x 720: 21 lines of 30 rows fit; the 22nd is drawn to find that
    // out, and no line after it.
    const auto numbered = [](int n) {
        std::string text;
        for (int i = 1; i <= n; ++i) text += "line " + std::to_string(i) + "\n";
        return text;
    };
    const struct {
        const char* what;
        // Dropped lines are those given less the 21 shown: 40 leave 19 and 100 leave 79. The last
        // row adds all 10 of the next block, whose first line is still drawn once before the block
        // is found not to fit, hence 22 + 1.
        int mainLines, nextLines;
        int wantDropped;
        bool wantMore;  // lines past a block's 64 are counted once each, not wrapped
        std::size_t wantDrawn;
    } cases[] = {
        {"more lines than fit", 40, 0, 19, false, 22},
        {"more lines than a block holds", 100, 0, 79, true, 22},
        {"the next block under a cut one", 30, 10, 9 + 10, false, 22 + 1},
    };
    for (const auto& c : cases) {
        Args a;
        a.showNext = c.nextLines > 0;
        const Result r = draw(cues({{1.0, 2.0, numbered(c.mainLines).c_str()},
                                    {2.5, 3.0, numbered(c.nextLines).c_str()}}),
                              a);
        ASSERT_TRUE(r.ok) << c.what;
        EXPECT_EQ(r.dropped, c.wantDropped) << c.what;
        EXPECT_EQ(r.moreDropped, c.wantMore) << c.what;
        // Asserted, because the loop below reads the first 21 entries without checking.
        ASSERT_EQ(r.raster->drawn.size(), c.wantDrawn) << c.what;
        for (int i = 0; i < 21; ++i)
            EXPECT_EQ(r.raster->drawn[static_cast<std::size_t>(i)], "line " + std::to_string(i + 1))
                << c.what << ": the text's first lines, in order";
        EXPECT_EQ(r.h, 21 * 30 + 20 * 2 + 2 * 6) << c.what;
    }

    // Lines of 4 rows: 64 fit, and a word of 70 lines' letters is wrapped to
    // the 64 a block holds, the rest left uncounted.
    Args a;
    // A line takes 124 letters here. The word has no space to break at, so it is split between
    // letters. Its 64 lines take 64 * 4 + 63 * 2 + 12 = 394 rows, so the room is not what stops
    // it. What remains of the word counts as one dropped line, and the flag says there may be
    // more.
    const Result word = draw(cues({{1.0, 2.0, std::string(124 * 70, 'w').c_str()}}), a, 10, 4);
    ASSERT_TRUE(word.ok);
    EXPECT_EQ(word.raster->drawn.size(), 64u);
    EXPECT_EQ(word.dropped, 1);
    EXPECT_TRUE(word.moreDropped);

    // No current cue: the next block has the whole room. On 1280 x 200 the
    // stack takes 192 rows: 30 lines of 4 rows and their gaps, with the box.
    Args before;
    before.t = 0.5;
    before.showNext = true;
    before.frameH = 200;
    const Result next = draw(cues({{1.0, 2.0, numbered(30).c_str()}}), before, 10, 4);
    ASSERT_TRUE(next.ok);
    EXPECT_EQ(next.dropped, 0);
    // That is 190 rows. The margin at 200 is 8, which leaves 192, so the block just fits and
    // nothing is dropped.
    EXPECT_EQ(next.h, 30 * 4 + 29 * 2 + 2 * 6);

    // An overlay answered again unchanged says again what it left out.
    auto raster = std::make_unique<FixedWidthRaster>();
    SubtitleSelfDraw drawer(std::move(raster));
    drawer.setReuseUnchanged(true);
    std::vector<std::uint8_t> out;
    int w = 0, h = 0, x = 0, y = 0;
    const auto wall = cues({{1.0, 2.0, numbered(100).c_str()}});
    // The second round is answered from the kept overlay, as the unchanged count shows, so the
    // dropped lines have to be kept along with the pixels rather than found again.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(drawer.buildFromCues(wall, 1.5, 30, 20, kNoNext, kFreeze, kNoCountdown,
                                         kBackdrop, 1280, 720, out, w, h, x, y));
        EXPECT_EQ(drawer.overlaysPainted(), 1u);
        EXPECT_EQ(drawer.droppedLines(), 79) << i;
        EXPECT_TRUE(drawer.moreLinesDropped()) << i;
    }
}

TEST(SubtitleSelfDraw, LinesAreWrappedToFitTheFrameWithTheirBox) {
    // 1080 x 1920: padding 32 a side. The wrap's frame width - 32 would give
    // a 1040-pixel line whose box is wider than the frame; such an overlay
    // would not be drawn at all.
    Args a;
    a.frameW = 1080;
    a.frameH = 1920;
    // Unwrapped, 104 letters would need 1040 + 4 + 64 = 1108 pixels in a frame of 1080.
    const Result r = draw(cues({{1.0, 2.0, std::string(104, 'w').c_str()}}), a);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.raster->drawn.size(), 2u);
    EXPECT_EQ(r.raster->drawn[0].size(), 101u) << "1080 - 4 - 2 * 32 pixels take 101 letters";
    EXPECT_EQ(r.w, 1014 + 64);
    // (1080 - 1078) / 2: the overlay nearly fills the frame and still lies inside it.
    EXPECT_EQ(r.x, 1);

    // Up to 1920 x 1080 the wrap width changes only where nothing was drawn:
    // a line the old width took and the box still fits is wrapped as before.
    Args hd;
    hd.frameW = 1920;
    hd.frameH = 1080;
    // 188 letters are 1880 of the 1888 that the frame less 32 allows, and the box comes to 1916,
    // within 1920. One line in the list means the wrap left it whole.
    const Result fits = draw(cues({{1.0, 2.0, std::string(188, 'w').c_str()}}), hd);
    ASSERT_TRUE(fits.ok);
    EXPECT_EQ(fits.raster->drawn, std::vector<std::string>{std::string(188, 'w')});
    EXPECT_EQ(fits.w, 1880 + 4 + 32);
}

TEST(SubtitleSelfDraw, CutOverlaysAreLoggedTwiceAndOnlyWhatFitsNoLineIsRefused) {
    const LogTail log(qmlog::captureLogPath());
    Args wide;
    wide.frameW = 1920;
    wide.frameH = 720;
    // 30 lines of 30 rows and 2-row gaps, padded: 60 x 970; 692 rows fit.
    std::string tall;
    for (int i = 0; i < 30; ++i) tall += "line\n";
    // Three cuts, so that the third shows the limit: it is still drawn and still reports its 9
    // lines, but only two messages are expected in the log.
    for (int i = 0; i < 3; ++i) {
        const Result r = draw(cues({{1.0, 2.0, tall.c_str()}}), wide);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.h, 21 * 30 + 20 * 2 + 12);
        EXPECT_EQ(r.dropped, 9);
    }
    EXPECT_EQ(log.countStartingWith("[selfdraw] не влезает: 60x"), 2) << log.text();
    EXPECT_TRUE(log.has("[selfdraw] не влезает: 60x970 при капе 1920x692 — рисуем без 9 строк"))
        << log.text();

    // A single line taller than the frame: nothing can be drawn; out is left alone.
    const LogTail refused(qmlog::captureLogPath());
    // A line of 700 rows needs 712 with its padding, more than the 692 above the margin. Cutting
    // lines cannot help when the first one does not fit.
    const Result r = draw(cues({{1.0, 2.0, "x"}}), wide, 10, 700);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.w, 0);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(refused.countStartingWith("[selfdraw] не влезает"), 0)
        << "the log is limited to the first two cuts of the process";
}

TEST(SubtitleSelfDraw, RefusedOverlaysAreNotRebuiltForTheSameInputs) {
    // On a 40-row frame not even one 30-row line fits with its box's padding:
    // nothing can be drawn, however the lines are cut.
    std::string tall;
    for (int i = 0; i < 30; ++i) tall += "line\n";
    const auto list = cues({{1.0, 2.0, tall.c_str()}});
    auto raster = std::make_unique<FixedWidthRaster>();
    FixedWidthRaster* r = raster.get();
    SubtitleSelfDraw drawer(std::move(raster));
    std::vector<std::uint8_t> out;
    int w = 0, h = 0, x = 0, y = 0;
    auto build = [&](int frameH) {
        return drawer.buildFromCues(list, 1.5, 30, 20, kNoNext, kFreeze, kNoCountdown, kBackdrop,
                                    1920, frameH, out, w, h, x, y);
    };
    // The margin of a 40-row frame is 1, leaving 39 rows for a box of 42.
    ASSERT_FALSE(build(40));
    // Both counts are taken after the first refusal, since finding out that nothing fits costs
    // measuring and drawing once. Reuse is not switched on here: a refusal is remembered without
    // it.
    const auto measured = r->measureCalls;
    const auto drawn = r->drawn.size();
    ASSERT_GT(drawn, 0u);
    EXPECT_FALSE(build(40));
    EXPECT_EQ(r->measureCalls, measured) << "the same inputs are refused without wrapping";
    EXPECT_EQ(r->drawn.size(), drawn);
    EXPECT_EQ(w, 0);
    // One row less is a different input, so the remembered refusal does not apply and the lines
    // are drawn again before this one is refused too.
    EXPECT_FALSE(build(39));
    EXPECT_GT(r->drawn.size(), drawn) << "another frame size is built again";
}

TEST(SubtitleSelfDraw, TheLargestFramesGetLinesTheRasterCanDraw) {
    // At 8192 rows the text is 240 px: a long line as wide as the frame
    // would be wider than the raster draws, and left out.
    SubtitleSelfDraw drawer;  // the platform raster
    // No spaces, so the line can only be brought under the raster's limit by splitting it between
    // letters.
    const std::string text(200, 'w');
    for (const auto& [frameW, frameH] : {std::pair{8192, 8192}, std::pair{8192, 4608}}) {
        std::vector<std::uint8_t> overlay;
        int w = 0, h = 0, x = 0, y = 0;
        ASSERT_TRUE(drawer.buildFromCues(
            cues({{1.0, 2.0, text.c_str()}}), 1.5, drawnTextPx(kInitialFontPx, frameH), 0, kNoNext,
            kFreeze, kNoCountdown, kBackdrop, frameW, frameH, overlay, w, h, x, y))
            << frameW << "x" << frameH;
        // The widest bitmap the raster draws, plus the box's padding on both sides, bounds the
        // overlay even though the frame itself may be wider.
        EXPECT_LE(w, kMaxTextBitmapWidth + 2 * subtitleBoxMetrics(frameH).padX);
        EXPECT_GT(h, 2 * drawnTextPx(kInitialFontPx, frameH)) << "the line is wrapped, not dropped";
    }
}

namespace {

// Anchors are laid out as on a numeric keypad: 1 is bottom left, 5 the middle, 9 top right. No
// point is set here, so the anchor and the margins place the box unless a test adds one.
SubtitleCue placedCue(double start, double end, const char* text, int anchor) {
    SubtitleCue c;
    c.start = start;
    c.end = end;
    c.text = text;
    c.placement.anchor = static_cast<std::uint8_t>(anchor);
    return c;
}

// Rows of an overlay whose pixels are all transparent.
bool rowIsClear(const Result& r, int row) {
    for (int x = 0; x < r.w; ++x)
        if (r.at(x, row, 3) != 0) return false;
    return true;
}

}  // namespace

// At 1280 x 720 the margin is 28; "ab" makes a box of 40 x 42.
TEST(SubtitleSelfDraw, EachAnchorPutsItsBoxInItsThirdOfTheFrame) {
    // The margin of 28 holds at the sides too: the right column is 1280 - 28 - 40 = 1212 and the
    // bottom row 720 - 28 - 42 = 650. The middle ones are centred without a margin: (1280 - 40) /
    // 2 = 620 and (720 - 42) / 2 = 339.
    const struct {
        int anchor;
        int column, row;  // thirds of the frame, from the left and from the top
        int x, y;         // the box's top-left, where the margins fix it
    } cases[] = {{1, 0, 2, 28, 650}, {2, 1, 2, 620, 650}, {3, 2, 2, 1212, 650},
                 {4, 0, 1, 28, 339}, {5, 1, 1, 620, 339}, {6, 2, 1, 1212, 339},
                 {7, 0, 0, 28, 28},  {8, 1, 0, 620, 28},  {9, 2, 0, 1212, 28}};
    for (const auto& c : cases) {
        const Result r = draw({placedCue(1.0, 2.0, "ab", c.anchor)}, Args{});
        ASSERT_TRUE(r.ok) << c.anchor;
        EXPECT_EQ(r.w, 40);
        EXPECT_EQ(r.h, 42);
        EXPECT_EQ(r.x, c.x) << c.anchor;
        EXPECT_EQ(r.y, c.y) << c.anchor;
        // The box's centre times 3 over the frame's width gives its third: 640 * 3 / 1280 is 1,
        // 1232 * 3 / 1280 is 2. This checks the table's numbers against the meaning of the anchor.
        EXPECT_EQ((r.x + r.w / 2) * 3 / 1280, c.column) << c.anchor;
        EXPECT_EQ((r.y + r.h / 2) * 3 / 720, c.row) << c.anchor;
    }
}

TEST(SubtitleSelfDraw, AnExplicitPointIsScaledFromTheScriptAndKeptInsideTheFrame) {
    // The point is scaled by frame size over script size, then the anchor says which part of the
    // box sits on it. For the 1080p script, 100 becomes 66.7, less half of 40 is 46.7, rounded to
    // 47; 200 becomes 133.3, less 42 is 91. Boxes that would leave the frame are moved to its very
    // edge, without the margin: 1280 - 40 = 1240 and 720 - 42 = 678.
    const struct {
        const char* what;
        int anchor;
        double posX, posY, resX, resY;
        int x, y;  // the 40 x 42 box's top-left in the 1280 x 720 frame
    } cases[] = {
        {"top left at the centre", 7, 192, 144, 384, 288, 640, 360},
        {"bottom centre, 1080p script", 2, 100, 200, 1920, 1080, 47, 91},
        {"middle right", 6, 300, 100, 640, 480, 560, 129},
        {"bottom right at the corner", 3, 384, 288, 384, 288, 1240, 678},
        {"top right past the corner", 9, 384, 288, 384, 288, 1240, 678},
        {"middle at the origin", 5, 0, 0, 384, 288, 0, 0},
        {"off the left and bottom", 1, -50, 500, 384, 288, 0, 678},
    };
    for (const auto& c : cases) {
        SubtitleCue cue = placedCue(1.0, 2.0, "ab", c.anchor);
        // Without this flag the anchor alone would place the box and the numbers below would not
        // matter.
        cue.placement.hasPos = true;
        cue.placement.posX = c.posX;
        cue.placement.posY = c.posY;
        cue.placement.playResX = c.resX;
        cue.placement.playResY = c.resY;
        const Result r = draw({cue}, Args{});
        ASSERT_TRUE(r.ok) << c.what;
        EXPECT_EQ(r.x, c.x) << c.what;
        EXPECT_EQ(r.y, c.y) << c.what;
    }
}

TEST(SubtitleSelfDraw, CuesOnTogetherStackEarliestOnTopWithTheNextBlockLast) {
    // "first" 70 wide, "second cue" 120; each 42 rows, 10 apart.
    const auto list = cues({{1.0, 3.0, "first"}, {1.2, 3.0, "second cue"}, {5.0, 6.0, "next"}});
    Args a;
    const Result two = draw(list, a);
    ASSERT_TRUE(two.ok);
    EXPECT_EQ(two.w, 120);
    EXPECT_EQ(two.h, 42 + 10 + 42);
    EXPECT_EQ(two.y + two.h, 720 - 28) << "the stack rests on the bottom margin";
    // The narrow box is centred in 120, covering columns 25 to 94, so 20 is beside it and 30
    // inside. Row 21 is in the straight part of its sides, where the corners do not blur the
    // answer.
    EXPECT_EQ(two.at(20, 21, 3), 0) << "the top box is the narrow, earlier one";
    EXPECT_GT(two.at(30, 21, 3), 0);
    EXPECT_GT(two.at(5, 73, 3), 0) << "the lower box is the wide, later one";
    EXPECT_TRUE(rowIsClear(two, 46)) << "the block gap";

    a.showNext = true;
    const Result withNext = draw(list, a);
    ASSERT_TRUE(withNext.ok);
    EXPECT_EQ(withNext.h, 3 * 42 + 2 * 10);
    ASSERT_EQ(withNext.raster->drawnSizes.size(), 3u);
    EXPECT_EQ(withNext.raster->drawn.back(), "next");
    EXPECT_EQ(withNext.raster->drawnSizes.back(), 20);
    // "next" is 60 wide, centred under the 120 of the box above it.
    EXPECT_EQ(withNext.at(28, withNext.h - 21, 3), 0) << "the last box is the next block";
    EXPECT_GT(withNext.at(32, withNext.h - 21, 3), 0);
}

TEST(SubtitleSelfDraw, BoxesAtTwoAnchorsAreBothInTheImageWithClearRowsBetween) {
    // One image has to span both boxes, from the top margin to the bottom one, so its height is
    // 720 - 2 * 28 = 664 and most of it is empty.
    const std::vector<SubtitleCue> list = {placedCue(1.0, 3.0, "top", 8),
                                           placedCue(1.0, 3.0, "bottom", 2)};
    const Result r = draw(list, Args{});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.y, 28);
    EXPECT_EQ(r.y + r.h, 720 - 28);
    EXPECT_EQ(r.w, 80) << "as wide as the wider box";
    EXPECT_GT(r.at(r.w / 2, 21, 3), 0);
    EXPECT_GT(r.at(r.w / 2, r.h - 21, 3), 0);
    // Row 42 is the first below the top box and r.h - 43 the last above the bottom one, so a box a
    // single row too tall would show.
    for (int row : {42, r.h / 2, r.h - 43}) EXPECT_TRUE(rowIsClear(r, row)) << row;
    EXPECT_EQ(r.raster->drawn, (std::vector<std::string>{"top", "bottom"}));

    // Beside each other at the bottom: rows shared, painted pixel by pixel.
    const std::vector<SubtitleCue> sides = {placedCue(1.0, 3.0, "left", 1),
                                            placedCue(1.0, 3.0, "right", 3)};
    const Result side = draw(sides, Args{});
    ASSERT_TRUE(side.ok);
    EXPECT_EQ(side.x, 28);
    EXPECT_EQ(side.w, 1280 - 2 * 28);
    EXPECT_EQ(side.h, 42);
    // Column 10 is 2 pixels into the text after 8 of padding, and fully covered; the same holds
    // near the right edge for the other cue.
    EXPECT_EQ(side.at(10, 21, 3), 255);
    EXPECT_EQ(side.at(side.w - 10, 21, 3), 255);
    EXPECT_EQ(side.at(side.w / 2, 21, 3), 0);
}

TEST(SubtitleSelfDraw, OnlyTheLatestSixteenCuesOnAreDrawn) {
    std::vector<SubtitleCue> list;
    std::vector<std::string> texts;
    // All the strings are made before any cue is, and the last line of the test compares against
    // this list.
    for (int i = 0; i < 20; ++i) texts.push_back("c" + std::to_string(i));
    for (int i = 0; i < 20; ++i) {
        // Spread over the anchors, so that the stacks fit the frame.
        list.push_back(placedCue(1.0 + i * 0.01, 3.0, texts[i].c_str(), 1 + i % 9));
        list.back().index = static_cast<std::uint64_t>(i);
    }
    // At 1.5 all 20 cues are on, since the last starts at 1.19. The first four, c0 to c3, are left
    // out and the rest are drawn in order of their start. Sixteen in a row over nine anchors put
    // at most two on one anchor, so no stack is cut for height.
    const Result r = draw(list, Args{});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.raster->drawn, std::vector<std::string>(texts.begin() + 4, texts.end()));
}

TEST(SubtitleSelfDraw, AnotherSetOfCuesOnIsBuiltAgainUnderReuse) {
    const auto list = cues({{1.0, 3.0, "first"}, {2.0, 3.0, "second"}, {2.0, 3.0, "third"}});
    SubtitleSelfDraw drawer(std::make_unique<FixedWidthRaster>());
    drawer.setReuseUnchanged(true);
    std::vector<std::uint8_t> out;
    int w = 0, h = 0, x = 0, y = 0;
    const auto build = [&](double t) {
        return drawer.buildFromCues(list, t, 30, 20, kNoNext, kFreeze, kNoCountdown, kBackdrop,
                                    1280, 720, out, w, h, x, y);
    };
    // A set change at 2.0 brings in two cues at once, so the height goes from 42 to 146. Going
    // back to 1.7 paints again although the same picture was built at 1.5: only the latest overlay
    // can be answered again, not earlier ones.
    const struct {
        double t;
        std::uint64_t painted;  // overlays painted after the build
        int h;
    } steps[] = {{1.5, 1, 42},
                 {1.6, 1, 42},
                 {2.5, 2, 3 * 42 + 2 * 10},
                 {2.6, 2, 3 * 42 + 2 * 10},
                 {1.7, 3, 42}};
    for (const auto& s : steps) {
        ASSERT_TRUE(build(s.t)) << s.t;
        EXPECT_EQ(drawer.overlaysPainted(), s.painted) << s.t;
        EXPECT_EQ(h, s.h) << s.t;
    }
}

TEST(SubtitleSelfDraw, ADrawingIsNeverDrawnAsText) {
    // The first event has a drawing followed by a word, and the second is a drawing and nothing
    // else. Both run from 1 to 3 s, so both are on at the time drawn.
    const std::vector<SubtitleCue> list = parseAssDialogue(
        "[Script Info]\nScriptType: v4.00+\n\n[Events]\n"
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
        "Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,,{\\p1}m 0 0 l 100 0 100 100{\\p0}Words\n"
        "Dialogue: 0,0:00:01.00,0:00:03.00,Default,,0,0,0,,{\\an8\\p1}m 0 0 l 9 9{\\p0}\n");
    const Result r = draw(list, Args{});
    ASSERT_TRUE(r.ok);
    // An empty list would let the loop below pass without looking at a line.
    ASSERT_FALSE(r.raster->drawn.empty());
    for (const std::string& line : r.raster->drawn)
        EXPECT_EQ(line.find("m 0 0"), std::string::npos) << line;
    EXPECT_EQ(r.raster->drawn, std::vector<std::string>{"Words"});
}

namespace {

// The overlay's alpha as a coverage, for the ink measures.
TextCoverage alphaOf(const std::vector<std::uint8_t>& rgba, int w, int h) {
    TextCoverage c;
    c.width = w;
    c.height = h;
    c.alpha.resize(static_cast<std::size_t>(w) * h);
    // Takes the fourth byte of each pixel; rgba has to hold w * h * 4 bytes.
    for (std::size_t i = 0; i < c.alpha.size(); ++i) c.alpha[i] = rgba[i * 4 + 3];
    return c;
}

// Draws with the platform raster and no backdrop, because the box's alpha would count as ink in
// the measures. A refused overlay gives an empty coverage, which callers find through usable().
TextCoverage drawStyled(const char* text, std::uint8_t flags) {
    SubtitleCue cue;
    cue.start = 1.0;
    cue.end = 2.0;
    cue.text = text;
    // One run over the whole text, measured in bytes. Flags of 0 add no run at all, so the plain
    // line goes through as an unstyled cue.
    if (flags != 0) cue.styles.push_back({0, static_cast<std::uint32_t>(cue.text.size()), flags});
    SubtitleSelfDraw drawer;
    std::vector<std::uint8_t> out;
    int w = 0, h = 0, x = 0, y = 0;
    if (!drawer.buildFromCues({cue}, 1.5, 48, 24, kNoNext, kFreeze, kNoCountdown, false, 1280, 720,
                              out, w, h, x, y))
        return {};
    return alphaOf(out, w, h);
}

// Ink in column x between rows [y0, y1].
long columnInk(const TextCoverage& c, int x, int y0, int y1) {
    long sum = 0;
    // The range is clamped to the image, so a caller may pass c.height as the last row; an empty
    // range sums to 0.
    for (int y = std::max(0, y0); y <= std::min(c.height - 1, y1); ++y)
        sum += c.alpha[static_cast<std::size_t>(y) * c.width + x];
    return sum;
}

}  // namespace

TEST(SubtitleSelfDraw, StyledRunsLeanThickenAndAreLinedWhereTheyBelong) {
    // The styles are measured on real glyphs, so a machine that offers no raster skips the test
    // instead of failing it.
    if (!createPlatformRaster()) GTEST_SKIP() << "no platform font";
    const TextCoverage plain = drawStyled("HIX l l", 0);
    ASSERT_TRUE(plain.usable());
    const inkmeasure::Ink plainInk = inkmeasure::inkOf(plain);
    const TextCoverage italic = drawStyled("HIX l l", kStyleItalic);
    const TextCoverage bold = drawStyled("HIX l l", kStyleBold);
    ASSERT_TRUE(italic.usable() && bold.usable());
    EXPECT_GT(inkmeasure::leanOf(italic, 0, italic.width),
              inkmeasure::leanOf(plain, 0, plain.width) + 0.1);
    EXPECT_GT(inkmeasure::inkOf(bold).total, plainInk.total * 6 / 5);

    // Between the two l's (the middle of the plain line's last gap) nothing
    // is inked unless a line runs through: below the letters for underline,
    // within them for strike-through.
    const TextCoverage under = drawStyled("HIX l l", kStyleUnderline);
    const TextCoverage strike = drawStyled("HIX l l", kStyleStrike);
    ASSERT_TRUE(under.usable() && strike.usable());
    // The gap's column is found in the plain line and then used in the lined ones, which is right
    // only if the line styles do not change the width.
    ASSERT_EQ(under.width, plain.width);
    int gap = -1;
    // Walks left from the last inked column to the first place where a column and the one 3 to its
    // left are both blank, then takes a column between them. That lands inside the space before
    // the last letter, not at an antialiased edge.
    for (int x = plainInk.maxX; x > plainInk.minX && gap < 0; --x)
        if (columnInk(plain, x, 0, plain.height) == 0 &&
            columnInk(plain, x - 3, 0, plain.height) == 0)
            gap = x - 1;
    ASSERT_GT(gap, 0);
    const int top = plainInk.minY, bottom = plainInk.maxY;
    // The strike is looked for in the middle third of the letters' height, so a line at the top or
    // the baseline would not pass.
    const int third = (bottom - top) / 3;
    EXPECT_GT(columnInk(under, gap, bottom + 1, under.height), 0) << "underline below the letters";
    // Stops one row short of the letters' last row; above that, the underline must leave the gap
    // empty.
    EXPECT_EQ(columnInk(under, gap, top, bottom - 1), 0);
    EXPECT_GT(columnInk(strike, gap, top + third, bottom - third), 0)
        << "strike through the middle";
    EXPECT_EQ(columnInk(strike, gap, bottom + 1, strike.height), 0);
}

TEST(SubtitleSelfDraw, AStackTooTallForTheFrameLosesItsEarliestCues) {
    // Fourteen 42-row boxes 10 apart are 718 rows; 692 fit above the margin.
    std::vector<std::string> texts;
    // Each text is one letter longer than the one before, so a box's width tells which cue it
    // belongs to.
    for (int i = 0; i < 14; ++i) texts.push_back(std::string(static_cast<std::size_t>(i) + 1, 'a'));
    std::vector<SubtitleCue> list;
    for (int i = 0; i < 14; ++i)
        list.push_back(placedCue(1.0 + i * 0.01, 3.0, texts[i].c_str(), 2));
    const Result r = draw(list, Args{});
    ASSERT_TRUE(r.ok);
    // Thirteen boxes take 546 + 120 = 666 rows, within the 692; one whole cue is given up, and its
    // single line is what dropped counts.
    EXPECT_EQ(r.h, 13 * 42 + 12 * 10);
    EXPECT_EQ(r.dropped, 1);
    EXPECT_EQ(r.w, 160);
    // The top box is the second cue's, 40 wide and centred: the first's was 30.
    EXPECT_EQ(r.at(58, 21, 3), 0);
    EXPECT_GT(r.at(62, 21, 3), 0);
}

TEST(SubtitleSelfDraw, LetterEdgesLieBetweenBoxAndLetterOverSaturatedVideo) {
    SubtitleSelfDraw drawer;  // the platform raster: real antialiased edges
    const int frameW = 1280, frameH = 720;
    std::vector<std::uint8_t> overlay;
    int w = 0, h = 0, x = 0, y = 0;
    const auto list = cues({{1.0, 2.0, "Wave AVATAR ёлка, 9:15"}, {2.5, 4.0, "Next «line» ok"}});
    ASSERT_TRUE(drawer.buildFromCues(list, 1.5, 54, 30, kShowNext, kFreeze, kCountdown, kBackdrop,
                                     frameW, frameH, overlay, w, h, x, y));
    // Host frames are B, G, R, A.
    const struct {
        const char* what;
        std::uint8_t bgr[3];
    } videos[] = {{"green", {0, 255, 0}}, {"magenta", {255, 0, 255}}, {"blue", {255, 0, 0}}};
    for (const auto& video : videos) {
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(frameW) * frameH * 4);
        for (std::size_t i = 0; i < frame.size(); i += 4) {
            std::memcpy(&frame[i], video.bgr, 3);
            frame[i + 3] = 255;
        }
        std::uint8_t box[4] = {video.bgr[0], video.bgr[1], video.bgr[2], 255};
        const std::uint8_t backdrop[4] = {0, 0, 0, 204};
        // The expected colour of the bare box is found by blending one backdrop pixel with the
        // same function as the whole overlay, so rounding is alike in both.
        blendOverlayIntoFrame(box, 1, 1, 4, backdrop, 1, 1, 0, 0, 1.0f);
        blendOverlayIntoFrame(frame.data(), frameW, frameH, frameW * 4, overlay.data(), w, h, x, y,
                              1.0f);
        long edges = 0;
        for (int oy = 0; oy < h; ++oy) {
            for (int ox = 0; ox < w; ++ox) {
                const std::uint8_t a = overlay[(static_cast<std::size_t>(oy) * w + ox) * 4 + 3];
                // A corner pixel is either outside the box or has the full backdrop, so what
                // passes this line has the box below it and can be compared with the blended
                // colour.
                if (a == 0) continue;  // outside the boxes
                const std::uint8_t* p =
                    &frame[(static_cast<std::size_t>(y + oy) * frameW + (x + ox)) * 4];
                // Between the box over the video and white, channel by channel,
                // and the same share of white in every channel (a hole to the
                // video would lift one channel more than the others).
                double share[3];
                for (int c = 0; c < 3; ++c) {
                    ASSERT_GE(p[c] + 1, box[c]) << video.what << " " << ox << "," << oy;
                    // How far the channel has moved from the box towards white. The backdrop
                    // leaves at most 51 of a 255 channel, so the divisor is at least 204.
                    share[c] = (p[c] - box[c]) / (255.0 - box[c]);
                }
                const double spread = std::max({share[0], share[1], share[2]}) -
                                      std::min({share[0], share[1], share[2]});
                ASSERT_LT(spread, 0.02) << video.what << " at " << ox << "," << oy << ": "
                                        << int(p[2]) << "," << int(p[1]) << "," << int(p[0]);
                if (share[0] > 0.05 && share[0] < 0.95) ++edges;
            }
        }
        // Without partly covered pixels the checks above would pass on solid letters and plain box
        // alone.
        EXPECT_GT(edges, 100) << "antialiased edges were looked at";
    }
}

}  // namespace

namespace {

// Frames with no cue to draw (regions mode on an empty project, or after a
// close) must not make the raster: that would be done on the video thread.
TEST(SubtitleSelfDraw, NoCuesMakeNoRaster) {
    SubtitleSelfDraw draw;
    std::vector<std::uint8_t> out;
    int w = 0, h = 0, x = 0, y = 0;
    const std::vector<SubtitleCue> none;
    // The time and the frame size are valid, so the empty list is what refuses the build. The form
    // with a span index and the one without are both tried, as either could be the one to make the
    // raster.
    EXPECT_FALSE(draw.buildFromCues(none, CueSpanIndex(none), 1.0, 27, 13, true, true, true, true,
                                    1920, 1080, out, w, h, x, y));
    EXPECT_FALSE(draw.hasRaster());
    draw.release();
    EXPECT_FALSE(
        draw.buildFromCues(none, 1.0, 27, 13, true, true, true, true, 1920, 1080, out, w, h, x, y));
    EXPECT_FALSE(draw.hasRaster()) << "nor after a release";
}

}  // namespace
