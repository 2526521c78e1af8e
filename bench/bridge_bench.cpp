// The whole frame callback at 1920 x 1080, as a multiple of memcpy of one
// frame: (a) subtitles off, (b) the plug-in drawing its own two-block
// subtitles every frame, (c) blending a companion overlay. Goals: (a) <= 1.6,
// (b) <= (a) + 0.3, (c) <= (a) + 0.2. The host side (frames ready, output
// frames from a pool) costs nothing here, as in a host that keeps its frames.

#include <sys/mman.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "bridge/video_bridge.h"
#include "host/plugin_params.h"
#include "hub/hub_layout.h"
#include "hub/overlay.h"
#include "standin/video_host.h"

namespace {

using benchsupport::kRing;
using benchsupport::reportRatio;
using benchsupport::timed;

constexpr int kW = 1920;
constexpr int kH = 1080;

// Input frames from a ring (new pictures every frame, as video is) and output
// frames from a small pool.
class BenchProcessor final : public IREAPERVideoProcessor {
public:
    BenchProcessor() {
        const auto ring = benchsupport::frameRing(3);
        for (const auto& bytes : ring)
            inputs_.push_back(standin::makeInputFrame(bytes.data(), kW, kH));
        for (int i = 0; i < 2; ++i)
            outputs_.push_back(new standin::StandInFrame(kW, kH, kFourccRGBA, kW * 4));
    }
    ~BenchProcessor() override {
        for (IVideoFrame* f : inputs_) f->Release();
        for (IVideoFrame* f : outputs_) f->Release();
    }
    IVideoFrame* newVideoFrame(int, int, int) override {
        IVideoFrame* f = outputs_[next_++ % outputs_.size()];
        f->AddRef();
        return f;
    }
    int getNumInputs() override { return 1; }
    int getInputInfo(int, void**) override { return 0; }
    IVideoFrame* renderInputVideoFrame(int, int) override {
        IVideoFrame* f = inputs_[frame_ % inputs_.size()];
        f->AddRef();
        return f;
    }
    void advance() { ++frame_; }

private:
    std::vector<IVideoFrame*> inputs_;
    std::vector<IVideoFrame*> outputs_;
    std::size_t next_ = 0;
    std::size_t frame_ = 0;
};

void runCallback(benchmark::State& state, VideoBridge& bridge, double t) {
    BenchProcessor processor;
    // A few frames first: the segment's pages, the overlay and the output pool
    // are set up once in a session, not per frame.
    for (int warm = 0; warm < 3; ++warm) {
        if (IVideoFrame* out = bridge.onVideoFrame(&processor, t)) out->Release();
        processor.advance();
    }
    bool ok = true;
    const double seconds = timed(state, [&] {
        IVideoFrame* out = bridge.onVideoFrame(&processor, t);
        if (out == nullptr) {
            ok = false;
        } else {
            out->Release();
        }
        processor.advance();
    });
    if (!ok) state.SkipWithError("the callback gave no frame");
    reportRatio(state, seconds);
}

void BM_CallbackNoSubtitles(benchmark::State& state) {
    ::shm_unlink((std::string("/") + hub::segmentName()).c_str());
    VideoBridge bridge;
    bridge.setParam(kParamSubtitles, 0.0f);
    runCallback(state, bridge, 1.0);
}

void BM_CallbackOwnSubtitles(benchmark::State& state) {
    ::shm_unlink((std::string("/") + hub::segmentName()).c_str());
    VideoBridge bridge;
    bridge.setParam(kParamSubtitleSource, 1.0f);
    bridge.setParam(kParamNextSub, 1.0f);
    bridge.setSubtitlePath(QM_SAMPLE_SUBS);
    runCallback(state, bridge, 4.0);  // a two-line cue, and the next one with its countdown
    state.counters["drawn"] = static_cast<double>(bridge.frameOutcomes().selfDrawn);
}

void BM_CallbackCompanionOverlay(benchmark::State& state) {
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
    runCallback(state, bridge, 1.0);
    state.counters["blended"] = static_cast<double>(bridge.frameOutcomes().blended);
}

BENCHMARK(benchsupport::BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallbackNoSubtitles)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallbackOwnSubtitles)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallbackCompanionOverlay)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
