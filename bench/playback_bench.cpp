// Playback through the built module as the host drives it, at 1920 x 1080:
// the worst frames, not only the median. Rounds of 3,000 callbacks with the
// plug-in's own subtitles (the next line and its countdown on) from a
// 5,000-cue file, a cue change every 50 frames, the file rewritten every 250
// frames (first with the same size and modification time, then with a new
// size each time), a companion overlay republished every 100 frames; once
// with that file, once with an 8 MiB one. Each callback is timed alone, after
// a memcpy of one frame timed alone ("*_vs_memcpy": against the median
// memcpy). Rounds with the subtitles on alternate with the same playback with
// them off ("subs_off": the frame's own cost and the machine's noise); each
// figure is the median over its rounds, the maximum the worst of them;
// "p99_pooled" is the 99th percentile of every callback of those rounds.
// Goals: max <= 3 x the median callback, p99 <= 1.5 x the median.
//
// Against the median frame of a later new cue ("new_cue"):
// - first_text: after a running instance is given a new path, the first
//   frame that shows text, frames coming at 25 a second. The host sets a
//   path between two frames, so its next frame comes 0-40 ms later: the
//   median over eight leads spread evenly over that period (goal <= 2), and
//   the worst of them (first_text_worst);
// - parse_wait: the path set and a frame asked for at once (setting the path
//   gives the parse up to 30 ms; the frame never waits); no goal;
// - raster_first: the first text an instance draws at all, its path given
//   well before (the raster made ready when the video was set up);
// - instance_first: the first frame of an instance set up as a project load
//   does it (state, then the video processor), at once; no goal.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "host/plugin_params.h"
#include "host_frames.h"
#include "hub/hub_layout.h"
#include "hub/overlay.h"
#include "standin/standin_host.h"
#include "standin/video_host.h"
#include "support/chunk_bytes.h"

namespace {

using Clock = std::chrono::steady_clock;
using benchsupport::median;

constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr int kCallbacks = 3000;
constexpr int kRounds = 6;  // on, off, on, ...
constexpr int kWarmFrames = 10;
constexpr double kFrameSeconds = 0.04;  // 25 fps: a 2 s cue lasts 50 frames
constexpr int kRewriteEvery = 250;
constexpr int kOverlayEvery = 100;
// When a new path comes before the next frame: evenly over one frame period.
constexpr double kPathLeadsMs[] = {2.5, 7.5, 12.5, 17.5, 22.5, 27.5, 32.5, 37.5};

double secondsOf(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

void sleepMs(double ms) {
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

std::string timeOf(double seconds) {
    const auto ms = static_cast<long long>(seconds * 1000.0 + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld,%03lld", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60, ms % 1000);
    return text;
}

// Cues of 1.9 s every 2 s, two lines each; `version` changes one letter of
// every cue (the size stays), `padding` adds bytes to the last cue. At least
// `minCues` cues and `minBytes` bytes.
std::string subtitleFile(int minCues, std::size_t minBytes, char version, std::size_t padding) {
    std::string out;
    char text[160];
    for (int i = 0; i < minCues || out.size() < minBytes; ++i) {
        std::snprintf(text, sizeof text,
                      "Реплика %c номер %06d, первая строка\nand the second line", version, i);
        out += std::to_string(i + 1) + "\n" + timeOf(2.0 * i) + " --> " + timeOf(2.0 * i + 1.9) +
               "\n" + text + "\n\n";
    }
    out.insert(out.size() - 2, std::string(padding, '!'));
    return out;
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The same bytes' size and modification time, new content.
void rewriteKeepingStamp(const std::string& path, const std::string& bytes) {
    struct stat before {};
    ::stat(path.c_str(), &before);
    writeFile(path, bytes);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class Playback {
public:
    explicit Playback(benchmark::State& state) : state_(state) {
        std::string error;
        if (!module_.load(QM_PLUGIN_PATH, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        standin::StandInVideo::instance().install();
        standin::StandInVideo::instance().setInputSource([this](int index) -> IVideoFrame* {
            return index == -1 || index == 0 ? frames_.input() : nullptr;
        });
        char dir[] = "/tmp/qm-playback-XXXXXX";
        if (::mkdtemp(dir) == nullptr) {
            state.SkipWithError("no temporary folder");
            return;
        }
        dir_ = dir;
        ok_ = true;
    }
    ~Playback() {
        for (const standin::PluginInstance& p : instances_) p.dispatch(effClose);
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    bool ok() const { return ok_; }
    const std::string& dir() const { return dir_; }

    // A new instance with its state (own subtitles from `path`, the next line
    // on), then its video processor, as a project load does.
    standin::StandInProcessor* open(const std::string& path) {
        const standin::PluginInstance plugin(module_.createInstance());
        instances_.push_back(plugin);
        plugin.dispatch(effOpen);
        plugin.setChunk(testchunk::frame(testchunk::record(values(), path)));
        plugin.dispatch(effMainsChanged, 0, 1);
        standin::StandInVideo::instance().activatePending();
        standin::StandInProcessor* processor = standin::StandInVideo::instance().current();
        if (processor == nullptr) {
            state_.SkipWithError("no video processor");
            ok_ = false;
            return nullptr;
        }
        processor->makeNewFrame = [this](int, int, int) { return frames_.output(); };
        return processor;
    }
    void setPath(const std::string& path) {
        instances_.back().setChunk(testchunk::frame(testchunk::record(values(), path)));
    }
    void showSubtitles(bool on) {
        instances_.back().setParameter(kParamSubtitles, on ? 1.0f : 0.0f);
    }

    // One callback, timed; false when no frame came back.
    bool frame(standin::StandInProcessor* processor, double t, double& seconds) {
        const auto start = Clock::now();
        IVideoFrame* out = processor->renderFrame(t, 25.0);
        seconds = secondsOf(start, Clock::now());
        frames_.advance();
        if (out == nullptr) return false;
        last_ = out;
        out->Release();  // the pool keeps it
        return true;
    }
    // Whether the last callback's picture differs from its input: text drawn.
    bool lastShowsText() const {
        return last_ != nullptr && frames_.lastInput() != nullptr &&
               std::memcmp(last_->get_bits(), frames_.lastInput()->get_bits(),
                           static_cast<std::size_t>(kW) * kH * 4) != 0;
    }

private:
    static std::vector<float> values() {
        std::vector<float> v = testchunk::initialValues();
        v[kParamSubtitles] = 1.0f;
        v[kParamSubtitleSource] = 1.0f;
        v[kParamNextSub] = 1.0f;
        return v;
    }

    benchmark::State& state_;
    standin::PluginModule module_;
    benchsupport::HostFrames frames_{kW, kH, benchsupport::ringLengthFor(std::size_t{kW} * kH * 4)};
    std::vector<standin::PluginInstance> instances_;
    std::string dir_;
    bool ok_ = false;
    IVideoFrame* last_ = nullptr;
};

// memcpy of one frame between rings as large as the callback's, timed alone.
class TimedCopy {
public:
    TimedCopy()
        : bytes_(static_cast<std::size_t>(kW) * kH * 4),
          ring_(benchsupport::ringLengthFor(bytes_)),
          src_(ring_, std::vector<unsigned char>(bytes_, 1)),
          dst_(ring_, std::vector<unsigned char>(bytes_, 2)) {}
    double operator()() {
        const auto start = Clock::now();
        std::memcpy(dst_[k_ % ring_].data(), src_[k_ % ring_].data(), bytes_);
        benchmark::ClobberMemory();
        const double s = secondsOf(start, Clock::now());
        ++k_;
        return s;
    }

private:
    std::size_t bytes_;
    std::size_t ring_;
    std::vector<std::vector<unsigned char>> src_, dst_;
    std::size_t k_ = 0;
};

// A companion overlay of 1200 x 150, republished with a new counter.
class Companion {
public:
    Companion() : pixels_(1200u * 150u * 4u) {
        for (std::size_t i = 0; i < pixels_.size(); i += 4) {
            pixels_[i] = pixels_[i + 1] = pixels_[i + 2] = 255;
            pixels_[i + 3] = static_cast<unsigned char>((i / 4) % 3 == 0 ? 255 : 204);
        }
        open_ = publisher_.open(hub::segmentName());
    }
    void republish() {
        if (open_) publisher_.publish(pixels_.data(), 1200, 150, 0.0, 1e6, 54, 360, 880);
    }

private:
    hub::OverlayPublisher publisher_;
    std::vector<unsigned char> pixels_;
    bool open_ = false;
};

void BM_PlaybackWorstFrame(benchmark::State& state) {
    const bool big = state.range(0) != 0;
    const int minCues = 5000;
    const std::size_t minBytes = big ? (std::size_t{8} << 20) - 4096 : 0;
    TimedCopy copy;
    Companion companion;
    Playback playback(state);
    if (!playback.ok()) return;
    const std::string path = playback.dir() + "/episode.srt";
    writeFile(path, subtitleFile(minCues, minBytes, 'A', 0));

    double ms = 0;
    int onRounds = 0;
    std::vector<double> rasterFirst, firstText, parseWait, instanceFirst;
    // Per round with the subtitles on (off: p99Off); the worst of all rounds.
    std::vector<double> medianVsCopy, p99VsCopy, p99, p99Off, newCueVsMedian, allNewCues;
    std::vector<double> pooled;  // every callback of the rounds with subtitles
    double maxVsCopy = 0, worst = 0;
    const std::string other = playback.dir() + "/other.srt";
    writeFile(other, subtitleFile(minCues, minBytes, 'Z', 0));
    int newPaths = 0;
    for (auto _ : state) {
        // An instance running without text so far (no path yet); its first
        // frames set up the hub's pages, not the text.
        standin::StandInProcessor* processor = playback.open("");
        if (processor == nullptr) return;
        double s = 0;
        for (int i = 0; i < 10; ++i) {
            if (!playback.frame(processor, 0.5, s)) return state.SkipWithError("no frame");
        }
        // The raster's first use: the path given well before the frame, so
        // the parse is done (a project's path is set long before playback).
        playback.setPath(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (!playback.frame(processor, 0.5, s)) return state.SkipWithError("no frame");
        rasterFirst.push_back(s);
        // Playback proper starts warm: the half-second pause above let the
        // machine's other work push the frame's pages out, which a host
        // playing at its frame rate never leaves time for.
        for (int i = 0; i < kWarmFrames; ++i) {
            if (!playback.frame(processor, 0.5, s)) return state.SkipWithError("no frame");
        }

        int rewrites = 0;
        int frame = 0;
        for (int round = 0; round < kRounds; ++round) {
            const bool on = round % 2 == 0;
            playback.showSubtitles(on);
            std::vector<double> copies, callbacks, newCues;
            const auto start = Clock::now();
            for (int i = 0; i < kCallbacks; ++i, ++frame) {
                if (frame % kOverlayEvery == 0) companion.republish();
                if (frame > 0 && frame % kRewriteEvery == 0) {
                    ++rewrites;
                    const char version = static_cast<char>('A' + rewrites % 26);
                    if (rewrites == 1) {
                        rewriteKeepingStamp(path, subtitleFile(minCues, minBytes, version, 0));
                    } else {
                        writeFile(path, subtitleFile(minCues, minBytes, version,
                                                     static_cast<std::size_t>(rewrites)));
                    }
                }
                copies.push_back(copy());
                const double t = 0.5 + frame * kFrameSeconds;
                if (!playback.frame(processor, t, s)) return state.SkipWithError("no frame");
                callbacks.push_back(s);
                // A new cue's first frame (cues start every 2 s, 50 frames).
                if (frame > 0 && frame % 50 == 38) newCues.push_back(s);
            }
            const double mid = median(callbacks);
            if (!on) {
                p99Off.push_back(percentile(callbacks, 0.99) / mid);
                continue;
            }
            ms += 1000.0 * secondsOf(start, Clock::now()) / kCallbacks;
            ++onRounds;
            const double base = median(copies);
            medianVsCopy.push_back(mid / base);
            p99VsCopy.push_back(percentile(callbacks, 0.99) / base);
            maxVsCopy = std::max(maxVsCopy, percentile(callbacks, 1.0) / base);
            p99.push_back(percentile(callbacks, 0.99) / mid);
            worst = std::max(worst, percentile(callbacks, 1.0) / mid);
            newCueVsMedian.push_back(median(newCues) / mid);
            for (const double c : newCues) allNewCues.push_back(c);
            pooled.insert(pooled.end(), callbacks.begin(), callbacks.end());
        }
        playback.showSubtitles(true);

        // A new path on the running instance, set from the UI thread between
        // two frames: the first frame that shows text. The host's next frame
        // comes 0-40 ms after the path; each phase of that period in turn.
        for (const double lead : kPathLeadsMs) {
            ++newPaths;
            playback.setPath(newPaths % 2 != 0 ? other : path);
            sleepMs(lead);
            for (int i = 0; i < 100; ++i) {
                if (!playback.frame(processor, 2.5, s)) return state.SkipWithError("no frame");
                if (playback.lastShowsText()) break;
                sleepMs(kFrameSeconds * 1000.0);
            }
            firstText.push_back(s);
            // The rest of that frame's period, as the host would wait.
            sleepMs(kFrameSeconds * 1000.0 - lead);
        }
        // The path set and a frame asked for at once: setting the path gave
        // the parse its time (up to 30 ms), the frame takes what is there.
        ++newPaths;
        playback.setPath(newPaths % 2 != 0 ? other : path);
        if (!playback.frame(processor, 2.5, s)) return state.SkipWithError("no frame");
        parseWait.push_back(s);

        // An instance set up as a project loads it, its first frame at once.
        standin::StandInProcessor* fresh = playback.open(path);
        if (fresh == nullptr) return;
        if (!playback.frame(fresh, 2.5, s)) return state.SkipWithError("no frame");
        instanceFirst.push_back(s);
    }
    const double newCue = median(allNewCues);
    state.counters["median_vs_memcpy"] = median(medianVsCopy);
    state.counters["p99_vs_memcpy"] = median(p99VsCopy);
    state.counters["max_vs_memcpy"] = maxVsCopy;
    state.counters["p99_vs_median"] = median(p99);
    state.counters["p99_vs_median_subs_off"] = median(p99Off);
    state.counters["p99_pooled_vs_median"] = percentile(pooled, 0.99) / median(pooled);
    state.counters["max_vs_median"] = worst;
    state.counters["new_cue_vs_median"] = median(newCueVsMedian);
    state.counters["first_text_vs_new_cue"] = median(firstText) / newCue;
    state.counters["first_text_worst_vs_new_cue"] = percentile(firstText, 1.0) / newCue;
    state.counters["parse_wait_vs_new_cue"] = median(parseWait) / newCue;
    state.counters["raster_first_vs_new_cue"] = median(rasterFirst) / newCue;
    state.counters["instance_first_vs_new_cue"] = median(instanceFirst) / newCue;
    state.counters["ms_per_frame"] = ms / std::max(onRounds, 1);
}

BENCHMARK(BM_PlaybackWorstFrame)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("file8MiB")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
