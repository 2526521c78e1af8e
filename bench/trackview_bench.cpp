// The preview compositor at 1920 x 1080 with a full track view: 8 rows with
// peaks, 50 regions, 200 subtitle spans, clock and track labels, two subtitle
// lines on boxes, composed into a frame the caller reuses, from a new source
// picture each time. Timed in alternating blocks with memcpy of one frame
// inside the one benchmark: "vs_memcpy" is the median of the blocks' ratios,
// goal <= 3.

#include <cmath>

#include "bench_support.h"
#include "trackview/compositor.h"

namespace {

TextBitmap label(int w, int h) {
    TextBitmap b;
    b.width = w;
    b.height = h;
    b.rgba.resize(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < b.rgba.size(); i += 4) {
        b.rgba[i] = b.rgba[i + 1] = b.rgba[i + 2] = 255;
        b.rgba[i + 3] = static_cast<unsigned char>((i / 4 * 37) % 256);
    }
    return b;
}

TrackViewFrame fullView(int w, int h) {
    TrackViewFrame v;
    v.enabled = true;
    v.layout = trackview::computeLayout(w, h, 8, 0.0, 0.45);
    v.playhead = 125.0;
    v.viewSpan = 30.0;
    v.viewStart = trackview::viewStartFor(v.playhead, v.viewSpan);
    v.waveGain = 1.5;
    v.recActive = true;
    v.blinkOn = true;
    const int firstColumn = trackview::columnIndexForTime(v.viewStart, 30) - 1;
    for (int r = 0; r < 8; ++r) {
        TrackRow row;
        row.name = "Track";
        row.recArmed = r == 2;
        row.hasVideo = r == 0;
        row.accent = r == 1;
        row.firstColumn = firstColumn;
        for (int c = 0; c < 30 * 30 + 3; ++c) {
            const float level = static_cast<float>(0.5 + 0.45 * std::sin(c * 0.1 + r));
            row.peaks.push_back({level, -level * 0.9f, c % 97 != 0});
        }
        if (r == 3) {
            row.secondFirstColumn = firstColumn;
            row.secondPeaks = row.peaks;
        }
        v.rows.push_back(std::move(row));
    }
    for (int i = 0; i < 50; ++i) {
        const double start = v.viewStart - 5 + i * 0.8;
        v.markers.push_back({start, start + 0.6, true, i + 1, "", i % 2 ? 0 : 0x10203040});
    }
    for (int i = 0; i < 200; ++i) {
        const double start = v.viewStart - 10 + i * 0.25;
        v.subtitleSpans.push_back({start, start + 0.2});
    }
    for (const auto& tick : trackview::rulerTicks(v.viewStart, v.viewSpan, 0, w, 60))
        v.labels.push_back({0, v.layout.ruler.y + 4, label(40, 14), false, tick.time});
    for (int r = 0; r < v.layout.rowCount; ++r)
        v.labels.push_back({16, v.layout.rowTop(r) + 3, label(90, 14), true, -1.0});
    return v;
}

void BM_ComposeFullTrackView(benchmark::State& state) {
    const auto sources = benchsupport::frameRing(3);
    const TrackViewFrame view = fullView(1920, 1080);
    SubtitleLayers layers;
    layers.main = {label(900, 50), label(700, 50)};
    layers.next = {label(600, 34)};
    // The companion keeps one frame and composes into it again and again.
    ComposedFrame frame;
    std::size_t k = 0;
    auto compose = [&] {
        composeCpuFrame(frame, sources[k++ % benchsupport::kRing].data(), 1920, 1080, 1920, 1080,
                        layers, true, &view);
        benchmark::DoNotOptimize(frame.rgba.data());
        benchmark::ClobberMemory();
    };
    benchsupport::FrameCopy copy;
    const double seconds = benchsupport::alternateBlocks(state, copy, compose);
    state.counters["ms_per_frame"] = 1000.0 * seconds;
}

}  // namespace

BENCHMARK(BM_ComposeFullTrackView)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
