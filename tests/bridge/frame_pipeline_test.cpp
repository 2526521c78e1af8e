// The frame pipeline through the stand-in's video engine: the processor the
// bridge creates, frames with the host's layouts, counters of every outcome.

#include <sys/mman.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/callback_gate.h"
#include "bridge/video_bridge.h"
#include "host/plugin_params.h"
#include "hub/hub_layout.h"
#include "hub/hub_reader.h"
#include "hub/overlay.h"
#include "standin/project.h"
#include "standin/standin_host.h"
#include "standin/video_host.h"
#include "support/fake_clock.h"
#include "support/log_tail.h"
#include "support/test_seams.h"

namespace {

using standin::StandInFrame;
using standin::StandInVideo;

constexpr int kW = 64;
constexpr int kH = 36;

std::vector<std::uint8_t> picture(int w, int h) {
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = 10;
        bgra[i + 1] = 20;
        bgra[i + 2] = 30;
        bgra[i + 3] = 40;
    }
    return bgra;
}

class FramePipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        testseam::unlinkSegment();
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
        testseam::unlinkSegment();
    }
    // Runs one frame and gives the answer back to the host as REAPER does.
    std::vector<std::uint8_t> frame(double t, IVideoFrame** seen = nullptr) {
        IVideoFrame* out = processor_->renderFrame(t, 25.0);
        if (seen != nullptr) *seen = out;
        if (out == nullptr) return {};
        std::vector<std::uint8_t> rows;
        for (int y = 0; y < out->get_h(); ++y) {
            const auto* row =
                reinterpret_cast<const std::uint8_t*>(out->get_bits()) + y * out->get_rowspan();
            rows.insert(rows.end(), row, row + out->get_w() * 4);
        }
        out->Release();
        return rows;
    }

    // The plug-in's own subtitles from the sample file on 1280 x 720 pictures.
    void drawFromSampleFile(float subtitleScreen) {
        bridge_->setParam(kParamSubtitles, 1.0f);
        bridge_->setParam(kParamSubtitleSource, 1.0f);
        bridge_->setParam(kParamSubtitleScreen, subtitleScreen);
        bridge_->setSubtitlePath(QM_SAMPLE_SUBS);
        pixels_ = picture(1280, 720);
        makeInput = [this] { return standin::makeInputFrame(pixels_.data(), 1280, 720); };
    }

    AEffect effect_{};
    std::vector<std::uint8_t> pixels_ = picture(kW, kH);
    std::function<IVideoFrame*()> makeInput;
    std::function<IVideoFrame*(int)> input_;
    std::unique_ptr<VideoBridge> bridge_;
    standin::StandInProcessor* processor_ = nullptr;
};

TEST_F(FramePipelineTest, CopiesThePictureAndPublishesTheSwizzledFrame) {
    bridge_->setParam(kParamFontSize, 1.0f);
    bridge_->setParam(kParamNextSub, 0.7f);
    EXPECT_EQ(frame(2.5), pixels_);
    EXPECT_EQ(bridge_->framesOut(), 1u);
    const VideoFrameStats s = bridge_->frameStats();
    EXPECT_EQ(s.acquired, 1u);
    EXPECT_EQ(s.released, 1u);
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
    ASSERT_EQ(f.rgba.size(), pixels_.size());
    EXPECT_EQ(f.rgba[0], 30);
    EXPECT_EQ(f.rgba[1], 20);
    EXPECT_EQ(f.rgba[2], 10);
    EXPECT_EQ(f.rgba[3], 40);
}

TEST_F(FramePipelineTest, RefusedInputsAreCountedAndReleased) {
    const struct {
        const char* what;
        int w, h, format, rowspan;
        bool oversize;
    } cases[] = {
        {"too wide", 1921, 1080, kFourccRGBA, 1921 * 4, true},
        {"too tall", 1920, 1081, kFourccRGBA, 1920 * 4, true},
        {"other format", 16, 16, kFourccYV12, 64, false},
        {"stride one byte short", 16, 16, kFourccRGBA, 63, false},
        {"no rows", 16, 0, kFourccRGBA, 64, false},
    };
    std::uint64_t oversize = 0, invalid = 0;
    for (const auto& c : cases) {
        makeInput = [&c] { return new StandInFrame(c.w, c.h, c.format, c.rowspan); };
        IVideoFrame* answer = nullptr;
        frame(1.0, &answer);
        EXPECT_EQ(answer, nullptr) << c.what;
        (c.oversize ? oversize : invalid) += 1;
        EXPECT_EQ(bridge_->frameOutcomes().oversizeFrames, oversize) << c.what;
        EXPECT_EQ(bridge_->frameOutcomes().invalidFrames, invalid) << c.what;
        EXPECT_EQ(bridge_->frameStats().outstanding, 0u) << c.what;
    }
    // Exactly 4 x width is enough; 1920 x 1080 is allowed.
    makeInput = [] { return new StandInFrame(16, 16, kFourccRGBA, 64); };
    EXPECT_EQ(frame(1.0).size(), 16u * 16u * 4u);
    makeInput = [] { return new StandInFrame(1920, 1080, kFourccRGBA, 1920 * 4); };
    EXPECT_EQ(frame(1.0).size(), 1920u * 1080u * 4u);

    makeInput = [] { return nullptr; };
    frame(1.0);
    EXPECT_EQ(bridge_->frameOutcomes().nullFrames, 1u);
}

TEST_F(FramePipelineTest, AHostThatThrowsIsCountedAndAnsweredWithNothing) {
    makeInput = []() -> IVideoFrame* { throw std::runtime_error("host failure"); };
    IVideoFrame* answer = nullptr;
    frame(1.0, &answer);
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(bridge_->frameOutcomes().exceptions, 1u);
    makeInput = nullptr;
    EXPECT_EQ(frame(1.04), pixels_) << "the instance stays usable";
}

// An output frame whose host throws: the frame still goes back to the host.
class ThrowingFrame final : public IVideoFrame {
public:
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
    int get_rowspan() override { throw std::runtime_error("host failure"); }
    void resize_img(int, int, int) override {}

private:
    ~ThrowingFrame() override = default;
    int& released_;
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
    EXPECT_EQ(released, 1) << "the new frame was released, not leaked";
    EXPECT_EQ(bridge_->frameOutcomes().exceptions, 1u);
    processor_->makeNewFrame = nullptr;
}

TEST_F(FramePipelineTest, NoOutputFrameGivesTheInputBack) {
    processor_->refuseNewFrames = true;
    IVideoFrame* answer = nullptr;
    EXPECT_EQ(frame(1.0, &answer), pixels_);
    EXPECT_NE(answer, nullptr);
    EXPECT_EQ(bridge_->frameOutcomes().outputFailures, 1u);
    EXPECT_EQ(bridge_->frameStats().returned, 1u);
}

TEST_F(FramePipelineTest, OwnSubtitlesFromTheFirstFrameWithoutACompanion) {
    // A left-over segment holds some heartbeat; it is no sign of a companion.
    hub::HubReader stale;
    ASSERT_TRUE(stale.open(hub::segmentName()));
    for (int i = 0; i < 5; ++i) stale.beat();
    bridge_->setParam(kParamSubtitles, 1.0f);
    bridge_->setParam(kParamSubtitleSource, 1.0f);
    bridge_->setSubtitlePath(QM_SAMPLE_SUBS);
    pixels_ = picture(1280, 720);
    makeInput = [this] { return standin::makeInputFrame(pixels_.data(), 1280, 720); };
    const LogTail log(qmlog::captureLogPath());
    const std::vector<std::uint8_t> out = frame(1.0);
    ASSERT_EQ(out.size(), pixels_.size());
    EXPECT_NE(out, pixels_) << "the very first frame carries the plug-in's subtitles";
    EXPECT_EQ(bridge_->frameOutcomes().selfDrawn, 1u);
    EXPECT_EQ(log.countStartingWith("[selfdraw] свой оверлей "), 1) << log.text();
    EXPECT_NE(log.text().find(" t=1.000 main=27 next=13\n"), std::string::npos) << log.text();
}

TEST_F(FramePipelineTest, SubtitlesFromTheProjectsRegions) {
    standin::StandInProject::instance().clear();
    standin::StandInProject::instance().install();
    VideoBridge::installReaperApi(&standin::StandInHost::callback);
    standin::StandInProject::instance().addRegion(0.5, 3.0, "Регион один");
    bridge_->pollRegions();
    ASSERT_EQ(bridge_->regionCuesSnapshot().size(), 1u);
    bridge_->setParam(kParamSubtitles, 1.0f);  // the source stays at its initial "Regions"
    pixels_ = picture(1280, 720);
    makeInput = [this] { return standin::makeInputFrame(pixels_.data(), 1280, 720); };
    EXPECT_NE(frame(1.0), pixels_);
    EXPECT_EQ(frame(3.5), pixels_) << "after the region nothing is drawn";
    EXPECT_EQ(bridge_->frameOutcomes().selfDrawn, 1u);
    EXPECT_EQ(bridge_->frameOutcomes().selfDrawMisses, 1u);
}

TEST_F(FramePipelineTest, BeatingCompanionTakesThePluginWindowOnly) {
    drawFromSampleFile(0.2f);
    hub::HubReader companion;
    ASSERT_TRUE(companion.open(hub::segmentName()));

    EXPECT_NE(frame(1.0), pixels_) << "no change of the beat yet: the plug-in draws";
    companion.beat();
    IVideoFrame* answer = nullptr;
    EXPECT_EQ(frame(1.04, &answer), pixels_) << "a changing beat: REAPER gets its own picture";
    EXPECT_EQ(bridge_->frameStats().returned, 1u);

    bridge_->setParam(kParamSubtitleScreen, 0.5f);
    companion.beat();
    EXPECT_EQ(frame(1.08), pixels_)
        << "REAPER's window: a copy, without the plug-in's own subtitles";
    EXPECT_EQ(bridge_->frameStats().returned, 1u) << "a copy, not the input itself";
    EXPECT_EQ(bridge_->frameOutcomes().selfDrawn, 1u)
        << "the companion draws; the plug-in does not";
}

TEST_F(FramePipelineTest, CompanionOverlayIsBlendedInsideItsSpan) {
    hub::OverlayPublisher publisher;
    ASSERT_TRUE(publisher.open(hub::segmentName()));
    std::vector<std::uint8_t> red(4 * 2 * 4);
    for (std::size_t i = 0; i < red.size(); i += 4) {
        red[i] = 255;
        red[i + 3] = 255;
    }
    ASSERT_TRUE(publisher.publish(red.data(), 4, 2, 2.0, 3.0, 30, 5, 6));
    const LogTail log(qmlog::captureLogPath());
    const struct {
        double t;
        bool blended;
    } cases[] = {{1.99, false}, {2.0, true}, {2.5, true}, {3.0, true}, {3.01, false}};
    std::uint64_t blends = 0, misses = 0;
    for (const auto& c : cases) {
        const std::vector<std::uint8_t> out = frame(c.t);
        ASSERT_EQ(out.size(), pixels_.size());
        const std::size_t at = (6u * kW + 5u) * 4u;  // the overlay's top-left pixel in the frame
        if (c.blended) {
            EXPECT_EQ(out[at], 0) << c.t;
            EXPECT_EQ(out[at + 2], 255) << c.t << ": overlay red lands in the frame's red byte";
            EXPECT_EQ(out[at + 3], 255) << c.t;
            ++blends;
        } else {
            EXPECT_EQ(out, pixels_) << c.t;
            ++misses;
        }
        EXPECT_EQ(out[(6u * kW + 9u) * 4u], 10) << "right of the overlay nothing changes";
    }
    EXPECT_EQ(bridge_->frameOutcomes().blended, blends);
    EXPECT_EQ(bridge_->frameOutcomes().gateMisses, misses);
    EXPECT_TRUE(log.has(
        "[vst] gate miss #1 frameT=1.990 span=[2.000..3.000] (до начала -0.010, за концом -1.010)"))
        << log.text();
    EXPECT_TRUE(log.has("[vst] blended #1 64x36 subs=4x2 at (5,6) fontPx=30 t=2.000"))
        << log.text();
}

TEST_F(FramePipelineTest, CompanionInAnotherProcessAndItsSilence) {
    FakeClock clock;  // the companion's beats come in real time; its silence is stepped
    drawFromSampleFile(0.2f);
    EXPECT_NE(frame(1.0), pixels_);

    // The companion: another process that beats every 20 ms for a second.
    const pid_t companion = ::fork();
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
    EXPECT_EQ(frame(1.04), pixels_) << "a beating companion owns the subtitles";
    int status = 0;
    ::waitpid(companion, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(frame(1.08), pixels_) << "silent for less than 3 s: still present";
    clock.advance(3000);
    EXPECT_EQ(frame(1.10), pixels_) << "silent for exactly 3 s: still present";
    clock.advance(1);
    EXPECT_NE(frame(1.12), pixels_) << "silent for more than 3 s: the plug-in draws again";
}

TEST_F(FramePipelineTest, CloseEndsTheCallbacksAndReopenRegisters) {
    EXPECT_FALSE(frame(0.0).empty());
    bridge_->requestClose();
    EXPECT_FALSE(bridge_->videoActive());
    EXPECT_EQ(StandInVideo::instance().current(), nullptr) << "the processor was deleted";
    bridge_->requestClose();  // a second close changes nothing

    ASSERT_TRUE(bridge_->ensureVideo(&effect_, &standin::StandInHost::callback));
    processor_ = StandInVideo::instance().current();
    ASSERT_NE(processor_, nullptr);
    EXPECT_TRUE(bridge_->videoActive());
    EXPECT_FALSE(frame(0.04).empty());
    EXPECT_TRUE(bridge_->ensureVideo(&effect_, &standin::StandInHost::callback))
        << "running: nothing new";
    EXPECT_EQ(StandInVideo::instance().current(), processor_);
}

TEST(VideoCallbackGateTest, LeasesAndPhases) {
    VideoCallbackGate gate;
    VideoCallbackGate::Lease lease;
    EXPECT_FALSE(gate.tryAcquire(lease)) << "a new gate is closed";
    gate.reopen();
    ASSERT_TRUE(gate.tryAcquire(lease));
    EXPECT_FALSE(gate.tryAcquire(lease)) << "one lease holds one admission";
    VideoCallbackGate::Lease second;
    ASSERT_TRUE(gate.tryAcquire(second));
    EXPECT_EQ(gate.activeCallbacks(), 2u);
    EXPECT_EQ(gate.requestClose(), 2);
    EXPECT_EQ(gate.requestClose(), 1);
    EXPECT_FALSE(gate.isAccepting());
    VideoCallbackGate::Lease third;
    EXPECT_FALSE(gate.tryAcquire(third));
    lease.reset();
    EXPECT_EQ(gate.activeCallbacks(), 1u);
    VideoCallbackGate::Lease moved(std::move(second));
    EXPECT_FALSE(second.holds());
    moved.reset();
    EXPECT_EQ(gate.activeCallbacks(), 0u);
    EXPECT_TRUE(gate.waitForIdle());
    gate.reopen();
    EXPECT_TRUE(gate.isAccepting());
}

}  // namespace
