// Which companion overlay the bridge blends into REAPER's picture: never one
// torn by a publisher writing meanwhile, never one left in the segment from
// before this instance opened it (until a new one comes or the companion is
// seen alive), never one of a companion whose heartbeat stopped, and never on
// the strength of numbers that are not numbers.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/frame_test_support.h"
#include "bridge/video_bridge.h"
#include "host/plugin_params.h"
#include "hub/heartbeat.h"
#include "hub/hub_layout.h"
#include "hub/hub_reader.h"
#include "hub/hub_test_support.h"
#include "hub/hub_writer.h"
#include "hub/overlay.h"
#include "standin/standin_host.h"
#include "standin/video_host.h"
#include "support/fake_clock.h"
#include "support/pixel_compare.h"
#include "support/test_seams.h"

namespace {

using standin::StandInFrame;
using standin::StandInVideo;

// One RGBA overlay colour, fully opaque, and the bytes it becomes in a frame.
struct Colour {
    std::uint8_t r, g, b;
};
constexpr Colour kRed{255, 0, 0};
constexpr Colour kBlue{0, 0, 255};

constexpr long long kAliveWindowMs = static_cast<long long>(hub::kCompanionAliveWindowMs);

std::vector<std::uint8_t> solid(int w, int h, Colour c) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = c.r;
        rgba[i + 1] = c.g;
        rgba[i + 2] = c.b;
        rgba[i + 3] = 255;
    }
    return rgba;
}

class OverlayPollTest : public ::testing::Test {
protected:
    void SetUp() override {
        testseam::unlinkSegment();
        StandInVideo::instance().install();
        StandInVideo::instance().setInputSource([this](int index) -> IVideoFrame* {
            if (index != -1 && index != 0) return nullptr;
            return standin::makeInputFrame(pixels_.data(), w_, h_);
        });
    }
    void TearDown() override {
        if (bridge_) {
            bridge_->requestClose();
            EXPECT_TRUE(bridge_->waitForCallbacks());
        }
        EXPECT_EQ(StandInFrame::liveFrames(), 0);
        testseam::unlinkSegment();
    }

    void setPicture(int w, int h) {
        w_ = w;
        h_ = h;
        pixels_.assign(static_cast<std::size_t>(w) * h * 4, 0);
        for (std::size_t i = 0; i < pixels_.size(); i += 4) {
            pixels_[i] = 10;
            pixels_[i + 1] = 20;
            pixels_[i + 2] = 30;
            pixels_[i + 3] = 40;
        }
    }

    // A plug-in instance as REAPER sets it up; its own subtitles off, and
    // REAPER's window showing the companion's overlay.
    void startInstance() {
        bridge_ = std::make_unique<VideoBridge>();
        bridge_->setParam(kParamSubtitles, 0.0f);
        bridge_->setParam(kParamSubtitleScreen, 1.0f);
        ASSERT_TRUE(bridge_->ensureVideo(&effect_, &standin::StandInHost::callback));
        processor_ = StandInVideo::instance().current();
        ASSERT_NE(processor_, nullptr);
    }

    std::vector<std::uint8_t> frame(double t) { return frametest::renderFrame(processor_, t); }

    // The frame's pixel at (x, y) is the overlay colour (blue, green, red, alpha in the frame).
    bool shows(const std::vector<std::uint8_t>& f, int x, int y, Colour c) const {
        const std::size_t at = (static_cast<std::size_t>(y) * w_ + x) * 4;
        return f.size() > at + 3 && f[at] == c.b && f[at + 1] == c.g && f[at + 2] == c.r &&
               f[at + 3] == 255;
    }

    // An overlay left in the segment by an earlier session: a writer and a
    // companion that have both gone.
    void leaveOverlayFromEarlierSession(Colour c) {
        hub::HubWriter earlier;
        ASSERT_TRUE(earlier.open(hub::segmentName()));
        const std::vector<std::uint8_t> px(16, 1);
        ASSERT_TRUE(earlier.publish(px.data(), 2, 2, 0.0));
        hub::OverlayPublisher gone;
        ASSERT_TRUE(gone.open(hub::segmentName()));
        const auto image = solid(4, 2, c);
        ASSERT_TRUE(gone.publish(image.data(), 4, 2, 0.0, 100.0, 30, 5, 6));
    }

    AEffect effect_{};
    int w_ = 64;
    int h_ = 36;
    std::vector<std::uint8_t> pixels_;
    std::unique_ptr<VideoBridge> bridge_;
    standin::StandInProcessor* processor_ = nullptr;
};

TEST_F(OverlayPollTest, LeftOverOverlayWaitsForANewOne) {
    setPicture(64, 36);
    leaveOverlayFromEarlierSession(kRed);
    startInstance();
    for (double t : {1.0, 1.04, 1.08}) {
        EXPECT_TRUE(testpixels::samePixels(frame(t), pixels_, w_))
            << "the old overlay is not burned into the render at " << t;
    }
    EXPECT_EQ(bridge_->frameOutcomes().blended, 0u);

    // A companion that publishes after the open, without beating, is heard.
    hub::OverlayPublisher companion;
    ASSERT_TRUE(companion.open(hub::segmentName()));
    const auto image = solid(4, 2, kBlue);
    ASSERT_TRUE(companion.publish(image.data(), 4, 2, 0.0, 100.0, 30, 5, 6));
    const auto out = frame(1.12);
    EXPECT_TRUE(shows(out, 5, 6, kBlue));
    EXPECT_TRUE(shows(out, 8, 7, kBlue));
    EXPECT_EQ(bridge_->frameOutcomes().blended, 1u);
}

TEST_F(OverlayPollTest, LeftOverOverlayIsBlendedOnceTheCompanionBeats) {
    setPicture(64, 36);
    leaveOverlayFromEarlierSession(kRed);
    startInstance();
    EXPECT_TRUE(testpixels::samePixels(frame(1.0), pixels_, w_));
    hub::HubReader companion;
    ASSERT_TRUE(companion.open(hub::segmentName()));
    companion.beat();
    EXPECT_TRUE(shows(frame(1.04), 5, 6, kRed)) << "a live companion stands behind its overlay";
    EXPECT_TRUE(shows(frame(1.08), 5, 6, kRed));
}

TEST_F(OverlayPollTest, NumbersThatAreNotNumbersOrOutOfRange) {
    setPicture(64, 36);
    startInstance();
    hub::OverlayPublisher companion;
    ASSERT_TRUE(companion.open(hub::segmentName()));
    const auto image = solid(40, 20, kRed);
    const double nan = std::nan("");
    const struct {
        const char* what;
        double spanStart, spanEnd, t;
        int x, y;
        bool blended;  // counted as blended (clipping may still leave the frame as it was)
    } cases[] = {
        {"inside the span", 0.0, 10.0, 1.0, 2, 3, true},
        {"span start not a number", nan, 10.0, 1.0, 2, 3, false},
        {"span end not a number", 0.0, nan, 1.0, 2, 3, false},
        {"both ends not numbers", nan, nan, 1.0, 2, 3, false},
        {"time not a number", 0.0, 10.0, nan, 2, 3, false},
        // The backdrop probe's point lies past the int range: 64-bit arithmetic.
        {"x near the int limit", 0.0, 10.0, 1.0, INT_MAX - 5, 3, true},
        {"y near the int limit", 0.0, 10.0, 1.0, 2, INT_MAX - 1, true},
    };
    std::uint64_t blended = 0, misses = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(companion.publish(image.data(), 40, 20, c.spanStart, c.spanEnd, 30, c.x, c.y));
        const auto out = frame(c.t);
        ASSERT_FALSE(out.empty()) << c.what;
        c.blended ? ++blended : ++misses;
        EXPECT_EQ(bridge_->frameOutcomes().blended, blended) << c.what;
        EXPECT_EQ(bridge_->frameOutcomes().gateMisses, misses) << c.what;
        const bool onScreen = c.x == 2 && c.y == 3;
        if (c.blended && onScreen) {
            EXPECT_FALSE(testpixels::samePixels(out, pixels_, w_)) << c.what;
        } else {
            EXPECT_TRUE(testpixels::samePixels(out, pixels_, w_)) << c.what;
        }
    }
}

// A companion that quits takes its overlay with it: a second past the alive
// window after its last beat the picture is REAPER's own again, until it
// beats once more.
TEST_F(OverlayPollTest, ACompanionOverlayGoesWhenItsHeartbeatStops) {
    FakeClock clock;
    setPicture(64, 36);
    startInstance();
    hub::HubReader companion;
    ASSERT_TRUE(companion.open(hub::segmentName()));
    hub::OverlayPublisher publisher;
    ASSERT_TRUE(publisher.open(hub::segmentName()));
    const auto image = solid(4, 2, kBlue);
    ASSERT_TRUE(publisher.publish(image.data(), 4, 2, 0.0, 1000.0, 30, 5, 6));
    EXPECT_TRUE(shows(frame(0.96), 5, 6, kBlue)) << "published after the open, no beat seen yet";

    const struct {
        const char* what;
        long long advanceMs;
        bool beat;
        bool shown;
    } steps[] = {
        {"beating", 0, true, true},
        {"silent for the whole window", kAliveWindowMs, false, true},
        {"silent a second past the window", 1000, false, false},
        {"silent for a minute", 56000, false, false},
        {"beating again", 0, true, true},
        {"silent past the window again", kAliveWindowMs + 1000, false, false},
    };
    double t = 1.0;
    for (const auto& s : steps) {
        clock.advance(s.advanceMs);
        if (s.beat) companion.beat();
        const auto out = frame(t);
        EXPECT_EQ(shows(out, 5, 6, kBlue), s.shown) << s.what;
        if (!s.shown) {
            EXPECT_TRUE(testpixels::samePixels(out, pixels_, w_)) << s.what;
        }
        t += 0.04;
    }
}

// A companion that unlinks the segment and makes it again: within a second
// the plug-in's frames, its control block and its overlay reader are in the
// new object, and the companion's beat and overlay there count.
TEST_F(OverlayPollTest, ASegmentMadeAgainIsFollowedWithinASecond) {
    FakeClock clock;
    setPicture(64, 36);
    startInstance();
    bridge_->setSubtitlePath("/kept.srt");
    ASSERT_FALSE(frame(1.0).empty());

    ASSERT_TRUE(hubtest::remakeObject(hub::segmentName(), hub::kSegmentSize, 0600, true));
    hub::HubReader companion;
    ASSERT_TRUE(companion.open(hub::segmentName()));
    hub::OverlayPublisher publisher;
    ASSERT_TRUE(publisher.open(hub::segmentName()));
    const auto image = solid(4, 2, kBlue);
    ASSERT_TRUE(publisher.publish(image.data(), 4, 2, 0.0, 1000.0, 30, 5, 6));
    companion.beat();
    unsigned frameSeq = 0;
    hub::HubFrame got;
    EXPECT_TRUE(testpixels::samePixels(frame(1.04), pixels_, w_)) << "not looked again yet";
    EXPECT_FALSE(companion.readNewest(frameSeq, got)) << "frames still go to the old object";

    clock.advance(1000);
    companion.beat();
    ASSERT_FALSE(frame(1.08).empty());
    companion.beat();
    EXPECT_TRUE(shows(frame(1.12), 5, 6, kBlue))
        << "the new object's overlay, its companion beating";
    ASSERT_TRUE(companion.readNewest(frameSeq, got));
    EXPECT_EQ(got.pts, 1.12);
    EXPECT_EQ(got.width, 64);
    unsigned controlSeq = 0;
    std::string path;
    unsigned flags = 0;
    ASSERT_TRUE(companion.readControl(controlSeq, path, flags));
    EXPECT_EQ(path, "/kept.srt");
}

// The overlay reader follows the writer's own object, not the name: an
// object made under the name after the writer took up the new one (one it
// will refuse) is never read, and what the companion published into the new
// object before the plug-in looked came after the open, so it shows.
TEST_F(OverlayPollTest, AfterAMoveTheOverlayComesFromTheWritersObject) {
    FakeClock clock;
    setPicture(64, 36);
    startInstance();
    ASSERT_FALSE(frame(1.0).empty());
    ASSERT_TRUE(hubtest::remakeObject(hub::segmentName(), hub::kSegmentSize, 0600, true));
    hub::OverlayPublisher intoNew;
    ASSERT_TRUE(intoNew.open(hub::segmentName()));
    const auto red = solid(4, 2, kRed);
    ASSERT_TRUE(intoNew.publish(red.data(), 4, 2, 0.0, 1000.0, 30, 5, 6));
    clock.advance(1000);
    EXPECT_FALSE(bridge_->companionAliveForUi()) << "the UI thread's look takes it up";

    ASSERT_TRUE(hubtest::remakeObject(hub::segmentName(), hub::kSegmentSize, 0666, true));
    hub::OverlayPublisher intoRefused;
    ASSERT_TRUE(intoRefused.open(hub::segmentName()));
    const auto blue = solid(4, 2, kBlue);
    ASSERT_TRUE(intoRefused.publish(blue.data(), 4, 2, 0.0, 1000.0, 30, 5, 6));
    const auto out = frame(1.04);
    EXPECT_FALSE(shows(out, 5, 6, kBlue)) << "the object the writer refused is read";
    EXPECT_TRUE(shows(out, 5, 6, kRed)) << "the writer's new object's overlay";
}

#if defined(__linux__)
// A new segment another process holds a lease on stalls no frame: the look
// gives up at once and the frames go on into the old segment; the lease gone,
// the next look a second later takes the new one up.
TEST_F(OverlayPollTest, ALeasedNewSegmentStallsNoFrame) {
    FakeClock clock;
    setPicture(64, 36);
    startInstance();
    ASSERT_FALSE(frame(1.0).empty());
    ASSERT_TRUE(hubtest::remakeObject(hub::segmentName(), hub::kSegmentSize, 0600, true));
    hubtest::LeaseHolder lease(hub::segmentName());
    ASSERT_TRUE(lease.held());
    clock.advance(1000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(testpixels::samePixels(frame(1.04), pixels_, w_));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500))
        << "the frame waited on the lease";
    lease.release();
    clock.advance(1000);
    ASSERT_FALSE(frame(1.08).empty());
    hub::HubReader companion;
    ASSERT_TRUE(companion.open(hub::segmentName()));
    unsigned frameSeq = 0;
    hub::HubFrame got;
    ASSERT_TRUE(companion.readNewest(frameSeq, got)) << "taken up at the next look";
    EXPECT_EQ(got.pts, 1.08);
}
#endif

// The beat counter of an object the writer moved to is a baseline, however
// far it stands from the old object's: no companion beats there yet.
TEST_F(OverlayPollTest, ANewObjectsBeatCounterIsNoSignOfLife) {
    FakeClock clock;
    setPicture(64, 36);
    startInstance();
    {
        hub::HubReader companion;
        ASSERT_TRUE(companion.open(hub::segmentName()));
        companion.beat();
    }
    EXPECT_FALSE(bridge_->companionAliveForUi()) << "the first reading is a baseline";
    ASSERT_TRUE(hubtest::remakeObject(hub::segmentName(), hub::kSegmentSize, 0600, true));
    {
        const int fd = ::shm_open((std::string("/") + hub::segmentName()).c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        const std::uint32_t beat = 900;
        EXPECT_EQ(::pwrite(fd, &beat, sizeof beat, hub::kOffReaderBeat), 4);
        ::close(fd);
    }
    for (int look = 0; look < 3; ++look) {
        clock.advance(1000);
        EXPECT_FALSE(bridge_->companionAliveForUi()) << "look " << look;
    }
    EXPECT_EQ(bridge_->companionBeat(), 900) << "the writer moved";
}

// A companion that never beats keeps the overlays it published after the open.
TEST_F(OverlayPollTest, AnOverlayOfACompanionThatNeverBeatsStays) {
    FakeClock clock;
    setPicture(64, 36);
    startInstance();
    EXPECT_TRUE(testpixels::samePixels(frame(0.96), pixels_, w_));
    hub::OverlayPublisher publisher;
    ASSERT_TRUE(publisher.open(hub::segmentName()));
    const auto image = solid(4, 2, kBlue);
    ASSERT_TRUE(publisher.publish(image.data(), 4, 2, 0.0, 1000.0, 30, 5, 6));
    double t = 1.0;
    for (long long advanceMs : {0LL, kAliveWindowMs + 1000, 60000LL}) {
        clock.advance(advanceMs);
        EXPECT_TRUE(shows(frame(t), 5, 6, kBlue)) << advanceMs;
        t += 0.04;
    }
}

// A companion in another process publishing two images in turn as fast as it
// can (with a breath now and then, or no read would ever get through): every
// blended frame shows one of them whole, never a mix.
TEST_F(OverlayPollTest, OverlayTornByThePublisherIsNeverBlended) {
    setPicture(1920, 1080);
    startInstance();
    const pid_t publisher = ::fork();
    ASSERT_GE(publisher, 0);
    if (publisher == 0) {
        hub::OverlayPublisher companion;
        if (!companion.open(hub::segmentName())) ::_exit(1);
        const auto red = solid(1920, 720, kRed);
        const auto blue = solid(1920, 720, kBlue);
        for (std::uint64_t k = 0;; ++k) {
            const auto& image = k % 2 == 0 ? red : blue;
            companion.publish(image.data(), 1920, 720, 0.0, 1e9, 40, 0, 180);
            if (k % 4 == 3) ::usleep(1000);
        }
    }
    int reds = 0, blues = 0, frames = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until && reds + blues < 60) {
        const auto out = frame(0.04 * frames++);
        ASSERT_EQ(out.size(), pixels_.size());
        if (out == pixels_) continue;  // nothing read yet
        const Colour c = shows(out, 0, 180, kRed) ? kRed : kBlue;
        (c.r == 255 ? reds : blues)++;
        for (int y = 180; y < 900; y += 1) {
            for (int x = 0; x < 1920; x += 7) {
                if (!shows(out, x, y, c)) {
                    ::kill(publisher, SIGKILL);
                    ::waitpid(publisher, nullptr, 0);
                    FAIL() << "frame " << frames << " mixes the two images at (" << x << ", " << y
                           << ")";
                }
            }
        }
    }
    ::kill(publisher, SIGKILL);
    ::waitpid(publisher, nullptr, 0);
    EXPECT_GE(reds + blues, 5) << "the overlay should be read while the publisher runs";
    RecordProperty("frames", frames);
    RecordProperty("red", reds);
    RecordProperty("blue", blues);
}

}  // namespace
