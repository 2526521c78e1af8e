#pragma once
// Admission of frame callbacks into one instance. The state word keeps the
// phase in its top two bits (00 closed, 01 open, 10 closing) and the number of
// callbacks inside in the low 62 bits; it changes only by compare-and-swap, so
// no callback enters once the phase has left "open". A close request does not
// wait: running callbacks leave through their leases and the last one out of a
// closing gate closes it.
//
// Threads: tryAcquire and leaving run on the host's video thread; reopen and
// requestClose on the UI thread; waitForIdle on whichever thread destroys.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class VideoCallbackGate {
public:
    // One admission. Moved, never copied; destroying or resetting a lease that
    // holds the gate leaves it once.
    class Lease {
    public:
        Lease() = default;
        ~Lease() { reset(); }
        Lease(Lease&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        void reset();
        bool holds() const { return gate_ != nullptr; }

    private:
        friend class VideoCallbackGate;
        VideoCallbackGate* gate_ = nullptr;
    };

    VideoCallbackGate() = default;

    // True when the lease now holds this gate (the gate is open and the lease
    // held nothing before).
    bool tryAcquire(Lease& lease);
    bool reopen();
    // 2 when this call ended the open phase, else 1.
    int requestClose();
    // Waits until no callback is inside; false only when the mutex failed.
    bool waitForIdle();
    bool isAccepting() const;
    std::uint64_t activeCallbacks() const;

    static constexpr std::uint64_t kPhaseShift = 62;
    static constexpr std::uint64_t kCountMask = (std::uint64_t{1} << kPhaseShift) - 1;
    static constexpr std::uint64_t kClosed = 0;
    static constexpr std::uint64_t kOpen = std::uint64_t{1} << kPhaseShift;
    static constexpr std::uint64_t kClosing = std::uint64_t{2} << kPhaseShift;

private:
    void leave();

    std::atomic<std::uint64_t> state_{kClosed};
    std::mutex mutex_;
    std::condition_variable idle_;
};
