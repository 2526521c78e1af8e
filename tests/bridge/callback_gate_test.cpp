// The gate that admits the host's video callbacks and lets a close wait for
// those running.

#include <utility>

#include <gtest/gtest.h>

#include "bridge/callback_gate.h"

namespace {

TEST(VideoCallbackGateTest, LeasesAndPhases) {
    VideoCallbackGate gate;
    VideoCallbackGate::Lease lease;
    EXPECT_FALSE(gate.tryAcquire(lease)) << "a new gate is closed";
    gate.reopen();
    ASSERT_TRUE(gate.tryAcquire(lease));
    EXPECT_FALSE(gate.tryAcquire(lease)) << "one lease holds one admission";
    VideoCallbackGate::Lease second;
    ASSERT_TRUE(gate.tryAcquire(second));
    EXPECT_EQ(gate.activeCallbacks(), 2u);
    // Both leases are still held at both calls, so the result is not the number of running
    // callbacks: the first close gives 2, a repeated one gives 1.
    EXPECT_EQ(gate.requestClose(), 2);
    EXPECT_EQ(gate.requestClose(), 1);
    EXPECT_FALSE(gate.isAccepting());
    VideoCallbackGate::Lease third;
    EXPECT_FALSE(gate.tryAcquire(third));
    lease.reset();
    EXPECT_EQ(gate.activeCallbacks(), 1u);
    // Moving hands over the admission without releasing it: the count stays 1 until the new owner
    // is reset, and the emptied lease holds nothing.
    VideoCallbackGate::Lease moved(std::move(second));
    EXPECT_FALSE(second.holds());
    moved.reset();
    EXPECT_EQ(gate.activeCallbacks(), 0u);
    EXPECT_TRUE(gate.waitForIdle());
    gate.reopen();
    EXPECT_TRUE(gate.isAccepting());
}

}  // namespace
