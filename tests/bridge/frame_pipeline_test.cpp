// The frame pipeline through the stand-in's video engine: the processor the
// bridge creates, frames with the host's layouts, counters of every outcome.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/frame_pipeline_fixture.h"
#include "hub/hub_reader.h"
#include "hub/hub_test_support.h"
#include "hub/hub_writer.h"
#include "hub/overlay_blend.h"
#include "render/subtitle_self_draw.h"
#include "support/log_tail.h"
#include "support/pixel_compare.h"

namespace {

using frametest::FramePipelineTest;
using frametest::kBackdrop;
using frametest::kCountdown;
using frametest::kFreezeNext;
using frametest::kH;
using frametest::kShowNext;
using frametest::kW;
using frametest::patterned;
using frametest::publishRed;
using frametest::StandInFrame;
using frametest::StandInVideo;

// Covers the undisturbed path end to end: the input is acquired and released once, the answer is a
// new frame with the same bytes, and the companion reads the same picture from the hub with its
// red and blue swapped.
TEST_F(FramePipelineTest, CopiesThePictureAndPublishesTheSwizzledFrame) {
    bridge_->setParam(kParamFontSize, 1.0f);
    bridge_->setParam(kParamNextSub, 0.7f);
    EXPECT_TRUE(isPicture(frame(2.5)));
    EXPECT_EQ(bridge_->framesOut(), 1u);
    const VideoFrameStats s = bridge_->frameStats();
    EXPECT_EQ(s.acquired, 1u);
    EXPECT_EQ(s.released, 1u);
    // `returned` counts inputs handed back as the answer, which happens when no output frame can
    // be had. Here the picture was copied, so the input is released instead.
    EXPECT_EQ(s.returned, 0u);

    hub::HubReader companion;
    ASSERT_TRUE(companion.open(hub::segmentName()));
    unsigned last = 0;
    hub::HubFrame f;
    ASSERT_TRUE(companion.readNewest(last, f));
    EXPECT_EQ(f.width, kW);
    EXPECT_EQ(f.height, kH);
    EXPECT_EQ(f.pts, 2.5);
    EXPECT_EQ(f.fontPx, 64);
    EXPECT_EQ(f.nextFontPx, 13);
    EXPECT_EQ(f.subFlags, 0b11110u) << "backdrop, next, freeze and countdown on; subtitles off";
    // 64 x 36 needs no scaling, so the hub holds all 9216 bytes. The fixture's pixel is B 10, G
    // 20, R 30, A 40, which reads 30, 20, 10, 40 as RGBA.
    ASSERT_EQ(f.rgba.size(), pixels_.size());
    EXPECT_EQ(f.rgba[0], 30);
    EXPECT_EQ(f.rgba[1], 20);
    EXPECT_EQ(f.rgba[2], 10);
    EXPECT_EQ(f.rgba[3], 40);
}

// A refused input gives the host no frame at all, and the input must still be released. Each row
// breaks one rule: a side over 8192, a format other than RGBA, a row span of 63 where 16 pixels
// need 64, or a height of zero.
TEST_F(FramePipelineTest, RefusedInputsAreCountedAndReleased) {
    const struct {
        const char* what;
        int w, h, format, rowspan;
        bool oversize;
    } cases[] = {
        {"too wide", 8193, 16, kFourccRGBA, 8193 * 4, true},
        {"too tall", 16, 8193, kFourccRGBA, 16 * 4, true},
        {"other format", 16, 16, kFourccYV12, 64, false},
        {"stride one byte short", 16, 16, kFourccRGBA, 63, false},
        {"no rows", 16, 0, kFourccRGBA, 64, false},
    };
    // The bridge's counters run on through the whole test, so these totals grow with them.
    // Comparing both after each case also shows that a refusal was not booked under the other
    // kind.
    std::uint64_t oversize = 0, invalid = 0;
    for (const auto& c : cases) {
        makeInput = [&c] { return new StandInFrame(c.w, c.h, c.format, c.rowspan); };
        IVideoFrame* answer = nullptr;
        frame(1.0, &answer);
        EXPECT_EQ(answer, nullptr) << c.what;
        (c.oversize ? oversize : invalid) += 1;
        EXPECT_EQ(bridge_->frameOutcomes().oversizeFrames, oversize) << c.what;
        EXPECT_EQ(bridge_->frameOutcomes().invalidFrames, invalid) << c.what;
        // Checked inside the loop so that a frame still held is pinned to the case that held it;
        // the fixture's count at teardown could not tell which one it was.
        EXPECT_EQ(bridge_->frameStats().outstanding, 0u) << c.what;
    }
    // Exactly 4 x width is enough; 1920 x 1080 and 8192 x 8192 are allowed.
    makeInput = [] { return new StandInFrame(16, 16, kFourccRGBA, 64); };
    EXPECT_EQ(frame(1.0).size(), 16u * 16u * 4u);
    makeInput = [] { return new StandInFrame(1920, 1080, kFourccRGBA, 1920 * 4); };
    EXPECT_EQ(frame(1.0).size(), 1920u * 1080u * 4u);
    makeInput = [] { return new StandInFrame(8192, 8192, kFourccRGBA, 8192 * 4); };
    EXPECT_EQ(frame(1.0).size(), 8192u * 8192u * 4u);
    // Still the two refusals from the table: the largest allowed size, 8192 on both sides, added
    // none.
    EXPECT_EQ(bridge_->frameOutcomes().oversizeFrames, oversize);

    // A function that returns null stands for a host with no input to give. Setting `makeInput`
    // itself to null is different: the fixture then falls back to its own 64 x 36 picture.
    makeInput = [] { return nullptr; };
    frame(1.0);
    EXPECT_EQ(bridge_->frameOutcomes().nullFrames, 1u);
}

// The exception comes out of the input request, before there is a frame to release. It must end
// inside the bridge's callback as one count and an empty answer, and the next frame must work as
// usual.
TEST_F(FramePipelineTest, AHostThatThrowsIsCountedAndAnsweredWithNothing) {
    makeInput = []() -> IVideoFrame* { throw std::runtime_error("host failure"); };
    IVideoFrame* answer = nullptr;
    frame(1.0, &answer);
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(bridge_->frameOutcomes().exceptions, 1u);
    makeInput = nullptr;
    EXPECT_TRUE(isPicture(frame(1.04))) << "the instance stays usable";
}

// An output frame whose host throws: the frame still goes back to the host.
class ThrowingFrame final : public IVideoFrame {
public:
    // The counter belongs to the test, because the frame deletes itself on release and could not
    // be asked afterwards.
    explicit ThrowingFrame(int& released) : released_(released) {}
    void AddRef() override {}
    void Release() override {
        ++released_;
        delete this;
    }
    char* get_bits() override { return bits_; }
    int get_w() override { return kW; }
    int get_h() override { return kH; }
    int get_fmt() override { return kFourccRGBA; }
    // The other getters answer normally, so the frame looks usable until its row span is asked
    // for. By then the bridge already owns it and has to give it back while the exception unwinds.
    int get_rowspan() override { throw std::runtime_error("host failure"); }
    void resize_img(int, int, int) override {}

private:
    // Private, so the frame can't live on the stack or be deleted from outside; Release is the way
    // it ends.
    ~ThrowingFrame() override = default;
    int& released_;
    // Far smaller than the 64 x 36 picture the getters report, so nothing may write pixels through
    // `get_bits`.
    char bits_[4] = {};
};

TEST_F(FramePipelineTest, AnOutputFrameIsGivenBackWhenTheHostThrows) {
    int released = 0;
    processor_->makeNewFrame = [&released](int, int, int) -> IVideoFrame* {
        return new ThrowingFrame(released);
    };
    IVideoFrame* answer = nullptr;
    frame(1.0, &answer);
    EXPECT_EQ(answer, nullptr);
    // Counts the output frame alone. The input frame of the same call is covered by the live frame
    // check in the fixture's teardown.
    EXPECT_EQ(released, 1) << "the new frame was released, not leaked";
    EXPECT_EQ(bridge_->frameOutcomes().exceptions, 1u);
    // The hook refers to the local `released`, so it is taken out before that variable goes away.
    processor_->makeNewFrame = nullptr;
}

// With no frame to copy into, the input itself becomes the answer and its reference passes to the
// host. It therefore counts as returned, and the picture still reaches the screen.
TEST_F(FramePipelineTest, NoOutputFrameGivesTheInputBack) {
    processor_->refuseNewFrames = true;
    IVideoFrame* answer = nullptr;
    EXPECT_TRUE(isPicture(frame(1.0, &answer)));
    EXPECT_NE(answer, nullptr);
    EXPECT_EQ(bridge_->frameOutcomes().outputFailures, 1u);
    EXPECT_EQ(bridge_->frameStats().returned, 1u);
}

// A companion of this user sizing the segment for itself (an older one, say)
// while REAPER renders: every frame still comes back with its picture, the
// hub is left alone while it is short, and publishing goes on once it is
// whole again.
TEST_F(FramePipelineTest, ShrunkHubSegmentIsSurvived) {
    // Published before the segment shrinks, so an unread overlay is waiting when the frames run.
    // Without it, zero blended frames would prove nothing.
    hub::OverlayPublisher publisher;
    ASSERT_TRUE(publishRed(publisher, 4, 2, 0.0, 100.0, 5, 6));  // not read yet
    const LogTail log(qmlog::captureLogPath());
    const std::string name = hub::segmentName();
    ASSERT_TRUE(hubtest::resizeObject(name, 4096));
    for (double t : {1.0, 1.04, 1.08}) EXPECT_TRUE(isPicture(frame(t))) << t;
    EXPECT_EQ(bridge_->frameOutcomes().drops, 3u);
    EXPECT_EQ(bridge_->frameOutcomes().blended, 0u) << "the overlay region lay past the end";
    // Three frames were dropped but one line is expected: the shrinking is logged once, not per
    // frame.
    EXPECT_EQ(log.countStartingWith("[hub] segment /" + name + " shrank to 4096 bytes"), 1)
        << log.text();

    ASSERT_TRUE(hubtest::resizeObject(name, hub::kSegmentSize));
    EXPECT_TRUE(isPicture(frame(1.12)));
    EXPECT_EQ(bridge_->frameOutcomes().drops, 3u);
    // The check answers with a string, where empty means success and any other text shows up in
    // the failure. A single published frame moves the counter from 0 to 2, so 2 means exactly the
    // one frame since the regrowth.
    EXPECT_EQ(hubtest::inspectFromAnotherProcess(
                  name,
                  [](const unsigned char* p, std::size_t) {
                      // The counter started again from the zeros the regrowth gave.
                      return hubtest::fieldAt<std::uint32_t>(p, hub::kOffSeq) == 2 &&
                                     hubtest::fieldAt<std::int32_t>(p, hub::kOffWidth) == kW
                                 ? std::string()
                                 : std::string("no frame published after the regrowth");
                  }),
              "");
}

// The hub's picture as the companion should see it: RGBA, each pixel the
// rounded mean of its k x k block (edge blocks: of the pixels they have).
std::vector<std::uint8_t> hubPicture(const std::vector<std::uint8_t>& bgra, int w, int h, int k) {
    // Rounds up, so leftover pixels get a block of their own: 3837 x 2159 at k = 2 gives 1919 x
    // 1080.
    const int hw = (w + k - 1) / k, hh = (h + k - 1) / k;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(hw) * hh * 4);
    for (int by = 0; by < hh; ++by) {
        for (int bx = 0; bx < hw; ++bx) {
            for (int c = 0; c < 4; ++c) {
                // `n` counts the pixels really in the block, since the loops stop at the picture's
                // edge. For 5123 x 2881 at k = 3 the bottom right block is 2 x 1, so its sum is
                // divided by 2 and not by 9.
                unsigned sum = 0, n = 0;
                for (int y = by * k; y < std::min(h, by * k + k); ++y) {
                    for (int x = bx * k; x < std::min(w, bx * k + k); ++x, ++n)
                        sum += bgra[(static_cast<std::size_t>(y) * w + x) * 4 + c];
                }
                // Swaps blue and red: source channels 0, 1, 2 land at 2, 1, 0, and alpha stays at
                // 3.
                const int to = c == 3 ? 3 : 2 - c;
                // Adding half of `n` before dividing rounds to nearest, halves upwards: a sum of
                // 42 over 4 pixels gives 44 / 4 = 11, a sum of 41 gives 10. With k = 1 the value
                // passes through unchanged.
                rgba[(static_cast<std::size_t>(by) * hw + bx) * 4 + to] =
                    static_cast<std::uint8_t>((sum + n / 2) / n);
            }
        }
    }
    return rgba;
}

TEST_F(FramePipelineTest, EveryShapeUpTo8KGetsSubtitlesAndTheHubItsPicture) {
    bridge_->setParam(kParamSubtitles, 1.0f);
    bridge_->setParam(kParamSubtitleSource, 1.0f);
    bridge_->setSubtitlePath(QM_SAMPLE_SUBS);
    // `k` is the expected hub scale. 5120 x 2880 needs 3, because halving leaves 2560 x 1440,
    // still over 2073600 pixels. The fourth width is an integer division giving 2073, so that
    // picture has 2073000 pixels and just fits unscaled.
    const struct {
        int w, h, k;
    } cases[] = {
        {1280, 720, 1},  {1920, 1080, 1}, {1080, 1920, 1}, {2073600 / 1000, 1000, 1},
        {1440, 2560, 2}, {3840, 2160, 2}, {3837, 2159, 2}, {7680, 4320, 4},
        {5120, 2880, 3},
    };
    hub::HubReader companion;
    ASSERT_TRUE(companion.open(hub::segmentName()));
    unsigned last = 0;
    std::uint64_t drawn = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        usePicture(patterned(c.w, c.h), c.w, c.h);
        const std::vector<std::uint8_t> out = frame(1.0);
        ASSERT_EQ(out.size(), pixels_.size());
        EXPECT_EQ(bridge_->frameOutcomes().selfDrawn, ++drawn) << "subtitles drawn";

        // Drawn at the frame's full size, as the builder draws for this frame:
        // the same bytes as the input with that overlay blended, nothing else.
        SubtitleSelfDraw reference;
        std::vector<std::uint8_t> overlay;
        int ow = 0, oh = 0, ox = 0, oy = 0;
        // The switches and font sizes are the initial parameter values, which hold because this
        // test changes nothing but the subtitle switch, source and path. Changing another
        // parameter above means changing it here too.
        ASSERT_TRUE(reference.build(QM_SAMPLE_SUBS, 1.0, drawnTextPx(kInitialFontPx, c.h),
                                    drawnTextPx(kInitialNextFontPx, c.h), kShowNext, kFreezeNext,
                                    kCountdown, kBackdrop, c.w, c.h, overlay, ow, oh, ox, oy));
        std::vector<std::uint8_t> expected = pixels_;
        blendOverlayIntoFrame(expected.data(), c.w, c.h, c.w * 4, overlay.data(), ow, oh, ox, oy,
                              1.0f);
        EXPECT_TRUE(testpixels::samePixels(out, expected, c.w))
            << "overlay " << ow << "x" << oh << " at " << ox << "," << oy;
        EXPECT_GT(oh, c.h / 40) << "text sized for the full frame";

        hub::HubFrame f;
        // `last` is carried from case to case, so each read has to find a newer frame. The hub's
        // picture is compared with the input and not with `out`: the companion gets it without the
        // drawn subtitles.
        ASSERT_TRUE(companion.readNewest(last, f));
        EXPECT_EQ(f.width, (c.w + c.k - 1) / c.k);
        EXPECT_EQ(f.height, (c.h + c.k - 1) / c.k);
        EXPECT_TRUE(testpixels::samePixels(f.rgba, hubPicture(pixels_, c.w, c.h, c.k),
                                           (c.w + c.k - 1) / c.k));
    }
    EXPECT_EQ(bridge_->frameOutcomes().oversizeFrames, 0u);
    EXPECT_EQ(bridge_->frameOutcomes().drops, 0u);
}

TEST_F(FramePipelineTest, PicturesOnlyWithoutSubtitlesKeepTheirBytes) {
    // The output copy and the hub copy alone, for odd sizes and strides too.
    const struct {
        // `stride` is in bytes and may exceed the 4 x w a row needs: 13 pixels take 52 of 64
        // bytes, leaving 12 of padding that must show up in neither copy.
        int w, h, stride, k;
    } cases[] = {{1, 1, 4, 1},
                 {13, 7, 64, 1},
                 {1921, 1081, 1921 * 4 + 12, 2},
                 {4097, 3, 16388, 1},
                 // Blocks of 3 x 3 and 4 x 4 with a narrower last column and a
                 // shorter last band.
                 {5123, 2881, 5123 * 4 + 20, 3},
                 {7678, 4318, 7678 * 4 + 20, 4}};
    hub::HubReader companion;
    ASSERT_TRUE(companion.open(hub::segmentName()));
    unsigned last = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const std::vector<std::uint8_t> tight = patterned(c.w, c.h);
        // Holds references to this iteration's `c` and `tight`, so no frame may be requested
        // through it once the iteration is over.
        makeInput = [&c, &tight] {
            auto* f = new StandInFrame(c.w, c.h, kFourccRGBA, c.stride);
            for (int y = 0; y < c.h; ++y)
                std::memcpy(f->pixels().data() + static_cast<std::size_t>(y) * c.stride,
                            tight.data() + static_cast<std::size_t>(y) * c.w * 4,
                            static_cast<std::size_t>(c.w) * 4);
            return f;
        };
        // `frame` strips the padding of the answer's rows, so the result compares directly with
        // the tight picture whatever the stride.
        EXPECT_TRUE(testpixels::samePixels(frame(2.0), tight, c.w));
        hub::HubFrame f;
        ASSERT_TRUE(companion.readNewest(last, f));
        EXPECT_TRUE(testpixels::samePixels(f.rgba, hubPicture(tight, c.w, c.h, c.k),
                                           (c.w + c.k - 1) / c.k));
    }
}

TEST_F(FramePipelineTest, CloseEndsTheCallbacksAndReopenRegisters) {
    EXPECT_FALSE(frame(0.0).empty());
    bridge_->requestClose();
    EXPECT_FALSE(bridge_->videoActive());
    EXPECT_EQ(StandInVideo::instance().current(), nullptr) << "the processor was deleted";
    bridge_->requestClose();  // a second close changes nothing

    ASSERT_TRUE(bridge_->ensureVideo(&effect_, &standin::StandInHost::callback));
    // Closing deleted the old processor, which left `processor_` dangling. It has to be fetched
    // again before the next frame.
    processor_ = StandInVideo::instance().current();
    ASSERT_NE(processor_, nullptr);
    EXPECT_TRUE(bridge_->videoActive());
    EXPECT_FALSE(frame(0.04).empty());
    EXPECT_TRUE(bridge_->ensureVideo(&effect_, &standin::StandInHost::callback))
        << "running: nothing new";
    // The same pointer shows that the repeated call kept the running processor and did not
    // register a second one.
    EXPECT_EQ(StandInVideo::instance().current(), processor_);
}

TEST(FrameScale, SmallestWholeFactorThatFitsTheHub) {
    // A scaled picture may have up to 2073600 pixels, whatever its shape, with both sides rounded
    // up. 1920 x 1080 fits exactly and 1921 x 1080 needs 2; 3842 x 2160 halves to 1921 x 1080,
    // still too many, so it needs 3. 8192 x 8192 gives 1639 x 1639 at 5, too large, and 1366 x
    // 1366 at 6.
    const struct {
        int w, h, k;
    } cases[] = {{1920, 1080, 1}, {1080, 1920, 1}, {2073600, 1, 1}, {1921, 1080, 2},
                 {3840, 2160, 2}, {3842, 2160, 3}, {7680, 4320, 4}, {8192, 8192, 6},
                 {1, 8192, 1},    {0, 10, 0},      {10, -1, 0}};
    // A zero or negative side yields 0, which is no usable factor, so a caller has to rule it out
    // before dividing by the result.
    for (const auto& c : cases) EXPECT_EQ(hub::frameScaleFor(c.w, c.h), c.k) << c.w << "x" << c.h;
}

}  // namespace
