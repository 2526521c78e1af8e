// What a segment looks like after a writer died inside a write, and on systems
// that round shared-memory objects up to whole pages. The next writer makes
// the counters even, and no reader takes the half-written data for whole.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "hub/hub_layout.h"
#include "hub/hub_reader.h"
#include "hub/hub_writer.h"
#include "hub/overlay.h"
#include "hub_test_support.h"
#include "support/pixel_compare.h"

namespace {

using hubtest::fieldAt;

// The size macOS gives the segment: the layout's, rounded up to 16 KiB pages.
constexpr std::size_t kRoundedSize = (hub::kSegmentSize + 16383) / 16384 * 16384;

class HubRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = hubtest::uniqueName("recovery");
        hubtest::unlinkName(name_);
    }
    void TearDown() override {
        if (map_ != nullptr) ::munmap(map_, hub::kSegmentSize);
        hubtest::unlinkName(name_);
    }

    // A plain read-write look at the segment, as a peer program has it.
    unsigned char* raw() {
        if (map_ != nullptr) return map_;
        const int fd = ::shm_open(("/" + name_).c_str(), O_RDWR, 0);
        if (fd < 0) return nullptr;
        void* p = ::mmap(nullptr, hub::kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        map_ = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
        return map_;
    }
    std::uint32_t counter(std::size_t offset) { return fieldAt<std::uint32_t>(raw(), offset); }
    void setCounter(std::size_t offset, std::uint32_t value) {
        std::memcpy(raw() + offset, &value, 4);
    }

    // Runs `work` in a child that signals through a pipe once it is inside its
    // write, then kills it there with SIGKILL, as a crash or `kill -9` would.
    template <typename Work>
    void killInsideWrite(Work work, useconds_t delay = 0) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            work(fds[1]);
            ::_exit(3);  // never got inside
        }
        ::close(fds[1]);
        char inside = 0;
        const ssize_t got = ::read(fds[0], &inside, 1);
        ::close(fds[0]);
        if (delay > 0) ::usleep(delay);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_EQ(got, 1) << "the child never reached its write";
        ASSERT_TRUE(WIFSIGNALED(status));
    }

    std::string name_;
    unsigned char* map_ = nullptr;
};

std::vector<unsigned char> picture(int w, int h, unsigned char value) {
    return std::vector<unsigned char>(static_cast<std::size_t>(w) * h * 4, value);
}

// The plug-in's writer killed while it copies a frame into the segment.
TEST_F(HubRecoveryTest, WriterKilledInsideAFrameLeavesAUsableSegment) {
    {
        hub::HubWriter earlier;
        ASSERT_TRUE(earlier.open(name_));
        const auto px = picture(64, 36, 7);
        ASSERT_TRUE(earlier.publish(px.data(), 64, 36, 1.0));
    }
    killInsideWrite([this](int signalFd) {
        hub::HubWriter writer;
        if (!writer.open(name_)) ::_exit(2);
        struct Context {
            int fd;
        } context{signalFd};
        writer.publishFilled(
            1920, 1080, 2.0,
            [](void* c, unsigned char* area) {
                std::memset(area, 0xEE, 1000);  // half a frame, then the crash
                (void)!::write(static_cast<Context*>(c)->fd, "x", 1);
                for (;;) ::pause();
            },
            &context);
        ::_exit(4);
    });
    const std::uint32_t stuck = counter(hub::kOffSeq);
    ASSERT_EQ(stuck % 2, 1u) << "killed inside the write: the counter is odd";

    hub::HubReader companion;
    ASSERT_TRUE(companion.open(name_));
    unsigned last = 0;
    hub::HubFrame frame;
    EXPECT_FALSE(companion.readNewest(last, frame)) << "busy while the counter is odd";

    // The next session's writer makes the counter even before anything else,
    // and the half frame it finds is not offered as a frame.
    hub::HubWriter next;
    ASSERT_TRUE(next.open(name_));
    EXPECT_EQ(counter(hub::kOffSeq), stuck + 1);
    EXPECT_FALSE(companion.readNewest(last, frame)) << "the half-written frame is refused";
    EXPECT_EQ(last, 0u);

    for (int k = 0; k < 3; ++k) {
        const auto px = picture(32, 18, static_cast<unsigned char>(50 + k));
        ASSERT_TRUE(next.publish(px.data(), 32, 18, 3.0 + k));
        ASSERT_TRUE(companion.readNewest(last, frame)) << "frame " << k;
        EXPECT_EQ(last % 2, 0u);
        EXPECT_EQ(frame.pts, 3.0 + k);
        EXPECT_TRUE(testpixels::samePixels(frame.rgba, px, 32));
    }
    EXPECT_EQ(counter(hub::kOffSeq), stuck + 1 + 6);
}

// The companion's overlay publisher killed while it copies an image.
TEST_F(HubRecoveryTest, PublisherKilledInsideAnOverlayLeavesAUsableChannel) {
    hub::HubWriter writer;
    ASSERT_TRUE(writer.open(name_));
    const auto big = picture(1920, 720, 200);
    // The publisher has no hook inside its write: kill it at random moments
    // of a tight publishing loop until one lands inside a copy.
    std::uint32_t stuck = 0;
    for (int attempt = 0; attempt < 50 && stuck % 2 == 0; ++attempt) {
        killInsideWrite(
            [&](int signalFd) {
                hub::OverlayPublisher publisher;
                if (!publisher.open(name_)) ::_exit(2);
                (void)!::write(signalFd, "x", 1);
                for (;;) publisher.publish(big.data(), 1920, 720, 0.0, 9.0, 40, 0, 0);
            },
            static_cast<useconds_t>(500 + (attempt % 7) * 700));
        stuck = counter(hub::kOffOverlaySeq);
    }
    ASSERT_EQ(stuck % 2, 1u) << "no kill landed inside a copy in 50 tries";

    hub::OverlayReader plugin;
    ASSERT_TRUE(plugin.open(name_));
    std::vector<unsigned char> dest(1920 * 720 * 4);
    unsigned last = 0;
    int w, h, font, x, y;
    double start, end;
    EXPECT_FALSE(plugin.read(last, dest.data(), dest.size(), w, h, start, end, font, x, y));

    hub::OverlayPublisher next;
    ASSERT_TRUE(next.open(name_));
    EXPECT_EQ(counter(hub::kOffOverlaySeq), stuck + 1);
    EXPECT_FALSE(plugin.read(last, dest.data(), dest.size(), w, h, start, end, font, x, y))
        << "the half-written image is refused";
    const auto small = picture(4, 2, 9);
    ASSERT_TRUE(next.publish(small.data(), 4, 2, 1.0, 2.0, 30, 5, 6));
    ASSERT_TRUE(plugin.read(last, dest.data(), dest.size(), w, h, start, end, font, x, y));
    EXPECT_EQ(last, stuck + 3);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(std::vector<unsigned char>(dest.begin(), dest.begin() + 32), small);
}

// Counters left odd by hand, one per area, each settled by the writer that owns it.
TEST_F(HubRecoveryTest, EachWriterSettlesTheCountersItOwns) {
    {
        hub::HubWriter earlier;
        ASSERT_TRUE(earlier.open(name_));
        const auto px = picture(2, 2, 1);
        ASSERT_TRUE(earlier.publish(px.data(), 2, 2, 0.0));
        ASSERT_TRUE(earlier.publishControl("/old/path.srt", 1));
    }
    setCounter(hub::kOffSeq, 11);
    setCounter(hub::kOffControlSeq, 21);
    setCounter(hub::kOffOverlaySeq, 31);

    hub::HubWriter writer;
    ASSERT_TRUE(writer.open(name_));
    EXPECT_EQ(counter(hub::kOffSeq), 12u);
    EXPECT_EQ(counter(hub::kOffControlSeq), 22u);
    EXPECT_EQ(counter(hub::kOffOverlaySeq), 31u) << "the overlay is the publisher's to settle";

    hub::HubReader companion;
    ASSERT_TRUE(companion.open(name_));
    unsigned controlSeq = 0;
    std::string path = "unchanged";
    unsigned flags = 9;
    ASSERT_TRUE(companion.readControl(controlSeq, path, flags));
    EXPECT_EQ(path, "") << "a half-written path is not passed on";
    EXPECT_EQ(flags, 0u);

    hub::OverlayPublisher publisher;
    ASSERT_TRUE(publisher.open(name_));
    EXPECT_EQ(counter(hub::kOffOverlaySeq), 32u);

    // Even counters are left alone, and so is a second open of the same writer.
    hub::HubWriter again;
    ASSERT_TRUE(again.open(name_));
    ASSERT_TRUE(publisher.open(name_));
    EXPECT_EQ(counter(hub::kOffSeq), 12u);
    EXPECT_EQ(counter(hub::kOffControlSeq), 22u);
    EXPECT_EQ(counter(hub::kOffOverlaySeq), 32u);
}

// A writer that is alive in another process keeps its odd counter: the grace
// period sees the counter move and touches nothing.
TEST_F(HubRecoveryTest, LiveWriterInAnotherProcessIsLeftAlone) {
    {
        hub::HubWriter earlier;
        ASSERT_TRUE(earlier.open(name_));
        const auto px = picture(2, 2, 1);
        ASSERT_TRUE(earlier.publish(px.data(), 2, 2, 0.0));
    }
    setCounter(hub::kOffSeq, 41);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Finishes "its" write after 50 ms, as a slow live writer would.
        ::usleep(50000);
        __atomic_store_n(reinterpret_cast<std::uint32_t*>(raw() + hub::kOffSeq), 42u,
                         __ATOMIC_RELEASE);
        ::_exit(0);
    }
    hub::HubWriter writer;
    ASSERT_TRUE(writer.open(name_));
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(counter(hub::kOffSeq), 42u) << "the writer's own step, not ours on top of it";
    EXPECT_EQ(fieldAt<std::int32_t>(raw(), hub::kOffWidth), 2) << "its frame was not marked";
}

// macOS rounds the object up to whole pages and fstat reports that size.
TEST_F(HubRecoveryTest, SegmentRoundedUpToWholePagesIsAccepted) {
    {
        hub::HubWriter writer;
        ASSERT_TRUE(writer.open(name_));
        const auto px = picture(8, 4, 3);
        ASSERT_TRUE(writer.publish(px.data(), 8, 4, 1.0));
    }
    const int fd = ::shm_open(("/" + name_).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kRoundedSize)), 0);
    ::close(fd);
    ASSERT_GT(kRoundedSize, hub::kSegmentSize);

    hub::HubWriter writer;
    ASSERT_TRUE(writer.open(name_));
    ASSERT_EQ(counter(hub::kOffSeq), 2u) << "reused with its contents";

    hub::HubReader companion;
    ASSERT_TRUE(companion.open(name_));
    EXPECT_TRUE(companion.layoutOk());
    EXPECT_EQ(companion.peerSegmentSize(), kRoundedSize);
    unsigned last = 0;
    hub::HubFrame frame;
    ASSERT_TRUE(companion.readNewest(last, frame));
    EXPECT_EQ(frame.width, 8);
    unsigned controlSeq = 0;
    std::string path;
    unsigned flags = 0;
    ASSERT_TRUE(writer.publishControl("/a.srt", 1));
    ASSERT_TRUE(companion.readControl(controlSeq, path, flags));
    EXPECT_EQ(path, "/a.srt");
    EXPECT_TRUE(companion.beat());

    hub::OverlayPublisher publisher;
    ASSERT_TRUE(publisher.open(name_));
    hub::OverlayReader plugin;
    ASSERT_TRUE(plugin.open(name_));
    const auto image = picture(3, 2, 77);
    ASSERT_TRUE(publisher.publish(image.data(), 3, 2, 0.5, 1.5, 20, 1, 1));
    std::vector<unsigned char> dest(image.size());
    unsigned seq = 0;
    int w, h, font, x, y;
    double start, end;
    ASSERT_TRUE(plugin.read(seq, dest.data(), dest.size(), w, h, start, end, font, x, y));
    EXPECT_TRUE(testpixels::samePixels(dest, image, 3));
}

}  // namespace
