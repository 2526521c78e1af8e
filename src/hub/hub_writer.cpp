#include "hub/hub_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "base/byte_order.h"
#include "base/logs.h"
#include "hub/hub_layout.h"
#include "hub/shm_segment.h"

namespace hub {

using bytes::store;

using detail::word;

namespace {

// The format admits one writer per data area at a time; instances of the
// plug-in in one process share the segment, so their writes take turns.
std::mutex g_frameWriteLock;
std::mutex g_controlWriteLock;

// A fresh object: exclusive create, sized; -1 on failure (nothing left behind).
int createFresh(const std::string& objectName) {
    const int fd = ::shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return -1;
    if (::ftruncate(fd, static_cast<off_t>(kSegmentSize)) != 0) {
        ::close(fd);
        ::shm_unlink(objectName.c_str());
        return -1;
    }
    return fd;
}

// Whether an existing object may be reused as it is.
bool reusable(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < kSegmentSize)
        return false;
    void* p = ::mmap(nullptr, kSegmentSize, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    const auto* base = static_cast<const unsigned char*>(p);
    std::uint32_t version;
    std::int32_t width;
    std::int32_t height;
    std::memcpy(&version, base + kOffLayoutVersion, 4);
    std::memcpy(&width, base + kOffWidth, 4);
    std::memcpy(&height, base + kOffHeight, 4);
    ::munmap(p, kSegmentSize);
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
    store<std::uint32_t>(base, kOffControlFlags, 0);
    store<std::uint32_t>(base, kOffPathLength, 0);
    base[kOffPath] = 0;
}

// Why an existing name cannot be opened, in plain words where we know them.
void logUnopenable(const std::string& objectName, int error) {
    const char* hint = error == EACCES  ? " (the name is taken by another user)"
                       : error == ELOOP ? " (a symbolic link stands under the name)"
                                        : "";
    capLog("[hub] cannot open segment %s: %s%s", objectName.c_str(), std::strerror(error), hint);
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

// Lines about a segment shrinking under us, for the whole process: a peer
// that resizes it on every frame must not flood the log.
std::atomic<int> g_shrinkLines{0};
constexpr int kMaxShrinkLines = 20;

// Counters of a reused segment are made even before this writer's first write.
void settleCounters(unsigned char* base, const std::string& objectName) {
    bool frame;
    bool control;
    {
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

    // Whether the mapping may be touched now: asked before every access, once
    // per call. Writing stops while the object is short and goes on once it
    // is whole again; the log says when either happens.
    bool intact() const {
        std::uint64_t size = 0;
        const bool now = detail::holdsWholeSegment(fd, &size);
        if (whole.exchange(now, std::memory_order_relaxed) != now &&
            g_shrinkLines.fetch_add(1, std::memory_order_relaxed) < kMaxShrinkLines) {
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
        return now;
    }
};

HubWriter::HubWriter() = default;

HubWriter::~HubWriter() {
    close();
}

bool HubWriter::open(const std::string& name) {
    try {
        close();
        if (name.empty()) return false;
        const std::string objectName = detail::objectName(name);
        auto state = std::make_unique<State>();

        int fd = createFresh(objectName);
        if (fd >= 0) {
            state->created = true;
        } else {
            if (errno != EEXIST) {
                capLog("[hub] cannot create segment %s: %s", objectName.c_str(),
                       std::strerror(errno));
                return false;
            }
            fd = ::shm_open(objectName.c_str(), O_RDWR, 0600);
            if (fd < 0) {
                logUnopenable(objectName, errno);
                return false;
            }
            // Someone else's object under our name is never reused: we could
            // not trust what it holds, nor whom we would be talking to.
            const bool ours = detail::ownedByCurrentUser(fd);
            if (!ours) {
                capLog("[hub] segment %s belongs to another user; not reusing it",
                       objectName.c_str());
            }
            if (!ours || !reusable(fd) || !privateMode(fd, objectName)) {
                ::close(fd);
                ::shm_unlink(objectName.c_str());
                fd = createFresh(objectName);
                if (fd < 0) {
                    capLog("[hub] cannot create segment %s: %s", objectName.c_str(),
                           std::strerror(errno));
                    return false;
                }
                state->created = true;
            }
        }

        unsigned char* base = detail::mapSegment(fd);
        if (base == nullptr) {
            ::close(fd);
            if (state->created) ::shm_unlink(objectName.c_str());
            return false;
        }
        if (state->created) {
            store<std::uint32_t>(base, kOffSeq, 0);
            store<std::uint32_t>(base, kOffLayoutVersion, kLayoutVersion);
            store<std::int32_t>(base, kOffWidth, -1);
            store<std::int32_t>(base, kOffHeight, -1);
            std::memset(base + kOffPts, 0, kHeaderBytes - kOffPts);
        } else {
            settleCounters(base, objectName);
        }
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
        std::size_t bytes;
    } copy{rgba, static_cast<std::size_t>(width > 0 ? width : 0) *
                     static_cast<std::size_t>(height > 0 ? height : 0) * 4};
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
    unsigned char* base = state_->base;
    const std::uint64_t pixels =
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (pixels > kMaxFramePixels) {
        __atomic_fetch_add(word(base, kOffDropped), 1u, __ATOMIC_RELAXED);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_frameWriteLock);
    std::uint32_t* seq = word(base, kOffSeq);
    __atomic_fetch_add(seq, 1u, __ATOMIC_ACQ_REL);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    fill(context, base + kOffFrame);
    store<std::int32_t>(base, kOffWidth, width);
    store<std::int32_t>(base, kOffHeight, height);
    store<double>(base, kOffPts, pts);
    store<std::uint32_t>(base, kOffFormat, kFrameFormatRGBA);
    store<std::int32_t>(base, kOffFontPx, state_->pendingFontPx);
    store<std::uint32_t>(base, kOffSubFlags, state_->pendingSubFlags);
    store<std::int32_t>(base, kOffNextFontPx, state_->pendingNextFontPx);
    __atomic_fetch_add(seq, 1u, __ATOMIC_RELEASE);
    return true;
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
    if (length > kMaxControlPathBytes || !state_->intact()) return false;
    unsigned char* base = state_->base;
    std::lock_guard<std::mutex> lock(g_controlWriteLock);
    std::uint32_t* seq = word(base, kOffControlSeq);
    __atomic_fetch_add(seq, 1u, __ATOMIC_ACQ_REL);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    store<std::uint32_t>(base, kOffControlFlags, flags);
    store<std::uint32_t>(base, kOffPathLength, static_cast<std::uint32_t>(length));
    std::memcpy(base + kOffPath, text, length);
    base[kOffPath + length] = 0;
    __atomic_fetch_add(seq, 1u, __ATOMIC_RELEASE);
    return true;
}

std::uint32_t HubWriter::readerBeat() const {
    if (!isOpen() || !state_->intact()) return 0xFFFFFFFFu;
    return __atomic_load_n(word(state_->base, kOffReaderBeat), __ATOMIC_RELAXED);
}

std::uint32_t HubWriter::dropped() const {
    if (!isOpen() || !state_->intact()) return 0;
    return __atomic_load_n(word(state_->base, kOffDropped), __ATOMIC_RELAXED);
}

int frameScaleFor(int width, int height) {
    if (width < 1 || height < 1) return 0;
    const std::uint64_t w = static_cast<std::uint64_t>(width);
    const std::uint64_t h = static_cast<std::uint64_t>(height);
    // No k below sqrt(w * h / max) can fit; start there.
    std::uint64_t k = static_cast<std::uint64_t>(
        std::sqrt(static_cast<double>(w * h) / static_cast<double>(kMaxFramePixels)));
    if (k < 1) k = 1;
    while (((w + k - 1) / k) * ((h + k - 1) / k) > kMaxFramePixels) ++k;
    return static_cast<int>(k);
}

}  // namespace hub
