#include "plugin/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

}  // namespace

std::uint64_t wallClockMs() noexcept {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return static_cast<std::uint64_t>(tv.tv_sec) * 1000ull +
           static_cast<std::uint64_t>(tv.tv_usec) / 1000ull;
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
    qmlog::appendLineV(qmlog::kCaptureLogPath, format, args);
    va_end(args);
}

void diagTrimIfHuge() noexcept {
    qmlog::trimIfLarger(qmlog::kPreviewLogPath, qmlog::kPreviewLogLimit);
}

void diagLog(const char* format, ...) noexcept {
    diagTrimIfHuge();
    va_list args;
    va_start(args, format);
    qmlog::appendLineV(qmlog::kPreviewLogPath, format, args);
    va_end(args);
}
