/*
 * Each reading asks its replaceable function first and falls back to the system clock while that
 * pointer is null.
 */
#include "base/clock.h"

#include <sys/time.h>

#include <atomic>
#include <chrono>

namespace {
std::atomic<long long (*)()> g_testNowMs{nullptr};
std::atomic<std::uint64_t (*)()> g_testWallClock{nullptr};
}  // namespace

// The release store pairs with the acquire load in nowMs(): what a test wrote before installing
// its clock is visible to the thread that calls it.
void setNowMsForTesting(long long (*clock)()) {
    g_testNowMs.store(clock, std::memory_order_release);
}

long long nowMs() {
    if (const auto clock = g_testNowMs.load(std::memory_order_acquire)) return clock();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return static_cast<long long>(ns / 1000000);
}

namespace qmlog {

void setWallClockForTesting(std::uint64_t (*clock)()) noexcept {
    g_testWallClock.store(clock, std::memory_order_release);
}

std::uint64_t wallClockMs() noexcept {
    if (const auto clock = g_testWallClock.load(std::memory_order_acquire)) return clock();
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    // Both divisions of time truncate: 2 s and 3999 us give 2003.
    return static_cast<std::uint64_t>(tv.tv_sec) * 1000ull +
           static_cast<std::uint64_t>(tv.tv_usec) / 1000ull;
}

}  // namespace qmlog
