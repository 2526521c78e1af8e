#pragma once
// Segment names of their own for hub tests, and a look at a segment from a
// separate process with plain mmap, as the companion program would see it.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "hub/hub_layout.h"

namespace hubtest {

inline std::string uniqueName(const char* what) {
    return std::string("qm_test_") + what + "_" + std::to_string(::getpid());
}

inline void unlinkName(const std::string& name) {
    ::shm_unlink(("/" + name).c_str());
}

// Sizes the named object as another process of this user might (ftruncate).
inline bool resizeObject(const std::string& name, std::size_t size) {
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
    if (fd < 0) return false;
    const bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    return ok;
}

// Unlinks the name and makes a new object under it, as a peer that remakes
// the segment would: `size` bytes with exactly `mode`, and with a fresh
// header of layout version 4 (no frame yet) when `header`, else all zero.
inline bool remakeObject(const std::string& name, std::size_t size, mode_t mode, bool header) {
    unlinkName(name);
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode) == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (ok && header && size >= hub::kHeaderBytes) {
        const std::uint32_t version = hub::kLayoutVersion;
        const std::int32_t none = -1;
        ok = ::pwrite(fd, &version, 4, hub::kOffLayoutVersion) == 4 &&
             ::pwrite(fd, &none, 4, hub::kOffWidth) == 4 &&
             ::pwrite(fd, &none, 4, hub::kOffHeight) == 4;
    }
    ::close(fd);
    return ok;
}

#if defined(__linux__)
// A process of this user holding a read lease on the named object, as a file
// indexer or backup tool might: until it goes, an open for writing that
// waits would wait out the kernel's lease-break time. held() says whether
// the lease was granted; the child goes with this object.
class LeaseHolder {
public:
    explicit LeaseHolder(const std::string& name) {
        int ready[2];
        int stay[2];
        if (::pipe(ready) != 0) return;
        if (::pipe(stay) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(stay[1]);
            ::signal(SIGIO, SIG_IGN);  // the break notice; the lease is kept
            const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
            const char answer = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &answer, 1);
            char byte;
            while (::read(stay[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stay[0]);
        stay_ = stay[1];
        char answer = 'n';
        if (pid_ > 0 && ::read(ready[0], &answer, 1) == 1) held_ = answer == 'y';
        ::close(ready[0]);
    }
    ~LeaseHolder() { release(); }
    LeaseHolder(const LeaseHolder&) = delete;
    LeaseHolder& operator=(const LeaseHolder&) = delete;

    bool held() const { return held_; }
    // The child lets go (exits) and is waited for.
    void release() {
        if (stay_ >= 0) ::close(stay_);
        stay_ = -1;
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        held_ = false;
    }

private:
    pid_t pid_ = -1;
    int stay_ = -1;
    bool held_ = false;
};
#endif

template <typename T>
T fieldAt(const unsigned char* base, std::size_t offset) {
    T v;
    std::memcpy(&v, base + offset, sizeof v);
    return v;
}

// Runs `check` in a child process on a fresh read-only mapping of the named
// segment; returns its complaint, or "" when it found everything as expected.
inline std::string inspectFromAnotherProcess(
    const std::string& name,
    const std::function<std::string(const unsigned char*, std::size_t)>& check) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        std::string complaint;
        const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            complaint = "cannot open the segment";
        } else {
            void* p =
                ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
            complaint = p == MAP_FAILED ? "cannot map the segment"
                                        : check(static_cast<const unsigned char*>(p),
                                                static_cast<std::size_t>(st.st_size));
        }
        if (!complaint.empty()) (void)!::write(pipeFds[1], complaint.data(), complaint.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string complaint;
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0)
        complaint.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "inspecting process died";
    return complaint;
}

}  // namespace hubtest
