#pragma once
// Both clocks the throttles read (the wall clock of the bridge and the logs,
// the steady clock of the caches), held still while the object lives and
// moved only by advance(): a test steps past a throttle instead of sleeping.

#include <atomic>
#include <cstdint>

#include "base/logs.h"
#include "subtitles/file_cache.h"

class FakeClock {
public:
    FakeClock() {
        wallMs().store(qmlog::wallClockMs());
        steadyMs().store(nowMs());
        qmlog::setWallClockForTesting([] { return wallMs().load(); });
        setNowMsForTesting([] { return steadyMs().load(); });
    }
    ~FakeClock() {
        qmlog::setWallClockForTesting(nullptr);
        setNowMsForTesting(nullptr);
    }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void advance(long long ms) {
        wallMs().fetch_add(static_cast<std::uint64_t>(ms));
        steadyMs().fetch_add(ms);
    }

private:
    static std::atomic<std::uint64_t>& wallMs() {
        static std::atomic<std::uint64_t> ms{0};
        return ms;
    }
    static std::atomic<long long>& steadyMs() {
        static std::atomic<long long> ms{0};
        return ms;
    }
};
