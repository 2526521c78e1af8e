// The frame pipeline through the stand-in's video engine: the processor the
// bridge creates, frames with the host's layouts, counters of every outcome.

#include <sys/mman.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "base/cpu_features.h"
#include "bridge/callback_gate.h"
#include "bridge/overlay_upscale.h"
#include "bridge/video_bridge.h"
#include "host/plugin_params.h"
#include "hub/hub_layout.h"
#include "hub/hub_reader.h"
#include "hub/hub_test_support.h"
#include "hub/hub_writer.h"
#include "hub/overlay.h"
#include "hub/overlay_blend.h"
#include "pixels/kernels.h"
#include "regions/region_cues.h"
#include "render/subtitle_self_draw.h"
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

// The companion publishing an opaque red overlay of w x h at (x, y) of the
// hub's picture, shown over [start, end] (font size 30).
bool publishRed(hub::OverlayPublisher& publisher, int w, int h, double start, double end, int x,
                int y) {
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

    // Input frames of w x h tight rows holding `bgra` from now on.
    void usePicture(std::vector<std::uint8_t> bgra, int w, int h) {
        pixels_ = std::move(bgra);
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
        {"too wide", 8193, 16, kFourccRGBA, 8193 * 4, true},
        {"too tall", 16, 8193, kFourccRGBA, 16 * 4, true},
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
    // Exactly 4 x width is enough; 1920 x 1080 and 8192 x 8192 are allowed.
    makeInput = [] { return new StandInFrame(16, 16, kFourccRGBA, 64); };
    EXPECT_EQ(frame(1.0).size(), 16u * 16u * 4u);
    makeInput = [] { return new StandInFrame(1920, 1080, kFourccRGBA, 1920 * 4); };
    EXPECT_EQ(frame(1.0).size(), 1920u * 1080u * 4u);
    makeInput = [] { return new StandInFrame(8192, 8192, kFourccRGBA, 8192 * 4); };
    EXPECT_EQ(frame(1.0).size(), 8192u * 8192u * 4u);
    EXPECT_EQ(bridge_->frameOutcomes().oversizeFrames, oversize);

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
    usePicture(picture(1280, 720), 1280, 720);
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
    usePicture(picture(1280, 720), 1280, 720);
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
    ASSERT_TRUE(publishRed(publisher, 4, 2, 2.0, 3.0, 5, 6));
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

// A companion of this user sizing the segment for itself (an older one, say)
// while REAPER renders: every frame still comes back with its picture, the
// hub is left alone while it is short, and publishing goes on once it is
// whole again.
TEST_F(FramePipelineTest, ShrunkHubSegmentIsSurvived) {
    hub::OverlayPublisher publisher;
    ASSERT_TRUE(publishRed(publisher, 4, 2, 0.0, 100.0, 5, 6));  // not read yet
    const LogTail log(qmlog::captureLogPath());
    const std::string name = hub::segmentName();
    ASSERT_TRUE(hubtest::resizeObject(name, 4096));
    for (double t : {1.0, 1.04, 1.08}) EXPECT_EQ(frame(t), pixels_) << t;
    EXPECT_EQ(bridge_->frameOutcomes().drops, 3u);
    EXPECT_EQ(bridge_->frameOutcomes().blended, 0u) << "the overlay region lay past the end";
    EXPECT_EQ(log.countStartingWith("[hub] segment /" + name + " shrank to 4096 bytes"), 1)
        << log.text();

    ASSERT_TRUE(hubtest::resizeObject(name, hub::kSegmentSize));
    EXPECT_EQ(frame(1.12), pixels_);
    EXPECT_EQ(bridge_->frameOutcomes().drops, 3u);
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

// A picture whose every byte differs from its neighbours', so block means
// and swapped channels show.
std::vector<std::uint8_t> patterned(int w, int h) {
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 7 + y * 3);
            p[1] = static_cast<std::uint8_t>(x * 13 + y * 29);
            p[2] = static_cast<std::uint8_t>((x ^ y) * 5);
            p[3] = static_cast<std::uint8_t>(200 + (x + y) % 50);
        }
    }
    return bgra;
}

// The hub's picture as the companion should see it: RGBA, each pixel the
// rounded mean of its k x k block (edge blocks: of the pixels they have).
std::vector<std::uint8_t> hubPicture(const std::vector<std::uint8_t>& bgra, int w, int h, int k) {
    const int hw = (w + k - 1) / k, hh = (h + k - 1) / k;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(hw) * hh * 4);
    for (int by = 0; by < hh; ++by) {
        for (int bx = 0; bx < hw; ++bx) {
            for (int c = 0; c < 4; ++c) {
                unsigned sum = 0, n = 0;
                for (int y = by * k; y < std::min(h, by * k + k); ++y) {
                    for (int x = bx * k; x < std::min(w, bx * k + k); ++x, ++n)
                        sum += bgra[(static_cast<std::size_t>(y) * w + x) * 4 + c];
                }
                const int to = c == 3 ? 3 : 2 - c;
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
        ASSERT_TRUE(reference.build(QM_SAMPLE_SUBS, 1.0, drawnTextPx(kInitialFontPx, c.h),
                                    drawnTextPx(kInitialNextFontPx, c.h), false, true, true, true,
                                    c.w, c.h, overlay, ow, oh, ox, oy));
        std::vector<std::uint8_t> expected = pixels_;
        blendOverlayIntoFrame(expected.data(), c.w, c.h, c.w * 4, overlay.data(), ow, oh, ox, oy,
                              1.0f);
        EXPECT_TRUE(out == expected) << "overlay " << ow << "x" << oh << " at " << ox << "," << oy;
        EXPECT_GT(oh, c.h / 40) << "text sized for the full frame";

        hub::HubFrame f;
        ASSERT_TRUE(companion.readNewest(last, f));
        EXPECT_EQ(f.width, (c.w + c.k - 1) / c.k);
        EXPECT_EQ(f.height, (c.h + c.k - 1) / c.k);
        EXPECT_TRUE(f.rgba == hubPicture(pixels_, c.w, c.h, c.k));
    }
    EXPECT_EQ(bridge_->frameOutcomes().oversizeFrames, 0u);
    EXPECT_EQ(bridge_->frameOutcomes().drops, 0u);
}

// The own subtitles' overlay is redrawn into the same buffer: a new picture
// of the same size and place, its letters moved along the box, must not be
// blended by what was found in the last one.
TEST_F(FramePipelineTest, OwnSubtitlesRedrawnInPlaceGiveTheNewPicturesBytes) {
    standin::StandInProject::instance().clear();
    standin::StandInProject::instance().install();
    VideoBridge::installReaperApi(&standin::StandInHost::callback);
    const char* texts[] = {"Ш . .", ". Ш .", ". . Ш"};
    for (int i = 0; i < 3; ++i) standin::StandInProject::instance().addRegion(i, i + 1, texts[i]);
    bridge_->pollRegions();
    ASSERT_EQ(bridge_->regionCuesSnapshot().size(), 3u);
    bridge_->setParam(kParamSubtitles, 1.0f);  // the source stays at its initial "Regions"
    usePicture(patterned(1280, 720), 1280, 720);
    int sameSize = 0;
    int lastW = 0, lastH = 0, lastX = 0, lastY = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(texts[i]);
        SubtitleSelfDraw reference;
        std::vector<std::uint8_t> overlay;
        int w = 0, h = 0, x = 0, y = 0;
        ASSERT_TRUE(reference.buildFromCues(bridge_->regionCuesSnapshot(), i + 0.5,
                                            drawnTextPx(kInitialFontPx, 720),
                                            drawnTextPx(kInitialNextFontPx, 720), false, true, true,
                                            true, 1280, 720, overlay, w, h, x, y));
        std::vector<std::uint8_t> expected = pixels_;
        blendOverlayIntoFrame(expected.data(), 1280, 720, 1280 * 4, overlay.data(), w, h, x, y,
                              1.0f);
        EXPECT_TRUE(frame(i + 0.5) == expected);
        if (w == lastW && h == lastH && x == lastX && y == lastY) ++sameSize;
        lastW = w, lastH = h, lastX = x, lastY = y;
    }
    EXPECT_EQ(sameSize, 2) << "each picture the size of the last, at its place";
}

// SubRip time "hh:mm:ss,mmm" for whole milliseconds.
std::string srtTime(int ms) {
    char text[48];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d,%03d", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60, ms % 1000);
    return text;
}

TEST_F(FramePipelineTest, ATenMinuteCueShowsAfterAHundredShortOnesFromRegionsAndFiles) {
    // The sign from 0 to 600 s; one-second lines every two seconds from 1 s,
    // the hundredth ending at 200 s.
    std::string srt = "1\n" + srtTime(0) + " --> " + srtTime(600000) + "\nВывеска\n\n";
    standin::StandInProject::instance().clear();
    standin::StandInProject::instance().install();
    VideoBridge::installReaperApi(&standin::StandInHost::callback);
    standin::StandInProject::instance().addRegion(0, 600, "Вывеска");
    for (int i = 0; i < 100; ++i) {
        const int start = 1000 + 2000 * i;
        srt += std::to_string(i + 2) + "\n" + srtTime(start) + " --> " + srtTime(start + 1000) +
               "\nline " + std::to_string(i) + "\n\n";
        standin::StandInProject::instance().addRegion(start / 1000.0, start / 1000.0 + 1,
                                                      "line " + std::to_string(i));
    }
    char dir[] = "/tmp/qm-long-cue-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/sign.srt";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(srt.data(), 1, srt.size(), file);
    std::fclose(file);

    SubtitleCue sign;
    sign.start = 0;
    sign.end = 600;
    sign.text = "Вывеска";
    SubtitleSelfDraw reference;
    std::vector<std::uint8_t> overlay;
    int w = 0, h = 0, x = 0, y = 0;
    ASSERT_TRUE(reference.buildFromCues({sign}, 200.0, drawnTextPx(kInitialFontPx, 720),
                                        drawnTextPx(kInitialNextFontPx, 720), false, true, true,
                                        true, 1280, 720, overlay, w, h, x, y));
    usePicture(patterned(1280, 720), 1280, 720);
    std::vector<std::uint8_t> expected = pixels_;
    blendOverlayIntoFrame(expected.data(), 1280, 720, 1280 * 4, overlay.data(), w, h, x, y, 1.0f);

    // Past both region throttles: an earlier test in this process may have
    // polled the project moments ago.
    FakeClock clock;
    clock.advance(kRegionPollIntervalMs + 1);
    bridge_->pollRegions();
    ASSERT_EQ(bridge_->regionCuesSnapshot().size(), 101u);
    bridge_->setParam(kParamSubtitles, 1.0f);  // from the regions first
    EXPECT_TRUE(frame(200.0) == expected) << "regions";
    bridge_->setParam(kParamSubtitleSource, 1.0f);
    bridge_->setSubtitlePath(path);
    EXPECT_TRUE(frame(200.0) == expected) << "file";
    EXPECT_EQ(bridge_->frameOutcomes().selfDrawn, 2u);
    ::unlink(path.c_str());
    ::rmdir(dir);
}

TEST_F(FramePipelineTest, PicturesOnlyWithoutSubtitlesKeepTheirBytes) {
    // The output copy and the hub copy alone, for odd sizes and strides too.
    const struct {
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
        makeInput = [&c, &tight] {
            auto* f = new StandInFrame(c.w, c.h, kFourccRGBA, c.stride);
            for (int y = 0; y < c.h; ++y)
                std::memcpy(f->pixels().data() + static_cast<std::size_t>(y) * c.stride,
                            tight.data() + static_cast<std::size_t>(y) * c.w * 4,
                            static_cast<std::size_t>(c.w) * 4);
            return f;
        };
        EXPECT_TRUE(frame(2.0) == tight);
        hub::HubFrame f;
        ASSERT_TRUE(companion.readNewest(last, f));
        EXPECT_TRUE(f.rgba == hubPicture(tight, c.w, c.h, c.k));
    }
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
    const std::vector<int> overlayRed{0, 0, 255, 255}, video{10, 20, 30, 40};
    for (int y = 12; y < 16; ++y) {
        for (int x = 10; x < 18; ++x) EXPECT_EQ(px(x, y), overlayRed) << x << "," << y;
    }
    for (const auto& [x, y] : {std::pair{9, 12}, {18, 12}, {10, 11}, {10, 16}, {5, 6}})
        EXPECT_EQ(px(x, y), video) << x << "," << y << " lies outside the enlarged overlay";
    EXPECT_EQ(bridge_->frameOutcomes().blended, 1u);
}

// The diagnostic pixel near the overlay's top is read where the overlay landed
// in the frame, not at its position in the shrunk picture.
TEST_F(FramePipelineTest, BackdropProbeOnAShrunkHubReadsTheEnlargedOverlay) {
    hub::OverlayPublisher publisher;
    ASSERT_TRUE(publishRed(publisher, 40, 20, 0.0, 10.0, 100, 50));
    usePicture(picture(3840, 2160), 3840, 2160);
    resetBackdropProbeLogForTesting();  // other tests in this process may have used its lines
    const LogTail log(qmlog::captureLogPath());
    ASSERT_FALSE(frame(1.0).empty());
    EXPECT_TRUE(log.has("[vst] backdrop probe: before=B10,G20,R30 after=B0,G0,R255")) << log.text();
}

TEST(FrameScale, SmallestWholeFactorThatFitsTheHub) {
    const struct {
        int w, h, k;
    } cases[] = {{1920, 1080, 1}, {1080, 1920, 1}, {2073600, 1, 1}, {1921, 1080, 2},
                 {3840, 2160, 2}, {3842, 2160, 3}, {7680, 4320, 4}, {8192, 8192, 6},
                 {1, 8192, 1},    {0, 10, 0},      {10, -1, 0}};
    for (const auto& c : cases) EXPECT_EQ(hub::frameScaleFor(c.w, c.h), c.k) << c.w << "x" << c.h;
}

TEST(FrameRows, EveryVectorFormGivesTheScalarBytes) {
    const struct {
        const char* name;
        pixels::SwizzleCopyFn fn;
        bool available;
    } forms[] = {
        {"SSSE3", &pixels::swizzleCopySsse3, cpu::features().ssse3},
        {"AVX2", &pixels::swizzleCopyAvx2, cpu::features().avx2},
        {"AVX-512", &pixels::swizzleCopyAvx512, cpu::features().avx512},
    };
    const std::vector<std::uint8_t> src = patterned(2000, 1);
    for (const auto& form : forms) {
        if (!form.available) {
            std::printf("note: this processor has no %s; that form is not checked here\n",
                        form.name);
            continue;
        }
        // Row lengths around every vector width, hub rows at every 4-byte misalignment.
        for (const int pixels : {1, 3, 4, 7, 8, 15, 16, 17, 31, 33, 64, 65, 100, 1920}) {
            for (std::size_t shift = 0; shift < 64; shift += 4) {
                for (const bool withOut : {false, true}) {
                    const std::size_t bytes = static_cast<std::size_t>(pixels) * 4;
                    std::vector<std::uint8_t> hubWant(bytes + 128, 7), hubGot(bytes + 128, 7);
                    std::vector<std::uint8_t> outWant(bytes + 8, 9), outGot(bytes + 8, 9);
                    pixels::swizzleCopyScalar(src.data(), hubWant.data() + shift,
                                              withOut ? outWant.data() + 4 : nullptr, bytes);
                    form.fn(src.data(), hubGot.data() + shift,
                            withOut ? outGot.data() + 4 : nullptr, bytes);
                    pixels::fenceStreamingStores();
                    ASSERT_EQ(hubGot, hubWant) << form.name << " " << pixels << " px at +" << shift;
                    ASSERT_EQ(outGot, outWant) << form.name << " " << pixels << " px at +" << shift;
                }
            }
        }
    }
    EXPECT_NE(pixels::pixelKernels().swizzleCopy, nullptr);
}

TEST(FrameRows, BlendingWhileCopyingGivesTheCopyThenTheBlend) {
    if (!cpu::features().avx2Fma) GTEST_SKIP() << "this processor has no AVX2 and FMA";
    const std::vector<std::uint8_t> src = patterned(300, 1);
    // Overlay pixels: transparent, opaque, repeated and varied runs.
    std::vector<std::uint8_t> overlay(300 * 4);
    for (std::size_t i = 0; i < overlay.size(); ++i) {
        const std::size_t px = i / 4;
        overlay[i] = static_cast<std::uint8_t>(i % 4 == 3 ? (px < 40    ? 0
                                                             : px < 80  ? 255
                                                             : px < 160 ? 150
                                                                        : px * 37)
                                                          : (px < 160 ? 90 + i % 4 : i * 13));
    }
    const struct {
        int pixels, x0, x1;
    } cases[] = {{300, 0, 300}, {300, 3, 297}, {300, 5, 6},    {300, 17, 17},
                 {64, 9, 64},   {7, 1, 6},     {300, 120, 250}};
    for (const auto& c : cases) {
        for (std::size_t shift = 0; shift < 32; shift += 4) {
            SCOPED_TRACE(testing::Message()
                         << c.pixels << " px, [" << c.x0 << ", " << c.x1 << ") hub at +" << shift);
            const std::size_t bytes = static_cast<std::size_t>(c.pixels) * 4;
            std::vector<std::uint8_t> hubWant(bytes + 64, 7), hubGot(bytes + 64, 7);
            std::vector<std::uint8_t> outWant(bytes, 9), outGot(bytes, 9);
            pixels::swizzleCopyScalar(src.data(), hubWant.data() + shift, outWant.data(), bytes);
            pixels::blendRowScalar(outWant.data() + c.x0 * 4, overlay.data(), c.x1 - c.x0, 1.0f);
            pixels::swizzleCopyBlendAvx2(src.data(), hubGot.data() + shift, outGot.data(), bytes,
                                         overlay.data(), static_cast<std::size_t>(c.x0) * 4,
                                         static_cast<std::size_t>(c.x1) * 4);
            pixels::fenceStreamingStores();
            ASSERT_TRUE(hubGot == hubWant);
            ASSERT_TRUE(outGot == outWant);
        }
    }
}

TEST(OverlayUpscale, SmoothEnlargementAndTheUnscaledBlendByteForByte) {
    OverlayUpscaleScratch scratch;
    // Scale 1 is the plain blend, whatever the overlay holds.
    std::vector<std::uint8_t> overlay(7 * 5 * 4);
    for (std::size_t i = 0; i < overlay.size(); ++i)
        overlay[i] = static_cast<std::uint8_t>(i * 37 + 11);
    std::vector<std::uint8_t> a = patterned(16, 12), b = a;
    blendOverlayUpscaled(a.data(), 16, 12, 64, overlay.data(), 7, 5, -2, 9, 1, scratch);
    blendOverlayIntoFrame(b.data(), 16, 12, 64, overlay.data(), 7, 5, -2, 9, 1.0f);
    EXPECT_EQ(a, b);

    // Black then white, opaque, enlarged 2 times: pixel centres line up,
    // edges clamp: 0, 64 (0.25 of the way), 191, 255.
    const std::uint8_t ramp[] = {0, 0, 0, 255, 255, 255, 255, 255};
    std::vector<std::uint8_t> frame(8 * 2 * 4, 100);
    blendOverlayUpscaled(frame.data(), 8, 2, 32, ramp, 2, 1, 1, 0, 2, scratch);
    const int want[] = {100, 0, 64, 191, 255, 100};
    for (int x = 1; x < 7; ++x) {
        for (int y = 0; y < 2; ++y) {
            EXPECT_EQ(frame[(y * 8 + x) * 4], want[x - 1]) << x << "," << y;
        }
    }
    // White beside transparent: the fading edge stays white, only its alpha falls.
    const std::uint8_t edge[] = {255, 255, 255, 255, 0, 0, 0, 0};
    std::vector<std::uint8_t> black(4 * 1 * 4, 0);
    blendOverlayUpscaled(black.data(), 4, 1, 16, edge, 2, 1, 0, 0, 2, scratch);
    EXPECT_EQ(black[1 * 4], 191) << "255 at alpha 0.75 over black";
    EXPECT_EQ(black[2 * 4], 64) << "255 at alpha 0.25 over black";
    EXPECT_EQ(black[3 * 4], 0) << "fully transparent stays out";

    // Positions from the peer at the ends of int clip to nothing, safely.
    std::vector<std::uint8_t> untouched = frame;
    for (const auto& [x, y] : {std::pair{INT32_MAX, 0},
                               {INT32_MIN, 0},
                               {0, INT32_MAX},
                               {0, INT32_MIN},
                               {INT32_MAX / 2, INT32_MAX / 2}}) {
        blendOverlayUpscaled(frame.data(), 8, 2, 32, ramp, 2, 1, x, y, 4, scratch);
        EXPECT_EQ(frame, untouched) << x << "," << y;
    }
}

// An overlay with fully transparent margins and rows, and partly transparent pixels.
std::vector<std::uint8_t> marginedOverlay(int w, int h, std::uint8_t tint) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4, 0);
    for (int y = 1; y < h - 1; ++y) {
        if (y == h / 2) continue;  // a row with nothing in it
        for (int x = 2 + y % 3; x < w - 3; ++x) {
            std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 11 + tint);
            p[1] = static_cast<std::uint8_t>(y * 23);
            p[2] = tint;
            p[3] = static_cast<std::uint8_t>(x % 4 == 0 ? 0 : (x % 4 == 1 ? 255 : 40 * x + y));
        }
    }
    return rgba;
}

// Blends `overlay` into a padded patterned frame row by row through `prepared`
// (in uneven pieces, as the frame copy hands rows over, from before the first
// row) and expects the bytes of the whole blend.
void expectRowByRowBlend(FrameOverlay& prepared, const std::vector<std::uint8_t>& overlay, int w,
                         int h, int x, int y, int scale, int frameW, int frameH,
                         std::uint64_t version) {
    const int stride = frameW * 4 + 8;
    std::vector<std::uint8_t> want(static_cast<std::size_t>(stride) * frameH);
    for (std::size_t i = 0; i < want.size(); ++i)
        want[i] = static_cast<std::uint8_t>(i * 13 + (i >> 7));
    std::vector<std::uint8_t> got = want;
    OverlayUpscaleScratch scratch;
    blendOverlayUpscaled(want.data(), frameW, frameH, stride, overlay.data(), w, h, x, y, scale,
                         scratch);
    prepared.prepare(overlay.data(), w, h, x, y, scale, frameW, frameH, version);
    for (int row = -2, piece = 1; row < frameH + 3; row += piece, piece = piece % 3 + 1) {
        prepared.prefetchRows(row, row + piece);
        prepared.blendRows(got.data(), stride, row, row + piece);
    }
    EXPECT_TRUE(got == want);
}

TEST(FrameOverlay, RowByRowItGivesTheBytesOfTheWholeBlend) {
    const struct {
        int frameW, frameH, w, h, x, y, scale;
        std::size_t maxKept;
    } cases[] = {
        {40, 30, 19, 9, 3, 4, 1, FrameOverlay::kDefaultMaxKeptBytes},
        {40, 30, 19, 9, -5, 25, 1, FrameOverlay::kDefaultMaxKeptBytes},  // cut by two edges
        {80, 60, 19, 9, 3, 4, 2, FrameOverlay::kDefaultMaxKeptBytes},
        {80, 60, 19, 9, -3, 26, 2, FrameOverlay::kDefaultMaxKeptBytes},
        {81, 61, 19, 9, 7, 1, 3, FrameOverlay::kDefaultMaxKeptBytes},
        {80, 60, 19, 9, 35, -3, 2, FrameOverlay::kDefaultMaxKeptBytes},  // cut right and top
        {80, 60, 19, 9, 3, 4, 2, 64},  // too large to keep: enlarged as blended
        {40, 30, 19, 9, 50, 4, 1, FrameOverlay::kDefaultMaxKeptBytes},  // outside the frame
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.x << "," << c.y << " x"
                                        << c.scale << " max " << c.maxKept);
        const std::vector<std::uint8_t> overlay = marginedOverlay(c.w, c.h, 90);
        FrameOverlay prepared(c.maxKept);
        expectRowByRowBlend(prepared, overlay, c.w, c.h, c.x, c.y, c.scale, c.frameW, c.frameH, 1);
        EXPECT_EQ(prepared.enlargesWhileBlending(), c.maxKept == 64);
    }
}

// Rows of a subtitle box: long runs of one pixel between letters, which are
// blended from a table where the processor pays for it. Runs of every kind:
// grey and not, see-through, opaque, clear inside a row, cut by the frame's
// edges, and more distinct run pixels than are given tables.
std::vector<std::uint8_t> boxRows(int w, int h, std::uint8_t shade) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    const auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                         std::uint8_t a) {
        std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = a;
    };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int kind = y % 6;
            // Letters: grey of varied coverage, every few pixels.
            const bool letter = (x * 7 + y * 3) % 23 < 4 && x % 97 > 60;
            const std::uint8_t grey = static_cast<std::uint8_t>(x * 29 + y);
            if (kind == 0) {
                letter ? put(x, y, grey, grey, grey, static_cast<std::uint8_t>(60 + x % 190))
                       : put(x, y, shade, shade, shade, 160);
            } else if (kind == 1) {  // a run that is not grey, an opaque one, a faint one
                if (x < 64)
                    put(x, y, 10, 20, 30, 200);
                else if (x < 104)
                    put(x, y, 255, 255, 255, 255);
                else if (x < 137)
                    put(x, y, 128, 128, 128, 1);
                else
                    put(x, y, grey, grey, grey, static_cast<std::uint8_t>(x));
            } else if (kind == 2) {  // ten grey runs of 32: more than get tables
                const std::uint8_t level = static_cast<std::uint8_t>(20 * (x / 32) + shade / 8);
                put(x, y, level, level, level, static_cast<std::uint8_t>(100 + x / 32));
            } else if (kind == 3) {  // clear runs inside the row, between box runs
                const bool clear = x % 80 >= 30;
                clear ? put(x, y, 0, 0, 0, 0) : put(x, y, shade, shade, shade, 160);
            } else if (kind == 4) {  // runs of 31, 32 and 33 from uneven places
                const int lengths[] = {31, 32, 33};
                int at = 0, k = 0;
                while (at + lengths[k % 3] <= x) at += lengths[k++ % 3];
                const std::uint8_t level = static_cast<std::uint8_t>(k % 2 ? shade : 255 - shade);
                put(x, y, level, level, level, static_cast<std::uint8_t>(k % 2 ? 160 : 90));
            } else {
                put(x, y, grey, grey, grey, letter ? 255 : 160);
            }
        }
    }
    return rgba;
}

TEST(FrameOverlay, RunsOfOnePixelGiveTheBytesOfTheWholeBlend) {
    const struct {
        int frameW, frameH, w, h, x, y, scale;
    } cases[] = {
        {400, 20, 330, 12, 9, 3, 1},   {400, 20, 330, 12, -37, 5, 1},  // cut on the left
        {400, 20, 330, 12, 101, 0, 1},                                 // cut on the right
        {700, 30, 330, 12, 5, 2, 2},   {700, 30, 330, 12, -20, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.w << "x" << c.h << " at " << c.x << "," << c.y << " x" << c.scale);
        FrameOverlay prepared;
        std::vector<std::uint8_t> overlay = boxRows(c.w, c.h, 0);
        expectRowByRowBlend(prepared, overlay, c.w, c.h, c.x, c.y, c.scale, c.frameW, c.frameH, 1);
        if (hub::greyRunsPay()) {
            EXPECT_GT(prepared.tableRuns(), 0u) << "the box runs went by their tables";
        } else {
            EXPECT_EQ(prepared.tableRuns(), 0u) << "no tables where they do not pay";
        }
        // A new picture in the same buffer under a new version: its own runs.
        overlay = boxRows(c.w, c.h, 70);
        expectRowByRowBlend(prepared, overlay, c.w, c.h, c.x, c.y, c.scale, c.frameW, c.frameH, 2);
        expectRowByRowBlend(prepared, overlay, c.w, c.h, c.x, c.y, c.scale, c.frameW, c.frameH, 2);
    }
}

TEST(FrameOverlay, AnEnlargementIsKeptUntilItsOverlayPlaceOrFrameChange) {
    std::vector<std::uint8_t> overlay = marginedOverlay(12, 6, 0);
    FrameOverlay prepared;
    auto enlargements = [&](const std::uint8_t* pixels, int x, int frameW, std::uint64_t version) {
        prepared.prepare(pixels, 12, 6, x, 2, 2, frameW, 40, version);
        return prepared.preparations();
    };
    EXPECT_EQ(enlargements(overlay.data(), 1, 60, 1), 1u);
    EXPECT_EQ(enlargements(overlay.data(), 1, 60, 1), 1u) << "unchanged: kept";
    EXPECT_EQ(enlargements(overlay.data(), 1, 60, 2), 2u) << "new pixels";
    EXPECT_EQ(enlargements(overlay.data(), 3, 60, 2), 3u) << "moved";
    EXPECT_EQ(enlargements(overlay.data(), 3, 62, 2), 4u) << "another frame size";
    EXPECT_EQ(enlargements(overlay.data(), 3, 62, 0), 5u) << "pixels of no version";
    EXPECT_EQ(enlargements(overlay.data(), 3, 62, 0), 6u) << "are never kept";

    // The kept enlargement is the current overlay's: a new one in the same
    // buffer under a new version shows, not the old picture.
    const auto blendOnce = [&](std::uint64_t version) {
        prepared.prepare(overlay.data(), 12, 6, 1, 2, 2, 60, 40, version);
        std::vector<std::uint8_t> frame(60u * 40u * 4u, 7);
        prepared.blendRows(frame.data(), 60 * 4, 0, 40);
        return frame;
    };
    const std::vector<std::uint8_t> first = blendOnce(3);
    overlay = marginedOverlay(12, 6, 200);
    const std::vector<std::uint8_t> second = blendOnce(4);
    EXPECT_NE(first, second);
    std::vector<std::uint8_t> want(60u * 40u * 4u, 7);
    OverlayUpscaleScratch scratch;
    blendOverlayUpscaled(want.data(), 60, 40, 60 * 4, overlay.data(), 12, 6, 1, 2, 2, scratch);
    EXPECT_TRUE(second == want);
}

TEST_F(FramePipelineTest, ACompanionOverlayGivesTheBytesOfTheBlendOverTheCopy) {
    hub::OverlayPublisher publisher;
    ASSERT_TRUE(publisher.open(hub::segmentName()));
    const struct {
        int frameW, frameH, w, h, x, y;
    } cases[] = {
        {640, 360, 301, 40, 37, 300}, {640, 360, 301, 40, 400, -7}, {333, 101, 64, 9, 5, 50}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.x << "," << c.y);
        const std::vector<std::uint8_t> overlay = marginedOverlay(c.w, c.h, 60);
        ASSERT_TRUE(publisher.publish(overlay.data(), c.w, c.h, 0.0, 10.0, 30, c.x, c.y));
        usePicture(patterned(c.frameW, c.frameH), c.frameW, c.frameH);
        std::vector<std::uint8_t> want = pixels_;
        blendOverlayIntoFrame(want.data(), c.frameW, c.frameH, c.frameW * 4, overlay.data(), c.w,
                              c.h, c.x, c.y, 1.0f);
        for (int repeat = 0; repeat < 2; ++repeat) EXPECT_TRUE(frame(1.0) == want) << repeat;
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
    ASSERT_TRUE(publisher.publish(rgba.data(), 1920, 720, 0.0, 10.0, 30, 0, 300));
    for (int repeat = 0; repeat < 2; ++repeat) {
        const std::vector<std::uint8_t> out = frame(1.0 + repeat);
        ASSERT_EQ(out.size(), pixels_.size());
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
