/*
 * Opens, checks and maps the shared-memory object, and gives its users the means to keep working
 * when the object shrinks, is replaced or was left in the middle of a write. openExisting turns a
 * name into a descriptor and passes it to adoptDescriptor, where the owner and size checks and the
 * mapping happen for both ways in. On success the caller owns both the descriptor and the mapping
 * and must release each. The functions hold no state of their own, so locking is left to the
 * callers.
 */
#include "hub/shm_segment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "hub/hub_layout.h"

namespace hub {
namespace detail {

std::string objectName(const std::string& name) {
    return "/" + name;
}

bool ownedByCurrentUser(int fd) {
    // The effective user is compared, as that is the one new objects are created under.
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid();
}

bool holdsWholeSegment(int fd, std::uint64_t* sizeOut) {
    struct stat st {};
    // A negative size must not reach the unsigned cast, where it would pass for a huge object.
    const bool known = ::fstat(fd, &st) == 0 && st.st_size >= 0;
    const std::uint64_t size = known ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (sizeOut != nullptr) *sizeOut = size;
    return known && size >= kSegmentSize;
}

unsigned char* mapSegment(int fd) {
    // The length is the segment's, whatever the object's size: mapping a shorter object can
    // succeed, and only touching the missing pages fails.
    void* p = ::mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
}

void unmapSegment(unsigned char* base) {
    if (base != nullptr) ::munmap(base, kSegmentSize);
}

bool openExisting(const std::string& name, bool requireFullSize, int& fd, unsigned char*& base,
                  std::uint64_t* sizeOut) {
    fd = -1;
    base = nullptr;
    if (sizeOut != nullptr) *sizeOut = 0;
    if (name.empty()) return false;
    const int opened = openObject(objectName(name), O_RDWR);
    if (opened < 0) return false;
    // The descriptor changes hands here: adoptDescriptor closes it on failure, so closing it again
    // could hit an unrelated file that got the same number.
    return adoptDescriptor(opened, requireFullSize, fd, base, sizeOut);
}

bool adoptDescriptor(int opened, bool requireFullSize, int& fd, unsigned char*& base,
                     std::uint64_t* sizeOut) {
    fd = -1;
    base = nullptr;
    if (sizeOut != nullptr) *sizeOut = 0;
    if (opened < 0) return false;
    struct stat st {};
    const bool haveStatus = ::fstat(opened, &st) == 0;
    // Without requireFullSize a short object is mapped too, and the caller must check
    // holdsWholeSegment before touching it.
    if (!haveStatus || st.st_uid != ::geteuid() ||
        (requireFullSize && static_cast<std::uint64_t>(st.st_size) < kSegmentSize)) {
        ::close(opened);
        return false;
    }
    if (sizeOut != nullptr) *sizeOut = static_cast<std::uint64_t>(st.st_size);
    unsigned char* mapped = mapSegment(opened);
    if (mapped == nullptr) {
        ::close(opened);
        return false;
    }
    // The outputs are set only once everything has succeeded, so after a failure they read -1 and
    // null.
    fd = opened;
    base = mapped;
    return true;
}

int openObject(const std::string& objectName, int flags) {
    // A process holding a lease on the object would otherwise keep this
    // open waiting for the kernel's lease-break time, tens of seconds.
#if defined(__linux__)
    flags |= O_NONBLOCK;
#endif
    // The mode counts only when flags include O_CREAT; it then limits the new object to its owner.
    return ::shm_open(objectName.c_str(), flags, 0600);
}

bool nameStandsFor(const std::string& entry, int fd) {
#if defined(__linux__)
    struct stat named {};
    struct stat held {};
    // An inode number is unique only within its device, so both must match. A missing entry gives
    // false, as does a symbolic link, since lstat looks at the link itself.
    return ::lstat(entry.c_str(), &named) == 0 && ::fstat(fd, &held) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
#else
    (void)entry;
    (void)fd;
    return true;
#endif
}

bool readSegment(int fd, const unsigned char* base, std::size_t offset, void* dest,
                 std::size_t bytes) {
#if defined(__APPLE__)
    (void)fd;
    std::memcpy(dest, base + offset, bytes);
    return true;
#else
    (void)base;
    auto* out = static_cast<unsigned char*>(dest);
    std::size_t done = 0;
    while (done < bytes) {
        // pread may deliver less than asked, so the loop goes on from done. It returns 0 at the
        // object's end, which makes a shrunken object a failure instead of an endless loop; dest
        // may then be partly filled.
        const ssize_t got =
            ::pread(fd, out + done, bytes - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
#endif
}

bool remapAt(unsigned char* base, int fd) {
    // MAP_FIXED replaces the pages at the same address, so pointers into the segment stay valid.
    return ::mmap(base, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) !=
           MAP_FAILED;
}

std::string entryOf(const std::string& objectName) {
#if defined(__linux__)
    return "/dev/shm" + objectName;
#else
    return objectName;
#endif
}

bool lookUpName(const std::string& entry, struct stat& out) {
#if defined(__linux__)
    return ::lstat(entry.c_str(), &out) == 0;
#else
    // Objects carry no inode numbers here, so a look could never tell a new
    // one from the old: not worth an open and a close every second.
    (void)entry;
    (void)out;
    return false;
#endif
}

bool differentObjects(const struct stat& a, const struct stat& b) {
    // An inode of 0 means the system gave none, so nothing can be concluded and the answer is
    // false.
    return a.st_ino != 0 && b.st_ino != 0 && (a.st_dev != b.st_dev || a.st_ino != b.st_ino);
}

bool settleAbandonedWrite(unsigned char* base, std::size_t seqOffset,
                          void (*markUnreadable)(unsigned char* base)) {
    // Far longer than a whole-frame copy takes, even on a loaded machine.
    constexpr auto kGrace = std::chrono::milliseconds(250);
    std::uint32_t* seq = word(base, seqOffset);
    const std::uint32_t stuck = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
    if ((stuck & 1u) == 0) return false;
    const auto until = std::chrono::steady_clock::now() + kGrace;
    while (std::chrono::steady_clock::now() < until) {
        // Any change counts as life, even to another odd value: from 7 to 9 means that a writer
        // finished and began again.
        if (__atomic_load_n(seq, __ATOMIC_ACQUIRE) != stuck) return false;  // its writer lives
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    markUnreadable(base);
    std::uint32_t expected = stuck;
    // A stuck 7 becomes 8 only if it is still 7; if a writer moved it at the last moment, its
    // value stays and the result is false. Release order makes what markUnreadable wrote visible
    // to a reader that loads the even value with acquire.
    return __atomic_compare_exchange_n(seq, &expected, stuck + 1u, false, __ATOMIC_RELEASE,
                                       __ATOMIC_RELAXED);
}

}  // namespace detail
}  // namespace hub
