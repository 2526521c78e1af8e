// The subtitle file read on a thread of its own: what the frames and the
// region conversion get from it, how often it is read, and what a path that
// is no regular file or a read that hangs does to the frames and to a close.
// Run under ThreadSanitizer as well.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_stamp.h"
#include "bridge/overlay_ahead.h"
#include "bridge/video_bridge.h"
#include "host/plugin_params.h"
#include "regions/region_cues.h"
#include "standin/project.h"
#include "standin/standin_host.h"
#include "standin/video_host.h"
#include "subtitles/cue_loader.h"
#include "support/fake_clock.h"
#include "support/log_tail.h"
#include "support/pixel_compare.h"
#include "support/temp_folder.h"
#include "support/test_seams.h"

namespace {

using Clock = std::chrono::steady_clock;
using standin::StandInVideo;

constexpr int kW = 640;
constexpr int kH = 360;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits up to `seconds` of real time for `done`; the loader polls on the
// real clock while the test holds the throttles' clocks still.
template <typename F>
bool eventually(F done, int seconds = 10) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string srt(const std::string& text) {
    return "1\n00:00:01,000 --> 00:00:09,000\n" + text + "\n";
}

// 8 MiB of lines that hold no cue.
std::string noCues() {
    std::string bytes;
    while (bytes.size() < (8u << 20) - 64) bytes += "just words, no timing line here at all\n";
    return bytes;
}

// A read that hangs, as on a mount that stopped answering, until let go.
struct HeldRead {
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& released() {
        static std::condition_variable c;
        return c;
    }
    static bool& holding() {
        static bool h = false;
        return h;
    }
    static std::atomic<int>& entered() {
        static std::atomic<int> n{0};
        return n;
    }
    // "" holds every path under the scope.
    static std::string& onlyPath() {
        static std::string p;
        return p;
    }
    // The running test's folder: loader threads an earlier test left behind
    // read their own files, which are neither held nor counted.
    static std::string& scope() {
        static std::string p;
        return p;
    }
    static void holdOnly(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex());
        onlyPath() = path;
    }
    static void setScope(const std::string& folder) {
        std::lock_guard<std::mutex> lock(mutex());
        scope() = folder;
    }
    static void hook(const std::string& path) {
        {
            std::lock_guard<std::mutex> lock(mutex());
            if (path.compare(0, scope().size(), scope()) != 0) return;
            if (!onlyPath().empty() && path != onlyPath()) return;
        }
        entered().fetch_add(1);
        std::unique_lock<std::mutex> lock(mutex());
        released().wait(lock, [] { return !holding(); });
    }
    HeldRead() {
        {
            std::lock_guard<std::mutex> lock(mutex());
            holding() = true;
            entered() = 0;
            onlyPath().clear();
        }
        setCueLoaderReadHookForTesting(&HeldRead::hook);
    }
    void letGo() {
        {
            std::lock_guard<std::mutex> lock(mutex());
            holding() = false;
        }
        released().notify_all();
    }
    ~HeldRead() {
        letGo();
        setCueLoaderReadHookForTesting(nullptr);
    }
};

// What the thread that draws overlays ahead does before each draw: nothing,
// fail it, hold it at a gate until let go, or linger a moment.
struct DrawHook {
    enum Mode { kNone, kFail, kHold, kLinger };
    static std::atomic<int>& mode() {
        static std::atomic<int> m{kNone};
        return m;
    }
    static std::atomic<int>& entered() {
        static std::atomic<int> n{0};
        return n;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& opened() {
        static std::condition_variable c;
        return c;
    }
    static bool& open() {
        static bool o = false;
        return o;
    }
    static void hook() {
        entered().fetch_add(1);
        switch (mode().load()) {
            case kFail:
                throw std::bad_alloc();
            case kHold: {
                // Bounded, so a failing test cannot hang the drawing thread.
                std::unique_lock<std::mutex> lock(mutex());
                opened().wait_for(lock, std::chrono::seconds(20), [] { return open(); });
                break;
            }
            case kLinger:
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                break;
            default:
                break;
        }
    }
    explicit DrawHook(Mode m) {
        {
            std::lock_guard<std::mutex> lock(mutex());
            open() = false;
        }
        entered() = 0;
        mode() = m;
        setOverlayAheadHookForTesting(&DrawHook::hook);
    }
    void letGo() {
        {
            std::lock_guard<std::mutex> lock(mutex());
            open() = true;
        }
        opened().notify_all();
    }
    ~DrawHook() {
        letGo();
        setOverlayAheadHookForTesting(nullptr);
        mode() = kNone;
    }
};

class SubtitleLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        testseam::unlinkSegment();
        ASSERT_TRUE(folder_.made());
        dir_ = folder_.path();
        path_ = dir_ + "/subs.srt";
        HeldRead::setScope(dir_ + "/");
        StandInVideo::instance().install();
        StandInVideo::instance().setInputSource([this](int index) -> IVideoFrame* {
            if (index != -1 && index != 0) return nullptr;
            return standin::makeInputFrame(pixels_.data(), kW, kH);
        });
    }
    void TearDown() override { testseam::unlinkSegment(); }

    void write(const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    // New bytes of the same size with the same modification time to the
    // nanosecond: only the loader's maximum age can tell.
    void rewriteKeepingStamp(const std::string& path, const std::string& bytes) {
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        ASSERT_EQ(static_cast<std::size_t>(before.st_size), bytes.size());
        write(path, bytes);
        const timespec times[2] = {filestamp::accessedAt(before), filestamp::modifiedAt(before)};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // A bridge drawing its own subtitles from `path`, its video set up.
    std::unique_ptr<VideoBridge> bridgeFor(const std::string& path) {
        auto bridge = std::make_unique<VideoBridge>();
        bridge->setParam(kParamSubtitles, 1.0f);
        bridge->setParam(kParamSubtitleSource, 1.0f);
        bridge->setSubtitlePath(path);
        EXPECT_TRUE(bridge->ensureVideo(&effect_, &standin::StandInHost::callback));
        StandInVideo::instance().activatePending();
        return bridge;
    }
    // One frame at t through the processor; its pixels, empty for no frame.
    std::vector<std::uint8_t> frame(double t) {
        standin::StandInProcessor* processor = StandInVideo::instance().current();
        if (processor == nullptr) return {};
        IVideoFrame* out = processor->renderFrame(t, 25.0);
        if (out == nullptr) return {};
        const auto* bits = reinterpret_cast<const std::uint8_t*>(out->get_bits());
        std::vector<std::uint8_t> pixels(bits, bits + static_cast<std::size_t>(kW) * kH * 4);
        out->Release();
        return pixels;
    }

    FakeClock clock_;
    testtmp::TempFolder folder_{"qm-loader"};
    std::string dir_;
    std::string path_;
    std::vector<std::uint8_t> pixels_ = std::vector<std::uint8_t>(kW * kH * 4, 90);
    AEffect effect_{};
};

TEST_F(SubtitleLoaderTest, AnswersANewPathAtOnceAndAChangeWithinTheMaximumAge) {
    write(path_, srt("one"));
    CueLoader loader;
    EXPECT_EQ(loader.take(30), nullptr) << "nothing before a request";
    ASSERT_TRUE(loader.request(path_));
    const LoadedCues* first = loader.take(1000);
    ASSERT_NE(first, nullptr) << "the first take waits for the first parse";
    EXPECT_EQ(first->path, path_);
    ASSERT_EQ(first->cues.size(), 1u);
    EXPECT_EQ(first->cues[0].text, "one");
    EXPECT_EQ(first->error, "");

    // Same size, same modification time: seen once the maximum age has passed.
    rewriteKeepingStamp(path_, srt("two"));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * CueLoader::kPollMs));
    EXPECT_EQ(loader.take(30)->cues[0].text, "one") << "the stamp is the same, the copy young";
    EXPECT_EQ(loader.reads(), 1u);
    clock_.advance(CueLoader::kMaxAgeMs);
    EXPECT_TRUE(eventually([&] { return loader.take(0)->cues[0].text == "two"; }));

    // A new size is seen at the next poll, without the age.
    write(path_, srt("three!"));
    EXPECT_TRUE(eventually([&] { return loader.take(0)->cues[0].text == "three!"; }));

    // A new path: its answer, never the old path's cues.
    ASSERT_TRUE(loader.request(dir_ + "/missing.srt"));
    const LoadedCues* missing = loader.take(1000);
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->path, dir_ + "/missing.srt");
    EXPECT_TRUE(missing->cues.empty());
    EXPECT_EQ(missing->error, "file not found");
}

// A list another thread of the consumer's still reads stays while a newer
// one is taken; the one after waits for the unpin.
TEST_F(SubtitleLoaderTest, APinnedListOutlivesTheNewerOneTaken) {
    write(path_, srt("one"));
    CueLoader loader;
    ASSERT_TRUE(loader.request(path_));
    const LoadedCues* pinned = loader.take(1000);
    ASSERT_NE(pinned, nullptr);
    loader.pin(pinned);
    write(path_, srt("two!"));
    ASSERT_TRUE(eventually([&] { return loader.take(0)->cues[0].text == "two!"; }))
        << "a newer list is taken at once";
    write(path_, srt("three!!"));
    ASSERT_TRUE(loader.checkNow(5000));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(loader.take(0)->cues[0].text, "two!") << "the one after waits";
        std::this_thread::sleep_for(std::chrono::milliseconds(CueLoader::kPollMs));
    }
    EXPECT_EQ(pinned->cues.at(0).text, "one") << "the pinned list is still there";
    loader.pin(nullptr);
    EXPECT_TRUE(eventually([&] { return loader.take(0)->cues[0].text == "three!!"; }));
}

TEST_F(SubtitleLoaderTest, AFileWithoutCuesIsReadAgainOnlyWhenItChangesOrAges) {
    write(path_, noCues());
    CueLoader loader;
    ASSERT_TRUE(loader.request(path_));
    ASSERT_TRUE(eventually([&] {
        const LoadedCues* c = loader.take(0);
        return c != nullptr && c->path == path_;
    }));
    EXPECT_TRUE(loader.take(0)->cues.empty());
    EXPECT_EQ(loader.take(0)->error, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * CueLoader::kPollMs));
    EXPECT_EQ(loader.reads(), 1u) << "polls only look at the stamp";

    clock_.advance(CueLoader::kMaxAgeMs);
    EXPECT_TRUE(eventually([&] { return loader.reads() == 2u; }));
    write(path_, noCues() + "one more line\n");
    EXPECT_TRUE(eventually([&] { return loader.reads() == 3u; }));
}

// A device or FIFO never reaches a read: the answer comes at once.
TEST_F(SubtitleLoaderTest, PathsThatAreNoRegularFileAnswerAtOnce) {
    const std::string fifo = dir_ + "/pipe.srt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {std::string("/dev/ptmx"), std::string("/dev/zero"), fifo}) {
        SCOPED_TRACE(path);
        const LogTail log(qmlog::captureLogPath());
        CueLoader loader;
        ASSERT_TRUE(loader.request(path));
        const LoadedCues* answer = loader.take(5000);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->path, path);
        EXPECT_TRUE(answer->cues.empty());
        EXPECT_EQ(answer->error, "not a regular file");
        clock_.advance(CueLoader::kMaxAgeMs);
        ASSERT_TRUE(loader.checkNow(5000));
        EXPECT_EQ(log.countStartingWith("[subs] '" + path + "' is "), 1) << log.text();
    }
}

// A read that hangs holds neither the consumer nor a close for longer than
// their bounds.
TEST_F(SubtitleLoaderTest, AHeldReadBoundsEveryWait) {
    write(path_, srt("held"));
    HeldRead held;
    CueLoader loader;
    ASSERT_TRUE(loader.request(path_));
    ASSERT_TRUE(eventually([] { return HeldRead::entered().load() == 1; }));

    auto start = Clock::now();
    EXPECT_EQ(loader.take(30), nullptr);
    EXPECT_EQ(loader.waits(), 1u);
    EXPECT_EQ(loader.take(30), nullptr);
    EXPECT_EQ(loader.waits(), 1u) << "a second take does not wait again";
    EXPECT_FALSE(loader.checkNow(30));
    EXPECT_EQ(loader.waits(), 2u);
    EXPECT_FALSE(loader.checkNow(30));
    EXPECT_EQ(loader.waits(), 2u) << "one stuck look is waited for once";
    EXPECT_LT(msSince(start), 1000);

    start = Clock::now();
    loader.stopSoon();
    EXPECT_FALSE(loader.waitStopped(CueLoader::kStopWaitMs));
    loader.release();
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(loader.take(30), nullptr);

    // Let go, the old thread ends alone; a new request starts afresh.
    held.letGo();
    ASSERT_TRUE(loader.request(path_));
    const LoadedCues* again = loader.take(5000);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->cues.at(0).text, "held");
}

// A read that hangs on one path holds only that path: a new one is served
// by a new thread once the look has outlasted the bound.
TEST_F(SubtitleLoaderTest, ANewPathIsLoadedWhileAReadOfTheOldOneHangs) {
    // However soon after the hung read the new path comes, it is loaded
    // without being asked for again; only a look hung past the bound is logged.
    const struct {
        const char* what;
        long long afterMs;
        int logged;
    } cases[] = {{"soon after", 50, 0}, {"past the bound", CueLoader::kStopWaitMs + 50, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string hung = dir_ + "/hung-" + std::to_string(c.afterMs) + ".srt";
        write(hung, srt("never shown"));
        write(path_, srt("readable"));
        HeldRead held;
        HeldRead::holdOnly(hung);
        const LogTail log(qmlog::captureLogPath());
        CueLoader loader;
        ASSERT_TRUE(loader.request(hung));
        ASSERT_TRUE(eventually([] { return HeldRead::entered().load() == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(c.afterMs));

        ASSERT_TRUE(loader.request(path_));
        loader.writeDeferredLog();
        const auto start = Clock::now();
        ASSERT_TRUE(eventually(
            [&] {
                const LoadedCues* got = loader.take(0);
                return got != nullptr && got->path == path_ && !got->cues.empty();
            },
            2));
        EXPECT_LT(msSince(start), 2000);
        EXPECT_EQ(loader.take(0)->cues.at(0).text, "readable");
        EXPECT_EQ(log.countStartingWith("[subs] a look at '" + hung + "' has not returned"),
                  c.logged)
            << log.text();
        held.letGo();
    }
}

// Hung looks left behind are capped: past the cap a new path waits its turn.
TEST_F(SubtitleLoaderTest, AbandonedLooksAreCapped) {
    HeldRead held;
    CueLoader loader;
    for (int i = 0; i <= CueLoader::kMaxAbandoned + 1; ++i) {
        const std::string path = dir_ + "/hung" + std::to_string(i) + ".srt";
        write(path, srt("hung"));
        ASSERT_TRUE(loader.request(path));
        if (i <= CueLoader::kMaxAbandoned) {
            ASSERT_TRUE(eventually([&] { return HeldRead::entered().load() == i + 1; })) << i;
            std::this_thread::sleep_for(std::chrono::milliseconds(CueLoader::kStopWaitMs + 20));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * CueLoader::kPollMs));
    EXPECT_EQ(HeldRead::entered().load(), CueLoader::kMaxAbandoned + 1)
        << "one thread held and four left behind; the next path waits";
    held.letGo();
    const std::string last = dir_ + "/hung" + std::to_string(CueLoader::kMaxAbandoned + 1) + ".srt";
    EXPECT_TRUE(eventually([&] {
        const LoadedCues* c = loader.take(0);
        return c != nullptr && c->path == last && !c->cues.empty();
    }));
}

TEST_F(SubtitleLoaderTest, FramesKeepComingWithADeviceOrFifoPath) {
    const std::string fifo = dir_ + "/pipe.srt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    standin::StandInProject::instance().clear();
    standin::StandInProject::instance().install();
    VideoBridge::installReaperApi(&standin::StandInHost::callback);
    for (const std::string& path : {std::string("/dev/ptmx"), std::string("/dev/zero"), fifo}) {
        SCOPED_TRACE(path);
        const auto start = Clock::now();
        std::unique_ptr<VideoBridge> bridge = bridgeFor(path);
        EXPECT_LT(msSince(start), 1000) << "setting the path never waits on the file";
        for (int i = 0; i < 10; ++i) {
            const std::vector<std::uint8_t> out = frame(1.0 + i * 0.04);
            ASSERT_EQ(out.size(), pixels_.size()) << "frame " << i;
            EXPECT_TRUE(testpixels::samePixels(out, pixels_, kW)) << "nothing drawn";
        }
        const LogTail log(qmlog::captureLogPath());
        bridge->setParam(kParamConvertToRegions, 1.0f);
        const auto convert = Clock::now();
        bridge->syncCueRegions();
        EXPECT_LT(msSince(convert), 1000);
        EXPECT_EQ(log.countStartingWith("[subs] '" + path + "' is "), 0)
            << "the frames' loader said it already; " << log.text();
        bridge->requestClose();
        bridge->releaseResources();
        EXPECT_TRUE(bridge->waitForCallbacks());
    }
}

// The frames take the parsed cues: the video thread never reads the file,
// and a file without cues is not read again frame after frame.
TEST_F(SubtitleLoaderTest, FramesNeverReadTheFileThemselves) {
    write(path_, noCues());
    std::unique_ptr<VideoBridge> bridge = bridgeFor(path_);
    ASSERT_TRUE(eventually([&] { return bridge->subtitleReadsForTesting() == 1u; }));
    for (int i = 0; i < 50; ++i) ASSERT_EQ(frame(1.0 + i * 0.04).size(), pixels_.size());
    EXPECT_EQ(bridge->subtitleReadsForTesting(), 1u);

    // A small file shows on the very first frame after its path is set.
    write(path_ + ".2", srt("first frame"));
    bridge->setSubtitlePath(path_ + ".2");
    const std::vector<std::uint8_t> shown = frame(2.0);
    EXPECT_FALSE(testpixels::samePixels(shown, pixels_, kW));

    // Rewritten with the same size and time: it shows once the copy ages.
    rewriteKeepingStamp(path_ + ".2", srt("later frame"));
    clock_.advance(CueLoader::kMaxAgeMs);
    EXPECT_TRUE(eventually([&] {
        const std::vector<std::uint8_t> now = frame(2.0);
        return now != shown && now != pixels_;
    }));
    bridge->requestClose();
    bridge->releaseResources();
    EXPECT_TRUE(bridge->waitForCallbacks());
}

// The first text an instance draws goes into memory made when its video was
// set up, not into a buffer the frame must allocate and fault in.
TEST_F(SubtitleLoaderTest, TheFirstTextFrameDrawsIntoMemoryMadeAtSetUp) {
    write(path_, srt("first text"));
    std::unique_ptr<VideoBridge> bridge = bridgeFor(path_);
    const void* room = bridge->ownOverlayPixelsForTesting();
    ASSERT_NE(room, nullptr);
    EXPECT_FALSE(testpixels::samePixels(frame(2.0), pixels_, kW)) << "the text shows";
    EXPECT_EQ(bridge->ownOverlayPixelsForTesting(), room);
    bridge->requestClose();
    bridge->releaseResources();
    EXPECT_TRUE(bridge->waitForCallbacks());
    EXPECT_EQ(bridge->ownOverlayPixelsForTesting(), nullptr) << "let go at the close";
}

// Setting the path gives the first parse its bounded time; frames never wait,
// not even the first after a path whose read hangs.
TEST_F(SubtitleLoaderTest, FramesNeverWaitForTheLoader) {
    write(path_, srt("held"));
    HeldRead held;
    std::unique_ptr<VideoBridge> bridge = bridgeFor(path_);
    ASSERT_TRUE(eventually([] { return HeldRead::entered().load() >= 1; }));
    const std::uint64_t waits = bridge->subtitleWaitsForTesting();
    EXPECT_EQ(waits, 1u) << "setting the path waited once";
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(testpixels::samePixels(frame(2.0 + i * 0.04), pixels_, kW));
    write(path_ + ".2", srt("also held"));
    bridge->setSubtitlePath(path_ + ".2");
    const std::uint64_t afterSecondPath = bridge->subtitleWaitsForTesting();
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(testpixels::samePixels(frame(2.0 + i * 0.04), pixels_, kW));
    EXPECT_EQ(bridge->subtitleWaitsForTesting(), afterSecondPath) << "no frame waited";
    bridge->requestClose();
    bridge->releaseResources();
    EXPECT_TRUE(bridge->waitForCallbacks());
    held.letGo();
}

// Both loaders inside a held read: the close waits one bound, not one each.
TEST_F(SubtitleLoaderTest, CloseWithBothLoadersHeldWaitsOneBound) {
    standin::StandInProject::instance().clear();
    standin::StandInProject::instance().install();
    VideoBridge::installReaperApi(&standin::StandInHost::callback);
    write(path_, srt("held"));
    HeldRead held;
    std::unique_ptr<VideoBridge> bridge = bridgeFor(path_);
    ASSERT_TRUE(eventually([] { return HeldRead::entered().load() >= 1; }));
    bridge->setParam(kParamConvertToRegions, 1.0f);
    bridge->syncCueRegions();
    ASSERT_TRUE(eventually([] { return HeldRead::entered().load() >= 2; }));
    const auto start = Clock::now();
    bridge->requestClose();
    bridge->releaseResources();
    const long long took = msSince(start);
    EXPECT_GE(took, CueLoader::kStopWaitMs - 10);
    EXPECT_LT(took, CueLoader::kStopWaitMs + CueLoader::kStopWaitMs / 2);
    EXPECT_TRUE(bridge->waitForCallbacks());
    held.letGo();
}

// A closed bridge set up again loads its path again.
TEST_F(SubtitleLoaderTest, VideoSetUpAgainAfterACloseDrawsItsSubtitles) {
    write(path_, srt("again"));
    std::unique_ptr<VideoBridge> bridge = bridgeFor(path_);
    ASSERT_FALSE(testpixels::samePixels(frame(2.0), pixels_, kW));
    bridge->requestClose();
    bridge->releaseResources();
    EXPECT_TRUE(bridge->waitForCallbacks());
    ASSERT_TRUE(bridge->ensureVideo(&effect_, &standin::StandInHost::callback));
    StandInVideo::instance().activatePending();
    EXPECT_TRUE(eventually([&] {
        const std::vector<std::uint8_t> out = frame(2.0);
        return !out.empty() && out != pixels_;
    }));
    bridge->requestClose();
    bridge->releaseResources();
    EXPECT_TRUE(bridge->waitForCallbacks());
}

// Frames drawing their own subtitles on a video thread while the UI thread
// rewrites the file, changes what the overlay shows, and closes and sets the
// video up again: the thread drawing ahead, the lists it reads and the close
// meet no race and free nothing under a reader (the sanitizer builds run it).
TEST_F(SubtitleLoaderTest, DrawingAheadWithRewritesSettingsAndClosesWhileFramesRun) {
    const auto version = [](int v) {
        std::string out;
        for (int i = 0; i < 400; ++i) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "%d\n00:00:%02d,%03d --> 00:00:%02d,%03d\nline %d, version %d\n\n", i + 1,
                          i / 10, i % 10 * 100, i / 10, i % 10 * 100 + 80, i, v);
            out += line;
        }
        return out;
    };
    write(path_, version(0));
    std::unique_ptr<VideoBridge> bridge = bridgeFor(path_);
    std::atomic<bool> stop{false};
    std::atomic<long> frames{0};
    std::thread video([&] {
        double t = 0;
        while (!stop.load()) {
            StandInVideo::instance().renderEach(t, 25.0, [&](IVideoFrame* f) {
                frames.fetch_add(1);
                f->Release();
            });
            t = t > 39.0 ? 0.0 : t + 0.02;
        }
    });
    std::uint64_t drawnAhead = 0;
    for (int round = 1; round <= 6; ++round) {
        write(path_, version(round));
        bridge->setParam(kParamNextSub, round % 2 != 0 ? 1.0f : 0.0f);
        bridge->setParam(kParamFontSize, static_cast<float>(round) / 52.0f);
        const long before = frames.load();
        EXPECT_TRUE(eventually([&] { return frames.load() > before + 300; }));
        if (round % 2 == 0) {
            drawnAhead += bridge->frameOutcomes().drawnAhead;
            bridge->requestClose();
            bridge->releaseResources();
            EXPECT_TRUE(bridge->waitForCallbacks());
            ASSERT_TRUE(bridge->ensureVideo(&effect_, &standin::StandInHost::callback));
            StandInVideo::instance().activatePending();
        }
    }
    stop = true;
    video.join();
    bridge->requestClose();
    bridge->releaseResources();
    EXPECT_TRUE(bridge->waitForCallbacks());
    EXPECT_GT(drawnAhead + bridge->frameOutcomes().drawnAhead, 0u) << "some drawn ahead";
}

// A list the drawing thread reads stays while frames take newer ones and
// the loader polls past it (a sanitizer build sees any read of a freed list).
TEST_F(SubtitleLoaderTest, AListADrawHoldsOutlivesTheLoadersPolls) {
    write(path_, srt("the first version"));
    std::unique_ptr<VideoBridge> bridge = bridgeFor(path_);
    ASSERT_TRUE(bridge->waitDrawnAheadForTesting(10000));
    const std::vector<std::uint8_t> first = frame(2.0);
    DrawHook held(DrawHook::kHold);
    frame(0.52);  // asks for the cue's start, and the draw is held
    ASSERT_TRUE(eventually([] { return DrawHook::entered().load() == 1; }));
    write(path_, srt("the second, longer version"));
    std::vector<std::uint8_t> second;
    EXPECT_TRUE(eventually([&] {
        second = frame(2.0);
        return !second.empty() && second != first;
    })) << "a newer list is taken while the draw holds the older";
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * CueLoader::kPollMs));
    EXPECT_EQ(frame(2.0), second);
    held.letGo();
    ASSERT_TRUE(bridge->waitDrawnAheadForTesting(10000));
    EXPECT_EQ(frame(2.0), second);
    EXPECT_EQ(frame(2.04), second);
    bridge->requestClose();
    bridge->releaseResources();
    EXPECT_TRUE(bridge->waitForCallbacks());
}

// A draw that fails (out of memory) is an answer with nothing drawn: the
// frames draw for themselves, and a rewritten file still shows.
TEST_F(SubtitleLoaderTest, AFailedDrawLeavesTheFramesDrawingAndFollowingTheFile) {
    write(path_, srt("version 1"));
    std::unique_ptr<VideoBridge> bridge = bridgeFor(path_);
    ASSERT_TRUE(bridge->waitDrawnAheadForTesting(10000));
    DrawHook failing(DrawHook::kFail);
    std::vector<std::uint8_t> last = frame(2.0);
    for (const char* text : {"version 2!", "version 3!!", "version 4!!!"}) {
        SCOPED_TRACE(text);
        write(path_, srt(text));
        EXPECT_TRUE(eventually([&] {
            const std::vector<std::uint8_t> out = frame(2.0);
            if (out.empty() || out == last) return false;
            last = out;
            return true;
        }));
        frame(0.52);  // asks ahead again, for the failing draw
        ASSERT_TRUE(bridge->waitDrawnAheadForTesting(10000));
    }
    EXPECT_GE(DrawHook::entered().load(), 1) << "draws were asked for, and failed";
    EXPECT_EQ(bridge->frameOutcomes().drawnAhead, 0u);
    bridge->requestClose();
    bridge->releaseResources();
    EXPECT_TRUE(bridge->waitForCallbacks());
}

// A bridge let go without its close while its drawing thread draws from the
// project's regions: the thread ends before the lists it reads go (a
// sanitizer build sees any read of a freed list).
TEST_F(SubtitleLoaderTest, ABridgeLetGoWhileItsRegionsAreDrawnAheadEndsTheDrawFirst) {
    standin::StandInProject::instance().clear();
    standin::StandInProject::instance().install();
    VideoBridge::installReaperApi(&standin::StandInHost::callback);
    std::string words;
    for (int i = 0; i < 300; ++i) words += "слово ";
    for (int i = 0; i < 20; ++i)
        standin::StandInProject::instance().addRegion(i * 0.1, 5 + i * 0.1, words);
    auto bridge = std::make_unique<VideoBridge>();
    bridge->setParam(kParamSubtitles, 1.0f);  // from the regions
    ASSERT_TRUE(bridge->ensureVideo(&effect_, &standin::StandInHost::callback));
    StandInVideo::instance().activatePending();
    clock_.advance(kRegionPollIntervalMs + 1);
    bridge->pollRegions();
    ASSERT_EQ(bridge->regionCuesSnapshot().size(), 20u);
    ASSERT_TRUE(bridge->waitDrawnAheadForTesting(10000));
    DrawHook lingering(DrawHook::kLinger);
    EXPECT_FALSE(frame(0.55).empty());
    ASSERT_TRUE(eventually([] { return DrawHook::entered().load() == 1; }));
    bridge->requestClose();
    EXPECT_TRUE(bridge->waitForCallbacks());
    bridge.reset();
    EXPECT_EQ(DrawHook::entered().load(), 1) << "the one draw ended with the bridge";
    standin::StandInProject::instance().clear();
}

TEST_F(SubtitleLoaderTest, CloseWithAReadHeldReturnsWithinABound) {
    write(path_, srt("held"));
    HeldRead held;
    std::unique_ptr<VideoBridge> bridge = bridgeFor(path_);
    ASSERT_TRUE(eventually([] { return HeldRead::entered().load() >= 1; }));
    EXPECT_TRUE(testpixels::samePixels(frame(2.0), pixels_, kW))
        << "a frame waits only briefly, then draws nothing";
    const auto start = Clock::now();
    bridge->requestClose();
    bridge->releaseResources();
    EXPECT_LT(msSince(start), 1000);
    EXPECT_TRUE(bridge->waitForCallbacks());
    EXPECT_EQ(frame(2.0), std::vector<std::uint8_t>()) << "closed: no callback";
    held.letGo();
}

}  // namespace
