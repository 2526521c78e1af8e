// ensureVideo when something throws after the host has made the processor:
// the processor is destroyed and unregistered, never left behind; and frames
// that allocate nothing of the plug-in's own. Allocations are counted, and
// failures injected, by this executable's own operator new.

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/video_bridge.h"
#include "host/plugin_params.h"
#include "standin/project.h"
#include "standin/standin_host.h"
#include "standin/video_host.h"
#include "support/test_seams.h"

namespace {

// 0: off; n: the n-th allocation from now on this thread throws.
thread_local int g_failAllocationIn = 0;
thread_local long g_allocations = 0;  // on this thread, ever

}  // namespace

void* operator new(std::size_t size) {
    ++g_allocations;
    if (g_failAllocationIn > 0 && --g_failAllocationIn == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
// The library's temporary buffers come from these; they must meet the
// delete below, not the sanitizer's.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ++g_allocations;
    return std::malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return operator new(size, std::nothrow);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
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
    const int destroyedAtStart = StandInVideo::instance().destroyed();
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
    EXPECT_EQ(StandInVideo::instance().destroyed(), destroyedAtStart + g_created - 1)
        << "only the live one is left";
    bridge.requestClose();
    EXPECT_TRUE(bridge.waitForCallbacks());
    EXPECT_EQ(StandInVideo::instance().destroyed(), destroyedAtStart + g_created);
    testseam::unlinkSegment();
}

// Frames showing unchanged cues from the project's regions (one, or two on
// at once in two boxes) allocate no more than frames without subtitles: what
// allocates is the stand-in host's own frames, not the plug-in.
void expectNoAllocationPerFrame(bool overlapping) {
    testseam::unlinkSegment();
    StandInVideo::instance().install();
    std::vector<std::uint8_t> pixels(1280 * 720 * 4, 60);
    StandInVideo::instance().setInputSource([&](int index) -> IVideoFrame* {
        if (index != -1 && index != 0) return nullptr;
        return standin::makeInputFrame(pixels.data(), 1280, 720);
    });
    standin::StandInProject::instance().clear();
    standin::StandInProject::instance().install();
    VideoBridge::installReaperApi(&standin::StandInHost::callback);
    for (int i = 0; i < 200; ++i)
        standin::StandInProject::instance().addRegion(i * 4.0 + 0.5, i * 4.0 + 3.0, "Регион");
    if (overlapping) standin::StandInProject::instance().addRegion(0.8, 2.0, "Второй");
    AEffect effect{};
    VideoBridge bridge;
    bridge.setParam(kParamSubtitles, 0.0f);
    ASSERT_TRUE(bridge.ensureVideo(&effect, &standin::StandInHost::callback));
    standin::StandInProcessor* processor = StandInVideo::instance().current();
    ASSERT_NE(processor, nullptr);
    bridge.pollRegions();
    ASSERT_EQ(bridge.regionCuesSnapshot().size(), overlapping ? 201u : 200u);
    // Allocations of `frames` frames at t after the first few (logs, first build).
    const auto allocationsOf = [&](double t, int frames) {
        for (int i = 0; i < 5; ++i)
            if (IVideoFrame* f = processor->renderFrame(t, 25.0)) f->Release();
        const long before = g_allocations;
        for (int i = 0; i < frames; ++i)
            if (IVideoFrame* f = processor->renderFrame(t, 25.0)) f->Release();
        return g_allocations - before;
    };
    const long plain = allocationsOf(1.0, 10);
    bridge.setParam(kParamSubtitles, 1.0f);  // the source stays at its initial "Regions"
    const long drawn = allocationsOf(1.0, 10);
    EXPECT_GT(bridge.frameOutcomes().selfDrawn, 0u);
    EXPECT_EQ(drawn, plain) << "region subtitles allocated on the frame path";
    bridge.requestClose();
    EXPECT_TRUE(bridge.waitForCallbacks());
    // Nothing of this test's left for the next one in this process.
    StandInVideo::instance().setInputSource([](int) -> IVideoFrame* { return nullptr; });
    standin::StandInProject::instance().clear();
    testseam::unlinkSegment();
}

TEST(FrameAllocations, RegionSubtitlesAllocateNothingPerFrame) {
    expectNoAllocationPerFrame(false);
}

TEST(FrameAllocations, TwoRegionsOnAtOnceAllocateNothingPerFrame) {
    expectNoAllocationPerFrame(true);
}

}  // namespace
