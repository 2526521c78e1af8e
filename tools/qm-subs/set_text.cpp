#include "qm-subs/set_text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "base/descriptor.h"
#include "base/file_stamp.h"
#include "common/cli.h"
#include "subtitles/decode.h"
#include "subtitles/file_cache.h"
#include "subtitles/text_helpers.h"
#include "subtitles/write_back.h"

namespace qmsubs {

namespace {

using cli::ToolError;
constexpr int kExitFile = cli::kExitFailure;
constexpr int kExitUsage = cli::kExitUsage;

std::function<void()>& beforeReplace() {
    static std::function<void()> hook;
    return hook;
}

[[noreturn]] void usageError(const std::string& message) {
    cli::usageError("qm-subs", message);
}

// The new bytes beside the file, removed on every way out unless kept.
struct TempCopy {
    std::string path;
    int fd = -1;
    bool keep = false;
    TempCopy() = default;
    TempCopy(const TempCopy&) = delete;
    TempCopy& operator=(const TempCopy&) = delete;
    ~TempCopy() {
        closeFd();
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
    bool closeFd() {
        const int was = std::exchange(fd, -1);
        return was < 0 || ::close(was) == 0;
    }
};

// The file as set-text read it: what must still hold when it is replaced.
struct ReadState {
    struct stat st {};
    std::string bytes;
};

using filestamp::modifiedAt;

// Same file, same size, modified at the same nanosecond.
bool sameStamp(const struct stat& a, const struct stat& b) {
    const struct timespec ma = modifiedAt(a), mb = modifiedAt(b);
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           ma.tv_sec == mb.tv_sec && ma.tv_nsec == mb.tv_nsec;
}

// From offset 0 to the end; false on a read error (errno says which).
bool readAllAt(int fd, std::string& out) {
    out.clear();
    char buffer[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

bool writeAllAt(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    off_t at = 0;
    while (left > 0) {
        const ssize_t n = ::pwrite(fd, p, left, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

ToolError changedMeanwhile(const std::string& givenPath) {
    return ToolError{kExitFile, "'" + givenPath +
                                    "' was changed by another program after set-text read it; "
                                    "nothing was written, so that change is kept; run set-text "
                                    "again to edit the file as it is now"};
}

std::string resolvedPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) throw ToolError{kExitFile, "cannot find '" + path + "': " + errnoText()};
    std::string out(real);
    std::free(real);
    return out;
}

// Whole, through one descriptor, with its stamp. Non-blocking: a FIFO or a
// device named as the file must not hang the tool.
ReadState readForEdit(const std::string& givenPath, const std::string& path) {
    const auto notRegular = [&] {
        return ToolError{kExitFile, "'" + givenPath +
                                        "' is not a regular file (a device, FIFO or socket); "
                                        "set-text edits subtitle files only"};
    };
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) throw notRegular();
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) throw ToolError{kExitFile, "cannot read '" + givenPath + "': " + errnoText()};
    ReadState read;
    if (::fstat(fd.get(), &read.st) != 0)
        throw ToolError{kExitFile, "cannot stat '" + givenPath + "': " + errnoText()};
    if (!S_ISREG(read.st.st_mode)) throw notRegular();  // swapped in since the look
    if (!readAllAt(fd.get(), read.bytes))
        throw ToolError{kExitFile, "reading '" + givenPath + "' failed: " + errnoText()};
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0 || !sameStamp(read.st, after) ||
        static_cast<off_t>(read.bytes.size()) != read.st.st_size) {
        throw changedMeanwhile(givenPath);
    }
    return read;
}

// A file the user may not write is left alone even when its folder would let
// a rename replace it.
void refuseReadOnly(const std::string& givenPath, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw ToolError{kExitFile, "cannot stat '" + givenPath + "': " + errnoText()};
    if (::access(path.c_str(), W_OK) != 0 || (st.st_mode & 0222) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw ToolError{kExitFile, "'" + givenPath + "' is read-only (mode " + mode +
                                       "); make it writable (chmod u+w) to edit it; the file "
                                       "is unchanged"};
    }
}

// The new bytes written and flushed to a fresh file in the same folder.
void writeTempCopy(const std::string& givenPath, const std::string& path, const std::string& bytes,
                   TempCopy& temp) {
    std::string name = path + ".qm-XXXXXX";
    const int fd = ::mkstemp(&name[0]);
    if (fd < 0) {
        throw ToolError{kExitFile, "cannot create a temporary file next to '" + givenPath +
                                       "': " + errnoText() + " (is the folder writable?)"};
    }
    temp.path = name;
    temp.fd = fd;
    if (!writeAllAt(fd, bytes) || ::fsync(fd) != 0) {
        throw ToolError{kExitFile, "writing '" + givenPath + "' failed: " + errnoText() +
                                       "; the file is unchanged"};
    }
}

// Another set-text run holds the lock only while it checks and writes.
void lockForReplace(const std::string& givenPath, int fd) {
    for (int attempt = 0;; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return;  // no locks on this file system: the checks alone
        if (attempt == 50) {
            throw ToolError{kExitFile, "'" + givenPath +
                                           "' stayed locked by another program for 5 s; the file "
                                           "is unchanged; try again"};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The descriptor and the name still lead to the file read, unchanged to the
// byte. Answers its status now.
struct stat checkUnchanged(const std::string& givenPath, const std::string& path, int fd,
                           const ReadState& read) {
    lockForReplace(givenPath, fd);
    struct stat now {
    }, named{};
    if (::fstat(fd, &now) != 0 || ::stat(path.c_str(), &named) != 0)
        throw changedMeanwhile(givenPath);
    if (!sameStamp(read.st, now) || named.st_dev != now.st_dev || named.st_ino != now.st_ino)
        throw changedMeanwhile(givenPath);
    std::string bytes;
    if (!readAllAt(fd, bytes))
        throw ToolError{kExitFile, "reading '" + givenPath + "' again failed: " + errnoText()};
    if (bytes != read.bytes) throw changedMeanwhile(givenPath);
    return now;
}

// One name only: readers see the old file or the new one, never half of one.
// Owner, group and mode are kept as far as this user may set them.
void renameOver(const std::string& givenPath, const std::string& path, const struct stat& now,
                TempCopy& temp) {
    const int fd = temp.fd;
    if (::fchown(fd, now.st_uid, now.st_gid) != 0) {
        // Not allowed to give the file away: keep at least its group if we may.
        (void)!::fchown(fd, static_cast<uid_t>(-1), now.st_gid);
    }
    // After the owner, which may clear set-id bits.
    bool ok = ::fchmod(fd, now.st_mode & 07777) == 0;
    const std::string why = ok ? std::string() : errnoText();
    ok = temp.closeFd() && ok;
    if (!ok || ::rename(temp.path.c_str(), path.c_str()) != 0) {
        throw ToolError{kExitFile, "writing '" + givenPath +
                                       "' failed: " + (why.empty() ? errnoText() : why) +
                                       "; the file is unchanged"};
    }
    temp.keep = true;  // its name is the file's now
}

// Every name of a file with several keeps seeing it: its own bytes are
// rewritten. Should that fail, the bytes read go back; should that fail too,
// the copy with the new bytes is kept and named.
void rewriteInPlace(const std::string& givenPath, int fd, const ReadState& read,
                    const std::string& bytes, TempCopy& temp) {
    const auto put = [fd](const std::string& b) {
        return writeAllAt(fd, b) && ::ftruncate(fd, static_cast<off_t>(b.size())) == 0 &&
               ::fsync(fd) == 0;
    };
    if (put(bytes)) return;
    const std::string why = errnoText();
    if (put(read.bytes)) {
        throw ToolError{kExitFile,
                        "writing '" + givenPath + "' failed: " + why + "; the file is unchanged"};
    }
    temp.keep = true;
    throw ToolError{kExitFile, "writing '" + givenPath + "' failed part-way: " + why +
                                   "; its new contents are in '" + temp.path +
                                   "': copy them over it (cp keeps its other links)"};
}

void replaceChecked(const std::string& givenPath, const std::string& path, const ReadState& read,
                    const std::string& bytes) {
    TempCopy temp;
    writeTempCopy(givenPath, path, bytes, temp);
    // A copy: the hook may replace itself.
    if (const std::function<void()> hook = beforeReplace()) hook();
    const Descriptor original(
        ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW));
    if (original.get() < 0) {
        if (errno == ENOENT || errno == ELOOP) throw changedMeanwhile(givenPath);
        throw ToolError{kExitFile, "cannot open '" + givenPath + "' for writing: " + errnoText() +
                                       "; the file is unchanged"};
    }
    const struct stat now = checkUnchanged(givenPath, path, original.get(), read);
    // A rename would leave the other names on the old bytes.
    if (now.st_nlink > 1) {
        rewriteInPlace(givenPath, original.get(), read, bytes, temp);
    } else {
        renameOver(givenPath, path, now, temp);
    }
}

}  // namespace

std::string errnoText() {
    return std::strerror(errno);
}

void refuseFolder(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw ToolError{kExitFile, "cannot read '" + path + "': " + errnoText()};
    }
    if (S_ISDIR(st.st_mode))
        throw ToolError{kExitFile, "'" + path + "' is a folder, not a subtitle file"};
    // A device or FIFO would hold the read for ever.
    if (const char* kind = nonRegularFileKind(st.st_mode))
        throw ToolError{kExitFile, "'" + path + "' is " + kind + ", not a subtitle file"};
}

void setBeforeReplaceForTesting(std::function<void()> hook) {
    beforeReplace() = std::move(hook);
}

int runSetText(const std::string& givenPath, const std::string& indexText,
               const std::string& newText) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long index = std::strtoull(indexText.c_str(), &end, 10);
    if (indexText.empty() || indexText[0] == '-' || end != indexText.c_str() + indexText.size() ||
        errno == ERANGE) {
        usageError("INDEX must be a cue index as 'qm-subs cues' prints it, not '" + indexText +
                   "'");
    }
    if (subs::trimView(newText).empty()) usageError("TEXT must not be blank");

    refuseFolder(givenPath);
    const std::string path = resolvedPath(givenPath);
    const ReadState read = readForEdit(givenPath, path);

    std::string out;
    switch (subs::editCueTextInBytes(read.bytes, static_cast<unsigned long>(index), newText, out)) {
        case subs::CueEdit::kDone:
            break;
        case subs::CueEdit::kEmptyFile:
            throw ToolError{kExitFile, "'" + givenPath + "' is empty"};
        case subs::CueEdit::kBlankText:
            usageError("TEXT must not be blank");
        case subs::CueEdit::kEndsCueEarly:
            throw ToolError{kExitUsage,
                            "TEXT has an empty line or a timing line in it, which would end the "
                            "cue there and leave the rest outside any cue in '" +
                                givenPath +
                                "'; join the lines or put a character on the empty one; the "
                                "file is unchanged"};
        case subs::CueEdit::kNoSuchCue: {
            const std::size_t count = parseSubtitleFile(read.bytes).size();
            throw ToolError{kExitFile, "'" + givenPath + "' has no cue with index " + indexText +
                                           " (it has " + std::to_string(count) +
                                           " cues, numbered from 0 in file order)"};
        }
        case subs::CueEdit::kBadText:
            throw ToolError{kExitUsage,
                            "TEXT is not valid UTF-8; give the text in UTF-8 (the file is "
                            "written in its own encoding); '" +
                                givenPath + "' is unchanged"};
        case subs::CueEdit::kReadsDifferently:
            throw ToolError{kExitUsage,
                            "with that TEXT '" + givenPath +
                                "' would no longer read as the same cues (the text is empty once "
                                "markup is removed, or it would change how the file is taken: "
                                "its encoding, its format or another cue); the file is unchanged"};
        case subs::CueEdit::kNotEncodable:
            throw ToolError{kExitFile,
                            "'" + givenPath +
                                "' is a Windows-1251 file and the new text has characters that "
                                "encoding cannot hold; the file is unchanged"};
    }
    refuseReadOnly(givenPath, path);
    replaceChecked(givenPath, path, read, out);
    std::fprintf(stderr, "qm-subs: %s: cue %s replaced\n", givenPath.c_str(), indexText.c_str());
    return 0;
}

}  // namespace qmsubs
