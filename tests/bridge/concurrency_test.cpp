// Frames on a video thread while the UI thread closes and reopens the video
// side, thousands of times; run under ThreadSanitizer as well. After every run
// a drained close finds every host frame released or handed back.

#include <sys/mman.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/video_bridge.h"
#include "host/plugin_params.h"
#include "standin/standin_host.h"
#include "standin/video_host.h"
#include "support/test_seams.h"

namespace {

using standin::StandInVideo;

constexpr int kW = 32;
constexpr int kH = 18;

class ConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        testseam::unlinkSegment();
        StandInVideo::instance().install();
        StandInVideo::instance().setInputSource([this](int index) -> IVideoFrame* {
            if (index != -1 && index != 0) return nullptr;
            return standin::makeInputFrame(pixels_.data(), kW, kH);
        });
    }
    void TearDown() override { testseam::unlinkSegment(); }

    // A video thread rendering every live processor until stopped.
    void startVideoThread() {
        video_ = std::thread([this] {
            double t = 0;
            while (!stop_.load()) {
                StandInVideo::instance().renderEach(t, 25.0, [this](IVideoFrame* f) {
                    answers_.fetch_add(1);
                    f->Release();
                });
                t += 0.04;
                if (t > 100) t = 0;
            }
        });
    }
    void stopVideoThread() {
        stop_ = true;
        if (video_.joinable()) video_.join();
    }

    std::vector<std::uint8_t> pixels_ = std::vector<std::uint8_t>(kW * kH * 4, 128);
    std::thread video_;
    std::atomic<bool> stop_{false};
    std::atomic<long> answers_{0};
    AEffect effect_{};
};

TEST_F(ConcurrencyTest, CloseAndReopenWhileFramesRun) {
    VideoBridge bridge;
    bridge.setParam(kParamSubtitles, 0.0f);
    startVideoThread();
    for (int cycle = 0; cycle < 2000; ++cycle) {
        ASSERT_TRUE(bridge.ensureVideo(&effect_, &standin::StandInHost::callback));
        StandInVideo::instance().activatePending();
        if (cycle % 7 == 0) std::this_thread::yield();
        bridge.requestClose();
        if (cycle % 3 == 0) bridge.requestClose();  // a second close changes nothing
    }
    // Let frames run into one last open period too.
    ASSERT_TRUE(bridge.ensureVideo(&effect_, &standin::StandInHost::callback));
    StandInVideo::instance().activatePending();
    while (answers_.load() < 20) std::this_thread::yield();
    bridge.requestClose();
    stopVideoThread();
    EXPECT_TRUE(bridge.waitForCallbacks());
    EXPECT_GT(bridge.framesOut(), 0u);
    const VideoFrameStats s = bridge.frameStats();
    EXPECT_EQ(s.outstanding, 0u);
    EXPECT_EQ(s.acquired, s.released + s.returned);
    const auto o = bridge.frameOutcomes();
    EXPECT_EQ(o.late, o.passthrough + o.lateFailures);
    RecordProperty("late", static_cast<int>(o.late));
    RecordProperty("frames", static_cast<int>(bridge.framesOut()));
    EXPECT_EQ(standin::StandInFrame::liveFrames(), 0);
    EXPECT_EQ(StandInVideo::instance().created(), StandInVideo::instance().destroyed());
}

TEST_F(ConcurrencyTest, LateCallbacksAfterCloseFindNothing) {
    VideoBridge bridge;
    ASSERT_TRUE(bridge.ensureVideo(&effect_, &standin::StandInHost::callback));
    IREAPERVideoProcessor* old = StandInVideo::instance().current();
    ASSERT_NE(old, nullptr);
    bridge.requestClose();
    // The host calls the old callback once more, with its (now deleted) processor
    // as the key: the registry no longer knows it; nothing is touched.
    EXPECT_EQ(VideoBridge::staticVideoFrame(old, nullptr, 0, 1.0, 25.0, 0), nullptr);
    bridge.requestClose();
    EXPECT_EQ(VideoBridge::staticVideoFrame(old, nullptr, 0, 1.0, 25.0, 0), nullptr);
    EXPECT_EQ(VideoBridge::staticVideoFrame(nullptr, nullptr, 0, 1.0, 25.0, 0), nullptr);
    EXPECT_TRUE(bridge.waitForCallbacks());
    EXPECT_EQ(bridge.framesOut(), 0u);
}

TEST_F(ConcurrencyTest, TwoInstancesShareTheVideoThread) {
    VideoBridge first;
    VideoBridge second;
    first.setParam(kParamSubtitles, 0.0f);
    second.setParam(kParamSubtitles, 0.0f);
    ASSERT_TRUE(first.ensureVideo(&effect_, &standin::StandInHost::callback));
    ASSERT_TRUE(second.ensureVideo(&effect_, &standin::StandInHost::callback));
    StandInVideo::instance().activatePending();
    startVideoThread();
    for (int cycle = 0; cycle < 500; ++cycle) {
        first.requestClose();
        ASSERT_TRUE(first.ensureVideo(&effect_, &standin::StandInHost::callback));
        StandInVideo::instance().activatePending();
    }
    while (second.framesOut() < 50) std::this_thread::yield();
    stopVideoThread();
    first.requestClose();
    second.requestClose();
    EXPECT_TRUE(first.waitForCallbacks());
    EXPECT_TRUE(second.waitForCallbacks());
    EXPECT_GT(second.framesOut(), 0u);
    EXPECT_EQ(standin::StandInFrame::liveFrames(), 0);
}

}  // namespace
