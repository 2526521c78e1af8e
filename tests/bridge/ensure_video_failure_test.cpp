// ensureVideo when something throws after the host has made the processor:
// the processor is destroyed and unregistered, never left behind. Allocation
// failures are injected by this executable's own operator new.

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "bridge/video_bridge.h"
#include "host/plugin_params.h"
#include "standin/standin_host.h"
#include "standin/video_host.h"
#include "support/test_seams.h"

namespace {

// 0: off; n: the n-th allocation from now on this thread throws.
thread_local int g_failAllocationIn = 0;

}  // namespace

void* operator new(std::size_t size) {
    if (g_failAllocationIn > 0 && --g_failAllocationIn == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using standin::StandInVideo;

int g_armAfterCreate = 0;
int g_created = 0;

// The host's processor factory, arming the failure once the processor exists.
IREAPERVideoProcessor* createThenFail(void*, int) {
    auto* processor = new standin::StandInProcessor([](int) -> IVideoFrame* { return nullptr; });
    ++g_created;
    g_failAllocationIn = g_armAfterCreate;
    return processor;
}

TEST(EnsureVideoFailure, ProcessorMadeBeforeAFailureIsDestroyed) {
    testseam::unlinkSegment();
    StandInVideo::instance().install();
    standin::StandInHost::instance().setFunction("video_CreateVideoProcessor",
                                                 reinterpret_cast<void*>(&createThenFail));
    AEffect effect{};
    VideoBridge bridge;
    int failures = 0;
    bool succeeded = false;
    for (int n = 1; n <= 30 && !succeeded; ++n) {
        g_armAfterCreate = n;
        const int destroyedBefore = StandInVideo::instance().destroyed();
        succeeded = bridge.ensureVideo(&effect, &standin::StandInHost::callback);
        g_failAllocationIn = 0;
        if (succeeded) break;
        ++failures;
        EXPECT_EQ(StandInVideo::instance().destroyed(), destroyedBefore + 1)
            << "allocation " << n << " after creation failed: the processor must be destroyed";
        EXPECT_FALSE(bridge.videoActive());
    }
    EXPECT_GE(failures, 1) << "no allocation after creation to fail";
    ASSERT_TRUE(succeeded) << "ensureVideo never got through";
    EXPECT_TRUE(bridge.videoActive());
    EXPECT_EQ(StandInVideo::instance().destroyed(), g_created - 1) << "only the live one is left";
    bridge.requestClose();
    EXPECT_TRUE(bridge.waitForCallbacks());
    EXPECT_EQ(StandInVideo::instance().destroyed(), g_created);
    testseam::unlinkSegment();
}

}  // namespace
