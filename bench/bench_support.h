#pragma once
// Shared by the frame benchmarks: the memcpy of one 1080p frame that every
// ratio is measured against, timed in blocks alternating with the subject's.
// Frames walk a ring larger than the last-level cache, because video frames
// arrive new each time.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

namespace benchsupport {

constexpr std::size_t kFrameBytes = 1920u * 1080u * 4u;
constexpr std::size_t kRing = 8;

// How many frames of `frameBytes` make a ring at least as large as kRing
// 1080p frames (three at the least, for the larger pictures).
inline std::size_t ringLengthFor(std::size_t frameBytes) {
    const std::size_t cold = (kRing * kFrameBytes + frameBytes - 1) / frameBytes;
    return std::max<std::size_t>(3, cold);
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

// memcpy of one frame from a ring of fresh sources into a ring of
// destinations: the baseline for alternating blocks.
class FrameCopy {
public:
    FrameCopy() : src_(frameRing(1)), dst_(frameRing(2)) {}
    void operator()() {
        std::memcpy(dst_[k_ % kRing].data(), src_[k_ % kRing].data(), kFrameBytes);
        ++k_;
        benchmark::ClobberMemory();
    }

private:
    std::vector<std::vector<unsigned char>> src_;
    std::vector<std::vector<unsigned char>> dst_;
    std::size_t k_ = 0;
};

constexpr int kBlockRuns = 4;  // runs of each side per timed block

template <typename F>
double secondsOfRuns(F& body, int runs) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One block of `baseline` runs, then one of `subject` runs, each iteration;
// the counter `name` gets the median of the blocks' subject-to-baseline
// ratios (separate benchmark entries drift too much on a shared machine).
// Returns the subject's mean seconds per run.
template <typename Baseline, typename Subject>
double alternateBlocks(benchmark::State& state, Baseline& baseline, Subject& subject,
                       const char* name = "vs_memcpy") {
    for (int warm = 0; warm < 2; ++warm) {  // pages and caches set up once, not per run
        baseline();
        subject();
    }
    std::vector<double> ratios;
    double subjectSeconds = 0;
    for (auto _ : state) {
        const double base = secondsOfRuns(baseline, kBlockRuns);
        const double took = secondsOfRuns(subject, kBlockRuns);
        subjectSeconds += took;
        if (base > 0) ratios.push_back(took / base);
    }
    if (!ratios.empty()) state.counters[name] = median(ratios);
    const double runs = static_cast<double>(state.iterations()) * kBlockRuns;
    return runs > 0 ? subjectSeconds / runs : 0.0;
}

}  // namespace benchsupport
