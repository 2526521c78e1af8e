// The hub at 1920 x 1080: publish and readNewest next to memcpy of the same
// bytes, and the overlay blend of a 1200 x 150 subtitle image. Each benchmark
// times memcpy of one frame and itself in alternating blocks and sets
// "vs_memcpy", the median of the blocks' ratios.
// Goals: publish <= 1.1, readNewest <= 1.5, blend <= 0.15.
//
// Video frames arrive new each time, so every benchmark walks a ring of
// frames larger than the last-level cache, the memcpy baseline included;
// copying one cache-hot buffer over and over would measure the cache instead.

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "hub/hub_reader.h"
#include "hub/hub_writer.h"
#include "hub/overlay_blend.h"

namespace {

using benchsupport::alternateBlocks;
using benchsupport::FrameCopy;
using benchsupport::kBlockRuns;
using benchsupport::kFrameBytes;
using benchsupport::kRing;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

const std::string& segmentName() {
    static const std::string name = "qm_bench_hub_" + std::to_string(::getpid());
    return name;
}

std::vector<std::vector<unsigned char>> ring() {
    return benchsupport::frameRing(5);
}

void BM_Publish(benchmark::State& state) {
    hub::HubWriter writer;
    if (!writer.open(segmentName())) {
        state.SkipWithError("cannot open the hub segment");
        return;
    }
    const auto src = ring();
    // The first publish faults the segment's pages in; a running plug-in pays that once.
    writer.publish(src[0].data(), kWidth, kHeight, 0.0);
    double pts = 0;
    std::size_t k = 0;
    auto publish = [&] {
        writer.publish(src[k++ % kRing].data(), kWidth, kHeight, pts += 0.04);
        benchmark::ClobberMemory();
    };
    FrameCopy copy;
    alternateBlocks(state, copy, publish);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

void BM_ReadNewest(benchmark::State& state) {
    hub::HubWriter writer;
    hub::HubReader reader;
    if (!writer.open(segmentName()) || !reader.open(segmentName())) {
        state.SkipWithError("cannot open the hub segment");
        return;
    }
    const auto src = ring()[0];
    hub::HubFrame frame;
    // Two reads first: the reader keeps a spare buffer and swaps it with the
    // caller's, so from the third read on no frame costs an allocation.
    for (int warm = 0; warm < 2; ++warm) {
        writer.publish(src.data(), kWidth, kHeight, 1.0);
        unsigned last = 0;
        reader.readNewest(last, frame);
    }
    // A new frame before each read; only the reads are timed, in blocks
    // alternating with blocks of memcpy.
    FrameCopy copy;
    std::vector<double> ratios;
    bool ok = true;
    for (auto _ : state) {
        const double base = benchsupport::secondsOfRuns(copy, kBlockRuns);
        double took = 0;
        for (int i = 0; i < kBlockRuns; ++i) {
            writer.publish(src.data(), kWidth, kHeight, 1.0);
            unsigned last = 0;
            const auto t0 = std::chrono::steady_clock::now();
            ok = reader.readNewest(last, frame) && ok;
            took += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        if (base > 0) ratios.push_back(took / base);
    }
    if (!ok) return state.SkipWithError("read failed");
    if (!ratios.empty()) state.counters["vs_memcpy"] = benchsupport::median(ratios);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

void BM_BlendSubtitleOverlay(benchmark::State& state) {
    auto frames = ring();
    std::size_t k = 0;
    // A subtitle-like image: text pixels opaque, box half transparent, gaps empty.
    std::vector<unsigned char> overlay(1200u * 150u * 4u);
    for (std::size_t i = 0; i < overlay.size(); i += 4) {
        const std::size_t px = i / 4;
        overlay[i] = overlay[i + 1] = overlay[i + 2] = 255;
        overlay[i + 3] = static_cast<unsigned char>(px % 5 == 0 ? 0 : (px % 3 == 0 ? 255 : 140));
    }
    auto blend = [&] {
        blendOverlayIntoFrame(frames[k++ % kRing].data(), kWidth, kHeight, kWidth * 4,
                              overlay.data(), 1200, 150, 360, 880, 1.0f);
        benchmark::ClobberMemory();
    };
    FrameCopy copy;
    alternateBlocks(state, copy, blend);
}

BENCHMARK(BM_Publish)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadNewest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlendSubtitleOverlay)->Unit(benchmark::kMicrosecond);

// Keeps its own copy of the name: segmentName's string, made later, is
// destroyed before this runs.
struct Cleanup {
    const std::string object = "/" + segmentName();
    ~Cleanup() { ::shm_unlink(object.c_str()); }
} g_cleanup;

}  // namespace

BENCHMARK_MAIN();
