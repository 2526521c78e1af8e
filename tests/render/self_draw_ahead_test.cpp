// Overlays drawn ahead of their moment by one builder and answered with by
// another: for the next change only, and only when made from what the frame
// would draw.

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cue_list.h"
#include "fixed_raster.h"
#include "render/subtitle_self_draw.h"
#include "subtitles/cue_lookup.h"
#include "support/pixel_compare.h"

namespace {

// The answer expected from from() when no change follows. Two infinities compare equal under
// EXPECT_DOUBLE_EQ, so the table below can hold it beside ordinary times.
constexpr double kNever = std::numeric_limits<double>::infinity();

using testcues::cues;

// Everything but the time and two switches is fixed, so two requests built here with the same
// switches differ in t alone. That lets an overlay drawn for one moment fit a frame at another.
SubtitleOverlayRequest requestAt(double t, bool next, bool countdown) {
    SubtitleOverlayRequest r;
    r.t = t;
    r.mainPx = 30;
    r.nextPx = 20;
    r.switches.showNext = next;
    r.switches.freezeNext = true;
    r.switches.countdown = countdown;
    r.switches.backdrop = true;
    r.frameW = 1280;
    r.frameH = 720;
    return r;
}

struct Image {
    bool ok = false;
    std::vector<std::uint8_t> pixels;
    int w = 0, h = 0, x = 0, y = 0;
};

// The expected picture: a new builder with no reuse, no offer and nothing built before can only
// draw the request itself. The placed record writes its pixels into image.pixels, while the size
// and position have to be copied out after the build.
Image drawnFresh(const std::vector<SubtitleCue>& list, const SubtitleOverlayRequest& request) {
    SubtitleSelfDraw fresh(std::make_unique<FixedWidthRaster>());
    Image image;
    PlacedSubtitleImage placed(image.pixels);
    image.ok = fresh.buildFromCues(list, request, placed);
    image.w = placed.width, image.h = placed.height, image.x = placed.x, image.y = placed.y;
    return image;
}

// Times run asked < from <= frame, and frame stays before the change that follows from; otherwise
// the prepared overlay would no longer be what the frame shows.
struct AheadCase {
    const char* name;
    std::vector<SubtitleCue> list;
    bool next, countdown;
    double asked;  // the frame that asks
    double from;   // the change it is drawn for
    double frame;  // a later frame before the change after
};

TEST(SubtitleDrawnAhead, TheNextChangeIsDrawnAndAnsweredWithByTheFramesBuilder) {
    // In the countdown case "two" starts at 5. At 2.3 there are 2.7 s left, shown rounded up as 3;
    // at 3.0 exactly 2 are left, so the text changes there, and at 3.5 the 1.5 s left still read
    // 2.
    const AheadCase cases[] = {
        {"a cue starts", cues({{1, 2, "one"}, {3, 4, "two"}}), false, false, 2.5, 3.0, 3.02},
        {"a cue ends, the next line stays", cues({{1, 2, "one"}, {3, 4, "two"}}), true, false, 1.5,
         2.0, 2.04},
        {"the countdown's next second", cues({{1, 2, "one"}, {5, 6, "two"}}), true, true, 2.3, 3.0,
         3.5},
        {"a second speaker joins", cues({{1, 4, "first"}, {2, 3, "second"}}), false, false, 1.5,
         2.0, 2.5},
        {"a second speaker leaves", cues({{1, 4, "first"}, {2, 3, "second"}}), false, false, 2.5,
         3.0, 3.9},
    };
    for (const AheadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CueSpanIndex spans(c.list);
        SubtitleSelfDraw ahead(std::make_unique<FixedWidthRaster>());
        SubtitlePreparedOverlay prepared;
        ASSERT_TRUE(
            ahead.buildAhead(c.list, spans, requestAt(c.asked, c.next, c.countdown), prepared));
        EXPECT_DOUBLE_EQ(prepared.from(), c.from);
        ASSERT_TRUE(prepared.drawn());

        auto raster = std::make_unique<FixedWidthRaster>();
        // The builder takes ownership of the raster, so this plain pointer is how its line count
        // stays readable. It is valid as long as frames lives.
        const FixedWidthRaster* frameRaster = raster.get();
        SubtitleSelfDraw frames(std::move(raster));
        frames.setReuseUnchanged(true);
        std::vector<std::uint8_t> out;
        PlacedSubtitleImage image(out);
        // Builds the overlay that is on before the change, so the counts read next include that
        // work and what is added later belongs to the frame alone.
        frames.buildFromCues(c.list, spans, requestAt(c.asked, c.next, c.countdown), image);
        const std::size_t linesBefore = frameRaster->drawn.size();
        const std::uint64_t paintedBefore = frames.overlaysPainted();

        // The offer is a pointer to the caller's object, not a copy: taking it empties prepared
        // itself, which is checked below.
        frames.offerPrepared(&prepared);
        const SubtitleOverlayRequest atFrame = requestAt(c.frame, c.next, c.countdown);
        ASSERT_TRUE(frames.buildFromCues(c.list, spans, atFrame, image));
        EXPECT_TRUE(frames.tookPrepared());
        EXPECT_FALSE(prepared.drawn()) << "used up";
        EXPECT_EQ(frameRaster->drawn.size(), linesBefore) << "no line drawn for the frame";
        EXPECT_EQ(frames.overlaysPainted(), paintedBefore + 1) << "new pixels, a new count";
        // Compared with a fresh drawing at the frame's own time, not at from, since the frame is
        // what the viewer gets.
        const Image expected = drawnFresh(c.list, atFrame);
        ASSERT_TRUE(expected.ok);
        EXPECT_EQ(std::make_tuple(image.width, image.height, image.x, image.y),
                  std::make_tuple(expected.w, expected.h, expected.x, expected.y));
        EXPECT_TRUE(testpixels::samePixels(out, expected.pixels, expected.w));

        // The frame after is the same overlay, answered again as it is.
        frames.offerPrepared(nullptr);
        // One millisecond later is still before the following change in each case (3.901 against 4
        // in the last). With the offer withdrawn, only the builder's own reuse can answer without
        // drawing a line.
        ASSERT_TRUE(frames.buildFromCues(c.list, spans,
                                         requestAt(c.frame + 0.001, c.next, c.countdown), image));
        EXPECT_FALSE(frames.tookPrepared());
        EXPECT_EQ(frames.overlaysPainted(), paintedBefore + 1);
        EXPECT_EQ(frameRaster->drawn.size(), linesBefore);
    }
}

// Cues new to the frames: the overlay of the frames' last moment itself.
TEST(SubtitleDrawnAhead, TheMomentItselfIsDrawnForNewCues) {
    const auto list = cues({{1, 4, "first"}, {2, 3, "second"}});
    const CueSpanIndex spans(list);
    SubtitleSelfDraw ahead(std::make_unique<FixedWidthRaster>());
    SubtitlePreparedOverlay prepared;
    // Unlike buildAhead, this draws for the request's own time, so from() is 2.5 and not the next
    // change at 3.0.
    ASSERT_TRUE(ahead.buildPrepared(list, spans, requestAt(2.5, true, true), prepared));
    EXPECT_DOUBLE_EQ(prepared.from(), 2.5);
    // This builder has drawn nothing yet and reuse is not switched on; an offer is taken without
    // either.
    SubtitleSelfDraw frames(std::make_unique<FixedWidthRaster>());
    frames.offerPrepared(&prepared);
    std::vector<std::uint8_t> out;
    PlacedSubtitleImage image(out);
    const SubtitleOverlayRequest next = requestAt(2.54, true, true);
    ASSERT_TRUE(frames.buildFromCues(list, spans, next, image));
    EXPECT_TRUE(frames.tookPrepared());
    const Image expected = drawnFresh(list, next);
    EXPECT_EQ(std::make_tuple(image.width, image.height, image.x, image.y),
              std::make_tuple(expected.w, expected.h, expected.x, expected.y));
    EXPECT_TRUE(testpixels::samePixels(out, expected.pixels, expected.w));
    // Both cues have ended by 4.5 and the next line is off, so the build is refused and prepared
    // holds no overlay afterwards.
    EXPECT_FALSE(ahead.buildPrepared(list, spans, requestAt(4.5, false, false), prepared))
        << "nothing on then";
    EXPECT_FALSE(prepared.drawn());
}

// The time of the change is reported even when there is nothing to draw at it, so false with a
// finite from() means an empty screen from then on. The next line is off here; with it on, the end
// of "one" at 2.0 would still have "two" to show.
TEST(SubtitleDrawnAhead, NothingAheadOrNothingToDrawIsNoOverlay) {
    const auto list = cues({{1, 2, "one"}, {3, 4, "two"}});
    const CueSpanIndex spans(list);
    const struct {
        const char* name;
        double asked;
        double from;
    } cases[] = {
        {"after the last cue", 4.5, kNever},
        {"the last cue ends into nothing", 3.5, 4.0},
        {"the first cue ends before a gap", 1.5, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SubtitleSelfDraw ahead(std::make_unique<FixedWidthRaster>());
        SubtitlePreparedOverlay prepared;
        EXPECT_FALSE(ahead.buildAhead(list, spans, requestAt(c.asked, false, false), prepared));
        EXPECT_FALSE(prepared.drawn());
        EXPECT_DOUBLE_EQ(prepared.from(), c.from);
    }
}

// A frame that would draw something else draws it itself, whatever was
// offered, and the offer stays for a frame it fits.
TEST(SubtitleDrawnAhead, AFrameThatWouldDrawOtherwiseDrawsItself) {
    // The third cue gives the frame at 5.5 something to draw, so the build there succeeds without
    // the offer instead of being refused.
    const auto list = cues({{1, 2, "one"}, {3, 4, "two"}, {5, 6, "three"}});
    const CueSpanIndex spans(list);
    const struct {
        const char* name;
        double t;
        int mainPx;
        int frameW;
        bool backdrop;
    } cases[] = {
        {"another cue is on", 5.5, 30, 1280, true},
        {"another text size", 3.5, 34, 1280, true},
        {"another frame width", 3.5, 30, 1920, true},
        {"the backdrop off", 3.5, 30, 1280, false},
    };
    // Each row departs from the offered request in one respect. The rows at 3.5 fall inside "two",
    // the cue that was prepared, so only the changed size, width or backdrop can keep the offer
    // from being taken.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SubtitleSelfDraw ahead(std::make_unique<FixedWidthRaster>());
        SubtitlePreparedOverlay prepared;
        ASSERT_TRUE(ahead.buildAhead(list, spans, requestAt(2.5, false, false), prepared));
        ASSERT_DOUBLE_EQ(prepared.from(), 3.0);

        SubtitleSelfDraw frames(std::make_unique<FixedWidthRaster>());
        frames.setReuseUnchanged(true);
        frames.offerPrepared(&prepared);
        // The request is altered after requestAt fills it, so the fields a row does not vary keep
        // the values the offer was made with.
        SubtitleOverlayRequest request = requestAt(c.t, false, false);
        request.mainPx = c.mainPx;
        request.frameW = c.frameW;
        request.switches.backdrop = c.backdrop;
        std::vector<std::uint8_t> out;
        PlacedSubtitleImage image(out);
        ASSERT_TRUE(frames.buildFromCues(list, spans, request, image));
        EXPECT_FALSE(frames.tookPrepared());
        EXPECT_TRUE(prepared.drawn()) << "still there for its own frame";
        const Image expected = drawnFresh(list, request);
        EXPECT_EQ(std::make_tuple(image.width, image.height, image.x, image.y),
                  std::make_tuple(expected.w, expected.h, expected.x, expected.y));
        EXPECT_TRUE(testpixels::samePixels(out, expected.pixels, expected.w));
    }
}

}  // namespace
