#pragma once
// The two clocks the plug-in reads, each with its test seam, so that a test
// steps past a throttle or a liveness window instead of sleeping through it.
// Any thread.

#include <cstdint>

#include "host/export.h"

// Steady-clock milliseconds: the file loaders' polls and ages, the region
// poll's throttle.
QM_EXPORT long long nowMs();
// Test seam: nowMs() answers clock() from now on, in every thread; null brings
// the steady clock back.
void setNowMsForTesting(long long (*clock)());

namespace qmlog {

// Wall-clock milliseconds since the epoch: seconds * 1000 + microseconds / 1000.
// The logs' line stamps, the bridge's throttles and liveness windows.
std::uint64_t wallClockMs() noexcept;

// Test seam: wallClockMs() answers clock() from now on, in every thread; null
// brings the real clock back.
void setWallClockForTesting(std::uint64_t (*clock)()) noexcept;

}  // namespace qmlog
