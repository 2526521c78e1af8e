#include "base/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <string>

namespace qmlog {
namespace {

// O_NOFOLLOW: a link planted in the shared /tmp by someone else must not
// redirect our appends. O_NONBLOCK: a FIFO planted there must not hang the
// host's thread; for regular files it changes nothing.
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

void writeAll(int fd, const char* data, size_t size) noexcept {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // full disk and the like: the line is dropped
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

struct LogPaths {
    std::string capture;
    std::string preview;
};

std::string fileNameOf(const char* path) {
    const std::string text = path;
    return text.substr(text.rfind('/') + 1);
}

// Paths set by tests stay alive for the whole process, exit included: a writer
// may still hold one.
const LogPaths* keepPathsIn(const char* directory) {
    static std::mutex keptLock;
    static auto* kept = new std::list<LogPaths>;  // keptLock
    std::string base = directory;
    if (base.back() != '/') base += '/';
    const std::lock_guard<std::mutex> lock(keptLock);
    kept->push_back({base + fileNameOf(kCaptureLogPath), base + fileNameOf(kPreviewLogPath)});
    return &kept->back();
}

bool validDirectory(const char* directory) {
    return directory != nullptr && directory[0] == '/';
}

// Null while the product paths are in use.
std::atomic<const LogPaths*>& currentPaths() {
    static std::atomic<const LogPaths*> paths{[]() -> const LogPaths* {
        // Only a real folder of this user's (no link): a variable left in a
        // user's environment must not send the logs somewhere else.
        const char* fromEnv = std::getenv(kLogDirectoryForTestingEnv);
        struct stat st {};
        const bool ownFolder = validDirectory(fromEnv) && ::lstat(fromEnv, &st) == 0 &&
                               S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
        return ownFolder ? keepPathsIn(fromEnv) : nullptr;
    }()};
    return paths;
}

}  // namespace

const char* captureLogPath() noexcept {
    const LogPaths* paths = currentPaths().load(std::memory_order_acquire);
    return paths != nullptr ? paths->capture.c_str() : kCaptureLogPath;
}

const char* previewLogPath() noexcept {
    const LogPaths* paths = currentPaths().load(std::memory_order_acquire);
    return paths != nullptr ? paths->preview.c_str() : kPreviewLogPath;
}

bool setLogDirectoryForTesting(const char* directory) {
    if (!validDirectory(directory)) return false;
    currentPaths().store(keepPathsIn(directory), std::memory_order_release);
    return true;
}

void appendLineV(const char* path, const char* format, va_list args) noexcept {
    if (path == nullptr || format == nullptr) return;
    try {
        // Most lines fit the stack buffer; longer ones (paths) go to the heap.
        char stackBuf[1024];
        int prefix = std::snprintf(stackBuf, sizeof stackBuf, "[%llu] ",
                                   static_cast<unsigned long long>(wallClockMs()));
        if (prefix < 0) return;
        va_list copy;
        va_copy(copy, args);
        const size_t room = sizeof stackBuf - static_cast<size_t>(prefix);
        const int body = std::vsnprintf(stackBuf + prefix, room, format, copy);
        va_end(copy);
        if (body < 0) return;

        std::string heapBuf;
        const char* line = stackBuf;
        size_t length = static_cast<size_t>(prefix) + static_cast<size_t>(body);
        if (static_cast<size_t>(body) + 1 >= room) {
            heapBuf.assign(stackBuf, static_cast<size_t>(prefix));
            heapBuf.resize(length + 1);
            std::vsnprintf(&heapBuf[static_cast<size_t>(prefix)], static_cast<size_t>(body) + 1,
                           format, args);
            heapBuf[length] = '\n';
            line = heapBuf.data();
        } else {
            stackBuf[length] = '\n';
        }
        ++length;

        const int fd = ::open(path, kOpenFlags, 0600);
        if (fd < 0) return;
        writeAll(fd, line, length);
        ::close(fd);
    } catch (...) {
        // A log line is never worth an exception in the host.
    }
}

void appendLine(const char* path, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    appendLineV(path, format, args);
    va_end(args);
}

void trimIfLarger(const char* path, long long limitBytes) noexcept {
    if (path == nullptr) return;
    const int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > limitBytes) {
        // Nothing of the old content is kept.
        (void)::ftruncate(fd, 0);
    }
    ::close(fd);
}

}  // namespace qmlog

void capLog(const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    qmlog::appendLineV(qmlog::captureLogPath(), format, args);
    va_end(args);
}

void diagTrimIfHuge() noexcept {
    qmlog::trimIfLarger(qmlog::previewLogPath(), qmlog::kPreviewLogLimit);
}

void diagLog(const char* format, ...) noexcept {
    diagTrimIfHuge();
    va_list args;
    va_start(args, format);
    qmlog::appendLineV(qmlog::previewLogPath(), format, args);
    va_end(args);
}
