#include "hub/hub_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "base/byte_order.h"
#include "base/logs.h"
#include "hub/hub_layout.h"
#include "hub/shm_segment.h"

namespace hub {

using bytes::load;

using detail::word;

namespace {

constexpr int kAttempts = 3;
constexpr double kPtsLookAhead = 0.04;

// Failures of readNewest with a reason, for the whole process.
unsigned long long g_failCount = 0;

bool readFailed(const char* reason, std::uint32_t s, unsigned last) {
    ++g_failCount;
    if (g_failCount <= 3 || g_failCount % 300 == 1) {
        diagLog("[hub] read fail %s s1=%u last=%u", reason, s, last);
    }
    return false;
}

bool usable(const HubFrame& f) {
    return f.width >= 1 && f.height >= 1 &&
           f.rgba.size() ==
               static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height) * 4;
}

}  // namespace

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
        state->open = true;
        state->peerSegmentSize = size;
        // A short object is mapped but never read beyond its end.
        if (size >= kOffLayoutVersion + 4)
            state->peerLayoutVersion = load<std::uint32_t>(state->base, kOffLayoutVersion);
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

bool HubReader::readControl(unsigned& lastSeq, std::string& path, unsigned& flags) {
    if (!isOpen() || !state_->layoutOk) return false;
    try {
        const unsigned char* base = state_->base;
        const std::uint32_t* seq = word(base, kOffControlSeq);
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            const std::uint32_t s = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
            if (s & 1u) continue;
            if (s == 0 || s == lastSeq) return false;
            std::int32_t length = load<std::int32_t>(base, kOffPathLength);
            if (length < 0) length = 0;
            if (length > static_cast<std::int32_t>(kMaxControlPathBytes))
                length = kMaxControlPathBytes;
            std::string copy(reinterpret_cast<const char*>(base + kOffPath),
                             static_cast<std::size_t>(length));
            const std::uint32_t copiedFlags = load<std::uint32_t>(base, kOffControlFlags);
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (__atomic_load_n(seq, __ATOMIC_ACQUIRE) == s) {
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

bool HubReader::beat() {
    if (!isOpen() || !state_->layoutOk) return false;
    __atomic_fetch_add(word(state_->base, kOffReaderBeat), 1u, __ATOMIC_RELAXED);
    return true;
}

bool HubReader::readNewest(unsigned& lastSeq, HubFrame& frame) {
    if (!isOpen() || !state_->layoutOk) return false;
    try {
        const unsigned char* base = state_->base;
        const std::uint32_t* seq = word(base, kOffSeq);
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            const std::uint32_t s = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
            // An empty segment reads as "busy/empty" even to a caller whose
            // last sequence is still the initial 0.
            if (s == 0 || (s & 1u)) return readFailed("busy/empty", s, lastSeq);
            if (s == lastSeq) return readFailed("same", s, lastSeq);
            const auto width = load<std::int32_t>(base, kOffWidth);
            const auto height = load<std::int32_t>(base, kOffHeight);
            if (width < 1 || height < 1 ||
                static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) >
                    kMaxFramePixels ||
                load<std::uint32_t>(base, kOffFormat) != kFrameFormatRGBA) {
                return readFailed("dims", s, lastSeq);
            }
            const double pts = load<double>(base, kOffPts);
            const auto fontPx = load<std::int32_t>(base, kOffFontPx);
            const auto subFlags = load<std::uint32_t>(base, kOffSubFlags);
            const auto nextFontPx = load<std::int32_t>(base, kOffNextFontPx);
            const std::size_t bytes =
                static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
            std::vector<std::uint8_t>& buffer = state_->spare;
            if (buffer.size() != bytes) {
                buffer.clear();
                buffer.resize(bytes);
            }
            std::memcpy(buffer.data(), base + kOffFrame, bytes);
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (__atomic_load_n(seq, __ATOMIC_ACQUIRE) != s) continue;
            frame.width = width;
            frame.height = height;
            frame.pts = pts;
            frame.seq = s;
            frame.reserved = 0;
            frame.fontPx = fontPx;
            frame.subFlags = subFlags;
            frame.nextFontPx = nextFontPx;
            frame.rgba.swap(buffer);
            lastSeq = s;
            return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

int pickHubIndexForPts(const std::deque<HubFrame>& frames, double seconds) {
    if (frames.empty()) return -1;
    const double limit = seconds + kPtsLookAhead;
    int chosen = -1;
    double best = 0.0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const HubFrame& f = frames[i];
        if (!usable(f) || std::isnan(f.pts) || f.pts > limit) continue;
        if (chosen < 0 || f.pts > best) {
            chosen = static_cast<int>(i);
            best = f.pts;
        }
    }
    return chosen;
}

}  // namespace hub
