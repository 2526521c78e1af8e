/*
 * Checks the log writer against real files in a temporary folder: line format, permissions,
 * trimming, and places that cannot be written. Each test works on a path that does not exist at
 * first, writes through the qmlog calls, then reads the file back and compares bytes. The last
 * test changes the process-wide log directory and segment name, and puts both back before it ends.
 */
#include "base/logs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "hub/hub_layout.h"
#include "support/temp_folder.h"

namespace {

class LogFileTest : public ::testing::Test {
protected:
    // Only the folder is made here, not the log, so the tests also see the first append create the
    // file. A failed assertion here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(folder_.made());
        dir_ = folder_.path();
        path_ = dir_ + "/test.log";
    }
    // A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
    // text search.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static void writeBytes(const std::string& path, size_t size) {
        std::ofstream out(path, std::ios::binary);
        out << std::string(size, 'o');
    }

    testtmp::TempFolder folder_{"qm-logs"};
    std::string dir_;
    std::string path_;
};

TEST_F(LogFileTest, LineFormat) {
    // The two clock readings enclose both appends, so each stamp must lie between them, ends
    // included.
    const std::uint64_t before = qmlog::wallClockMs();
    qmlog::appendLine(path_.c_str(), "[vst] plain");
    qmlog::appendLine(path_.c_str(), "[vst] n=%d s=%s", 42, "Привет");
    const std::uint64_t after = qmlog::wallClockMs();

    // "[<ms>] <message>\n" per line, nothing else.
    std::istringstream lines(read(path_));
    const char* messages[] = {"[vst] plain", "[vst] n=42 s=Привет"};
    std::string line;
    for (const char* message : messages) {
        ASSERT_TRUE(std::getline(lines, line));
        ASSERT_EQ(line.front(), '[') << line;
        const size_t close = line.find("] ");
        ASSERT_NE(close, std::string::npos) << line;
        // For "[123] msg" close is 4: the digits are the 3 characters from index 1, and the
        // message starts at index 6.
        const std::string digits = line.substr(1, close - 1);
        ASSERT_FALSE(digits.empty());
        ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << line;
        const std::uint64_t ms = std::stoull(digits);
        EXPECT_GE(ms, before);
        EXPECT_LE(ms, after);
        EXPECT_EQ(line.substr(close + 2), message);
    }
    EXPECT_FALSE(std::getline(lines, line)) << "unexpected extra line: " << line;
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, LongMessagesAreWrittenWhole) {
    const std::string longText(5000, 'x');
    qmlog::appendLine(path_.c_str(), "[vst] path='%s' end", longText.c_str());
    const std::string text = read(path_);
    // The closing quote, " end" and newline are part of the search, so a message cut short at any
    // point fails.
    EXPECT_NE(text.find("[vst] path='" + longText + "' end\n"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(LogFileTest, UnopenablePlacesDropTheLine) {
    qmlog::appendLine((dir_ + "/missing/dir/x.log").c_str(), "[vst] lost");
    qmlog::appendLine(nullptr, "[vst] lost");
    qmlog::appendLine(path_.c_str(), nullptr);
    qmlog::trimIfLarger((dir_ + "/missing.log").c_str(), 0);
    struct stat st {};
    EXPECT_NE(::stat((dir_ + "/missing/dir/x.log").c_str(), &st), 0);
    // No file may appear here: the null format above must be dropped before the log is created.
    EXPECT_NE(::stat(path_.c_str(), &st), 0);
}

TEST_F(LogFileTest, NeverFollowsASymbolicLink) {
    const std::string victim = dir_ + "/victim";
    writeBytes(victim, 3);
    ASSERT_EQ(::symlink(victim.c_str(), path_.c_str()), 0);
    qmlog::appendLine(path_.c_str(), "[vst] redirected?");
    // With a limit of 0 the 3-byte victim counts as too large, so a trim that went through the
    // link would empty it.
    qmlog::trimIfLarger(path_.c_str(), 0);
    EXPECT_EQ(read(victim), "ooo");
}

TEST_F(LogFileTest, TrimKeepsTheLimitAndEmptiesAnythingLarger) {
    const struct {
        size_t size;
        // The limit itself is still allowed: 2097152 bytes stay, one byte more empties the file.
        bool emptied;
    } cases[] = {{2097152, false}, {2097153, true}, {10, false}};
    for (const auto& c : cases) {
        // Opening the stream truncates the file, so the line appended in the previous case does
        // not add to this size.
        writeBytes(path_, c.size);
        qmlog::trimIfLarger(path_.c_str(), qmlog::kPreviewLogLimit);
        qmlog::appendLine(path_.c_str(), "[hub] next");
        const std::string text = read(path_);
        if (c.emptied) {
            // The appended line contains no letter 'o', so finding one means old content survived.
            EXPECT_EQ(text.find('o'), std::string::npos) << c.size;
            EXPECT_NE(text.find("[hub] next\n"), std::string::npos);
        } else {
            EXPECT_EQ(text.size() > c.size, true) << c.size;
            EXPECT_EQ(text.substr(0, c.size), std::string(c.size, 'o')) << c.size;
        }
    }
}

// Every test process runs on logs and a segment of its own (support/test_main.cpp).
TEST_F(LogFileTest, TestSeamsKeepTestsAwayFromTheLiveSession) {
    EXPECT_STRNE(qmlog::captureLogPath(), qmlog::kCaptureLogPath);
    EXPECT_STRNE(qmlog::previewLogPath(), qmlog::kPreviewLogPath);
    EXPECT_STRNE(hub::segmentName(), hub::kSegmentName);
    // Copied into strings because the setters below change what these functions report, and the
    // old values are needed for the restore.
    const std::string capture = qmlog::captureLogPath();
    const std::string preview = qmlog::previewLogPath();
    const std::string segment = hub::segmentName();

    // The directory moves both logs, under their usual names.
    ASSERT_TRUE(qmlog::setLogDirectoryForTesting(dir_.c_str()));
    EXPECT_EQ(qmlog::captureLogPath(), dir_ + "/reaper_video_capture.log");
    EXPECT_EQ(qmlog::previewLogPath(), dir_ + "/reaper_video_preview.log");
    capLog("capture %d", 1);
    diagLog("preview %d", 2);
    EXPECT_NE(read(dir_ + "/reaper_video_capture.log").find("] capture 1\n"), std::string::npos);
    EXPECT_NE(read(dir_ + "/reaper_video_preview.log").find("] preview 2\n"), std::string::npos);

    // Refused: nothing changes.
    for (const char* bad : {"", "relative/dir"})
        EXPECT_FALSE(qmlog::setLogDirectoryForTesting(bad)) << bad;
    EXPECT_FALSE(qmlog::setLogDirectoryForTesting(nullptr));
    EXPECT_EQ(qmlog::captureLogPath(), dir_ + "/reaper_video_capture.log");
    for (const char* bad : {"", "a/b", "/leading"})
        EXPECT_FALSE(hub::setSegmentNameForTesting(bad)) << bad;
    // 200 characters is the longest name accepted; 201 is refused.
    EXPECT_FALSE(hub::setSegmentNameForTesting(std::string(201, 'n').c_str()));
    EXPECT_FALSE(hub::setSegmentNameForTesting(nullptr));
    EXPECT_EQ(hub::segmentName(), segment);
    EXPECT_TRUE(hub::setSegmentNameForTesting(std::string(200, 'n').c_str()));
    EXPECT_EQ(hub::segmentName(), std::string(200, 'n'));

    // These settings outlive the test, so later tests in this process would otherwise use this
    // folder and the long name. The directory is the old capture path up to its last slash.
    ASSERT_TRUE(hub::setSegmentNameForTesting(segment.c_str()));
    ASSERT_TRUE(qmlog::setLogDirectoryForTesting(capture.substr(0, capture.rfind('/')).c_str()));
    EXPECT_EQ(qmlog::previewLogPath(), preview);
}

}  // namespace
