/*
 * Publishes subtitle overlay images into the shared segment and reads them back, normally from
 * another process. Publisher and reader each hold one Mapping, and they meet in the overlay's
 * sequence counter, its size and timing fields, and the pixels that follow. The publisher takes
 * the process-wide lock, checks that the object is whole, arms the fault guard and writes
 * everything between two steps of the counter. The reader takes no lock: it copies the fields and
 * pixels and accepts them if the counter was even and unchanged around the copy. Calls on a closed
 * object fail with false or 0.
 */
#include "hub/overlay.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/byte_order.h"
#include "hub/fault_guard.h"
#include "hub/hub_layout.h"
#include "hub/shm_segment.h"

namespace hub {

using bytes::load;
using bytes::store;

using detail::readSegment;

namespace {

// Bounds the reader's work: a read that keeps meeting a writer gives up after three tries, and the
// caller can ask again later.
constexpr int kAttempts = 3;

// A publisher killed inside its write leaves an image of no size behind.
void markOverlayUnreadable(unsigned char* base) {
    // Zero fails overlaySizeOk, so a reader rejects the half-written image until the next publish
    // stores a real size.
    store<std::int32_t>(base, kOffOverlayWidth, 0);
    store<std::int32_t>(base, kOffOverlayHeight, 0);
}

// Overlay publishers of one process take turns, as the format admits one.
std::mutex g_overlayWriteLock;

// Used on both sides: the publisher keeps its copy within the image area, and the reader checks
// sizes that another process wrote before it computes a byte count from them.
bool overlaySizeOk(int width, int height) {
    return width >= 1 && width <= kMaxOverlayWidth && height >= 1 && height <= kMaxOverlayHeight;
}

// One mapping of the segment, as both overlay classes hold it.
struct Mapping {
    int fd = -1;
    unsigned char* base = nullptr;
    bool open = false;

    // An open mapping stays as it is, whatever name is passed; moving to another segment takes a
    // close first.
    bool openNamed(const std::string& name) {
        if (open) return true;
        if (!detail::openExisting(name, true, fd, base)) return false;
        open = true;
        return true;
    }
    // Takes over the descriptor. When a mapping is already open the new descriptor is closed and
    // the old mapping kept, so true does not mean that the passed object is in use.
    bool openFrom(int descriptor) {
        if (open) {
            if (descriptor >= 0) ::close(descriptor);
            return true;
        }
        if (!detail::adoptDescriptor(descriptor, true, fd, base)) return false;
        open = true;
        return true;
    }
    // Puts the fields back to their unopened values, so a second close, or the destructor after a
    // close, does nothing.
    void close() {
        if (base != nullptr) detail::unmapSegment(base);
        if (fd >= 0) ::close(fd);
        base = nullptr;
        fd = -1;
        open = false;
    }
};

}  // namespace

struct OverlayPublisher::State : Mapping {
    // Set by the fault guard: a shrink during a write left scratch pages
    // where the mapping was.
    std::atomic<bool> broken{false};

    // Whether the mapping may be written now: the object is whole, and
    // mapped again if a fault took it.
    bool writable() {
        if (!detail::holdsWholeSegment(fd)) return false;
        if (!broken.load(std::memory_order_relaxed)) return true;
        // The object is mapped again at the same address, so a base pointer taken before this call
        // stays valid. On failure broken stays set and the next publish tries again.
        if (!detail::remapAt(base, fd)) return false;
        broken.store(false, std::memory_order_relaxed);
        return true;
    }
};
struct OverlayReader::State : Mapping {};

OverlayPublisher::OverlayPublisher() : state_(std::make_unique<State>()) {}
OverlayPublisher::~OverlayPublisher() {
    close();
}
bool OverlayPublisher::open(const std::string& name) {
    try {
        if (!state_) return false;
        if (state_->open) return true;
        if (!state_->openNamed(name)) return false;
        detail::installFaultGuard();
        state_->broken.store(false, std::memory_order_relaxed);
        bool settled = false;
        {
            // Without the lock, another publisher in this process could be in the middle of a
            // write, and its odd counter would be taken for an abandoned one.
            std::lock_guard<std::mutex> lock(g_overlayWriteLock);
            detail::FaultGuard guard(state_->base, kSegmentSize, &state_->broken);
            if (guard.armed()) {
                detail::settleAbandonedWrite(state_->base, kOffOverlaySeq, &markOverlayUnreadable);
                // Stays false when the guard could not be armed or a fault struck during the
                // settling; either way the mapping is closed again below.
                settled = !state_->broken.load(std::memory_order_relaxed);
            }
        }
        // Shrunk while it was looked at: not ours to write into yet.
        if (!settled) state_->close();
        return settled;
    } catch (...) {
        return false;
    }
}
void OverlayPublisher::close() {
    if (state_) state_->close();
}
bool OverlayPublisher::isOpen() const {
    return state_ && state_->open;
}

bool OverlayPublisher::publish(const unsigned char* rgba, int width, int height, double spanStart,
                               double spanEnd, int fontPx, int x, int y) {
    if (!isOpen() || rgba == nullptr || !overlaySizeOk(width, height)) return false;
    State& st = *state_;
    unsigned char* base = st.base;
    // Another process may shrink the object at any moment: checked first,
    // and the write itself is guarded (a shrink during it drops it).
    std::lock_guard<std::mutex> lock(g_overlayWriteLock);
    // Checked under the lock, and before the guard is armed, because this may replace the mapping
    // and clear broken.
    if (!st.writable()) return false;
    detail::FaultGuard guard(base, kSegmentSize, &st.broken);
    if (!guard.armed()) return false;
    detail::writeLocked(base, kOffOverlaySeq, [&] {
        // Rows are packed without padding, so a 320 x 100 image takes 128000 bytes. Pixels, size
        // and timing change inside one locked write, so a reader never pairs a new size with old
        // pixels.
        std::memcpy(base + kOffOverlayImage, rgba,
                    static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
        store<std::int32_t>(base, kOffOverlayWidth, width);
        store<std::int32_t>(base, kOffOverlayHeight, height);
        store<double>(base, kOffSpanStart, spanStart);
        store<double>(base, kOffSpanEnd, spanEnd);
        store<std::int32_t>(base, kOffOverlayFontPx, fontPx);
        store<std::int32_t>(base, kOffOverlayX, x);
        store<std::int32_t>(base, kOffOverlayY, y);
    });
    // The guard sets broken when a fault hits the write, so a dropped image is reported as false.
    return !st.broken.load(std::memory_order_relaxed);
}

OverlayReader::OverlayReader() : state_(std::make_unique<State>()) {}
OverlayReader::~OverlayReader() {
    close();
}
bool OverlayReader::open(const std::string& name) {
    try {
        return state_ && state_->openNamed(name);
    } catch (...) {
        return false;
    }
}
bool OverlayReader::openFrom(int fd) {
    try {
        if (state_) return state_->openFrom(fd);
    } catch (...) {
    }
    if (fd >= 0) ::close(fd);
    return false;
}
void OverlayReader::close() {
    if (state_) state_->close();
}
bool OverlayReader::isOpen() const {
    return state_ && state_->open;
}

// A single look at the counter: the value may be odd while a write is under way, and 0 stands for
// closed or unreadable as well as for nothing published.
unsigned OverlayReader::currentSequence() const {
    std::uint32_t seq = 0;
    if (!isOpen() || !detail::holdsWholeSegment(state_->fd) ||
        !readSegment(state_->fd, state_->base, kOffOverlaySeq, &seq, sizeof seq)) {
        return 0;
    }
    return seq;
}

// The output values and lastSeq change on success alone, but dest may already hold a partial or
// mixed image when this returns false.
bool OverlayReader::read(unsigned& lastSeq, unsigned char* dest, unsigned long destBytes,
                         int& width, int& height, double& spanStart, double& spanEnd, int& fontPx,
                         int& x, int& y) {
    if (!isOpen() || dest == nullptr) return false;
    // A peer may have shrunk the object since it was mapped (the writer logs it).
    if (!detail::holdsWholeSegment(state_->fd)) return false;
    const int fd = state_->fd;
    const unsigned char* base = state_->base;
    // Holds everything from the width up to the first pixel in one local copy. The size that is
    // checked is therefore the size used, even if the writer changes the shared one meanwhile.
    unsigned char fields[kOffOverlayImage - kOffOverlayWidth];
    const auto field = [&fields](std::size_t offset) {
        return fields + (offset - kOffOverlayWidth);
    };
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::uint32_t s = 0;
        if (!readSegment(fd, base, kOffOverlaySeq, &s, sizeof s)) return false;
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (s & 1u) continue;
        // With lastSeq 4, a counter of 4 means nothing new, while 6 means a newer image to copy.
        if (s == 0 || s == lastSeq) return false;
        if (!readSegment(fd, base, kOffOverlayWidth, fields, sizeof fields)) return false;
        const auto w = load<std::int32_t>(field(kOffOverlayWidth), 0);
        const auto h = load<std::int32_t>(field(kOffOverlayHeight), 0);
        if (!overlaySizeOk(w, h)) return false;
        const std::uint64_t bytes =
            static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4;
        // lastSeq is untouched here, so the same image can be read again with a larger buffer.
        if (destBytes < bytes) return false;
        if (!readSegment(fd, base, kOffOverlayImage, dest, static_cast<std::size_t>(bytes)))
            return false;
        // Keeps the second counter load after the copy; loaded earlier, it could miss a write that
        // overlapped the pixels.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        std::uint32_t again = 0;
        if (!readSegment(fd, base, kOffOverlaySeq, &again, sizeof again)) return false;
        // If the counter went from 6 to 8 during the copy, the pixels may mix two images, so the
        // whole attempt is repeated.
        if (again != s) continue;
        width = w;
        height = h;
        spanStart = load<double>(field(kOffSpanStart), 0);
        spanEnd = load<double>(field(kOffSpanEnd), 0);
        fontPx = load<std::int32_t>(field(kOffOverlayFontPx), 0);
        x = load<std::int32_t>(field(kOffOverlayX), 0);
        y = load<std::int32_t>(field(kOffOverlayY), 0);
        lastSeq = s;
        return true;
    }
    return false;
}

}  // namespace hub
