// The companion through the frame pipeline: its heartbeat taking the
// subtitles over, its overlays blended over the copy at every frame size.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/frame_pipeline_fixture.h"
#include "hub/heartbeat.h"
#include "hub/hub_reader.h"
#include "hub/overlay_blend.h"
#include "support/fake_clock.h"
#include "support/log_tail.h"
#include "support/pixel_compare.h"

namespace {

using frametest::FramePipelineTest;
using frametest::kH;
using frametest::kW;
using frametest::marginedOverlay;
using frametest::patterned;
using frametest::picture;
using frametest::publishRed;

// Both sides run in one process here: the HubReader beats by hand between frames, so each frame's
// answer depends on whether a beat came before it. The input picture coming back unchanged means
// the plug-in drew nothing on it.
TEST_F(FramePipelineTest, BeatingCompanionTakesThePluginWindowOnly) {
    drawFromSampleFile(0.2f);
    hub::HubReader companion;
    ASSERT_TRUE(companion.open(hub::segmentName()));

    // This frame follows open() but precedes the first beat(), so opening the segment does not by
    // itself count as a companion being present.
    EXPECT_FALSE(isPicture(frame(1.0))) << "no change of the beat yet: the plug-in draws";
    companion.beat();
    IVideoFrame* answer = nullptr;
    EXPECT_TRUE(isPicture(frame(1.04, &answer))) << "a changing beat: REAPER gets its own picture";
    EXPECT_EQ(bridge_->frameStats().returned, 1u);

    // With this parameter set the answer has the same pixels as before but is a copy. The picture
    // check cannot tell the two apart, so the returned counter is compared too: it stays at the 1
    // it reached at 1.04.
    bridge_->setParam(kParamSubtitleScreen, 0.5f);
    companion.beat();
    EXPECT_TRUE(isPicture(frame(1.08)))
        << "REAPER's window: a copy, without the plug-in's own subtitles";
    EXPECT_EQ(bridge_->frameStats().returned, 1u) << "a copy, not the input itself";
    // The one self-drawn frame is the frame at 1.0, before any beat. The two frames after a beat
    // add nothing to it.
    EXPECT_EQ(bridge_->frameOutcomes().selfDrawn, 1u)
        << "the companion draws; the plug-in does not";
}

TEST_F(FramePipelineTest, CompanionOverlayIsBlendedInsideItsSpan) {
    hub::OverlayPublisher publisher;
    ASSERT_TRUE(publishRed(publisher, 4, 2, 2.0, 3.0, 5, 6));
    const LogTail log(qmlog::captureLogPath());
    const struct {
        double t;
        // Both ends of the span belong to it: 2.0 and 3.0 are blended, while a hundredth of a
        // second outside either end is not.
        bool blended;
    } cases[] = {{1.99, false}, {2.0, true}, {2.5, true}, {3.0, true}, {3.01, false}};
    std::uint64_t blends = 0, misses = 0;
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> out = frame(c.t);
        ASSERT_EQ(out.size(), pixels_.size());
        // The blended log line below gives the frame as 64 pixels wide, so this is byte (6 * 64 +
        // 5) * 4 = 1556.
        const std::size_t at = (6u * kW + 5u) * 4u;  // the overlay's top-left pixel in the frame
        if (c.blended) {
            // The overlay is stored as RGBA and the frame as BGRA, so opaque red 255,0,0,255 must
            // arrive as 0,0,255,255. A blend that forgot to swap would put 255 in this byte.
            EXPECT_EQ(out[at], 0) << c.t;
            EXPECT_EQ(out[at + 2], 255) << c.t << ": overlay red lands in the frame's red byte";
            EXPECT_EQ(out[at + 3], 255) << c.t;
            ++blends;
        } else {
            EXPECT_TRUE(isPicture(out)) << c.t;
            ++misses;
        }
        // Column 9 is the first one past the overlay, 5 + 4, and 10 is the input picture's blue.
        // It is checked for the misses as well as the blends.
        EXPECT_EQ(out[(6u * kW + 9u) * 4u], 10) << "right of the overlay nothing changes";
    }
    EXPECT_EQ(bridge_->frameOutcomes().blended, blends);
    EXPECT_EQ(bridge_->frameOutcomes().gateMisses, misses);
    // Both distances are signed and measured from the frame's time: 1.990 - 2.000 = -0.010 to the
    // start and 1.990 - 3.000 = -1.010 to the end. Two negative numbers therefore mean the frame
    // came too early.
    EXPECT_TRUE(log.has(
        "[vst] gate miss #1 frameT=1.990 span=[2.000..3.000] (до начала -0.010, за концом -1.010)"))
        << log.text();
    EXPECT_TRUE(log.has("[vst] blended #1 64x36 subs=4x2 at (5,6) fontPx=30 t=2.000"))
        << log.text();
}

TEST_F(FramePipelineTest, CompanionInAnotherProcessAndItsSilence) {
    FakeClock clock;  // the companion's beats come in real time; its silence is stepped
    drawFromSampleFile(0.2f);
    // Taken before the fork, so no beat has been seen yet and the plug-in still draws.
    EXPECT_FALSE(isPicture(frame(1.0)));

    // The companion: another process that beats every 20 ms for a second.
    const pid_t companion = ::fork();
    // The child leaves through _exit on both paths, so it does not run the fixture's teardown or
    // the rest of the tests. It cannot report a gtest failure to the parent either; a failed open
    // travels back as exit status 1.
    if (companion == 0) {
        hub::HubReader reader;
        if (!reader.open(hub::segmentName())) ::_exit(1);
        for (int i = 0; i < 50; ++i) {
            reader.beat();
            ::usleep(20000);
        }
        ::_exit(0);
    }
    ::usleep(200000);
    // About ten of the fifty beats have been sent after the 200 ms sleep, so the count has changed
    // since the frame at 1.0.
    EXPECT_TRUE(isPicture(frame(1.04))) << "a beating companion owns the subtitles";
    int status = 0;
    ::waitpid(companion, &status, 0);
    // Once the child is reaped no further beat can arrive, so from here the silence grows by the
    // fake clock alone.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The beats sent after the frame at 1.04 are first seen here, and the fake clock has not been
    // stepped yet. The two steps below therefore count from zero.
    EXPECT_TRUE(isPicture(frame(1.08))) << "silent for less than the window: still present";
    clock.advance(static_cast<long long>(hub::kCompanionAliveWindowMs));
    EXPECT_TRUE(isPicture(frame(1.10))) << "silent for exactly the window: still present";
    // One millisecond more makes the silence the window plus 1, which pins the limit as inclusive.
    clock.advance(1);
    EXPECT_FALSE(isPicture(frame(1.12))) << "silent past the window: the plug-in draws again";
}

TEST_F(FramePipelineTest, ACompanionOverlayGivesTheBytesOfTheBlendOverTheCopy) {
    hub::OverlayPublisher publisher;
    ASSERT_TRUE(publisher.open(hub::segmentName()));
    // The first overlay lies wholly inside the frame. The second is cut on the right, as 400 + 301
    // = 701 exceeds 640, and loses its top 7 rows. The third sits in a frame with odd sides.
    const struct {
        int frameW, frameH, w, h, x, y;
    } cases[] = {
        {640, 360, 301, 40, 37, 300}, {640, 360, 301, 40, 400, -7}, {333, 101, 64, 9, 5, 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.x << "," << c.y);
        const std::vector<std::uint8_t> overlay = marginedOverlay(c.w, c.h, 60);
        ASSERT_TRUE(publisher.publish(overlay.data(), c.w, c.h, 0.0, 10.0, 30, c.x, c.y));
        usePicture(patterned(c.frameW, c.frameH), c.frameW, c.frameH);
        // Copied after usePicture, which replaces pixels_; taken earlier it would hold the
        // previous case's picture.
        std::vector<std::uint8_t> want = pixels_;
        blendOverlayIntoFrame(want.data(), c.frameW, c.frameH, c.frameW * 4, overlay.data(), c.w,
                              c.h, c.x, c.y, 1.0f);
        // The second pass asks for the same time with the same overlay, so anything kept from the
        // first must give the same bytes.
        for (int repeat = 0; repeat < 2; ++repeat)
            EXPECT_TRUE(testpixels::samePixels(frame(1.0), want, c.frameW)) << repeat;
    }
}

TEST_F(FramePipelineTest, EachNewCompanionOverlayOnA4KFrameIsEnlargedAnew) {
    hub::OverlayPublisher publisher;
    ASSERT_TRUE(publisher.open(hub::segmentName()));
    usePicture(picture(3840, 2160), 3840, 2160);
    const std::uint8_t colours[][4] = {{255, 0, 0, 255}, {0, 0, 255, 255}, {0, 255, 0, 255}};
    for (const auto& colour : colours) {
        std::vector<std::uint8_t> rgba(4 * 2 * 4);
        for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = colour[i % 4];
        ASSERT_TRUE(publisher.publish(rgba.data(), 4, 2, 0.0, 10.0, 30, 5, 6));
        for (int repeat = 0; repeat < 2; ++repeat) {
            const std::vector<std::uint8_t> out = frame(1.0 + repeat);
            ASSERT_EQ(out.size(), pixels_.size());
            // The 4K frame is twice the hub's picture each way, so the 4 x 2 overlay at (5,6)
            // covers columns 10 to 17 and rows 12 to 15. Pixel (12,13) is inside, and with a
            // single opaque colour the smooth enlargement cannot alter it.
            const std::uint8_t* p = &out[(13u * 3840u + 12u) * 4u];
            EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}),
                      (std::vector<int>{colour[2], colour[1], colour[0], 255}))
                << "overlay " << int{colour[0]} << "," << int{colour[1]} << "," << int{colour[2]}
                << " frame " << repeat;
        }
    }
    EXPECT_EQ(bridge_->frameOutcomes().blended, 6u);

    // An overlay whose time has not come is read but not shown; the next one
    // lands in the buffer the first one used, at the same size and place,
    // and must still be enlarged anew.
    const struct {
        std::uint8_t rgba[4];
        double start, end;
    } turns[] = {{{255, 0, 0, 255}, 0.0, 10.0},
                 {{0, 0, 255, 255}, 20.0, 30.0},
                 {{0, 255, 0, 255}, 0.0, 10.0}};
    const std::size_t at = (13u * 3840u + 12u) * 4u;
    // All three turns are asked for at 1.0, so the blue one, starting at 20.0, must leave the
    // video as it was. If an enlargement were recognised by buffer, size and place alone, the
    // green turn would come out red.
    for (const auto& turn : turns) {
        std::vector<std::uint8_t> rgba(4 * 2 * 4);
        for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = turn.rgba[i % 4];
        ASSERT_TRUE(publisher.publish(rgba.data(), 4, 2, turn.start, turn.end, 30, 5, 6));
        const std::vector<std::uint8_t> out = frame(1.0);
        ASSERT_EQ(out.size(), pixels_.size());
        const bool shows = turn.start <= 1.0;
        const std::vector<int> want =
            shows
                ? std::vector<int>{turn.rgba[2], turn.rgba[1], turn.rgba[0], 255}
                : std::vector<int>{pixels_[at], pixels_[at + 1], pixels_[at + 2], pixels_[at + 3]};
        EXPECT_EQ((std::vector<int>{out[at], out[at + 1], out[at + 2], out[at + 3]}), want)
            << "overlay " << int{turn.rgba[0]} << "," << int{turn.rgba[1]} << ","
            << int{turn.rgba[2]} << (shows ? " shown" : " not yet shown");
    }
}

TEST_F(FramePipelineTest, AnOverlayTooLargeToKeepEnlargedIsBlendedAfterTheHubFrame) {
    // 7680 x 4320 reaches the hub shrunk 4 x 4; a full-size companion overlay
    // is then too large to keep enlarged, and is enlarged as it is blended,
    // over the output once the hub's frame is whole.
    hub::OverlayPublisher publisher;
    ASSERT_TRUE(publisher.open(hub::segmentName()));
    usePicture(picture(7680, 4320), 7680, 4320);
    std::vector<std::uint8_t> rgba(1920u * 720u * 4u);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = 0;
        rgba[i + 1] = 200;
        rgba[i + 2] = 100;
        rgba[i + 3] = 255;
    }
    // Enlarged 4 times, 1920 x 720 at (0,300) covers the full width from row 1200 to row 4079,
    // which is 7680 * 2880 * 4 = 88,473,600 bytes.
    ASSERT_TRUE(publisher.publish(rgba.data(), 1920, 720, 0.0, 10.0, 30, 0, 300));
    for (int repeat = 0; repeat < 2; ++repeat) {
        const std::vector<std::uint8_t> out = frame(1.0 + repeat);
        ASSERT_EQ(out.size(), pixels_.size());
        // Rows 1300 and 4000 fall inside the covered band, 1100 above it and 4300 below it.
        for (const auto& [x, y, covered] :
             {std::tuple{100, 1300, true}, std::tuple{7600, 4000, true},
              std::tuple{100, 1100, false}, std::tuple{3000, 4300, false}}) {
            const std::size_t at = (static_cast<std::size_t>(y) * 7680u + x) * 4u;
            const std::vector<int> want = covered
                                              ? std::vector<int>{100, 200, 0, 255}
                                              : std::vector<int>{pixels_[at], pixels_[at + 1],
                                                                 pixels_[at + 2], pixels_[at + 3]};
            EXPECT_EQ((std::vector<int>{out[at], out[at + 1], out[at + 2], out[at + 3]}), want)
                << x << "," << y << " frame " << repeat;
        }
    }
    EXPECT_EQ(bridge_->frameOutcomes().blended, 2u);
}

TEST_F(FramePipelineTest, CompanionOverlayOnAShrunkHubIsEnlargedInPlace) {
    hub::OverlayPublisher publisher;
    // Made for the 1920 x 1080 picture the companion sees of a 4K frame.
    ASSERT_TRUE(publishRed(publisher, 4, 2, 0.0, 10.0, 5, 6));
    usePicture(picture(3840, 2160), 3840, 2160);
    const std::vector<std::uint8_t> out = frame(1.0);
    ASSERT_EQ(out.size(), pixels_.size());
    auto px = [&out](int x, int y) {
        const std::uint8_t* p = &out[(static_cast<std::size_t>(y) * 3840 + x) * 4];
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    // The video's alpha of 40 is compared too, so a pixel outside the overlay must keep all four
    // bytes.
    const std::vector<int> overlayRed{0, 0, 255, 255}, video{10, 20, 30, 40};
    for (int y = 12; y < 16; ++y) {
        for (int x = 10; x < 18; ++x) EXPECT_EQ(px(x, y), overlayRed) << x << "," << y;
    }
    // The first four points touch the enlarged rectangle on its left, right, top and bottom, which
    // catches a shift of one pixel. The last, (5,6), is where the overlay would land if its
    // position were not scaled.
    for (const auto& [x, y] : {std::pair{9, 12}, {18, 12}, {10, 11}, {10, 16}, {5, 6}})
        EXPECT_EQ(px(x, y), video) << x << "," << y << " lies outside the enlarged overlay";
    EXPECT_EQ(bridge_->frameOutcomes().blended, 1u);
}

// The diagnostic pixel near the overlay's top is read where the overlay landed
// in the frame, not at its position in the shrunk picture.
TEST_F(FramePipelineTest, BackdropProbeOnAShrunkHubReadsTheEnlargedOverlay) {
    hub::OverlayPublisher publisher;
    // Enlarged twice, this overlay covers columns 200 to 279 and rows 100 to 139, well clear of
    // its unscaled place at (100,50). A probe reading there would find the video both times and
    // log the same colour before and after.
    ASSERT_TRUE(publishRed(publisher, 40, 20, 0.0, 10.0, 100, 50));
    usePicture(picture(3840, 2160), 3840, 2160);
    resetBackdropProbeLogForTesting();  // other tests in this process may have used its lines
    const LogTail log(qmlog::captureLogPath());
    ASSERT_FALSE(frame(1.0).empty());
    EXPECT_TRUE(log.has("[vst] backdrop probe: before=B10,G20,R30 after=B0,G0,R255")) << log.text();
}

}  // namespace
