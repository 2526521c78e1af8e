#include "hub/hub_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/byte_order.h"
#include "base/logs.h"
#include "hub/fault_guard.h"
#include "hub/hub_layout.h"
#include "hub/shm_segment.h"

namespace hub {

using bytes::load;
using bytes::store;

using detail::word;

namespace {

// The format admits one writer per data area at a time; instances of the
// plug-in in one process share the segment, so their writes take turns.
std::mutex g_frameWriteLock;
// Separate from the frame lock, so publishing a path need not wait for a picture being filled in.
std::mutex g_controlWriteLock;

// A fresh object: exclusive create, sized; -1 on failure (nothing left behind).
int createFresh(const std::string& objectName) {
    const int fd = ::shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return -1;
    if (::ftruncate(fd, static_cast<off_t>(kSegmentSize)) != 0) {
        // Only our own: a peer may have put another object there meanwhile.
        if (detail::nameStandsFor(detail::entryOf(objectName), fd))
            ::shm_unlink(objectName.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

// What stands under the name goes; a fresh object takes its place. -1 (and a
// log line) on failure.
int replaceWithFresh(const std::string& objectName) {
    ::shm_unlink(objectName.c_str());
    const int fd = createFresh(objectName);
    if (fd < 0)
        capLog("[hub] cannot create segment %s: %s", objectName.c_str(), std::strerror(errno));
    return fd;
}

// Whether an existing object may be reused as it is. Its header is read
// through the descriptor: it may shrink under the look.
bool reusable(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < kSegmentSize)
        return false;
    void* p = ::mmap(nullptr, kSegmentSize, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    unsigned char header[kOffHeight + 4];
    const bool read =
        detail::readSegment(fd, static_cast<const unsigned char*>(p), 0, header, sizeof header);
    ::munmap(p, kSegmentSize);
    if (!read) return false;
    const auto version = load<std::uint32_t>(header, kOffLayoutVersion);
    const auto width = load<std::int32_t>(header, kOffWidth);
    const auto height = load<std::int32_t>(header, kOffHeight);
    return version == kLayoutVersion && width >= 0 && height >= 0;
}

// What a killed writer left half-written: a frame of no size, which readers
// refuse as "dims" but which still counts as a published header for reuse;
// an empty control block.
void markFrameUnreadable(unsigned char* base) {
    store<std::int32_t>(base, kOffWidth, 0);
    store<std::int32_t>(base, kOffHeight, 0);
}
void markControlUnreadable(unsigned char* base) {
    // Both the length and the first byte are cleared, so the path is empty whether it is read by
    // length or up to its terminator.
    store<std::uint32_t>(base, kOffControlFlags, 0);
    store<std::uint32_t>(base, kOffPathLength, 0);
    base[kOffPath] = 0;
}

// Why an existing name cannot be opened, in plain words where we know them.
void logUnopenable(const std::string& objectName, int error) {
    const char* hint = error == EACCES  ? " (the name is taken by another user)"
                       : error == ELOOP ? " (a symbolic link stands under the name)"
                       : error == EWOULDBLOCK || error == EAGAIN
                           ? " (another process holds a lease on it; not waited for)"
                           : "";
    capLog("[hub] cannot open segment %s: %s%s", objectName.c_str(), std::strerror(error), hint);
}

// Whether an object we may not open is our own after all, with a mode that
// shuts out even us (as a stray chmod leaves it): then it is only in the way,
// and one line says so. Where the objects have no path to look at, the answer
// is no.
bool ownedButBarred(const std::string& objectName) {
#if defined(__linux__)
    struct stat st {};
    const std::string path = "/dev/shm" + objectName;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    capLog("[hub] segment %s is ours but its mode %04o shuts us out; made a fresh one",
           objectName.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    return true;
#else
    (void)objectName;
    return false;
#endif
}

// A mode open to others may already have let another user's process open
// it, and making it private does not close a descriptor already open: such an
// object is replaced, never reused. True when its mode is 0600.
bool privateMode(int fd, const std::string& objectName) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) == 0600) return true;
    capLog("[hub] segment %s had mode %04o (others may hold it open); made a fresh one",
           objectName.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    return false;
}

// Lines about a segment shrinking under one writer: a peer that resizes it on
// every frame must not flood the log.
constexpr int kMaxShrinkLines = 20;

// Counters of a reused segment are made even before this writer's first write.
void settleCounters(unsigned char* base, const std::string& objectName) {
    bool frame;
    bool control;
    {
        // Taken so that no other instance in this process is in the middle of a frame write while
        // the counter is judged and settled.
        std::lock_guard<std::mutex> lock(g_frameWriteLock);
        frame = detail::settleAbandonedWrite(base, kOffSeq, &markFrameUnreadable);
    }
    {
        std::lock_guard<std::mutex> lock(g_controlWriteLock);
        control = detail::settleAbandonedWrite(base, kOffControlSeq, &markControlUnreadable);
    }
    if (frame || control) {
        capLog(
            "[hub] segment %s: a writer stopped inside a write (frame=%d control=%d); "
            "counters made even",
            objectName.c_str(), frame ? 1 : 0, control ? 1 : 0);
    }
}

// Why an object that now stands under the name may not be taken up: the
// rules a reused one meets at open (this user's, mode 0600, the whole size).
// Empty when it may.
std::string refusal(const struct stat& st) {
#if defined(__linux__)
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (!S_ISREG(st.st_mode)) return "not a shared-memory object";
#endif
    if (st.st_uid != ::geteuid()) return "it belongs to another user";
    char text[96];
    if ((st.st_mode & 07777) != 0600) {
        std::snprintf(text, sizeof text, "mode %04o", static_cast<unsigned>(st.st_mode & 07777));
        return text;
    }
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < kSegmentSize) {
        std::snprintf(text, sizeof text, "%lld bytes, it needs %llu",
                      static_cast<long long>(st.st_size),
                      static_cast<unsigned long long>(kSegmentSize));
        return text;
    }
    return std::string();
}

// Makes `to` stand for what `from` does in one step: another thread asking
// `to` meanwhile meets the old object or the new one, never a closed number.
bool replaceDescriptor(int from, int to) {
#if defined(__linux__)
    return ::dup3(from, to, O_CLOEXEC) == to;
#else
    if (::dup2(from, to) != to) return false;
    ::fcntl(to, F_SETFD, FD_CLOEXEC);
    return true;
#endif
}

WriterStepHook g_stepHook = nullptr;
void* g_stepHookContext = nullptr;

void stepHook(WriterStep step) {
    if (g_stepHook != nullptr) g_stepHook(step, g_stepHookContext);
}

// How often the name is looked up, to see whether it still stands for the
// object mapped.
constexpr std::uint64_t kReplacementCheckMs = 1000;

}  // namespace

struct HubWriter::State {
    int fd = -1;
    bool created = false;
    unsigned char* base = nullptr;
    bool open = false;
    int pendingFontPx = 0;
    std::uint32_t pendingSubFlags = 0;
    int pendingNextFontPx = 0;
    std::string objectName;
    // False while the object is shorter than the segment (any thread).
    mutable std::atomic<bool> whole{true};
    // Set once the object has been short: what it held may be gone.
    mutable std::atomic<bool> needsRepair{false};
    mutable std::atomic<std::uint64_t> shortest{~std::uint64_t{0}};
    // Set by the fault guard: a shrink during a copy swapped the mapping
    // for scratch memory, which no reader sees.
    mutable std::atomic<bool> broken{false};
    mutable std::atomic<int> shrinkLines{0};
    // The last control block, to publish again once the object is whole
    // (under g_controlWriteLock).
    bool hasControl = false;
    std::uint32_t controlFlags = 0;
    std::size_t controlLength = 0;
    char controlPath[kPathCapacity] = {};
    // The object mapped, and the looks at the name that tell whether a peer
    // put another one in its place (identityLock, taken without waiting).
    std::string entry;
    std::mutex identityLock;
    struct stat identity {};
    bool looked = false;
    std::uint64_t lastLookMs = 0;
    bool haveRefused = false;
    struct stat refused {};  // the last object refused, logged once
    std::atomic<std::uint32_t> generation{0};

    // Whether the mapping may be touched now: asked before every access, once
    // per call. Writing stops while the object is short and goes on once it
    // is whole again, with what the shrink took written back; the log says
    // when either happens.
    bool intact() const {
        std::uint64_t size = 0;
        const bool now = detail::holdsWholeSegment(fd, &size);
        if (!now) {
            needsRepair.store(true, std::memory_order_relaxed);
            std::uint64_t seen = shortest.load(std::memory_order_relaxed);
            while (size < seen && !shortest.compare_exchange_weak(seen, size)) {
            }
        }
        if (whole.exchange(now, std::memory_order_relaxed) != now) logChange(now, size);
        if (!now) return false;
        if (broken.load(std::memory_order_relaxed) || needsRepair.load(std::memory_order_relaxed))
            return repair();
        return true;
    }

    void logChange(bool now, std::uint64_t size) const {
        if (shrinkLines.fetch_add(1, std::memory_order_relaxed) >= kMaxShrinkLines) return;
        if (now) {
            capLog("[hub] segment %s is whole again; publishing", objectName.c_str());
        } else {
            capLog(
                "[hub] segment %s shrank to %llu bytes (it needs %llu): not touching it "
                "until it is whole again",
                objectName.c_str(), static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(kSegmentSize));
        }
    }

    // Maps the object again over scratch memory a fault left, and writes
    // back what a shrink took: the layout version and "no frame yet" when
    // the frame may be gone, the last control block when that may be.
    // Counters end even. False when the object cannot be used yet; what is
    // owed then stays owed, for the next call.
    bool repair() const {
        std::lock_guard<std::mutex> frameLock(g_frameWriteLock);
        std::lock_guard<std::mutex> controlLock(g_controlWriteLock);
        const bool faulted = broken.load(std::memory_order_relaxed);
        if (!faulted && !needsRepair.load(std::memory_order_relaxed)) return true;
        detail::FaultGuard guard(base, kSegmentSize, &broken);
        if (!guard.armed()) return false;
        if (faulted) {
            // Cleared before the remap, never after: a fault on another
            // thread (the object shrank again) swaps in scratch pages and
            // sets it, and a clear after our remap could lose that, leaving
            // the mapping on scratch memory taken for the object.
            broken.store(false, std::memory_order_relaxed);
            if (!detail::remapAt(base, fd)) {
                broken.store(true, std::memory_order_relaxed);
                return false;
            }
            if (shrinkLines.fetch_add(1, std::memory_order_relaxed) < kMaxShrinkLines) {
                capLog("[hub] segment %s shrank during a copy; that write was dropped",
                       objectName.c_str());
            }
        }
        const std::uint64_t shortestSeen =
            shortest.exchange(~std::uint64_t{0}, std::memory_order_relaxed);
        const std::uint64_t cut = faulted ? 0 : shortestSeen;
        needsRepair.store(false, std::memory_order_relaxed);
        if (cut < kOffControlSeq) {
            // Under an even counter the fields go in place: the frame they
            // describe is gone either way, and readers keep their count.
            const auto header = [this] {
                store<std::uint32_t>(base, kOffLayoutVersion, kLayoutVersion);
                store<std::int32_t>(base, kOffWidth, -1);
                store<std::int32_t>(base, kOffHeight, -1);
            };
            if ((__atomic_load_n(word(base, kOffSeq), __ATOMIC_ACQUIRE) & 1u) == 0)
                header();
            else
                detail::writeLocked(base, kOffSeq, header);
        }
        if (cut < kOffOverlay && hasControl)
            detail::writeLocked(base, kOffControlSeq, [this] { putControl(); });
        return !broken.load(std::memory_order_relaxed);
    }

    // Maps the object that now stands under the name in place of the old
    // one (same address), when it meets the rules of reuse; it is then owed
    // a header and the last control block, which the next call's repair
    // writes. One refused is logged once. True when it was taken up.
    bool takeUp(const struct stat& found) {
        std::string why = refusal(found);
        int next = -1;
        struct stat st {};
        if (why.empty()) {
            stepHook(WriterStep::BeforeTakeUpOpen);
            next = detail::openObject(objectName, O_RDWR);
            if (next < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
                return false;  // a lease on it: not now, the next look tries again
            }
            if (next < 0 || ::fstat(next, &st) != 0) {
                why = std::strerror(errno);
            } else if (detail::differentObjects(st, found)) {
                ::close(next);  // replaced once more meanwhile: the next look sees it
                return false;
            } else {
                why = refusal(st);
            }
        }
        if (why.empty()) {
            // A trial mapping first: a mapping in place that failed could
            // leave nothing where the old one was.
            unsigned char* trial = detail::mapSegment(next);
            if (trial == nullptr) why = "it cannot be mapped";
            detail::unmapSegment(trial);
        }
        if (!why.empty()) {
            if (next >= 0) ::close(next);
            if (!haveRefused || detail::differentObjects(found, refused)) {
                capLog("[hub] segment %s now names another object (%s); not using it",
                       objectName.c_str(), why.c_str());
            }
            haveRefused = true;
            refused = found;
            return false;
        }
        std::lock_guard<std::mutex> frameLock(g_frameWriteLock);
        std::lock_guard<std::mutex> controlLock(g_controlWriteLock);
        // Cleared before the remap, as in repair: a fault another thread
        // takes in the old object meanwhile sets it again, for repair to
        // map the object in place of the scratch pages it left.
        broken.store(false, std::memory_order_relaxed);
        // Odd while the move is under way: a reader of the beat or the
        // descriptor that sees it odd, or changed across its read, reads
        // again later (a seqlock on the object).
        generation.fetch_add(1, std::memory_order_seq_cst);
        if (!detail::remapAt(base, next) || !replaceDescriptor(next, fd)) {
            ::close(next);
            // Back to the old object; failing that, nothing is touched until
            // a repair maps it.
            if (!detail::remapAt(base, fd)) broken.store(true, std::memory_order_relaxed);
            generation.fetch_add(1, std::memory_order_release);
            return false;
        }
        ::close(next);
        identity = st;
        whole.store(true, std::memory_order_relaxed);
        shortest.store(0, std::memory_order_relaxed);
        needsRepair.store(true, std::memory_order_relaxed);
        generation.fetch_add(1, std::memory_order_release);
        capLog("[hub] segment %s now names another object; publishing into it", objectName.c_str());
        return true;
    }

    void putControl() const {
        store<std::uint32_t>(base, kOffControlFlags, controlFlags);
        store<std::uint32_t>(base, kOffPathLength, static_cast<std::uint32_t>(controlLength));
        std::memcpy(base + kOffPath, controlPath, controlLength);
        base[kOffPath + controlLength] = 0;
    }
};

HubWriter::HubWriter() = default;

HubWriter::~HubWriter() {
    close();
}

namespace {

// The object to publish into: made fresh, or an existing one that is ours,
// private and whole; -1 (logged) when neither can be had. `created` tells
// which.
int openOrMake(const std::string& objectName, bool& created) {
    created = false;
    int fd = createFresh(objectName);
    if (fd >= 0) {
        created = true;
        return fd;
    }
    if (errno != EEXIST) {
        capLog("[hub] cannot create segment %s: %s", objectName.c_str(), std::strerror(errno));
        return -1;
    }
    fd = detail::openObject(objectName, O_RDWR);
    if (fd < 0 && errno == EACCES && ownedButBarred(objectName)) {
        created = true;
        return replaceWithFresh(objectName);
    }
    if (fd < 0) {
        logUnopenable(objectName, errno);
        return -1;
    }
    // Someone else's object under our name is never reused: we could not
    // trust what it holds, nor whom we would be talking to.
    const bool ours = detail::ownedByCurrentUser(fd);
    if (!ours) {
        capLog("[hub] segment %s belongs to another user; not reusing it", objectName.c_str());
    }
    if (!ours || !reusable(fd) || !privateMode(fd, objectName)) {
        ::close(fd);
        created = true;
        return replaceWithFresh(objectName);
    }
    return fd;
}

// The header of a fresh object, or a reused one's counters settled. Another
// process may shrink the object from here on, as under any later write: the
// first writes are guarded too, and a shrink meanwhile fails the open
// (logged).
bool writeFirst(unsigned char* base, int fd, bool created, const std::string& objectName,
                std::atomic<bool>& broken) {
    bool armed;
    bool written = false;
    {
        detail::FaultGuard guard(base, kSegmentSize, &broken);
        armed = guard.armed();
        if (armed && detail::holdsWholeSegment(fd)) {
            if (created) {
                store<std::uint32_t>(base, kOffSeq, 0);
                store<std::uint32_t>(base, kOffLayoutVersion, kLayoutVersion);
                store<std::int32_t>(base, kOffWidth, -1);
                store<std::int32_t>(base, kOffHeight, -1);
                std::memset(base + kOffPts, 0, kHeaderBytes - kOffPts);
            } else {
                settleCounters(base, objectName);
            }
            written = !broken.load(std::memory_order_relaxed);
        }
    }
    if (!written && armed) {
        capLog("[hub] segment %s shrank while it was being opened; not opened", objectName.c_str());
    }
    return written;
}

}  // namespace

bool HubWriter::open(const std::string& name) {
    try {
        close();
        if (name.empty()) return false;
        const std::string objectName = detail::objectName(name);
        detail::installFaultGuard();
        auto state = std::make_unique<State>();
        const int fd = openOrMake(objectName, state->created);
        if (fd < 0) return false;
        state->entry = detail::entryOf(objectName);
        stepHook(WriterStep::AfterOpen);
        unsigned char* base = detail::mapSegment(fd);
        if (base == nullptr || !writeFirst(base, fd, state->created, objectName, state->broken)) {
            if (base != nullptr) detail::unmapSegment(base);
            // Ours to take away only while the name still stands for it: a
            // peer may have made another object under it meanwhile.
            if (state->created && detail::nameStandsFor(state->entry, fd))
                ::shm_unlink(objectName.c_str());
            ::close(fd);
            return false;
        }
        ::fstat(fd, &state->identity);
        state->fd = fd;
        state->base = base;
        state->open = true;
        state->objectName = objectName;
        state_ = std::move(state);
        return true;
    } catch (...) {
        return false;
    }
}

void HubWriter::close() {
    try {
        if (state_ && state_->open) {
            detail::unmapSegment(state_->base);
            ::close(state_->fd);
        }
    } catch (...) {
    }
    state_.reset();
}

bool HubWriter::isOpen() const {
    return state_ && state_->open;
}

bool HubWriter::publish(const unsigned char* rgba, int width, int height, double pts) {
    if (rgba == nullptr) return false;
    struct Copy {
        const unsigned char* rgba;
        // A side below 1 counts as 0, so a negative int never turns into a huge byte count.
        // publishFilled refuses such sizes, and those that are too large, before this count is
        // used.
        std::size_t bytes;
    } copy{rgba, static_cast<std::size_t>(width > 0 ? width : 0) *
                     static_cast<std::size_t>(height > 0 ? height : 0) * 4};
    // The lambda captures nothing, so it converts to a plain FillFn; the pointer and size travel
    // through context. The local struct lives long enough because fill runs before publishFilled
    // returns.
    return publishFilled(
        width, height, pts,
        [](void* context, unsigned char* area) {
            const auto* c = static_cast<const Copy*>(context);
            std::memcpy(area, c->rgba, c->bytes);
        },
        &copy);
}

bool HubWriter::publishFilled(int width, int height, double pts, FillFn fill, void* context) {
    if (!isOpen() || width < 1 || height < 1 || fill == nullptr) return false;
    if (!state_->intact()) return false;
    State& st = *state_;
    unsigned char* base = st.base;
    detail::FaultGuard guard(base, kSegmentSize, &st.broken);
    if (!guard.armed()) return false;
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (pixels > kMaxFramePixels) {
        __atomic_fetch_add(word(base, kOffDropped), 1u, __ATOMIC_RELAXED);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_frameWriteLock);
    detail::writeLocked(base, kOffSeq, [&] {
        fill(context, base + kOffFrame);
        store<std::int32_t>(base, kOffWidth, width);
        store<std::int32_t>(base, kOffHeight, height);
        store<double>(base, kOffPts, pts);
        store<std::uint32_t>(base, kOffFormat, kFrameFormatRGBA);
        store<std::int32_t>(base, kOffFontPx, st.pendingFontPx);
        store<std::uint32_t>(base, kOffSubFlags, st.pendingSubFlags);
        store<std::int32_t>(base, kOffNextFontPx, st.pendingNextFontPx);
    });
    return !st.broken.load(std::memory_order_relaxed);
}

void HubWriter::setFrameParams(int fontPx, std::uint32_t subFlags, int nextFontPx) {
    if (!state_) return;
    state_->pendingFontPx = fontPx;
    state_->pendingSubFlags = subFlags;
    state_->pendingNextFontPx = nextFontPx;
}

bool HubWriter::publishControl(const char* path, std::uint32_t flags) {
    if (!isOpen()) return false;
    const char* text = path != nullptr ? path : "";
    const std::size_t length = std::strlen(text);
    if (length > kMaxControlPathBytes) return false;
    State& st = *state_;
    {
        std::lock_guard<std::mutex> lock(g_controlWriteLock);
        st.hasControl = true;
        st.controlFlags = flags;
        st.controlLength = length;
        std::memcpy(st.controlPath, text, length);
    }
    if (!st.intact()) return false;
    detail::FaultGuard guard(st.base, kSegmentSize, &st.broken);
    if (!guard.armed()) return false;
    std::lock_guard<std::mutex> lock(g_controlWriteLock);
    detail::writeLocked(st.base, kOffControlSeq, [&st] { st.putControl(); });
    return !st.broken.load(std::memory_order_relaxed);
}

bool HubWriter::followReplacement(std::uint64_t nowMs) {
    try {
        if (!isOpen()) return false;
        State& st = *state_;
        std::unique_lock<std::mutex> lock(st.identityLock, std::try_to_lock);
        if (!lock.owns_lock()) return false;  // another thread is looking
        // A clock set back looks again at once.
        if (st.looked && nowMs >= st.lastLookMs && nowMs - st.lastLookMs < kReplacementCheckMs)
            return false;
        st.looked = true;
        st.lastLookMs = nowMs;
        struct stat found {};
        // A name that stands for nothing leaves the old object in use: the
        // peer that took it away may be about to make it again.
        if (!detail::lookUpName(st.entry, found) || !detail::differentObjects(found, st.identity))
            return false;
        return st.takeUp(found);
    } catch (...) {
        return false;
    }
}

int HubWriter::duplicateDescriptor() const {
    if (!isOpen()) return -1;
    // An atomic swap of the number in takeUp: the copy is of the old object
    // or the new one, whichever the number stood for at this instant.
    return ::fcntl(state_->fd, F_DUPFD_CLOEXEC, 0);
}

void setWriterStepHookForTesting(WriterStepHook hook, void* context) {
    g_stepHook = hook;
    g_stepHookContext = context;
}

std::uint32_t HubWriter::objectGeneration() const {
    return state_ ? state_->generation.load(std::memory_order_acquire) : 0;
}

// One counter of the mapping, or `fallback` when it cannot be read safely.
std::uint32_t HubWriter::readWord(std::size_t offset, std::uint32_t fallback) const {
    if (!isOpen() || !state_->intact()) return fallback;
    detail::FaultGuard guard(state_->base, kSegmentSize, &state_->broken);
    if (!guard.armed()) return fallback;
    const std::uint32_t value = __atomic_load_n(word(state_->base, offset), __ATOMIC_RELAXED);
    return state_->broken.load(std::memory_order_relaxed) ? fallback : value;
}

std::uint32_t HubWriter::readerBeat() const {
    return readWord(kOffReaderBeat, 0xFFFFFFFFu);
}

std::uint32_t HubWriter::dropped() const {
    return readWord(kOffDropped, 0);
}

// For 3840 x 2160 the root is 2 and 1920 x 1080 fits at once. For 1921 x 1080 the root truncates
// to 1, which is 1080 pixels too many, so k becomes 2 and gives 961 x 540.
int frameScaleFor(int width, int height) {
    if (width < 1 || height < 1) return 0;
    // Widened before multiplying: the product of two positive ints can overflow int but fits in 64
    // bits.
    const std::uint64_t w = static_cast<std::uint64_t>(width);
    const std::uint64_t h = static_cast<std::uint64_t>(height);
    // No k below sqrt(w * h / max) can fit; start there.
    std::uint64_t k = static_cast<std::uint64_t>(
        std::sqrt(static_cast<double>(w * h) / static_cast<double>(kMaxFramePixels)));
    // A small picture truncates to 0, as 640 x 360 does with a root of 0.33, and k is a divisor
    // below. The loop ends because each side shrinks to 1 once k reaches the longer one.
    if (k < 1) k = 1;
    while (((w + k - 1) / k) * ((h + k - 1) / k) > kMaxFramePixels) ++k;
    return static_cast<int>(k);
}

}  // namespace hub
