// Frames on a video thread while the UI thread closes and reopens the video
// side, thousands of times; run under ThreadSanitizer as well. After every run
// a drained close finds every host frame released or handed back.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/video_bridge.h"
#include "host/plugin_params.h"
#include "hub/hub_layout.h"
#include "hub/hub_reader.h"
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
    // Answers counted so far may all be from the cycles above: wait for twenty
    // more, and for a frame of this period (bounded, should the thread stall).
    const long before = answers_.load();
    ASSERT_TRUE(bridge.ensureVideo(&effect_, &standin::StandInHost::callback));
    StandInVideo::instance().activatePending();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((answers_.load() < before + 20 || bridge.framesOut() == 0) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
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

// The last callback leaving a closing gate races the reopen of the next
// ensureVideo: the gate must stay open, every processor is destroyed once.
TEST_F(ConcurrencyTest, ReopenRacingTheLastCallbackOutKeepsTheGateOpen) {
    VideoBridge bridge;
    bridge.setParam(kParamSubtitles, 0.0f);
    startVideoThread();
    const int createdBefore = StandInVideo::instance().created();
    // scripts/soak.sh runs a thousand of these cycles; here a few hundred.
    for (int cycle = 0; cycle < 300; ++cycle) {
        const std::uint64_t before = bridge.framesOut();
        ASSERT_TRUE(bridge.ensureVideo(&effect_, &standin::StandInHost::callback));
        StandInVideo::instance().activatePending();
        // Frames must be processed after every successful ensureVideo: a gate
        // closed behind the reopen would answer null for good.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (bridge.framesOut() < before + 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        ASSERT_GE(bridge.framesOut(), before + 2) << "no frames after reopen in cycle " << cycle;
        ASSERT_TRUE(bridge.callbacksAccepting()) << cycle;
        bridge.requestClose();
    }
    stopVideoThread();
    EXPECT_TRUE(bridge.waitForCallbacks());
    EXPECT_EQ(StandInVideo::instance().created() - createdBefore, 300);
    EXPECT_EQ(StandInVideo::instance().created(), StandInVideo::instance().destroyed())
        << "every processor created is destroyed exactly once";
    EXPECT_EQ(standin::StandInFrame::liveFrames(), 0);
}

// A hub that could not be opened at construction is opened by ensureVideo
// while another thread runs frames through the bridge: under ThreadSanitizer
// any unguarded access to the writer or its open flag is reported.
TEST_F(ConcurrencyTest, HubOpenedByEnsureVideoWhileFramesRun) {
    for (int round = 0; round < 20; ++round) {
        // A directory in the segment's place makes the hub fail to open.
        testseam::unlinkSegment();
        if (::mkdir(("/dev/shm/" + std::string(hub::segmentName())).c_str(), 0700) != 0)
            GTEST_SKIP() << "no /dev/shm to block the segment with";
        VideoBridge bridge;
        bridge.setParam(kParamSubtitles, 0.0f);
        standin::StandInProcessor direct(
            [this](int) { return standin::makeInputFrame(pixels_.data(), kW, kH); });
        std::atomic<bool> stop{false};
        std::thread frames([&] {
            double t = 0;
            while (!stop.load()) {
                if (IVideoFrame* f = bridge.onVideoFrame(&direct, t)) f->Release();
                t += 0.04;
            }
        });
        while (bridge.framesOut() < 3) std::this_thread::yield();
        ::rmdir(("/dev/shm/" + std::string(hub::segmentName())).c_str());
        const bool created = bridge.ensureVideo(&effect_, &standin::StandInHost::callback);
        const std::uint64_t after = bridge.framesOut();
        while (bridge.framesOut() < after + 3) std::this_thread::yield();
        stop = true;
        frames.join();
        ASSERT_TRUE(created);
        hub::HubReader companion;
        ASSERT_TRUE(companion.open(hub::segmentName())) << "ensureVideo opened the hub";
        unsigned last = 0;
        hub::HubFrame frame;
        EXPECT_TRUE(companion.readNewest(last, frame)) << "frames reach the hub after the open";
        bridge.requestClose();
        EXPECT_TRUE(bridge.waitForCallbacks());
    }
    EXPECT_EQ(standin::StandInFrame::liveFrames(), 0);
}

// A render killed with SIGKILL while the hub copy is half written leaves the
// frame counter odd; the next session in a new process must still get its
// frames to the companion.
TEST_F(ConcurrencyTest, SessionAfterARenderKilledMidFrameReachesTheCompanion) {
#if defined(__SANITIZE_THREAD__)
    // The instrumented frame path around the copy swamps the copy itself, so
    // kills hardly ever land inside it; the other builds run this test.
    GTEST_SKIP() << "a crash test, not a race test: run in the plain and ASan builds";
#endif
    std::uint32_t stuck = 0;
    for (int attempt = 0; attempt < 40 && stuck % 2 == 0; ++attempt) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t render = ::fork();
        ASSERT_GE(render, 0);
        if (render == 0) {
            std::vector<std::uint8_t> big(1920 * 1080 * 4, 90);
            StandInVideo::instance().setInputSource([&](int index) -> IVideoFrame* {
                if (index != -1 && index != 0) return nullptr;
                return standin::makeInputFrame(big.data(), 1920, 1080);
            });
            VideoBridge bridge;
            bridge.setParam(kParamSubtitles, 0.0f);
            AEffect effect{};
            if (!bridge.ensureVideo(&effect, &standin::StandInHost::callback)) ::_exit(1);
            standin::StandInProcessor* processor = StandInVideo::instance().current();
            (void)!::write(fds[1], "x", 1);
            for (double t = 0;; t += 0.04) {
                if (IVideoFrame* f = processor->renderFrame(t, 25.0)) f->Release();
            }
        }
        ::close(fds[1]);
        char started = 0;
        ASSERT_EQ(::read(fds[0], &started, 1), 1);
        ::close(fds[0]);
        const int fd = ::shm_open(testseam::segmentObject().c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        void* p = ::mmap(nullptr, 4, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        ASSERT_NE(p, MAP_FAILED);
        const auto* seq = static_cast<const std::uint32_t*>(p);
        // Once frames flow (however slow this build makes them).
        const std::uint32_t before = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (__atomic_load_n(seq, __ATOMIC_ACQUIRE) < before + 4 &&
               std::chrono::steady_clock::now() < until) {
            ::usleep(200);
        }
        // Kill the moment a copy is seen under way: a kill at a random
        // moment misses the copy most times on a loaded machine.
        const auto watchUntil = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (__atomic_load_n(seq, __ATOMIC_ACQUIRE) % 2 == 0 &&
               std::chrono::steady_clock::now() < watchUntil) {
        }
        ::kill(render, SIGKILL);
        ::waitpid(render, nullptr, 0);
        stuck = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
        ::munmap(p, 4);
    }
    ASSERT_EQ(stuck % 2, 1u) << "no kill landed inside a frame copy in 40 tries";

    VideoBridge next;
    next.setParam(kParamSubtitles, 0.0f);
    ASSERT_TRUE(next.ensureVideo(&effect_, &standin::StandInHost::callback));
    standin::StandInProcessor* processor = StandInVideo::instance().current();
    ASSERT_NE(processor, nullptr);
    hub::HubReader companion;
    ASSERT_TRUE(companion.open(hub::segmentName()));
    unsigned last = 0;
    hub::HubFrame frame;
    for (int k = 0; k < 5; ++k) {
        if (IVideoFrame* f = processor->renderFrame(10.0 + k, 25.0)) f->Release();
        ASSERT_TRUE(companion.readNewest(last, frame)) << "frame " << k;
        EXPECT_EQ(frame.pts, 10.0 + k);
        EXPECT_EQ(frame.width, kW);
        EXPECT_EQ(last % 2, 0u);
    }
    next.requestClose();
    EXPECT_TRUE(next.waitForCallbacks());
}

}  // namespace
