/*
 * Tests hub::HubWriter on real shared memory segments: the bytes it lays down, when it reuses or
 * replaces a segment found under its name, and how it copes with one that is cut, remade, leased
 * or owned by someone else. Contents are checked through HubReader or from a child process with
 * its own mapping. Peers are played by the tests themselves, through plain system calls or through
 * a step hook that runs inside the writer's calls. Some tests need root to act as a second user
 * and are skipped otherwise. Log lines are part of what is checked, so their wording matters here.
 */
#include "hub/hub_writer.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "base/logs.h"
#include "hub/fault_guard.h"
#include "hub/hub_reader.h"
#include "hub/overlay.h"
#include "hub_test_support.h"
#include "support/log_tail.h"

namespace {

using hubtest::fieldAt;

// The tests of one process share a name, which holds the process id so that parallel runs stay
// apart. Unlinking on both sides lets each test start with nothing under it, even after one that
// stopped halfway.
class HubWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = hubtest::uniqueName("writer");
        hubtest::unlinkName(name_);
    }
    void TearDown() override { hubtest::unlinkName(name_); }

    // Makes an object of our own by hand, the way an older or broken peer might.
    void makeObject(std::size_t size, std::uint32_t version, std::int32_t width,
                    std::uint32_t marker) {
        // O_EXCL refuses a name already in use, so callers unlink it first. The mode matters as
        // well: the writer takes over nothing but 0600.
        const int fd = ::shm_open(("/" + name_).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        auto* p = static_cast<unsigned char*>(
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ASSERT_NE(p, MAP_FAILED);
        std::memcpy(p + hub::kOffLayoutVersion, &version, 4);
        std::memcpy(p + hub::kOffWidth, &width, 4);
        // Height gets the same value as width, so passing -1 gives the header of a segment without
        // a frame.
        std::memcpy(p + hub::kOffHeight, &width, 4);
        // A fresh header has 0 here, so a marker that is still there shows that the old contents
        // were kept.
        std::memcpy(p + hub::kOffSeq, &marker, 4);
        ::munmap(p, size);
        ::close(fd);
    }

    std::string name_;
};

TEST_F(HubWriterTest, EmptyNameIsRefused) {
    hub::HubWriter writer;
    EXPECT_FALSE(writer.open(""));
    EXPECT_FALSE(writer.isOpen());
    // All bits set is the answer for a beat that cannot be read, which keeps it apart from 0, the
    // count of a reader that has not beaten yet.
    EXPECT_EQ(writer.readerBeat(), 0xFFFFFFFFu);
    EXPECT_EQ(writer.dropped(), 0u);
    std::vector<unsigned char> px(16, 1);
    EXPECT_FALSE(writer.publish(px.data(), 2, 2, 0.0));
    EXPECT_FALSE(writer.publishControl("x", 1));
}

TEST_F(HubWriterTest, FreshSegmentBytes) {
    hub::HubWriter writer;
    ASSERT_TRUE(writer.open(name_));
    // The check runs in a forked child, where a failed EXPECT would not reach this process. It
    // therefore returns its complaint as text, and an empty string means all was as expected.
    const std::string complaint =
        hubtest::inspectFromAnotherProcess(name_, [](const unsigned char* p, std::size_t size) {
            // Sizes and offsets are plain numbers here, not the hub constants, so a layout change
            // made by editing the constants fails this test.
            if (size != 13825132) return std::string("size ") + std::to_string(size);
            if (fieldAt<std::uint32_t>(p, 0) != 0) return std::string("seq");
            if (fieldAt<std::uint32_t>(p, 4) != 4) return std::string("layoutVersion");
            // A size of -1 by -1 marks a segment that has not had a frame yet.
            if (fieldAt<std::int32_t>(p, 8) != -1 || fieldAt<std::int32_t>(p, 12) != -1)
                return std::string("width/height");
            // The first 16 bytes are the four fields checked above; everything behind them has to
            // be zero.
            for (std::size_t i = 16; i < size; ++i) {
                if (p[i] != 0) return "non-zero byte at " + std::to_string(i);
            }
            return std::string();
        });
    EXPECT_EQ(complaint, "");
    struct stat st {};
    const int fd = ::shm_open(("/" + name_).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HubWriterTest, PublishSizesCountersAndFields) {
    hub::HubWriter writer;
    ASSERT_TRUE(writer.open(name_));
    // One pixel more than the 2073600 allowed, so even the 1x2073601 case has real memory behind
    // its pointer should the writer read it.
    std::vector<unsigned char> pixels(2073601u * 4, 0);
    // Only the start gets a pattern, which is enough for the 32 bytes compared at the end. The
    // values run from 1 to 190, so none is zero and none repeats.
    for (std::size_t i = 0; i < 64; ++i) pixels[i] = static_cast<unsigned char>(i * 3 + 1);

    writer.setFrameParams(40, 0x15, 20);
    // setFrameParams() only keeps the values; they reach the segment with the next publish, so a
    // reader does not see them beside an older frame.
    EXPECT_EQ(
        hubtest::inspectFromAnotherProcess(name_,
                                           [](const unsigned char* p, std::size_t) {
                                               return fieldAt<std::int32_t>(p, 32) == 0
                                                          ? std::string()
                                                          : std::string("params written early");
                                           }),
        "");
    // The limit is on the number of pixels, not on either side: 2073600x1 passes, while 1x2073601
    // is one pixel too many.
    const struct {
        int width;
        int height;
        bool ok;
    } cases[] = {{1920, 1080, true},  {1921, 1080, false}, {2073600, 1, true},
                 {1, 2073601, false}, {0, 5, false},       {5, -1, false}};
    std::uint32_t dropped = 0;
    std::uint32_t seq = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(writer.publish(pixels.data(), c.width, c.height, 1.25), c.ok)
            << c.width << "x" << c.height;
        if (c.ok) seq += 2;
        // Only frames that are too large count as dropped. A zero or negative side is refused
        // without being counted, so the six cases end with two drops.
        if (!c.ok && c.width > 0 && c.height > 0) ++dropped;
        EXPECT_EQ(writer.dropped(), dropped);
    }
    // A null pointer moves neither counter: the child below still expects two drops, and a
    // sequence of 6 from three accepted frames.
    EXPECT_FALSE(writer.publish(nullptr, 4, 4, 0.0));
    ASSERT_TRUE(writer.publish(pixels.data(), 4, 2, 3.5));
    seq += 2;
    const std::string complaint =
        hubtest::inspectFromAnotherProcess(name_, [&](const unsigned char* p, std::size_t) {
            if (fieldAt<std::uint32_t>(p, 0) != seq)
                return "seq " + std::to_string(fieldAt<std::uint32_t>(p, 0));
            if (fieldAt<std::int32_t>(p, 8) != 4 || fieldAt<std::int32_t>(p, 12) != 2)
                return std::string("dims");
            if (fieldAt<double>(p, 16) != 3.5) return std::string("pts");
            if (fieldAt<std::uint32_t>(p, 24) != 0x41424752) return std::string("format");
            // The count of drops travels in the segment too, written along with the frame.
            if (fieldAt<std::uint32_t>(p, 28) != dropped) return std::string("dropped");
            if (fieldAt<std::int32_t>(p, 32) != 40 || fieldAt<std::uint32_t>(p, 36) != 0x15 ||
                fieldAt<std::int32_t>(p, 40) != 20) {
                return std::string("params");
            }
            // 4x2 pixels of four bytes make 32, stored right behind the 48-byte header.
            if (std::memcmp(p + 48, pixels.data(), 32) != 0) return std::string("pixels");
            return std::string();
        });
    EXPECT_EQ(complaint, "");
}

TEST_F(HubWriterTest, ControlBlock) {
    hub::HubWriter writer;
    ASSERT_TRUE(writer.open(name_));
    // The longest path that leaves room for its terminating zero; one character more is refused as
    // a whole rather than cut.
    const std::string longest(1023, 'p');
    ASSERT_TRUE(writer.publishControl(longest.c_str(), 1));
    EXPECT_FALSE(writer.publishControl(std::string(1024, 'q').c_str(), 1));
    EXPECT_EQ(hubtest::inspectFromAnotherProcess(name_,
                                                 [&](const unsigned char* p, std::size_t) {
                                                     // Still 2, one publish: the refused path did not
                                                     // touch the counter.
                                                     if (fieldAt<std::uint32_t>(p, 8294448) != 2)
                                                         return std::string("controlSeq");
                                                     if (fieldAt<std::uint32_t>(p, 8294452) != 1)
                                                         return std::string("flags");
                                                     if (fieldAt<std::uint32_t>(p, 8294456) != 1023)
                                                         return std::string("length");
                                                     if (std::memcmp(p + 8294460, longest.data(),
                                                                     1023) != 0)
                                                         return std::string("path");
                                                     if (p[8294460 + 1023] != 0)
                                                         return std::string("terminator");
                                                     return std::string();
                                                 }),
              "");
    // Null is published as an empty path, with its flags and a new counter value, so a reader
    // learns that the path is gone.
    ASSERT_TRUE(writer.publishControl(nullptr, 6));
    EXPECT_EQ(hubtest::inspectFromAnotherProcess(name_,
                                                 [&](const unsigned char* p, std::size_t) {
                                                     if (fieldAt<std::uint32_t>(p, 8294448) != 4)
                                                         return std::string("controlSeq");
                                                     if (fieldAt<std::uint32_t>(p, 8294452) != 6)
                                                         return std::string("flags");
                                                     if (fieldAt<std::uint32_t>(p, 8294456) != 0 ||
                                                         p[8294460] != 0)
                                                         return std::string("empty path");
                                                     return std::string();
                                                 }),
              "");
}

TEST_F(HubWriterTest, ReuseOrRecreate) {
    std::vector<unsigned char> px(16, 9);
    {
        // The inner block ends this writer before the next one opens, so what is found afterwards
        // is what lay in the segment and not in a live writer.
        hub::HubWriter first;
        ASSERT_TRUE(first.open(name_));
        ASSERT_TRUE(first.publish(px.data(), 2, 2, 1.0));
        ASSERT_TRUE(first.publishControl("/kept.srt", 1));
    }
    // Closing leaves the segment; a valid one is reused with its counters.
    hub::HubWriter second;
    ASSERT_TRUE(second.open(name_));
    hub::HubReader reader;
    ASSERT_TRUE(reader.open(name_));
    unsigned controlSeq = 0;
    std::string path;
    unsigned flags = 0;
    ASSERT_TRUE(reader.readControl(controlSeq, path, flags));
    EXPECT_EQ(path, "/kept.srt");
    unsigned frameSeq = 0;
    hub::HubFrame frame;
    ASSERT_TRUE(reader.readNewest(frameSeq, frame));
    // The first frame of a new segment is number 2, so reopening neither reset the counter nor
    // moved it on.
    EXPECT_EQ(frameSeq, 2u);
    reader.close();
    second.close();

    // Each row breaks one condition of reuse and meets the others: the version, the size, or
    // having a frame at all.
    const struct {
        const char* what;
        std::size_t size;
        std::uint32_t version;
        std::int32_t width;
    } recreated[] = {
        {"older layout", hub::kSegmentSize, 3, 10},
        {"too small", 4096, 4, 10},
        {"no frame yet", hub::kSegmentSize, 4, -1},
    };
    for (const auto& c : recreated) {
        hubtest::unlinkName(name_);
        // The marker stands in the counter field, so a segment taken over as it was would show
        // 0x1234 where a fresh one shows 0.
        makeObject(c.size, c.version, c.width, 0x1234);
        hub::HubWriter writer;
        ASSERT_TRUE(writer.open(name_)) << c.what;
        EXPECT_EQ(
            hubtest::inspectFromAnotherProcess(name_,
                                               [](const unsigned char* p, std::size_t size) {
                                                   if (size != hub::kSegmentSize)
                                                       return std::string("not resized");
                                                   if (fieldAt<std::uint32_t>(p, 0) != 0)
                                                       return std::string("old counter kept");
                                                   if (fieldAt<std::uint32_t>(p, 4) != 4 ||
                                                       fieldAt<std::int32_t>(p, 8) != -1) {
                                                       return std::string("not a fresh header");
                                                   }
                                                   return std::string();
                                               }),
            "")
            << c.what;
    }
}

TEST_F(HubWriterTest, SomeoneElsesSegmentIsNeverTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a segment to another user needs root";
    {
        hub::HubWriter first;
        ASSERT_TRUE(first.open(name_));
        std::vector<unsigned char> px(16, 9);
        // With a frame in it the segment would be reused, so after the change of owner below the
        // owner is the one thing against it.
        ASSERT_TRUE(first.publish(px.data(), 2, 2, 1.0));
    }
    const int fd = ::shm_open(("/" + name_).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // Changes the owner of the object itself and leaves its contents and mode as they were.
    ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
    ::close(fd);

    hub::HubReader reader;
    EXPECT_FALSE(reader.open(name_)) << "a reader must not map another user's segment";

    // The writer does not reuse it; here (as root) it can replace it.
    hub::HubWriter writer;
    ASSERT_TRUE(writer.open(name_));
    struct stat st {};
    const int again = ::shm_open(("/" + name_).c_str(), O_RDONLY, 0);
    ASSERT_GE(again, 0);
    ASSERT_EQ(::fstat(again, &st), 0);
    ::close(again);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(hubtest::inspectFromAnotherProcess(name_,
                                                 [](const unsigned char* p, std::size_t) {
                                                     // The first writer left the counter at 2, so 0 means
                                                     // a new header.
                                                     return fieldAt<std::uint32_t>(p, 0) == 0
                                                                ? std::string()
                                                                : std::string("old contents kept");
                                                 }),
              "");
}

// A segment someone else's program made first with a mode open to others:
// another user may hold it open already, so only a 0600 one is reused.
TEST_F(HubWriterTest, OnlyAPrivateSegmentIsReused) {
    // The mode has to be exactly 0600. Even 0700, which gives others nothing, leads to a fresh
    // segment; only the last entry is reused.
    const mode_t modes[] = {0666, 0644, 0660, 0604, 0640, 0700, 0600};
    for (const mode_t mode : modes) {
        hubtest::unlinkName(name_);
        makeObject(hub::kSegmentSize, hub::kLayoutVersion, 10, 0x1234);
        // Held open, as another user's process might, which also keeps its
        // inode number from being handed to the fresh one.
        const int held = ::shm_open(("/" + name_).c_str(), O_RDWR, 0);
        ASSERT_GE(held, 0);
        // Set with fchmod because the process umask takes bits away from the mode given at
        // creation, but not from this one.
        ASSERT_EQ(::fchmod(held, mode), 0);
        struct stat old {};
        ASSERT_EQ(::fstat(held, &old), 0);
        const LogTail log(qmlog::captureLogPath());
        hub::HubWriter writer;
        // Kept in a variable so that the held descriptor is closed before an ASSERT can leave the
        // test.
        const bool opened = writer.open(name_);
        ::close(held);
        ASSERT_TRUE(opened) << std::oct << mode;
        struct stat st {};
        const int fd = ::shm_open(("/" + name_).c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fstat(fd, &st), 0);
        ::close(fd);
        const bool reused = mode == 0600;
        // The mask takes in the set-id and sticky bits too, so none of them may be left on the
        // segment.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mode;
        // The inode number tells the two outcomes apart: the same object for 0600, another one for
        // the rest.
        EXPECT_EQ(st.st_ino == old.st_ino, reused) << std::oct << mode;
        EXPECT_EQ(hubtest::inspectFromAnotherProcess(name_,
                                                     [](const unsigned char* p, std::size_t) {
                                                         return fieldAt<std::uint32_t>(p, 0) ==
                                                                        0x1234
                                                                    ? std::string("reused")
                                                                    : std::string("fresh");
                                                     }),
                  reused ? "reused" : "fresh")
            << std::oct << mode;
        char expected[200];
        std::snprintf(expected, sizeof expected,
                      "[hub] segment /%s had mode %04o (others may hold it open); made a fresh one",
                      name_.c_str(), static_cast<unsigned>(mode));
        // A replacement is logged once with the mode that caused it, such as "had mode 0666"; the
        // reuse of a 0600 segment must not log this line.
        EXPECT_EQ(log.countStartingWith(expected), reused ? 0 : 1) << log.text();
    }
}

// The name is there but cannot be ours: the log names the segment and why,
// and what stands under the name is left alone.
TEST_F(HubWriterTest, ANameThatCannotBeUsedIsLoggedWithItsReason) {
    // On Linux shm_open keeps its objects as files in this folder, so a plain symlink call can
    // occupy the name.
    const std::string link = "/dev/shm/" + name_;
    ASSERT_EQ(::symlink("/nonexistent/qm-link-target", link.c_str()), 0);
    const LogTail log(qmlog::captureLogPath());
    hub::HubWriter writer;
    EXPECT_FALSE(writer.open(name_));
    EXPECT_FALSE(writer.isOpen());
    // ELOOP shows that the link itself stopped the open. Had it been followed, the target's
    // missing folder would have given another error.
    EXPECT_TRUE(log.has("[hub] cannot open segment /" + name_ + ": " + std::strerror(ELOOP) +
                        " (a symbolic link stands under the name)"))
        << log.text();
    struct stat st {};
    // lstat looks at the link; stat would follow it to a target that does not exist.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is left as it was";
}

// In a helper process run as root: becomes user 65534, logging into a new
// folder made from the mkdtemp pattern dir. Empty on success, else why not.
std::string becomeNobodyWithLogsIn(char* dir) {
    // The order counts: once the user id is given up, the process may no longer change its groups.
    // Setting the real, effective and saved ids together leaves no way back to root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
        return "cannot become another user";
    }
    // Made after the change of user, so the folder belongs to the new user and the logs can be
    // written. mkdtemp writes the final name into dir, which the caller needs later to remove it.
    if (::mkdtemp(dir) == nullptr || !qmlog::setLogDirectoryForTesting(dir)) return "no log folder";
    return std::string();
}

TEST_F(HubWriterTest, ASegmentOfAnotherUserIsLoggedWithItsReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    {
        hub::HubWriter owner;
        ASSERT_TRUE(owner.open(name_));
    }
    // Another user's process, with a log folder of its own, tries the name.
    const std::string seen = hubtest::inspectFromAnotherProcess(
        name_, [&](const unsigned char*, std::size_t) -> std::string {
            char dir[] = "/tmp/qm-test-other-user-XXXXXX";
            const std::string failed = becomeNobodyWithLogsIn(dir);
            if (!failed.empty()) return failed;
            hub::HubWriter writer;
            const bool opened = writer.open(name_);
            std::ifstream in(qmlog::captureLogPath());
            std::ostringstream text;
            text << in.rdbuf();
            ::unlink(qmlog::captureLogPath());
            ::rmdir(dir);
            if (opened) return "opened another user's segment";
            // The prefix tells a log text from one of the complaints, which come back through the
            // same string.
            return "log:" + text.str();
        });
    const std::string expected = "[hub] cannot open segment /" + name_ + ": " +
                                 std::strerror(EACCES) + " (the name is taken by another user)\n";
    // Has to stop the test here: with a shorter text the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(seen.size(), expected.size()) << seen;
    EXPECT_EQ(seen.compare(0, 4, "log:"), 0) << seen;
    // Compares the end of the text, line break included, so the refusal must be the last thing
    // logged.
    EXPECT_EQ(seen.substr(seen.size() - expected.size()), expected) << seen;
    // The message must also have the logger's bracketed prefix in front, which the comparison of
    // the end does not cover.
    EXPECT_NE(seen.find("] [hub] cannot open"), std::string::npos) << seen;
}

// Our own object with a mode that shuts even us out is in the way, not
// taken: it is replaced, and the log says so. Checked as a user without
// root's way past modes.
TEST_F(HubWriterTest, OurOwnSegmentWeMayNotOpenIsReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a user without root's powers needs root";
    {
        // The helper reports "cannot open the segment" and skips the check when nothing stands
        // under the name it is given, so this one has to exist.
        hub::HubWriter host;  // the helper process looks in through this one
        ASSERT_TRUE(host.open(name_));
    }
    const std::string seen = hubtest::inspectFromAnotherProcess(
        name_, [&](const unsigned char*, std::size_t) -> std::string {
            char dir[] = "/tmp/qm-test-barred-XXXXXX";
            const std::string failed = becomeNobodyWithLogsIn(dir);
            if (!failed.empty()) return failed;
            // A name of its own, because name_ belongs to root and the child is about to act as
            // another user.
            const std::string mine = name_ + "_mine";
            std::string outcome;
            {
                // The block closes the first writer before the mode is changed, so the second
                // meets a segment left behind by its own user.
                hub::HubWriter first;
                if (!first.open(mine)) outcome = "could not make a segment";
            }
            // 0200 allows writing but not reading, so an open for both is refused even to the
            // owner. The later steps run only while outcome is empty, which keeps the first
            // failure as the one reported.
            if (outcome.empty() && ::chmod(("/dev/shm/" + mine).c_str(), 0200) != 0)
                outcome = "chmod failed";
            if (outcome.empty()) {
                hub::HubWriter writer;
                const bool opened = writer.open(mine);
                struct stat st {};
                // The name must now stand for a segment with the usual private mode; the barred
                // one would still show 0200.
                const bool fresh =
                    ::stat(("/dev/shm/" + mine).c_str(), &st) == 0 && (st.st_mode & 07777) == 0600;
                std::ifstream in(qmlog::captureLogPath());
                std::ostringstream text;
                text << in.rdbuf();
                outcome = !opened  ? "not opened: " + text.str()
                          : !fresh ? "not a fresh 0600 segment"
                                   : "log:" + text.str();
            }
            ::shm_unlink(("/" + mine).c_str());
            ::unlink(qmlog::captureLogPath());
            ::rmdir(dir);
            // Returned only after the segment, log and folder are gone. The child leaves through
            // _exit, and TearDown in the parent knows only name_.
            return outcome;
        });
    EXPECT_EQ(seen.compare(0, 4, "log:"), 0) << seen;
    EXPECT_NE(seen.find("[hub] segment /" + name_ +
                        "_mine is ours but its mode 0200 shuts us out; made a fresh one"),
              std::string::npos)
        << seen;
    // Both cases begin with a refused open, so the log must not give the reason meant for a
    // foreign owner.
    EXPECT_EQ(seen.find("taken by another user"), std::string::npos) << seen;
}

// Another process of this user shrinks the object under the mapping: touching
// a page past its end would raise SIGBUS, so nothing is touched until it is
// whole again.
TEST_F(HubWriterTest, ShrunkSegmentIsNeverTouched) {
    hub::HubWriter writer;
    ASSERT_TRUE(writer.open(name_));
    // A full frame, whose pixels reach up to the control block, so writing it to any of the
    // shortened objects would run past their end.
    std::vector<unsigned char> px(1920u * 1080u * 4u, 7);
    ASSERT_TRUE(writer.publish(px.data(), 1920, 1080, 0.0));
    // Cuts from an empty object to one lacking a single byte. The last shows that the whole size
    // is required, even for a call whose own fields are all still there.
    const std::size_t sizes[] = {0,
                                 hub::kOffReaderBeat,
                                 4096,
                                 hub::kOffControlSeq,
                                 hub::kOffOverlay + 100,
                                 hub::kSegmentSize - 1};
    for (const std::size_t size : sizes) {
        const LogTail log(qmlog::captureLogPath());
        ASSERT_TRUE(hubtest::resizeObject(name_, size));
        EXPECT_FALSE(writer.publish(px.data(), 1920, 1080, 1.0)) << size;
        // Too large a frame as well, which would be counted as dropped in a whole segment; while
        // it is short, dropped() answers 0.
        EXPECT_FALSE(writer.publish(px.data(), 1921, 1080, 1.0)) << size;
        EXPECT_FALSE(writer.publishControl("/a.srt", 1)) << size;
        EXPECT_EQ(writer.readerBeat(), 0xFFFFFFFFu) << size;
        EXPECT_EQ(writer.dropped(), 0u) << size;
        // Being short is a passing state: the writer stays open and goes on without a new open()
        // once the size is back.
        EXPECT_TRUE(writer.isOpen());
        // One line for the shrink, although five calls in a row ran into it.
        EXPECT_EQ(log.countStartingWith("[hub] segment /" + name_ + " shrank to " +
                                        std::to_string(size) + " bytes (it needs 13825132)"),
                  1)
            << log.text();

        ASSERT_TRUE(hubtest::resizeObject(name_, hub::kSegmentSize));
        EXPECT_TRUE(writer.publish(px.data(), 1920, 1080, 2.0)) << size;
        EXPECT_TRUE(writer.publishControl("/b.srt", 1)) << size;
        EXPECT_NE(writer.readerBeat(), 0xFFFFFFFFu) << size;
        EXPECT_TRUE(log.has("[hub] segment /" + name_ + " is whole again; publishing"))
            << log.text();
        EXPECT_EQ(hubtest::inspectFromAnotherProcess(
                      name_,
                      [](const unsigned char* p, std::size_t) {
                          // "/b.srt" has six characters. It was published after the regrowth, so
                          // this shows that control blocks are written again as well.
                          return fieldAt<std::uint32_t>(p, 8294456) == 6 && p[8294460] == '/'
                                     ? std::string()
                                     : std::string("no control block after the regrowth");
                      }),
                  "")
            << size;
    }
}

// A shrink that took the header or the control block with it: once the
// object is whole again a companion starting then finds a valid segment,
// whichever call of the writer's noticed the regrowth.
TEST_F(HubWriterTest, ARegrownSegmentGetsWhatTheShrinkTook) {
    // 9216 bytes of pixels behind a 48-byte header end at 9264, so a cut at 4096 keeps the header
    // but loses part of the frame.
    std::vector<unsigned char> px(64u * 36u * 4u, 9);
    const struct {
        const char* what;
        std::size_t cut;
        bool publishAfter;  // else only the heartbeat is read
        double framePts;    // the frame a reader finds; negative: none
    } cases[] = {
        {"cut to nothing, then a frame", 0, true, 1.0},
        {"cut to nothing, then the heartbeat", 0, false, -1},
        {"cut inside the header", hub::kOffLayoutVersion + 2, false, -1},
        {"cut inside the frame area", 4096, true, 1.0},
        {"cut inside the frame area, then the heartbeat", 4096, false, -1},
        {"cut inside the control block", hub::kOffPath + 2, false, 0.0},
    };
    for (const auto& c : cases) {
        hubtest::unlinkName(name_);
        hub::HubWriter writer;
        ASSERT_TRUE(writer.open(name_)) << c.what;
        ASSERT_TRUE(writer.publish(px.data(), 64, 36, 0.0)) << c.what;
        ASSERT_TRUE(writer.publishControl("/kept.srt", 3)) << c.what;
        ASSERT_TRUE(hubtest::resizeObject(name_, c.cut)) << c.what;
        // Lets the writer meet the short object before it grows back, and adds no frame: 0.5 is
        // not among the expected times.
        EXPECT_FALSE(writer.publish(px.data(), 64, 36, 0.5)) << c.what;
        ASSERT_TRUE(hubtest::resizeObject(name_, hub::kSegmentSize)) << c.what;
        if (c.publishAfter) {
            EXPECT_TRUE(writer.publish(px.data(), 64, 36, 1.0)) << c.what;
        } else {
            // Reading the heartbeat writes no frame, yet it must be enough to have the lost parts
            // put back.
            EXPECT_NE(writer.readerBeat(), 0xFFFFFFFFu) << c.what;
        }

        // Opened only now, like a companion started after the repair, so it sees just what lies in
        // the segment.
        hub::HubReader reader;
        ASSERT_TRUE(reader.open(name_)) << c.what;
        EXPECT_TRUE(reader.layoutOk()) << c.what << ": version " << reader.peerLayoutVersion();
        unsigned controlSeq = 0;
        std::string path;
        unsigned flags = 0;
        ASSERT_TRUE(reader.readControl(controlSeq, path, flags)) << c.what;
        // No row publishes the path again. Growing an object fills it with zeros, so the writer
        // must have put back the path and flags it had published before.
        EXPECT_EQ(path, "/kept.srt") << c.what;
        EXPECT_EQ(flags, 3u) << c.what;
        unsigned frameSeq = 0;
        hub::HubFrame frame;
        // A negative framePts means that no frame may be found; 0.0 is a real time and counts as
        // one.
        EXPECT_EQ(reader.readNewest(frameSeq, frame), c.framePts >= 0) << c.what;
        if (c.framePts >= 0) {
            EXPECT_EQ(frame.width, 64) << c.what;
            EXPECT_EQ(frame.pts, c.framePts) << c.what;
        }
    }
}

// A repair that finds every fault-guard slot taken touches nothing, and what
// it owes stays owed: the next call with a slot writes back what the shrink
// took, not only the next control block.
TEST_F(HubWriterTest, ARepairWithoutAGuardSlotIsOwedUntilOneIsFree) {
    std::vector<unsigned char> px(16, 9);
    hub::HubWriter writer;
    ASSERT_TRUE(writer.open(name_));
    ASSERT_TRUE(writer.publish(px.data(), 2, 2, 0.0));
    ASSERT_TRUE(writer.publishControl("/kept.srt", 3));
    ASSERT_TRUE(hubtest::resizeObject(name_, 0));
    // Makes the writer notice the loss, which is what leaves it with a repair to do.
    EXPECT_FALSE(writer.publish(px.data(), 2, 2, 0.5));
    ASSERT_TRUE(hubtest::resizeObject(name_, hub::kSegmentSize));
    {
        std::atomic<bool> unused{false};
        unsigned char elsewhere[64] = {};
        // Declared after the flag and the buffer the guards point to, so the guards are destroyed
        // first, at the end of the block, and give their slots back there.
        std::vector<std::unique_ptr<hub::detail::FaultGuard>> taken;
        for (int i = 0; i < 1000; ++i) {
            // The guards cover a buffer that has nothing to do with the segment; they only use up
            // slots. The loop ends at the first one that gets none, and 1000 is just an upper
            // bound.
            auto guard =
                std::make_unique<hub::detail::FaultGuard>(elsewhere, sizeof elsewhere, &unused);
            if (!guard->armed()) break;
            taken.push_back(std::move(guard));
        }
        // If not even one guard had been armed, the refusal below would say nothing about a
        // shortage of slots.
        ASSERT_FALSE(taken.empty());
        EXPECT_EQ(writer.readerBeat(), 0xFFFFFFFFu) << "no slot: nothing read";
        EXPECT_EQ(writer.dropped(), 0u);
    }
    // The slots are free again, so this call can do the repair that the one above had to put off.
    EXPECT_NE(writer.readerBeat(), 0xFFFFFFFFu);
    hub::HubReader reader;
    ASSERT_TRUE(reader.open(name_));
    EXPECT_TRUE(reader.layoutOk()) << "version " << reader.peerLayoutVersion();
    unsigned controlSeq = 0;
    std::string path;
    unsigned flags = 0;
    ASSERT_TRUE(reader.readControl(controlSeq, path, flags));
    // The path was published before the cut and not since, so it comes from the repair.
    EXPECT_EQ(path, "/kept.srt");
    EXPECT_EQ(flags, 3u);
}

// A peer unlinks the segment and makes it again under the same name: the
// writer follows the new object at its next look, when that one meets the
// rules of reuse; one that does not is logged once and left alone, and the
// frames keep going where they went.
TEST_F(HubWriterTest, ASegmentMadeAgainUnderItsNameIsFollowed) {
    enum class Remade { Object, SymbolicLink };
    // The rows with a null reason meet the rules, and an object of zeros is among them: the writer
    // has to supply the header itself. The others each break one rule and name the reason expected
    // in the log.
    const struct {
        const char* what;
        Remade remade;
        mode_t mode;
        std::size_t size;
        bool header;
        bool rootOnly;    // handed to another user
        const char* why;  // the reason logged; null: followed
    } cases[] = {
        {"ours, private, with a header", Remade::Object, 0600, hub::kSegmentSize, true, false,
         nullptr},
        {"ours, private, all zero", Remade::Object, 0600, hub::kSegmentSize, false, false, nullptr},
        {"open to others", Remade::Object, 0666, hub::kSegmentSize, true, false, "mode 0666"},
        {"too small", Remade::Object, 0600, 4096, true, false, "4096 bytes, it needs 13825132"},
        {"another user's", Remade::Object, 0600, hub::kSegmentSize, true, true,
         "it belongs to another user"},
        {"a symbolic link", Remade::SymbolicLink, 0, 0, false, false, "a symbolic link"},
    };
    std::vector<unsigned char> px(16, 9);
    for (const auto& c : cases) {
        if (c.rootOnly && ::geteuid() != 0) continue;  // handing it over needs root
        hubtest::unlinkName(name_);
        hub::HubWriter writer;
        ASSERT_TRUE(writer.open(name_)) << c.what;
        ASSERT_TRUE(writer.publish(px.data(), 2, 2, 1.0)) << c.what;
        ASSERT_TRUE(writer.publishControl("/kept.srt", 1)) << c.what;
        // The first look finds the writer's own object and so has nothing to follow. It also sets
        // the time from which the next second is counted.
        EXPECT_FALSE(writer.followReplacement(100000)) << c.what;
        // Unlinking removes only the name, so this descriptor still reaches the old object and
        // shows where later frames go.
        const int old = ::shm_open(("/" + name_).c_str(), O_RDONLY, 0);
        ASSERT_GE(old, 0) << c.what;

        const std::string entry = "/dev/shm/" + name_;
        if (c.remade == Remade::SymbolicLink) {
            hubtest::unlinkName(name_);
            ASSERT_EQ(::symlink("/nonexistent/qm-link-target", entry.c_str()), 0) << c.what;
        } else {
            ASSERT_TRUE(hubtest::remakeObject(name_, c.size, c.mode, c.header)) << c.what;
            if (c.rootOnly) {
                ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0) << c.what;
            }
        }
        struct stat before {};
        // How the new entry looks before the writer meets it, to compare with afterwards.
        ASSERT_EQ(::lstat(entry.c_str(), &before), 0) << c.what;

        const LogTail log(qmlog::captureLogPath());
        // 999 ms after the last look the name is not checked, so even an object that could be
        // followed has to wait.
        EXPECT_FALSE(writer.followReplacement(100999)) << c.what << ": a look a second apart";
        // A full second has passed: the look is made, and it returns true only if the writer
        // moved.
        EXPECT_EQ(writer.followReplacement(101000), c.why == nullptr) << c.what;
        // Another look with nothing changed since. A move is not reported twice, and a refused
        // object is neither taken up nor logged again.
        EXPECT_FALSE(writer.followReplacement(102000)) << c.what << ": nothing new";
        // The number rises by two with a move and stays at 0 when the object is refused.
        EXPECT_EQ(writer.objectGeneration(), c.why == nullptr ? 2u : 0u)
            << c.what << ": two counts a move";
        ASSERT_TRUE(writer.publish(px.data(), 2, 2, 5.0)) << c.what;

        double oldPts = 0;
        // The time stored in the old object tells where the last frame went: 1.0 if the writer had
        // moved on, 5.0 if it still writes there.
        ASSERT_EQ(::pread(old, &oldPts, sizeof oldPts, hub::kOffPts), 8) << c.what;
        ::close(old);
        if (c.why == nullptr) {
            EXPECT_EQ(oldPts, 1.0) << c.what << ": the old object is left as it was";
            EXPECT_EQ(log.countStartingWith("[hub] segment /" + name_ +
                                            " now names another object; publishing into it"),
                      1)
                << log.text();
            hub::HubReader reader;
            ASSERT_TRUE(reader.open(name_)) << c.what;
            EXPECT_TRUE(reader.layoutOk()) << c.what;
            unsigned controlSeq = 0;
            std::string path;
            unsigned flags = 0;
            // The path was published before the move only, so the writer has to carry it over to
            // the new object.
            ASSERT_TRUE(reader.readControl(controlSeq, path, flags)) << c.what;
            EXPECT_EQ(path, "/kept.srt") << c.what;
            unsigned frameSeq = 0;
            hub::HubFrame frame;
            ASSERT_TRUE(reader.readNewest(frameSeq, frame)) << c.what;
            EXPECT_EQ(frame.pts, 5.0) << c.what;
        } else {
            EXPECT_EQ(oldPts, 5.0) << c.what << ": frames still go to the old object";
            EXPECT_EQ(
                log.countStartingWith("[hub] segment /" + name_ + " now names another object (" +
                                      c.why + "); not using it"),
                1)
                << c.what << ": once\n"
                << log.text();
            struct stat after {};
            ASSERT_EQ(::lstat(entry.c_str(), &after), 0) << c.what;
            // The same inode, mode and size mean that the refused entry was neither replaced nor
            // altered.
            EXPECT_EQ(after.st_ino, before.st_ino) << c.what << ": left where it was";
            EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
            EXPECT_EQ(after.st_size, before.st_size) << c.what;
        }
        ::unlink(entry.c_str());
    }
}

// The look at the name is made at most once a second, and at once after the
// clock was set back; a name that stands for nothing leaves the writer as
// it was.
TEST_F(HubWriterTest, ReplacementLooksAreRationed) {
    std::vector<unsigned char> px(16, 9);
    hub::HubWriter writer;
    ASSERT_TRUE(writer.open(name_));
    EXPECT_FALSE(writer.followReplacement(500000));
    hubtest::unlinkName(name_);
    EXPECT_FALSE(writer.followReplacement(501000)) << "nothing under the name";
    // The mapping outlives the name, so publishing goes on although no reader could open the
    // segment now.
    EXPECT_TRUE(writer.publish(px.data(), 2, 2, 1.0));
    ASSERT_TRUE(hubtest::remakeObject(name_, hub::kSegmentSize, 0600, true));
    // The look at 501000 found nothing but still counts, so at 501999 the new object goes
    // unnoticed.
    EXPECT_FALSE(writer.followReplacement(501999));
    // 400000 lies before the last look. Waiting for that time to come round again would hold up
    // the move for more than 100 seconds, so the look is made at once.
    EXPECT_TRUE(writer.followReplacement(400000)) << "the clock was set back";
    EXPECT_EQ(writer.objectGeneration(), 2u);
}

// The shrink log's limit counts per writer: one writer's flood does not
// silence the next.
TEST_F(HubWriterTest, ShrinkLinesAreLimitedPerWriter) {
    std::vector<unsigned char> px(16, 9);
    {
        hub::HubWriter flooded;
        ASSERT_TRUE(flooded.open(name_));
        // Thirty rounds of shrinking and growing back, with a publish at both sizes so that the
        // writer meets each change. The results do not matter here, only the log lines used up.
        for (int i = 0; i < 30; ++i) {
            ASSERT_TRUE(hubtest::resizeObject(name_, 4096));
            flooded.publish(px.data(), 2, 2, 0.0);
            ASSERT_TRUE(hubtest::resizeObject(name_, hub::kSegmentSize));
            flooded.publish(px.data(), 2, 2, 0.0);
        }
    }
    // Taken after the flood, since the first writer logged the same text under the same name and
    // only the second one's line may count.
    const LogTail log(qmlog::captureLogPath());
    hub::HubWriter next;
    ASSERT_TRUE(next.open(name_));
    ASSERT_TRUE(hubtest::resizeObject(name_, 4096));
    EXPECT_FALSE(next.publish(px.data(), 2, 2, 0.0));
    EXPECT_EQ(log.countStartingWith("[hub] segment /" + name_ + " shrank to 4096 bytes"), 1)
        << log.text();
}

#if defined(__linux__)
// A process of this user holding a lease on the object under the name (an
// indexer, a backup tool) is no reason to wait: every open of an existing
// object gives up at once, and the next try, once the lease is gone, opens it.
TEST_F(HubWriterTest, AnObjectUnderALeaseIsLeftForTheNextTry) {
    using Clock = std::chrono::steady_clock;
    // Well above what an open takes and far below the tens of seconds for which the kernel by
    // default lets a lease hold up a waiting open.
    constexpr auto kPromptly = std::chrono::milliseconds(500);
    std::vector<unsigned char> px(16, 9);
    {
        hub::HubWriter writer;
        ASSERT_TRUE(writer.open(name_));
        EXPECT_FALSE(writer.followReplacement(100000));
        ASSERT_TRUE(hubtest::remakeObject(name_, hub::kSegmentSize, 0600, true));
        hubtest::LeaseHolder lease(name_);
        // Without a granted lease the opens below would have nothing to wait for, and the times
        // would prove nothing.
        ASSERT_TRUE(lease.held());
        const LogTail log(qmlog::captureLogPath());
        const auto start = Clock::now();
        EXPECT_FALSE(writer.followReplacement(101000));
        EXPECT_LT(Clock::now() - start, kPromptly) << "the follow waited on the lease";
        EXPECT_EQ(writer.objectGeneration(), 0u);
        // A refused object is left alone from then on, so a lease must not be treated as a
        // refusal; the look after the release has to try again.
        EXPECT_EQ(log.text().find("not using it"), std::string::npos)
            << "a lease is no refusal: " << log.text();
        EXPECT_TRUE(writer.publish(px.data(), 2, 2, 1.0)) << "the old object is still written";
        // Returns only after the child has exited, so the lease is gone before the next look.
        lease.release();
        EXPECT_TRUE(writer.followReplacement(102000)) << "taken up at the next look";
    }
    const struct {
        const char* what;
        // Plain function pointers, so writer and reader fit in one table. Each opens and closes
        // again within the call, which lets it be repeated after the release.
        bool (*open)(const std::string& name);
    } opens[] = {
        {"the writer's open",
         [](const std::string& name) {
             hub::HubWriter writer;
             return writer.open(name);
         }},
        {"the overlay reader's open",
         [](const std::string& name) {
             hub::OverlayReader reader;
             return reader.open(name);
         }},
    };
    for (const auto& o : opens) {
        // A new object for each row, so the second does not meet what the writer of the first left
        // in it.
        ASSERT_TRUE(hubtest::remakeObject(name_, hub::kSegmentSize, 0600, true)) << o.what;
        hubtest::LeaseHolder lease(name_);
        ASSERT_TRUE(lease.held()) << o.what;
        const auto start = Clock::now();
        EXPECT_FALSE(o.open(name_)) << o.what;
        EXPECT_LT(Clock::now() - start, kPromptly) << o.what << " waited on the lease";
        lease.release();
        EXPECT_TRUE(o.open(name_)) << o.what << ", the lease gone";
    }
}
#endif

// After a move the writer checks and maps the new object only: a shrink of
// the new one stops publishing until it is whole again, and a shrink of the
// old one, through a descriptor kept from before, is none of its business.
TEST_F(HubWriterTest, AfterAMoveOnlyTheNewObjectCounts) {
    std::vector<unsigned char> px(16, 9);
    hub::HubWriter writer;
    ASSERT_TRUE(writer.open(name_));
    ASSERT_TRUE(writer.publish(px.data(), 2, 2, 1.0));
    EXPECT_FALSE(writer.followReplacement(100000));
    // Opened for writing as well, because the old object is cut through this descriptor later,
    // when its name is gone.
    const int old = ::shm_open(("/" + name_).c_str(), O_RDWR, 0);
    ASSERT_GE(old, 0);
    ASSERT_TRUE(hubtest::remakeObject(name_, hub::kSegmentSize, 0600, true));
    ASSERT_TRUE(writer.followReplacement(101000));

    ASSERT_TRUE(hubtest::resizeObject(name_, 4096));
    // Shows that the size check moved along with the writer: the old object is still whole at this
    // point.
    EXPECT_FALSE(writer.publish(px.data(), 2, 2, 2.0)) << "the new object is short";
    ASSERT_TRUE(hubtest::resizeObject(name_, hub::kSegmentSize));
    hub::HubReader reader;
    ASSERT_TRUE(reader.open(name_));
    unsigned frameSeq = 0;
    hub::HubFrame frame;
    ASSERT_TRUE(writer.publish(px.data(), 2, 2, 3.0));
    ASSERT_TRUE(reader.readNewest(frameSeq, frame)) << "the frame lands under the name";
    EXPECT_EQ(frame.pts, 3.0);

    // Reaches the old object only; the one now under the name keeps its size.
    ASSERT_EQ(::ftruncate(old, 4096), 0);
    ::close(old);
    EXPECT_TRUE(writer.publish(px.data(), 2, 2, 4.0)) << "the old object no longer counts";
    // frameSeq still holds the number of the 3.0 frame, so this read succeeds only if a newer one
    // arrived in the new object.
    ASSERT_TRUE(reader.readNewest(frameSeq, frame));
    EXPECT_EQ(frame.pts, 4.0);
}

// Between the look at the name and the open of what it found, a peer may
// make the object again or change the one found: the open is checked once
// more, and only an object that is the one found and meets the rules is
// taken up.
TEST_F(HubWriterTest, WhatChangesBetweenTheLookAndTheOpenIsCheckedAgain) {
    enum class Meanwhile { MadeAgain, OpenToOthers, CutShort };
    // The hook is a plain function pointer and its lambda cannot capture, so what it needs reaches
    // it through the context pointer.
    struct Peer {
        std::string name;
        Meanwhile meanwhile;
        bool done;
    };
    const struct {
        const char* what;
        Meanwhile meanwhile;
        const char* why;  // logged at the second look; null: taken up then
    } cases[] = {
        {"made again, private", Meanwhile::MadeAgain, nullptr},
        {"made open to others", Meanwhile::OpenToOthers, "mode 0666"},
        {"cut short", Meanwhile::CutShort, "4096 bytes, it needs 13825132"},
    };
    std::vector<unsigned char> px(16, 9);
    for (const auto& c : cases) {
        hubtest::unlinkName(name_);
        hub::HubWriter writer;
        ASSERT_TRUE(writer.open(name_)) << c.what;
        EXPECT_FALSE(writer.followReplacement(100000)) << c.what;
        ASSERT_TRUE(hubtest::remakeObject(name_, hub::kSegmentSize, 0600, true)) << c.what;
        Peer peer{name_, c.meanwhile, false};
        hub::setWriterStepHookForTesting(
            [](hub::WriterStep step, void* context) {
                auto* p = static_cast<Peer*>(context);
                // Acts once, at the step between finding the object and opening it. Without the
                // flag a repeated step would change the object again.
                if (step != hub::WriterStep::BeforeTakeUpOpen || p->done) return;
                p->done = true;
                const std::string object = "/" + p->name;
                // Puts a different object under the name, so the one opened is not the one the
                // look found.
                if (p->meanwhile == Meanwhile::MadeAgain) {
                    hubtest::remakeObject(p->name, hub::kSegmentSize, 0600, true);
                    return;
                }
                // The other two changes keep the object and alter its mode or length in place. It
                // is still the one that was found, so only checking the rules again can catch
                // them.
                const int fd = ::shm_open(object.c_str(), O_RDWR, 0);
                if (p->meanwhile == Meanwhile::OpenToOthers) {
                    (void)::fchmod(fd, 0666);
                } else {
                    (void)::ftruncate(fd, 4096);
                }
                ::close(fd);
            },
            &peer);
        const LogTail log(qmlog::captureLogPath());
        // Stored first so that the hook is removed before a check can leave the test; it points to
        // peer, which ends with this round of the loop.
        const bool first = writer.followReplacement(101000);
        hub::setWriterStepHookForTesting(nullptr, nullptr);
        // Shows that the step was reached; otherwise the refusal could have had some other cause.
        ASSERT_TRUE(peer.done) << c.what;
        EXPECT_FALSE(first) << c.what << ": not what the look found";
        // At the second look the hook is gone and nothing changes in between. The object made
        // again is a good one and is taken up, while the other two now fail the look itself.
        EXPECT_EQ(writer.followReplacement(102000), c.why == nullptr) << c.what;
        EXPECT_EQ(writer.objectGeneration(), c.why == nullptr ? 2u : 0u) << c.what;
        if (c.why != nullptr) {
            EXPECT_EQ(
                log.countStartingWith("[hub] segment /" + name_ + " now names another object (" +
                                      c.why + "); not using it"),
                1)
                << c.what << "\n"
                << log.text();
        }
    }
}

// An open that fails after it made its object takes that object away, but
// never one a peer has put under the name meanwhile.
TEST_F(HubWriterTest, AFailedOpenTakesAwayOnlyItsOwnObject) {
    struct Peer {
        std::string name;
        bool remake;
        // What lstat said about the peer's object right after it was made, to recognise it later.
        struct stat made;
    };
    const struct {
        const char* what;
        bool remake;
    } cases[] = {
        {"nothing else under the name", false},
        {"another object made meanwhile", true},
    };
    const std::string entry = "/dev/shm/" + name_;
    for (const auto& c : cases) {
        hubtest::unlinkName(name_);
        Peer peer{name_, c.remake, {}};
        // Cut short while it opens, so the open fails; made again after that.
        hub::setWriterStepHookForTesting(
            [](hub::WriterStep step, void* context) {
                auto* p = static_cast<Peer*>(context);
                if (step != hub::WriterStep::AfterOpen) return;
                // Cuts the object the writer has just opened. This must come before the remake,
                // which would otherwise leave the cut to hit the peer's object and the writer's
                // own one whole.
                hubtest::resizeObject(p->name, 4096);
                if (!p->remake) return;
                hubtest::remakeObject(p->name, hub::kSegmentSize, 0600, true);
                ::lstat(("/dev/shm/" + p->name).c_str(), &p->made);
            },
            &peer);
        hub::HubWriter writer;
        // As above, the hook is taken off before the result is checked, since it refers to the
        // local peer.
        const bool opened = writer.open(name_);
        hub::setWriterStepHookForTesting(nullptr, nullptr);
        EXPECT_FALSE(opened) << c.what;
        struct stat after {};
        const bool there = ::lstat(entry.c_str(), &after) == 0;
        // With no peer the name must be free again, since the writer removes what it made. With a
        // peer something must still stand there.
        EXPECT_EQ(there, c.remake) << c.what;
        if (c.remake && there) {
            // It has to be the peer's own object by inode number, not just any entry under the
            // name.
            EXPECT_EQ(after.st_ino, peer.made.st_ino) << c.what;
        }
    }
}

}  // namespace
