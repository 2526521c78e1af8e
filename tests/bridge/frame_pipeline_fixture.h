#pragma once
// The bridge's frame pipeline through the stand-in's video engine: the
// processor the bridge creates, frames with the host's layouts.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/frame_test_support.h"
#include "bridge/video_bridge.h"
#include "host/plugin_params.h"
#include "hub/hub_layout.h"
#include "hub/overlay.h"
#include "standin/standin_host.h"
#include "standin/video_host.h"
#include "support/pixel_compare.h"
#include "support/test_seams.h"

namespace frametest {

using standin::StandInFrame;
using standin::StandInVideo;

constexpr int kW = 64;
constexpr int kH = 36;

// The overlay builder's switches as a new instance has them, in its order.
constexpr bool kShowNext = kInitialParams[kParamNextSub] >= kSwitchOn;
constexpr bool kFreezeNext = kInitialParams[kParamFreezeNext] >= kSwitchOn;
constexpr bool kCountdown = kInitialParams[kParamCountdown] >= kSwitchOn;
constexpr bool kBackdrop = kInitialParams[kParamBackdrop] >= kSwitchOn;

// The companion publishing an opaque red overlay of w x h at (x, y) of the
// hub's picture, shown over [start, end] (font size 30).
inline bool publishRed(hub::OverlayPublisher& publisher, int w, int h, double start, double end,
                       int x, int y) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = 255;
        rgba[i + 3] = 255;
    }
    return publisher.open(hub::segmentName()) &&
           publisher.publish(rgba.data(), w, h, start, end, 30, x, y);
}

class FramePipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        testseam::unlinkSegment();
        // A path set here must be parsed before the next frame, however slow the machine.
        setParseWaitForTesting(kSlowMachineParseWaitMs);
        StandInVideo::instance().install();
        input_ = [this](int index) -> IVideoFrame* {
            if (index != -1 && index != 0) return nullptr;
            return makeInput ? makeInput() : standin::makeInputFrame(pixels_.data(), kW, kH);
        };
        StandInVideo::instance().setInputSource([this](int index) { return input_(index); });
        effect_.object = nullptr;
        bridge_ = std::make_unique<VideoBridge>();
        bridge_->setParam(kParamSubtitles, 0.0f);  // pictures only, unless a test asks
        ASSERT_TRUE(bridge_->ensureVideo(&effect_, &standin::StandInHost::callback));
        processor_ = StandInVideo::instance().current();
        ASSERT_NE(processor_, nullptr);
    }
    void TearDown() override {
        bridge_->requestClose();
        EXPECT_TRUE(bridge_->waitForCallbacks()) << "every host frame released or handed back";
        EXPECT_EQ(StandInFrame::liveFrames(), 0) << "frames leaked";
        setParseWaitForTesting(0);
        testseam::unlinkSegment();
    }
    // Runs one frame and gives the answer back to the host as REAPER does.
    std::vector<std::uint8_t> frame(double t, IVideoFrame** seen = nullptr) {
        return renderFrame(processor_, t, seen);
    }

    // The frame is the input picture unchanged.
    ::testing::AssertionResult isPicture(const std::vector<std::uint8_t>& f) const {
        return testpixels::samePixels(f, pixels_, pictureW_);
    }

    // Input frames of w x h tight rows holding `bgra` from now on.
    void usePicture(std::vector<std::uint8_t> bgra, int w, int h) {
        pixels_ = std::move(bgra);
        pictureW_ = w;
        makeInput = [this, w, h] { return standin::makeInputFrame(pixels_.data(), w, h); };
    }

    // The plug-in's own subtitles from the sample file on 1280 x 720 pictures.
    void drawFromSampleFile(float subtitleScreen) {
        bridge_->setParam(kParamSubtitles, 1.0f);
        bridge_->setParam(kParamSubtitleSource, 1.0f);
        bridge_->setParam(kParamSubtitleScreen, subtitleScreen);
        bridge_->setSubtitlePath(QM_SAMPLE_SUBS);
        usePicture(picture(1280, 720), 1280, 720);
    }

    AEffect effect_{};
    std::vector<std::uint8_t> pixels_ = picture(kW, kH);
    int pictureW_ = kW;
    std::function<IVideoFrame*()> makeInput;
    std::function<IVideoFrame*(int)> input_;
    std::unique_ptr<VideoBridge> bridge_;
    standin::StandInProcessor* processor_ = nullptr;
};

}  // namespace frametest
