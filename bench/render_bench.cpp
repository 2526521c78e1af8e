// Subtitle drawing at 1920 x 1080 next to memcpy of one frame in the same
// run: measuring and rasterising one 54 px line (Latin and Cyrillic), and a
// whole overlay (two-line main cue and a next cue with countdown), built from
// scratch every frame: for the same cues (every frame while they show) and for
// cues the raster has not seen (the first frame of each new cue).
// Goal: the whole overlay <= 0.5 x one frame memcpy. "vs_memcpy" gives the ratio.

#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "render/subtitle_self_draw.h"
#include "render/text_raster.h"

namespace {

using benchsupport::reportRatio;
using benchsupport::timed;

const char* kLatin = "We had to take the long road round the lake";
const char* kCyrillic = "Ты опять опоздал… Поезд ушёл ровно в 9:15";

ISubtitleRaster& raster() {
    static std::unique_ptr<ISubtitleRaster> r = createPlatformRaster();
    return *r;
}

// A line the raster has not seen before (it remembers recent lines), with a
// varying tail so that every iteration shapes and renders for real; faces and
// glyphs are set up by the first call, as they are once per session.
std::string freshLine(const char* text, long& n) {
    return std::string(text) + " " + std::to_string(n++ % 100000);
}

// Times `call` on a fresh line each iteration (making the line is not timed).
template <typename Call>
void onFreshLines(benchmark::State& state, const char* text, Call call) {
    if (!createPlatformRaster()) return state.SkipWithError("no platform raster");
    long n = 0;
    call(freshLine(text, n));
    std::string line;
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        line = freshLine(text, n);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        call(line);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    reportRatio(state, state.iterations() ? total / static_cast<double>(state.iterations()) : 0.0);
}

void BM_MeasureLine(benchmark::State& state, const char* text) {
    onFreshLines(state, text, [](const std::string& line) {
        benchmark::DoNotOptimize(raster().measureLinePx(line, 54));
    });
}

void BM_RasterizeLine(benchmark::State& state, const char* text) {
    onFreshLines(state, text, [](const std::string& line) {
        TextBitmap b = raster().rasterizeLine(line, 54);
        benchmark::DoNotOptimize(b.rgba.data());
    });
}

void BM_BuildOverlay(benchmark::State& state) {
    std::vector<SubtitleCue> cues(2);
    cues[0].start = 1.0;
    cues[0].end = 4.0;
    cues[0].text = std::string(kCyrillic) + "\n" + kLatin;
    cues[1].start = 5.0;
    cues[1].end = 7.0;
    cues[1].text = "Квартира №5, третий этаж — там никого нет";
    cues[1].index = 1;
    SubtitleSelfDraw drawer;
    std::vector<std::uint8_t> out;
    int w = 0, h = 0, x = 0, y = 0;
    if (!drawer.buildFromCues(cues, 2.0, 54, 26, true, true, true, true, 1920, 1080, out, w, h, x,
                              y)) {
        return state.SkipWithError("nothing built");
    }
    reportRatio(state, timed(state, [&] {
                    drawer.buildFromCues(cues, 2.0, 54, 26, true, true, true, true, 1920, 1080, out,
                                         w, h, x, y);
                    benchmark::DoNotOptimize(out.data());
                }));
    state.counters["overlay_w"] = w;
    state.counters["overlay_h"] = h;
}

// Every iteration a cue text the raster has not seen (glyphs are known):
// the cost of the first frame of each new cue.
void BM_BuildOverlayNewCue(benchmark::State& state) {
    SubtitleSelfDraw drawer;
    std::vector<std::uint8_t> out;
    int w = 0, h = 0, x = 0, y = 0;
    std::vector<SubtitleCue> cues(2);
    cues[0].start = 1.0;
    cues[0].end = 4.0;
    cues[1].start = 5.0;
    cues[1].end = 7.0;
    cues[1].index = 1;
    long n = 0;
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string tag = std::to_string(n++);
        cues[0].text = std::string(kCyrillic) + " " + tag + "\n" + kLatin + " " + tag;
        cues[1].text = "Квартира №" + tag + ", третий этаж — там никого нет";
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        drawer.buildFromCues(cues, 2.0, 54, 26, true, true, true, true, 1920, 1080, out, w, h, x,
                             y);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(out.data());
    }
    reportRatio(state, state.iterations() ? total / static_cast<double>(state.iterations()) : 0.0);
}

BENCHMARK(benchsupport::BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MeasureLine, latin, kLatin)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MeasureLine, cyrillic, kCyrillic)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RasterizeLine, latin, kLatin)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RasterizeLine, cyrillic, kCyrillic)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildOverlay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildOverlayNewCue)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
