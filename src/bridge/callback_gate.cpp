/*
 * Packs phase and count into one atomic word, so a single exchange tests and changes both.
 * tryAcquire adds one and ties the lease to the gate; resetting or destroying the lease ends in
 * leave, which subtracts it. requestClose only moves the phase, and the last leave then finishes
 * the closing and wakes waitForIdle.
 */
#include "bridge/callback_gate.h"

namespace {

constexpr std::uint64_t kPhaseMask = ~VideoCallbackGate::kCountMask;

}  // namespace

VideoCallbackGate::Lease& VideoCallbackGate::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        reset();
        gate_ = other.gate_;
        other.gate_ = nullptr;
    }
    return *this;
}

void VideoCallbackGate::Lease::reset() {
    if (gate_ == nullptr) return;
    VideoCallbackGate* gate = gate_;
    gate_ = nullptr;
    gate->leave();
}

bool VideoCallbackGate::tryAcquire(Lease& lease) {
    if (lease.gate_ != nullptr) return false;
    std::uint64_t state = state_.load(std::memory_order_acquire);
    // A failed exchange reloads state, so phase and count are tested afresh each round. A full
    // count is refused: one more would carry into the phase bits.
    while ((state & kPhaseMask) == kOpen && (state & kCountMask) < kCountMask) {
        if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
            lease.gate_ = this;
            return true;
        }
    }
    return false;
}

void VideoCallbackGate::leave() {
    try {
        // Subtracting under the mutex keeps the change from falling between a waiter's test of the
        // count and its sleep, which would lose the wake-up.
        std::lock_guard<std::mutex> lock(mutex_);
        std::uint64_t before = state_.fetch_sub(1, std::memory_order_acq_rel);
        if ((before & kCountMask) == 0) {
            // Never below zero: give the one back.
            state_.fetch_add(1, std::memory_order_acq_rel);
            return;
        }
        const std::uint64_t phase = before & kPhaseMask;
        const std::uint64_t count = before & kCountMask;
        if (phase == kClosing && count == 1) {
            // Only from "closing, count 0": a reopen that came in since the
            // subtraction keeps the gate open.
            std::uint64_t expected = kClosing;
            state_.compare_exchange_strong(expected, kClosed, std::memory_order_acq_rel,
                                           std::memory_order_acquire);
        }
        if (count == 1) idle_.notify_all();
    } catch (...) {
        // A mutex failure leaves the count as it is.
    }
}

bool VideoCallbackGate::reopen() {
    std::uint64_t state = state_.load(std::memory_order_acquire);
    while ((state & kPhaseMask) != kOpen) {
        // Callbacks still inside stay counted: closing with 2 becomes open with 2.
        const std::uint64_t next = kOpen | (state & kCountMask);
        if (state_.compare_exchange_weak(state, next, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
            break;
    }
    return true;
}

int VideoCallbackGate::requestClose() {
    std::uint64_t state = state_.load(std::memory_order_acquire);
    for (;;) {
        const std::uint64_t phase = state & kPhaseMask;
        const std::uint64_t count = state & kCountMask;
        if (phase == kClosed) return 1;
        if (phase == kClosing) {
            // Count 0 here means the last leave has subtracted but not yet stored closed;
            // whichever exchange comes first finishes the closing.
            if (count != 0) return 1;
            if (state_.compare_exchange_weak(state, kClosed, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
                return 1;
            }
            continue;
        }
        // With nobody inside, no leave would follow to finish the closing, so the phase goes
        // straight to closed; open with 3 becomes closing with 3.
        const std::uint64_t next = count == 0 ? kClosed : (kClosing | count);
        if (state_.compare_exchange_weak(state, next, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
            return 2;
    }
}

bool VideoCallbackGate::waitForIdle() {
    try {
        std::unique_lock<std::mutex> lock(mutex_);
        // Tests the count alone: while the gate is open, a new callback may enter as soon as this
        // returns.
        idle_.wait(lock,
                   [this] { return (state_.load(std::memory_order_acquire) & kCountMask) == 0; });
        return true;
    } catch (...) {
        return false;
    }
}

bool VideoCallbackGate::isAccepting() const {
    return (state_.load(std::memory_order_acquire) & kPhaseMask) == kOpen;
}

std::uint64_t VideoCallbackGate::activeCallbacks() const {
    return state_.load(std::memory_order_acquire) & kCountMask;
}
