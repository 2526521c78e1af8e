// The whole frame callback as a multiple of memcpy of one frame of the same
// size, timed in alternating blocks inside each benchmark ("vs_memcpy" is the
// median of the blocks' ratios; separate entries drift too much on shared
// machines); both sides take new frames each time. At 1920 x 1080: (a)
// subtitles off, (b) the plug-in drawing its own two-block subtitles every
// frame, (b2) the same with two cues on at the top and at the bottom, (c)
// blending a companion overlay. Goals: (a) <= 1.45, (b), (b2) and (c)
// <= (a) + 0.1 ("over_off": the callback less a subtitles-off callback in
// the same turns). At 3840 x 2160 (the hub gets the picture shrunk 2 x 2),
// subtitles off, own subtitles, and the companion's overlay made for the
// shrunk picture (enlarged 2 times): goal <= 1.5. At 5K and 8K (shrunk 3
// and 4 times), subtitles off, without a goal. The host side (frames ready,
// output frames from a pool) costs nothing here, as in a host that keeps its
// frames.

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "bridge/video_bridge.h"
#include "host/plugin_params.h"
#include "host_frames.h"
#include "hub/hub_layout.h"
#include "hub/overlay.h"
#include "standin/video_host.h"

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;

// Input frames from a ring (new pictures every frame, as video is) and output
// frames from a small pool.
class BenchProcessor final : public IREAPERVideoProcessor {
public:
    // `inputs` frames of width x height with varied bytes.
    BenchProcessor(int width, int height, int inputs)
        : frames_(width, height, static_cast<std::size_t>(inputs)) {}
    IVideoFrame* newVideoFrame(int, int, int) override { return frames_.output(); }
    int getNumInputs() override { return 1; }
    int getInputInfo(int, void**) override { return 0; }
    IVideoFrame* renderInputVideoFrame(int, int) override { return frames_.input(); }
    void advance() { frames_.advance(); }

private:
    benchsupport::HostFrames frames_;
};

using benchsupport::median;
using benchsupport::secondsOfRuns;

constexpr int kBlockFrames = 4;  // frames per timed block

// The callback on width x height frames against memcpy of one such frame,
// in alternating blocks: "vs_memcpy" is the median of the blocks' ratios.
// With a baseline bridge (subtitles off) its callback takes a block of its
// own in each turn, and "over_off" is the median of (callback - baseline) /
// memcpy: the subtitles' cost, measured side by side.
void runCallback(benchmark::State& state, VideoBridge& bridge, double t, int width = kW,
                 int height = kH, VideoBridge* baseline = nullptr) {
    // Both sides walk rings larger than the last-level cache, as video
    // arrives new each frame: two 1080p buffers let the memcpy run from the
    // cache and measured the callback against a baseline a third faster.
    const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
    const std::size_t ring = benchsupport::ringLengthFor(bytes);
    BenchProcessor processor(width, height, static_cast<int>(ring));
    std::vector<std::vector<unsigned char>> src(ring, std::vector<unsigned char>(bytes, 1));
    std::vector<std::vector<unsigned char>> dst(ring, std::vector<unsigned char>(bytes, 2));
    std::size_t k = 0;
    const std::function<void()> copy = [&] {
        std::memcpy(dst[k % ring].data(), src[k % ring].data(), bytes);
        ++k;
        benchmark::ClobberMemory();
    };
    bool ok = true;
    auto callbackOf = [&](VideoBridge& b) {
        return std::function<void()>([&] {
            IVideoFrame* out = b.onVideoFrame(&processor, t);
            if (out == nullptr) {
                ok = false;
            } else {
                out->Release();
            }
            processor.advance();
        });
    };
    const std::function<void()> callback = callbackOf(bridge);
    const std::function<void()> offCallback =
        baseline != nullptr ? callbackOf(*baseline) : std::function<void()>();
    // A few frames first: the segment's pages, the overlay and the output pool
    // are set up once in a session, not per frame.
    for (int warm = 0; warm < 3; ++warm) {
        callback();
        copy();
        if (baseline != nullptr) offCallback();
    }
    std::vector<double> ratios, overOff;
    double callbackSeconds = 0;
    for (auto _ : state) {
        const double base = secondsOfRuns(copy, kBlockFrames);
        const double took = secondsOfRuns(callback, kBlockFrames);
        callbackSeconds += took;
        ratios.push_back(took / base);
        if (baseline != nullptr) {
            // The baseline callback follows a memcpy block too: a block run
            // straight after another callback block was measured ~0.08 of a
            // memcpy cheaper, which made subtitles look that much dearer.
            const double base2 = secondsOfRuns(copy, kBlockFrames);
            const double off = secondsOfRuns(offCallback, kBlockFrames);
            overOff.push_back((took - off) / (0.5 * (base + base2)));
        }
    }
    if (!ok) return state.SkipWithError("the callback gave no frame");
    if (!ratios.empty()) state.counters["vs_memcpy"] = median(ratios);
    if (!overOff.empty()) state.counters["over_off"] = median(overOff);
    state.counters["ms_per_frame"] =
        1000.0 * callbackSeconds / static_cast<double>(ratios.size() * kBlockFrames);
}

void BM_CallbackNoSubtitles(benchmark::State& state) {
    ::shm_unlink((std::string("/") + hub::segmentName()).c_str());
    VideoBridge bridge;
    bridge.setParam(kParamSubtitles, 0.0f);
    runCallback(state, bridge, 1.0);
}

// The plug-in's own subtitles from the file at `path`, at t, against a
// subtitles-off bridge in the same turns.
void runOwnSubtitles(benchmark::State& state, const char* path, double t, bool next) {
    ::shm_unlink((std::string("/") + hub::segmentName()).c_str());
    VideoBridge bridge;
    bridge.setParam(kParamSubtitleSource, 1.0f);
    if (next) bridge.setParam(kParamNextSub, 1.0f);
    bridge.setSubtitlePath(path);
    VideoBridge off;
    off.setParam(kParamSubtitles, 0.0f);
    runCallback(state, bridge, t, kW, kH, &off);
    state.counters["drawn"] = static_cast<double>(bridge.frameOutcomes().selfDrawn);
}

void BM_CallbackOwnSubtitles(benchmark::State& state) {
    // A two-line cue, and the next one with its countdown.
    runOwnSubtitles(state, QM_SAMPLE_SUBS, 4.0, true);
}

// Two cues on at once at different anchors, one at the top and one at the
// bottom, every frame: the image covers both, its rows between them bare.
void BM_CallbackOwnSubtitlesTopAndBottom(benchmark::State& state) {
    runOwnSubtitles(state, QM_MARKUP_SUBS, 14.0, false);
}

// A companion overlay of 1200 x 150 made for the 1920 x 1080 hub picture,
// blended into width x height frames (enlarged when they are larger).
void runCompanionOverlay(benchmark::State& state, int width, int height) {
    ::shm_unlink((std::string("/") + hub::segmentName()).c_str());
    VideoBridge bridge;
    bridge.setParam(kParamSubtitles, 0.0f);
    hub::OverlayPublisher companion;
    if (!companion.open(hub::segmentName())) return state.SkipWithError("no segment");
    std::vector<unsigned char> overlay(1200u * 150u * 4u);
    for (std::size_t i = 0; i < overlay.size(); i += 4) {
        const std::size_t px = i / 4;
        overlay[i] = overlay[i + 1] = overlay[i + 2] = 255;
        overlay[i + 3] = static_cast<unsigned char>(px % 5 == 0 ? 0 : (px % 3 == 0 ? 255 : 204));
    }
    companion.publish(overlay.data(), 1200, 150, 0.0, 100.0, 54, 360, 880);
    // Opened after the overlay was published, with no companion beating: it
    // leaves that overlay alone.
    VideoBridge off;
    off.setParam(kParamSubtitles, 0.0f);
    runCallback(state, bridge, 1.0, width, height, &off);
    if (off.frameOutcomes().blended != 0) state.SkipWithError("the baseline blended");
    state.counters["blended"] = static_cast<double>(bridge.frameOutcomes().blended);
}

void BM_CallbackCompanionOverlay(benchmark::State& state) {
    runCompanionOverlay(state, kW, kH);
}

constexpr int k4KW = 3840;
constexpr int k4KH = 2160;

void BM_Callback4KNoSubtitles(benchmark::State& state) {
    ::shm_unlink((std::string("/") + hub::segmentName()).c_str());
    VideoBridge bridge;
    bridge.setParam(kParamSubtitles, 0.0f);
    runCallback(state, bridge, 1.0, k4KW, k4KH);
}

void BM_Callback4KOwnSubtitles(benchmark::State& state) {
    ::shm_unlink((std::string("/") + hub::segmentName()).c_str());
    VideoBridge bridge;
    bridge.setParam(kParamSubtitleSource, 1.0f);
    bridge.setParam(kParamNextSub, 1.0f);
    bridge.setSubtitlePath(QM_SAMPLE_SUBS);
    runCallback(state, bridge, 4.0, k4KW, k4KH);
    state.counters["drawn"] = static_cast<double>(bridge.frameOutcomes().selfDrawn);
}

void BM_Callback4KCompanionOverlay(benchmark::State& state) {
    runCompanionOverlay(state, k4KW, k4KH);
}

// Frames the hub gets shrunk by 3 and 4 (5K and 8K), subtitles off; no goal,
// watched so that such footage keeps its frame rate.
void BM_CallbackShrunkNoSubtitles(benchmark::State& state) {
    ::shm_unlink((std::string("/") + hub::segmentName()).c_str());
    VideoBridge bridge;
    bridge.setParam(kParamSubtitles, 0.0f);
    runCallback(state, bridge, 1.0, static_cast<int>(state.range(0)),
                static_cast<int>(state.range(1)));
}

BENCHMARK(BM_CallbackNoSubtitles)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_CallbackOwnSubtitles)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_CallbackOwnSubtitlesTopAndBottom)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_CallbackCompanionOverlay)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_Callback4KNoSubtitles)->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_Callback4KOwnSubtitles)->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_Callback4KCompanionOverlay)->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_CallbackShrunkNoSubtitles)
    ->Args({5120, 2880})
    ->Args({7680, 4320})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
