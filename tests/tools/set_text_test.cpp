// set-text against another writer: the edit made between its read and its
// replace, through the seam, in this process.

#include "qm-subs/set_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_stamp.h"
#include "common/cli.h"

namespace {

// Two cues; kEdited is the same file with cue 0 set to "New". Both texts are three bytes long, so
// that edit leaves the file's size as it was.
const char kSrt[] =
    "1\n00:00:01,000 --> 00:00:02,000\nOld\n\n2\n00:00:03,000 --> 00:00:04,000\nOther\n";
const char kEdited[] =
    "1\n00:00:01,000 --> 00:00:02,000\nNew\n\n2\n00:00:03,000 --> 00:00:04,000\nOther\n";

// A file that can't be opened reads as an empty string, so after a removal two reads still compare
// equal.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is a temporary, so it is flushed and closed before the function returns and the next
// read or stat sees all the bytes.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Outcome {
    int status = 0;
    std::string message;
};

// Both ways of ending become one value: a returned status has an empty message, a cli::ToolError
// brings its own. Other exceptions pass through to the test.
Outcome setText(const std::string& path, const char* index, const char* text) {
    try {
        return {qmsubs::runSetText(path, index, text), ""};
    } catch (const cli::ToolError& error) {
        return {error.status, error.message};
    }
}

class SetTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/qm-set-text-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/episode.srt";
        writeFile(path_, kSrt);
        // Set explicitly because the mode of a new file depends on the umask, and two tests expect
        // 0640 afterwards.
        ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    }
    void TearDown() override {
        // The hook is not part of the fixture and its lambdas refer to a test's locals, so it must
        // not stay set after the test.
        qmsubs::setBeforeReplaceForTesting(nullptr);
        // rmdir takes only an empty directory, so every name goes first, including ones a failed
        // run left.
        for (const std::string& name : names()) ::unlink((dir_ + "/" + name).c_str());
        ::rmdir(dir_.c_str());
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(dir_.c_str())) {
            while (const dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") out.push_back(name);
            }
            ::closedir(d);
        }
        // readdir promises no order; sorted lists can be compared with ==.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string dir_;
    std::string path_;
};

struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// The other writer's ways of changing the file.
void appendLine(const std::string& path) {
    std::ofstream(path, std::ios::binary | std::ios::app)
        << "\n3\n00:00:05,000 --> 00:00:06,000\n+\n";
}

// The same size and, put back, the same modification time: only the bytes differ.
void sameSizeSameTime(const std::string& path) {
    // Taken before the write, because pwrite moves the modification time that futimens puts back
    // below.
    const struct stat before = statOf(path);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The offset is 32: two bytes for the number line and 30 for the time line.
    const auto at = static_cast<off_t>(std::string(kSrt).find("Old"));
    ASSERT_EQ(::pwrite(fd, "Odd", 3, at), 3);
    const struct timespec times[2] = {filestamp::accessedAt(before), filestamp::modifiedAt(before)};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

void renamedOver(const std::string& path) {
    // Written under a second name so that the rename gives path another inode. The second name is
    // gone afterwards, so names() lists the same files as before.
    writeFile(path + ".editor", std::string(kSrt) + "\n3\n00:00:05,000 --> 00:00:06,000\n+\n");
    ASSERT_EQ(::rename((path + ".editor").c_str(), path.c_str()), 0);
}

void removed(const std::string& path) {
    ASSERT_EQ(::unlink(path.c_str()), 0);
}

TEST_F(SetTextTest, AnEditMadeAfterTheReadIsNeverWrittenOver) {
    const struct {
        const char* what;
        void (*edit)(const std::string&);
    } writers[] = {{"appended", appendLine},
                   {"same size and time", sameSizeSameTime},
                   {"renamed over", renamedOver},
                   {"removed", removed}};
    for (const bool linked : {false, true}) {
        for (const auto& w : writers) {
            SCOPED_TRACE(std::string(w.what) + (linked ? ", hard-linked" : ""));
            // Restores the bytes the last writer changed and creates the file again after
            // "removed". The old link goes next, since link() fails on a name that exists.
            writeFile(path_, kSrt);
            const std::string link = dir_ + "/link.srt";
            ::unlink(link.c_str());
            if (linked) {
                ASSERT_EQ(::link(path_.c_str(), link.c_str()), 0);
            }
            // What the other writer left, read inside the hook straight after the edit; the run
            // must leave exactly these bytes.
            std::string theirs;
            qmsubs::setBeforeReplaceForTesting([&] {
                w.edit(path_);
                theirs = readFile(path_);
            });
            const std::vector<std::string> before = names();

            const Outcome r = setText(path_, "0", "New");
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.message.find("'" + path_ + "' was changed by another program"),
                      std::string::npos)
                << r.message;
            EXPECT_EQ(readFile(path_), theirs) << "their edit stands";
            // After a removal the listing is one name shorter than before, so this case checks
            // that the path is still absent instead.
            if (w.edit != removed) {
                EXPECT_EQ(names(), before) << "no copy left beside it";
            } else {
                EXPECT_EQ(::access(path_.c_str(), F_OK), -1) << "not brought back";
            }
        }
    }
}

TEST_F(SetTextTest, ASecondRunBetweenTheReadAndTheReplaceKeepsItsEdit) {
    qmsubs::setBeforeReplaceForTesting([&] {
        // Cleared before the inner run, which would otherwise reach this hook too. The inner run
        // then completes normally and changes cue 1 while the outer one still holds the old bytes.
        qmsubs::setBeforeReplaceForTesting(nullptr);
        EXPECT_EQ(setText(path_, "1", "Theirs").status, 0);
    });
    const Outcome r = setText(path_, "0", "New");
    EXPECT_EQ(r.status, 1) << r.message;
    EXPECT_NE(readFile(path_).find("Theirs"), std::string::npos);
    EXPECT_EQ(readFile(path_).find("New"), std::string::npos);
}

TEST_F(SetTextTest, HardLinkedFilesAreRewrittenInPlaceAndKeepEveryName) {
    const std::string link = dir_ + "/link.srt";
    ASSERT_EQ(::link(path_.c_str(), link.c_str()), 0);
    const struct stat before = statOf(path_);

    ASSERT_EQ(setText(path_, "0", "New").status, 0);
    EXPECT_EQ(readFile(path_), kEdited);
    EXPECT_EQ(readFile(link), kEdited) << "the other name sees the edit";
    const struct stat after = statOf(path_);
    // The same inode with two names shows the bytes were written into the existing file; a rename
    // would have split the two names.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(names(), (std::vector<std::string>{"episode.srt", "link.srt"}));

    // Shorter than before: nothing of the old bytes is left at the end.
    ASSERT_EQ(setText(link, "1", "O").status, 0);
    EXPECT_EQ(readFile(path_),
              "1\n00:00:01,000 --> 00:00:02,000\nNew\n\n2\n00:00:03,000 --> 00:00:04,000\nO\n");
}

TEST_F(SetTextTest, ASingleNameIsReplacedWholeWithItsMode) {
    const struct stat before = statOf(path_);
    ASSERT_EQ(setText(path_, "0", "New").status, 0);
    EXPECT_EQ(readFile(path_), kEdited);
    const struct stat after = statOf(path_);
    // Old and new file exist side by side until the rename, so they can't share an inode number.
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file renamed over the old";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(names(), std::vector<std::string>{"episode.srt"});
}

}  // namespace
