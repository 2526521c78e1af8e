#include "hub/hub_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "base/byte_order.h"
#include "base/logs.h"
#include "hub/fault_guard.h"
#include "hub/hub_layout.h"
#include "hub/shm_segment.h"

namespace hub {

using bytes::load;

using detail::readSegment;
using detail::word;

namespace {

// Bounds the retries, so a writer that keeps publishing cannot hold the caller in a loop. The
// attempts follow each other without a pause.
constexpr int kAttempts = 3;
constexpr double kPtsLookAhead = 0.04;

// Failures of readNewest with a reason, for the whole process.
unsigned long long g_failCount = 0;

// Returns false in every case, so a caller can log and leave in one statement. Counts 1, 2 and 3
// are logged, then 301, 601 and so on.
bool readFailed(const char* reason, std::uint32_t s, unsigned last) {
    ++g_failCount;
    if (g_failCount <= 3 || g_failCount % 300 == 1) {
        diagLog("[hub] read fail %s s1=%u last=%u", reason, s, last);
    }
    return false;
}

// The sides are checked before the casts, so a negative one never becomes a huge size; the product
// is taken in size_t, not int.
bool usable(const HubFrame& f) {
    return f.width >= 1 && f.height >= 1 &&
           f.rgba.size() ==
               static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height) * 4;
}

}  // namespace

void resetReadFailuresForTesting() {
    g_failCount = 0;
}

struct HubReader::State {
    int fd = -1;
    unsigned char* base = nullptr;
    bool open = false;
    bool layoutOk = false;
    std::uint32_t peerLayoutVersion = 0;
    std::uint64_t peerSegmentSize = 0;
    // A copy lands here first and is swapped into the caller's frame only when
    // whole; the caller's old pixels become the next spare. In steady state a
    // frame costs one copy and no allocation.
    std::vector<std::uint8_t> spare;
    // Set by the fault guard: a shrink during a beat left scratch pages
    // where the mapping was.
    std::atomic<bool> broken{false};

    // A 32-bit word of the segment, read through the descriptor.
    bool readWord(std::size_t offset, std::uint32_t& out) const {
        return readSegment(fd, base, offset, &out, sizeof out);
    }
};

HubReader::HubReader() = default;

HubReader::~HubReader() {
    close();
}

bool HubReader::open(const std::string& name) {
    try {
        close();
        auto state = std::make_unique<State>();
        std::uint64_t size = 0;
        if (!detail::openExisting(name, false, state->fd, state->base, &size)) return false;
        detail::installFaultGuard();
        state->open = true;
        state->peerSegmentSize = size;
        // A short object is mapped but never read beyond its end.
        std::uint32_t version = 0;
        if (state->readWord(kOffLayoutVersion, version)) state->peerLayoutVersion = version;
        // macOS rounds shared-memory objects up to whole pages and fstat
        // reports the rounded size: anything at least the layout's size will do.
        state->layoutOk =
            (size >= kSegmentSize || size == 0) && state->peerLayoutVersion == kLayoutVersion;
        state_ = std::move(state);
        return true;
    } catch (...) {
        return false;
    }
}

void HubReader::close() {
    if (state_ && state_->open) {
        detail::unmapSegment(state_->base);
        ::close(state_->fd);
    }
    state_.reset();
}

bool HubReader::isOpen() const {
    return state_ && state_->open;
}
bool HubReader::layoutOk() const {
    return state_ && state_->layoutOk;
}
std::uint32_t HubReader::peerLayoutVersion() const {
    return state_ ? state_->peerLayoutVersion : 0;
}
std::uint64_t HubReader::peerSegmentSize() const {
    return state_ ? state_->peerSegmentSize : 0;
}

// Every read below goes through the descriptor (see detail::readSegment):
// the writer's side, or anyone of its user, may shrink the object at any
// moment, and a touch of the mapping past its new end would kill this
// process with SIGBUS. Such a read comes back short and fails.

bool HubReader::readControl(unsigned& lastSeq, std::string& path, unsigned& flags) {
    if (!isOpen() || !state_->layoutOk) return false;
    try {
        const State& st = *state_;
        // flags, length and the path, as they lie in the block.
        unsigned char block[kOffPath + kPathCapacity - kOffControlFlags];
        const auto at = [&block](std::size_t offset) {
            return block + (offset - kOffControlFlags);
        };
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            std::uint32_t s = 0;
            if (!st.readWord(kOffControlSeq, s)) return false;
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (s & 1u) continue;
            if (s == 0 || s == lastSeq) return false;
            if (!readSegment(st.fd, st.base, kOffControlFlags, block, sizeof block)) return false;
            std::int32_t length = load<std::int32_t>(at(kOffPathLength), 0);
            if (length < 0) length = 0;
            if (length > static_cast<std::int32_t>(kMaxControlPathBytes))
                length = kMaxControlPathBytes;
            std::string copy(reinterpret_cast<const char*>(at(kOffPath)),
                             static_cast<std::size_t>(length));
            const std::uint32_t copiedFlags = load<std::uint32_t>(at(kOffControlFlags), 0);
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            std::uint32_t again = 0;
            if (!st.readWord(kOffControlSeq, again)) return false;
            if (again == s) {
                path = std::move(copy);
                flags = copiedFlags;
                lastSeq = s;
                return true;
            }
        }
        return false;
    } catch (...) {
        return false;
    }
}

// The one write: an atomic add in the mapping, so the object's size is
// checked first and the add itself guarded; a shrink during it loses that
// beat, and the next one maps the object again.
bool HubReader::beat() {
    if (!isOpen() || !state_->layoutOk) return false;
    State& st = *state_;
    if (!detail::holdsWholeSegment(st.fd)) return false;
    if (st.broken.load(std::memory_order_relaxed)) {
        if (!detail::remapAt(st.base, st.fd)) return false;
        st.broken.store(false, std::memory_order_relaxed);
    }
    detail::FaultGuard guard(st.base, kSegmentSize, &st.broken);
    if (!guard.armed()) return false;
    __atomic_fetch_add(word(st.base, kOffReaderBeat), 1u, __ATOMIC_RELAXED);
    return !st.broken.load(std::memory_order_relaxed);
}

bool HubReader::readNewest(unsigned& lastSeq, HubFrame& frame) {
    if (!isOpen() || !state_->layoutOk) return false;
    try {
        State& st = *state_;
        // The header after the counter, as it lies in the segment.
        unsigned char header[kHeaderBytes - kOffLayoutVersion];
        const auto at = [&header](std::size_t offset) {
            return header + (offset - kOffLayoutVersion);
        };
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            std::uint32_t s = 0;
            if (!st.readWord(kOffSeq, s)) return readFailed("short", s, lastSeq);
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            // An empty segment reads as "busy/empty" even to a caller whose
            // last sequence is still the initial 0.
            if (s == 0 || (s & 1u)) return readFailed("busy/empty", s, lastSeq);
            if (s == lastSeq) return readFailed("same", s, lastSeq);
            if (!readSegment(st.fd, st.base, kOffLayoutVersion, header, sizeof header))
                return readFailed("short", s, lastSeq);
            const auto width = load<std::int32_t>(at(kOffWidth), 0);
            const auto height = load<std::int32_t>(at(kOffHeight), 0);
            if (width < 1 || height < 1 ||
                static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) >
                    kMaxFramePixels ||
                load<std::uint32_t>(at(kOffFormat), 0) != kFrameFormatRGBA) {
                return readFailed("dims", s, lastSeq);
            }
            const std::size_t bytes =
                static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
            std::vector<std::uint8_t>& buffer = st.spare;
            if (buffer.size() != bytes) {
                buffer.clear();
                buffer.resize(bytes);
            }
            if (!readSegment(st.fd, st.base, kOffFrame, buffer.data(), bytes))
                return readFailed("short", s, lastSeq);
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            std::uint32_t again = 0;
            if (!st.readWord(kOffSeq, again)) return readFailed("short", s, lastSeq);
            if (again != s) continue;
            frame.width = width;
            frame.height = height;
            frame.pts = load<double>(at(kOffPts), 0);
            frame.seq = s;
            frame.reserved = 0;
            frame.fontPx = load<std::int32_t>(at(kOffFontPx), 0);
            frame.subFlags = load<std::uint32_t>(at(kOffSubFlags), 0);
            frame.nextFontPx = load<std::int32_t>(at(kOffNextFontPx), 0);
            frame.rgba.swap(buffer);
            lastSeq = s;
            return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

// The whole queue is scanned, so it need not be sorted by pts. With pts 1.00, 1.03 and 1.05 at
// 1.00 seconds the limit is 1.04, and index 1 is chosen.
int pickHubIndexForPts(const std::deque<HubFrame>& frames, double seconds) {
    if (frames.empty()) return -1;
    const double limit = seconds + kPtsLookAhead;
    int chosen = -1;
    double best = 0.0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const HubFrame& f = frames[i];
        // NaN needs its own test: it compares false with the limit, and once it was the best no
        // later frame could beat it.
        if (!usable(f) || std::isnan(f.pts) || f.pts > limit) continue;
        // The first candidate is taken whatever its pts, even a negative one; after that the
        // strict comparison keeps the earlier of two equals.
        if (chosen < 0 || f.pts > best) {
            chosen = static_cast<int>(i);
            best = f.pts;
        }
    }
    return chosen;
}

}  // namespace hub
