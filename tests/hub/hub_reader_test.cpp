/*
 * Tests hub::HubReader against a real shared memory segment, which a HubWriter in the same process
 * makes and fills. Where a test needs contents the writer would not produce, it overwrites single
 * fields through the fixture's own mapping. Reads are driven by counters: a caller passes the last
 * one it saw, and a read succeeds only for another, even counter with a plausible header. The last
 * test covers pickHubIndexForPts, which works on a queue of frames and needs no segment.
 */
#include "hub/hub_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "hub/hub_writer.h"
#include "hub_test_support.h"
#include "support/log_tail.h"
#include "support/pixel_compare.h"

namespace {

// The tests share one name per process, so it is unlinked before and after each of them; a segment
// left behind would make "no segment yet" fail.
class HubReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = hubtest::uniqueName("reader");
        hubtest::unlinkName(name_);
        // The rate limit test counts calls from the first, so failures of earlier tests must not
        // carry over.
        hub::resetReadFailuresForTesting();
    }
    void TearDown() override {
        if (mapped_ != nullptr) ::munmap(mapped_, hub::kSegmentSize);
        hubtest::unlinkName(name_);
    }
    // Direct access to the writer's segment, to forge what a broken peer might write.
    unsigned char* raw() {
        // Mapped at the first poke and kept until TearDown, so the segment has to exist under the
        // name by then.
        if (mapped_ == nullptr) {
            const int fd = ::shm_open(("/" + name_).c_str(), O_RDWR, 0);
            mapped_ = static_cast<unsigned char*>(
                ::mmap(nullptr, hub::kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
            ::close(fd);
        }
        return mapped_;
    }
    template <typename T>
    void poke(std::size_t offset, T value) {
        // A byte copy works at any offset, whatever the alignment of T.
        std::memcpy(raw() + offset, &value, sizeof value);
    }

    std::string name_;
    unsigned char* mapped_ = nullptr;
};

TEST_F(HubReaderTest, OpenChecksLayout) {
    hub::HubReader reader;
    EXPECT_FALSE(reader.open(name_)) << "no segment yet";
    EXPECT_FALSE(reader.open(""));

    hub::HubWriter writer;
    ASSERT_TRUE(writer.open(name_));
    ASSERT_TRUE(reader.open(name_));
    EXPECT_TRUE(reader.layoutOk());
    EXPECT_EQ(reader.peerLayoutVersion(), 4u);
    EXPECT_EQ(reader.peerSegmentSize(), hub::kSegmentSize);

    poke<std::uint32_t>(hub::kOffLayoutVersion, 3);
    // open() succeeds on a foreign layout too, so that its version and size can be reported;
    // layoutOk() is the separate answer that decides whether anything else is read.
    ASSERT_TRUE(reader.open(name_));
    EXPECT_FALSE(reader.layoutOk());
    EXPECT_EQ(reader.peerLayoutVersion(), 3u);
    unsigned seq = 0;
    hub::HubFrame frame;
    std::string path;
    unsigned flags = 0;
    EXPECT_FALSE(reader.readNewest(seq, frame));
    EXPECT_FALSE(reader.readControl(seq, path, flags));
    EXPECT_FALSE(reader.beat());
    reader.close();
    EXPECT_FALSE(reader.isOpen());
    EXPECT_EQ(reader.peerLayoutVersion(), 0u);
}

TEST_F(HubReaderTest, ShortSegmentIsMappedButNeverReadPastItsEnd) {
    const int fd = ::shm_open(("/" + name_).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // A length of zero means there is not even a header to look at, yet open() is still expected
    // to succeed.
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ::close(fd);
    hub::HubReader reader;
    ASSERT_TRUE(reader.open(name_));
    EXPECT_FALSE(reader.layoutOk());
    EXPECT_EQ(reader.peerSegmentSize(), 0u);
    unsigned seq = 0;
    hub::HubFrame frame;
    EXPECT_FALSE(reader.readNewest(seq, frame));  // would raise SIGBUS if it touched the mapping
}

// The writer's side (or anyone of its user) shrinks the object after the
// reader mapped it: what still lies inside it is read, nothing past its end
// is touched (that would kill the companion with SIGBUS), the beat waits for
// the whole object, and all goes on once it is whole again.
TEST_F(HubReaderTest, ShrunkAfterOpenNothingPastTheEndIsTouched) {
    hub::HubWriter writer;
    ASSERT_TRUE(writer.open(name_));
    hub::HubReader reader;
    ASSERT_TRUE(reader.open(name_));
    const LogTail log(qmlog::previewLogPath());
    // The largest frame: its 8294400 bytes fill the pixel area right up to the control block, so a
    // cut one byte before kOffControlSeq already costs the frame its last byte.
    std::vector<unsigned char> px(1920u * 1080u * 4u, 7);
    const struct {
        std::size_t size;
        bool frame;    // the frame still lies inside
        bool control;  // the control block still does
    } cases[] = {
        {0, false, false},
        {hub::kOffWidth, false, false},
        {4096, false, false},
        {hub::kOffControlSeq - 1, false, false},
        {hub::kOffPath + 2, true, false},
        {hub::kSegmentSize - 1, true, true},
    };
    for (const auto& c : cases) {
        // Published again in each round, because the cut of the round before threw away the bytes
        // past it.
        ASSERT_TRUE(writer.publish(px.data(), 1920, 1080, 1.0)) << c.size;
        ASSERT_TRUE(writer.publishControl("/a.srt", 1)) << c.size;
        ASSERT_TRUE(hubtest::resizeObject(name_, c.size));
        // Starting from 0 makes any published counter new, so a refusal can only come from the
        // missing bytes.
        unsigned frameSeq = 0;
        unsigned controlSeq = 0;
        hub::HubFrame frame;
        std::string path;
        unsigned flags = 0;
        EXPECT_EQ(reader.readNewest(frameSeq, frame), c.frame) << c.size;
        EXPECT_EQ(reader.readControl(controlSeq, path, flags), c.control) << c.size;
        EXPECT_FALSE(reader.beat()) << c.size;

        ASSERT_TRUE(hubtest::resizeObject(name_, hub::kSegmentSize));
        ASSERT_TRUE(writer.publish(px.data(), 1920, 1080, 2.0)) << c.size;
        frameSeq = 0;
        ASSERT_TRUE(reader.readNewest(frameSeq, frame)) << c.size;
        EXPECT_EQ(frame.pts, 2.0) << c.size;
        EXPECT_EQ(frame.rgba, px) << c.size;
        // Taken after the regrowth, since the cut may have reset the counter in the segment.
        const std::uint32_t beat = writer.readerBeat();
        EXPECT_TRUE(reader.beat()) << c.size;
        EXPECT_EQ(writer.readerBeat(), beat + 1) << c.size;
    }
    EXPECT_TRUE(log.has("[hub] read fail short s1=0 last=0")) << log.text();
}

TEST_F(HubReaderTest, NewestFrameAndItsFailures) {
    hub::HubWriter writer;
    ASSERT_TRUE(writer.open(name_));
    hub::HubReader reader;
    ASSERT_TRUE(reader.open(name_));
    const LogTail log(qmlog::previewLogPath());

    unsigned last = 0;
    hub::HubFrame frame;
    frame.width = 77;
    EXPECT_FALSE(reader.readNewest(last, frame));
    EXPECT_EQ(frame.width, 77) << "a failed read leaves the frame alone";

    std::vector<unsigned char> px(3 * 2 * 4);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<unsigned char>(i);
    // Set before publish() because these values go out together with the next frame.
    writer.setFrameParams(27, 0x1b, 13);
    ASSERT_TRUE(writer.publish(px.data(), 3, 2, 12.5));
    ASSERT_TRUE(reader.readNewest(last, frame));
    // One publish moves the counter by two, so the first frame is number 2.
    EXPECT_EQ(last, 2u);
    EXPECT_EQ(frame.width, 3);
    EXPECT_EQ(frame.height, 2);
    EXPECT_EQ(frame.pts, 12.5);
    EXPECT_EQ(frame.seq, 2u);
    EXPECT_EQ(frame.reserved, 0u);
    EXPECT_EQ(frame.fontPx, 27);
    EXPECT_EQ(frame.subFlags, 0x1bu);
    EXPECT_EQ(frame.nextFontPx, 13);
    EXPECT_TRUE(testpixels::samePixels(frame.rgba, px, 3));
    EXPECT_FALSE(reader.readNewest(last, frame));

    // Forged headers with an even, new counter.
    const struct {
        const char* what;
        std::int32_t width;
        std::int32_t height;
        // Each row is wrong in one way only. 1921x1080 makes 2074680 pixels, more than the 2073600
        // of a full 1920x1080 frame.
        std::uint32_t format;
    } dims[] = {{"too wide", 1921, 1080, 0x41424752},
                {"no format", 2, 2, 0},
                {"zero rows", 4, 0, 0x41424752}};
    std::uint32_t forgedSeq = 100;
    for (const auto& d : dims) {
        poke<std::int32_t>(hub::kOffWidth, d.width);
        poke<std::int32_t>(hub::kOffHeight, d.height);
        poke<std::uint32_t>(hub::kOffFormat, d.format);
        // Counters 102, 104 and 106 are even and differ from the last one read, so only the header
        // can be the cause of the failure.
        poke<std::uint32_t>(hub::kOffSeq, forgedSeq += 2);
        EXPECT_FALSE(reader.readNewest(last, frame)) << d.what;
    }
    // Still the width of the good frame: the forged ones changed nothing in it.
    EXPECT_EQ(frame.width, 3);

    EXPECT_TRUE(log.has("[hub] read fail busy/empty s1=0 last=0")) << log.text();
    EXPECT_TRUE(log.has("[hub] read fail same s1=2 last=2"));
    EXPECT_TRUE(log.has("[hub] read fail dims s1=102 last=2"));
}

TEST_F(HubReaderTest, FailureLogIsRateLimited) {
    hub::HubWriter writer;
    ASSERT_TRUE(writer.open(name_));
    hub::HubReader reader;
    ASSERT_TRUE(reader.open(name_));
    // An odd counter no one else could have: every call fails "busy/empty".
    const std::uint32_t marker = 2u * static_cast<std::uint32_t>(::getpid()) + 1u;
    poke<std::uint32_t>(hub::kOffSeq, marker);
    const LogTail log(qmlog::previewLogPath());
    unsigned last = 0;
    hub::HubFrame frame;
    for (int i = 0; i < 601; ++i) reader.readNewest(last, frame);
    EXPECT_EQ(log.countStartingWith("[hub] read fail busy/empty s1=" + std::to_string(marker)), 5)
        << "calls 1, 2, 3, 301 and 601";
}

TEST_F(HubReaderTest, ControlBlockAndBeat) {
    hub::HubWriter writer;
    ASSERT_TRUE(writer.open(name_));
    hub::HubReader reader;
    ASSERT_TRUE(reader.open(name_));
    unsigned last = 0;
    // Values no publish here uses, so a failed read that wrote to its outputs would show.
    std::string path = "old";
    unsigned flags = 9;
    EXPECT_FALSE(reader.readControl(last, path, flags));
    EXPECT_EQ(path, "old");

    ASSERT_TRUE(writer.publishControl("/a/b/c.srt", 1));
    ASSERT_TRUE(reader.readControl(last, path, flags));
    EXPECT_EQ(path, "/a/b/c.srt");
    EXPECT_EQ(flags, 1u);
    EXPECT_EQ(last, 2u);
    EXPECT_FALSE(reader.readControl(last, path, flags));

    const struct {
        std::int32_t length;
        // A length beyond the field is cut to 1023 and a negative one becomes 0. The size follows
        // the stored length, not the first zero byte: 5000 gives 1023 although the path there has
        // only ten characters.
        std::size_t expected;
    } lengths[] = {{5000, 1023}, {-7, 0}, {3, 3}};
    std::uint32_t seq = 10;
    for (const auto& l : lengths) {
        poke<std::int32_t>(hub::kOffPathLength, l.length);
        poke<std::uint32_t>(hub::kOffControlSeq, seq += 2);
        ASSERT_TRUE(reader.readControl(last, path, flags)) << l.length;
        EXPECT_EQ(path.size(), l.expected) << l.length;
    }

    EXPECT_EQ(writer.readerBeat(), 0u);
    EXPECT_TRUE(reader.beat());
    EXPECT_TRUE(reader.beat());
    EXPECT_EQ(writer.readerBeat(), 2u);
}

// One pixel with its four bytes, the least that counts as a complete frame.
hub::HubFrame usableFrame(double pts) {
    hub::HubFrame f;
    f.width = 1;
    f.height = 1;
    f.pts = pts;
    f.rgba.assign(4, 0);
    return f;
}

TEST(PickHubIndexForPts, NewestWithinFortyMilliseconds) {
    // The limit is the wanted time plus 0.04: for 1.00 that lets in 1.04 but not 1.05, for 0.97
    // only 1.00, and for 0.95 nothing, hence -1.
    std::deque<hub::HubFrame> frames = {usableFrame(1.00), usableFrame(1.04), usableFrame(1.05)};
    EXPECT_EQ(hub::pickHubIndexForPts(frames, 1.00), 1);
    EXPECT_EQ(hub::pickHubIndexForPts(frames, 0.97), 0);
    EXPECT_EQ(hub::pickHubIndexForPts(frames, 0.95), -1);
    EXPECT_EQ(hub::pickHubIndexForPts({}, 1.0), -1);

    std::deque<hub::HubFrame> equal = {usableFrame(0.5), usableFrame(2.0), usableFrame(2.0)};
    EXPECT_EQ(hub::pickHubIndexForPts(equal, 3.0), 1) << "the first of equals";

    // At 2.9 this frame would win for 3.0, but it has three bytes where one pixel needs four. The
    // NaN time is passed over too, which leaves index 0.
    hub::HubFrame broken = usableFrame(2.9);
    broken.rgba.resize(3);
    hub::HubFrame nanPts = usableFrame(std::nan(""));
    std::deque<hub::HubFrame> mixed = {usableFrame(1.0), broken, nanPts};
    EXPECT_EQ(hub::pickHubIndexForPts(mixed, 3.0), 0);
}

}  // namespace
