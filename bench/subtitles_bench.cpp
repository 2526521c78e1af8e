// Loading a subtitle file: parseSubtitleFile on a generated 5000-cue SubRip
// file and a 5000-event ASS script (about 1 MB each), next to a plain read of
// the same bytes from the page cache in the same run. Compare bytes_per_second.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "subtitles/decode.h"
#include "subtitles/file_cache.h"

namespace {

constexpr int kCues = 5000;

const char* kLines[] = {
    "Ты уверен, что это {\\i1}он{\\i0}? Я видела его вчера у вокзала…",
    "We should have left before the storm, and you know it.",
    "Квартира №5, второй этаж — там никого нет.\\NНикого.",
    "<i>Previously on the show:</i> nobody trusted anyone, least of all Anna.",
};

std::string clock(double seconds, bool ass) {
    const int h = static_cast<int>(seconds / 3600);
    const int m = static_cast<int>(seconds / 60) % 60;
    const double s = seconds - h * 3600 - m * 60;
    char buf[32];
    if (ass) {
        std::snprintf(buf, sizeof buf, "%d:%02d:%05.2f", h, m, s);
    } else {
        const int whole = static_cast<int>(s);
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d,%03d", h, m, whole,
                      static_cast<int>((s - whole) * 1000 + 0.5) % 1000);
    }
    return buf;
}

std::string makeSrt() {
    std::string out;
    for (int i = 0; i < kCues; ++i) {
        const double start = 1.0 + i * 2.5;
        out += std::to_string(i + 1) + "\r\n" + clock(start, false) + " --> " +
               clock(start + 2.0, false) + "\r\n" + kLines[i % 4] + "\r\n" + kLines[(i + 1) % 4] +
               "\r\n\r\n";
    }
    return out;
}

std::string makeAss() {
    std::string out =
        "[Script Info]\nTitle: bench\nScriptType: v4.00+\n\n[V4+ Styles]\n"
        "Format: Name, Fontname, Fontsize\nStyle: Default,Arial,20\n\n[Events]\n"
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
    const char* actors[] = {"Анна", "Boris", "Вера", "Dmitri"};
    for (int i = 0; i < kCues; ++i) {
        const double start = 1.0 + i * 2.5;
        out += "Dialogue: 0," + clock(start, true) + "," + clock(start + 2.0, true) + ",Default," +
               actors[i % 4] + ",0,0,0,," + kLines[i % 4] + "\\N" + kLines[(i + 1) % 4] + "\n";
    }
    return out;
}

const std::string& srtBytes() {
    static const std::string bytes = makeSrt();
    return bytes;
}

const std::string& assBytes() {
    static const std::string bytes = makeAss();
    return bytes;
}

std::string writeTemp(const std::string& bytes) {
    char path[] = "/tmp/qm-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

void parseFile(benchmark::State& state, const std::string& bytes) {
    std::size_t cues = 0;
    for (auto _ : state) {
        auto parsed = parseSubtitleFile(bytes);
        cues = parsed.size();
        benchmark::DoNotOptimize(parsed.data());
    }
    if (cues != static_cast<std::size_t>(kCues)) state.SkipWithError("wrong number of cues");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
}

void readFile(benchmark::State& state, const std::string& bytes) {
    const std::string path = writeTemp(bytes);
    std::string read;
    for (auto _ : state) {
        readSubtitleFileBytes(path, read);
        benchmark::DoNotOptimize(read.data());
    }
    ::unlink(path.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_ReadSrtBytes(benchmark::State& state) {
    readFile(state, srtBytes());
}
void BM_ParseSrtFile(benchmark::State& state) {
    parseFile(state, srtBytes());
}
void BM_ReadAssBytes(benchmark::State& state) {
    readFile(state, assBytes());
}
void BM_ParseAssFile(benchmark::State& state) {
    parseFile(state, assBytes());
}

BENCHMARK(BM_ReadSrtBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSrtFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAssBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAssFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
