#pragma once
// Shared by the frame benchmarks: per-iteration timing, and the memcpy of one
// 1080p frame that every ratio is measured against. Frames walk a ring larger
// than the last-level cache, because video frames arrive new each time.

#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

namespace benchsupport {

constexpr std::size_t kFrameBytes = 1920u * 1080u * 4u;
constexpr std::size_t kRing = 8;

// Seconds per iteration of `body`, timed around the body alone.
template <typename F>
double timed(benchmark::State& state, F body) {
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        body();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return state.iterations() ? total / static_cast<double>(state.iterations()) : 0.0;
}

inline double& memcpySeconds() {
    static double seconds = 0.0;
    return seconds;
}

// Sets "vs_memcpy" when the baseline ran earlier in this process.
inline void reportRatio(benchmark::State& state, double seconds) {
    if (memcpySeconds() > 0) state.counters["vs_memcpy"] = seconds / memcpySeconds();
}

inline std::vector<std::vector<unsigned char>> frameRing(unsigned char seed) {
    std::vector<std::vector<unsigned char>> frames;
    for (std::size_t i = 0; i < kRing; ++i) {
        std::vector<unsigned char> f(kFrameBytes);
        for (std::size_t b = 0; b < kFrameBytes; ++b)
            f[b] = static_cast<unsigned char>(b * 7 + (b >> 12) + seed + i);
        frames.push_back(std::move(f));
    }
    return frames;
}

// The baseline: register first so the others can be compared with it.
inline void BM_MemcpyFrame(benchmark::State& state) {
    const auto src = frameRing(1);
    auto dst = frameRing(2);
    std::size_t k = 0;
    memcpySeconds() = timed(state, [&] {
        std::memcpy(dst[k % kRing].data(), src[k % kRing].data(), kFrameBytes);
        ++k;
        benchmark::ClobberMemory();
    });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

}  // namespace benchsupport
