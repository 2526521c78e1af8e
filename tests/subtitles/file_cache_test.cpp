/*
 * Tests the subtitle file cache against real files in a temporary folder, then the pieces beneath
 * it: the regular-file check, the size bound, the reload decision and the clock. The cache tests
 * pass the current time in by hand and watch the reload counter and the last error to tell whether
 * the file was read again. Only the clock test has to wait for time to pass.
 */
#include "subtitles/file_cache.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/log_tail.h"
#include "support/temp_folder.h"

namespace {

class FileCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.made());
        dir_ = folder_.path();
        path_ = dir_ + "/subs.srt";
    }

    // Sets the modification time only after the temporary stream has closed, because a later flush
    // would replace it. With the default time, two texts of equal length leave identical stamps,
    // which lets a test change bytes without the cache noticing.
    void write(const std::string& bytes, long mtime = 1000000) {
        std::ofstream(path_, std::ios::binary) << bytes;
        const timeval times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimes(path_.c_str(), times), 0);
    }
    static std::string srt(const std::string& text) {
        return "1\n00:00:01,000 --> 00:00:02,000\n" + text + "\n";
    }

    testtmp::TempFolder folder_{"qm-cache"};
    std::string dir_;
    std::string path_;
    SubtitleFileCache cache_;
};

TEST_F(FileCacheTest, ReadsAgainOnlyWhenStaleOrChanged) {
    write(srt("one"));
    const auto* first = cache_.cuesFor(path_, 10000, 2000);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ((*first)[0].text, "one");
    EXPECT_EQ(cache_.reloads(), 1u);
    EXPECT_EQ(cache_.lastError(), "");

    // Same size and second: not read again within the maximum age, even though
    // the bytes changed.
    write(srt("two"));
    // 11999 - 10000 = 1999 ms, one short of the limit, so the very same list comes back.
    EXPECT_EQ(cache_.cuesFor(path_, 11999, 2000), first);
    EXPECT_EQ((*first)[0].text, "one");
    EXPECT_EQ(cache_.reloads(), 1u);

    // Age reached: read again.
    const auto* aged = cache_.cuesFor(path_, 12000, 2000);
    // 12000 - 10000 = 2000 ms: reaching the limit already counts as stale. The old pointer is not
    // used from here on, since a reload may replace the list.
    ASSERT_NE(aged, nullptr);
    EXPECT_EQ((*aged)[0].text, "two");
    EXPECT_EQ(cache_.reloads(), 2u);

    // A new modification second, or a new size, is seen at once.
    write(srt("two"), 1000001);
    cache_.cuesFor(path_, 12001, 2000);
    EXPECT_EQ(cache_.reloads(), 3u);
    write(srt("three"), 1000001);
    // The modification time is unchanged; "three" is two bytes longer than "two", and the size
    // alone causes the read.
    EXPECT_EQ((*cache_.cuesFor(path_, 12002, 2000))[0].text, "three");
    EXPECT_EQ(cache_.reloads(), 4u);

    // No maximum age: only changes count.
    cache_.cuesFor(path_, 99999999, 0);
    EXPECT_EQ(cache_.reloads(), 4u);
}

TEST_F(FileCacheTest, MissingUnreadableAndEmpty) {
    EXPECT_EQ(cache_.cuesFor("", 0, 2000), nullptr);
    EXPECT_EQ(cache_.lastError(), "empty path");

    EXPECT_EQ(cache_.cuesFor(path_, 0, 2000), nullptr);
    EXPECT_EQ(cache_.lastError(), "file not found");

    write(srt("back"));
    // The failure one millisecond earlier does not hold the path back, although the maximum age is
    // 2000.
    ASSERT_NE(cache_.cuesFor(path_, 1, 2000), nullptr) << "a file created later loads";

    ::unlink(path_.c_str());
    EXPECT_EQ(cache_.cuesFor(path_, 2, 2000), nullptr);
    EXPECT_EQ(cache_.lastError(), "file not found");

    // A path that exists but cannot be read as a file (as root, permissions
    // do not stop a read, so a folder stands in for an unreadable file).
    ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
    EXPECT_EQ(cache_.cuesFor(path_, 3, 2000), nullptr);
    EXPECT_NE(cache_.lastError(), "");
    ::rmdir(path_.c_str());

    write("no cues here\n");
    EXPECT_EQ(cache_.cuesFor(path_, 4, 2000), nullptr);
    // Null with an empty error means that the file was read but held no cues, which sets it apart
    // from the failures above.
    EXPECT_EQ(cache_.lastError(), "");
    const auto reloads = cache_.reloads();
    cache_.cuesFor(path_, 5, 2000);
    EXPECT_EQ(cache_.reloads(), reloads + 1) << "an empty parse is read again on every call";
}

// Devices, FIFOs and the like are never opened for reading: /dev/ptmx and a
// FIFO without a writer would block a read for ever, /dev/zero never ends.
// A link is followed to what it names.
TEST_F(FileCacheTest, OnlyRegularFilesAreRead) {
    const std::string fifo = dir_ + "/pipe.srt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = dir_ + "/socket.srt";
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    // bind creates the socket's entry in the folder. Nothing has to listen, since only the file
    // type matters.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    write(srt("linked"));
    const std::string toFile = dir_ + "/to-file.srt";
    const std::string toFifo = dir_ + "/to-fifo.srt";
    ASSERT_EQ(::symlink(path_.c_str(), toFile.c_str()), 0);
    ASSERT_EQ(::symlink(fifo.c_str(), toFifo.c_str()), 0);

    const struct {
        std::string path;
        const char* kind;  // null: a regular file
    } cases[] = {
        {"/dev/ptmx", "a character device"},
        {"/dev/zero", "a character device"},
        {fifo, "a FIFO"},
        {toFifo, "a FIFO"},
        {socketPath, "a socket"},
        {dir_, "a directory"},
        {toFile, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Filled beforehand so that the emptiness check below proves that a refused path clears
        // the buffer.
        std::string bytes = "left over";
        const SubtitleRead read = readSubtitleFile(c.path, bytes);
        if (c.kind == nullptr) {
            EXPECT_TRUE(read.ok());
            EXPECT_EQ(bytes, srt("linked"));
            continue;
        }
        EXPECT_EQ(read.problem, SubtitleRead::Problem::NotRegular);
        ASSERT_NE(read.kind, nullptr);
        EXPECT_STREQ(read.kind, c.kind);
        EXPECT_STREQ(read.error(), "not a regular file");
        EXPECT_TRUE(bytes.empty());

        // The cache says so once, however often it is asked.
        SubtitleFileCache cache;
        const LogTail log(qmlog::captureLogPath());
        for (int call = 0; call < 3; ++call) EXPECT_EQ(cache.cuesFor(c.path, call, 2000), nullptr);
        EXPECT_EQ(cache.lastError(), "not a regular file");
        EXPECT_EQ(log.countStartingWith("[subs] '" + c.path + "' is " + c.kind +
                                        ", not a regular file: not read"),
                  1)
            << log.text();
    }
    ::close(sock);
}

TEST_F(FileCacheTest, StopsReadingAboveEightMebibytes) {
    std::string big = srt("first");
    // 12 MiB of padding puts the second cue beyond the 8 MiB bound. Read whole, the file would
    // give two cues, so a count of one shows that the tail was left out.
    big.resize(12u << 20, ' ');
    big += "\n\n00:00:05,000 --> 00:00:06,000\nbeyond the bound\n";
    write(big);
    const auto* cues = cache_.cuesFor(path_, 0, 2000);
    ASSERT_NE(cues, nullptr);
    ASSERT_EQ(cues->size(), 1u);
    EXPECT_EQ((*cues)[0].text, "first");
}

// The cut falls after the last line end within the limit: of "ab\ncd\nef" the first 7 bytes reach
// into ef, and 6 are kept. Without a line end it falls back to whole characters, so a limit of 4
// inside the second two-byte letter keeps 3 bytes. UTF-16 is searched by units, because a 0A byte
// may be half of another character, and a surrogate pair is never split: 7 bytes shrink to 4.
TEST(CutAtLineEnd, WholeLinesWithinTheBound) {
    const struct {
        const char* what;
        std::string bytes;
        std::size_t limit;
        std::string kept;
    } cases[] = {
        {"fits", "ab\ncd", 5, "ab\ncd"},
        {"after the last line feed", "ab\ncd\nef", 7, "ab\ncd\n"},
        {"a lone carriage return counts", "ab\rcd\ref", 5, "ab\r"},
        {"CR of a CR LF", "ab\r\ncd", 3, "ab\r"},
        {"no line end: whole characters", "a\xD0\x96\xD0\x96", 4, "a\xD0\x96"},
        {"UTF-16LE at a line feed unit",
         std::string("\xFF\xFE"
                     "a\0\n\0b\0\x0A\x04c\0",
                     12),
         11,
         std::string("\xFF\xFE"
                     "a\0\n\0",
                     6)},
        {"UTF-16BE", std::string("\xFE\xFF\0a\0\r\0b\0c", 10), 9,
         std::string("\xFE\xFF\0a\0\r", 6)},
        {"UTF-16 pair kept whole",
         std::string("\xFF\xFE"
                     "a\0\x3D\xD8\x00\xDE",
                     8),
         7,
         std::string("\xFF\xFE"
                     "a\0",
                     4)},
    };
    for (const auto& c : cases) {
        std::string bytes = c.bytes;
        cutSubtitleBytesAtLineEnd(bytes, c.limit);
        EXPECT_EQ(bytes, c.kept) << c.what;
    }
}

// An empty second path means no reload, even when forced. A forced call, a different path, time or
// size, or a file never loaded means reload. Only then does age decide: loaded at 1000 with a
// limit of 2000, 2999 is still young and 3000 is old. A limit of 0 switches the age test off.
TEST(NeedsReload, OrderOfTests) {
    const FileStamp s{100, 10};
    const FileStamp newerTime{101, 10};
    const FileStamp bigger{100, 11};
    const struct {
        const char* what;
        std::string a;
        FileStamp sa;
        bool force;
        std::string b;
        FileStamp sb;
        // -1 stands for never loaded and asks for a read even without an age limit.
        long long loaded;
        long long now;
        long long maxAge;
        bool expected;
    } cases[] = {
        {"second path empty beats force", "x", s, true, "", s, 0, 0, 0, false},
        {"length differs", "ab", s, false, "a", s, 0, 0, 0, true},
        {"force", "a", s, true, "a", s, 0, 0, 0, true},
        {"bytes differ", "ab", s, false, "ac", s, 0, 0, 0, true},
        {"mtime differs", "a", s, false, "a", newerTime, 0, 0, 0, true},
        {"never loaded", "a", s, false, "a", s, -1, 0, 0, true},
        {"size differs", "a", s, false, "a", bigger, 0, 0, 0, true},
        {"no age limit", "a", s, false, "a", s, 0, 999999, 0, false},
        {"young", "a", s, false, "a", s, 1000, 2999, 2000, false},
        {"old", "a", s, false, "a", s, 1000, 3000, 2000, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(needsReload(c.a, c.sa, c.force, c.b, c.sb, c.loaded, c.now, c.maxAge), c.expected)
            << c.what;
    }
}

TEST(NowMs, SteadyAndInMilliseconds) {
    const long long a = nowMs();
    ::usleep(20000);
    const long long b = nowMs();
    // The bounds pin the unit: after a 20 ms sleep, a clock in seconds would stay far below 19 and
    // one in microseconds would show at least 20000.
    EXPECT_GE(b - a, 19);
    EXPECT_LT(b - a, 5000);
}

}  // namespace
