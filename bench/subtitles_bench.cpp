// Loading a subtitle file: parseSubtitleFile on a generated 5000-cue SubRip
// file, a 5000-event ASS script and a 5000-cue WebVTT file (about 1 MB each).
// Each benchmark alternates, block by block, a plain read of the same bytes
// from the page cache (the baseline) with the parse, and reports the median
// parse speed (parse_MBps, goal at least 300) and the median ratio of parse
// time to read time (parse_vs_read).

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "subtitles/decode.h"
#include "subtitles/file_cache.h"

namespace {

// All three generators emit exactly this many cues, and readThenParse compares the parsed count
// with it.
constexpr int kCues = 5000;

// Each cue joins two neighbours from this table, wrapping at the end: cue 3 takes entries 3 and 0.
// All formats share the lines, so SubRip and WebVTT text also carries the ASS codes, and ASS text
// the HTML-like tags.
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
        // Cues last 2 s and start 2.5 s apart, so they never overlap: 1.0 to 3.0, then 3.5 to 5.5.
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
        // The fields follow the ten names of the Format line, with Effect left empty. Text comes
        // last, so the commas inside kLines belong to it.
        out += "Dialogue: 0," + clock(start, true) + "," + clock(start + 2.0, true) + ",Default," +
               actors[i % 4] + ",0,0,0,," + kLines[i % 4] + "\\N" + kLines[(i + 1) % 4] + "\n";
    }
    return out;
}

std::string makeVtt() {
    std::string out = "WEBVTT\n\nNOTE generated for the benchmark\n\n";
    const char* actors[] = {"Анна", "Boris", "Вера", "Dmitri"};
    for (int i = 0; i < kCues; ++i) {
        const double start = 1.0 + i * 2.5;
        std::string a = clock(start, false);
        std::string b = clock(start + 2.0, false);
        // In "HH:MM:SS,mmm" the comma sits at index 8 as long as the hours have two digits; WebVTT
        // wants a dot there.
        a[8] = '.';
        b[8] = '.';
        out += "cue-" + std::to_string(i + 1) + "\n" + a + " --> " + b +
               " align:center line:90%\n" + "<v " + actors[i % 4] + ">" + kLines[i % 4] + "\n" +
               kLines[(i + 1) % 4] + " &amp; <c.loud>more</c>\n\n";
    }
    return out;
}

const std::string& srtBytes() {
    // Built on the first call and kept, so a repeated run reuses the same bytes and the text is
    // generated before any timing starts.
    static const std::string bytes = makeSrt();
    return bytes;
}

const std::string& assBytes() {
    static const std::string bytes = makeAss();
    return bytes;
}

const std::string& vttBytes() {
    static const std::string bytes = makeVtt();
    return bytes;
}

std::string writeTemp(const std::string& bytes) {
    // mkstemp overwrites the X's in place, so this must be a writable array.
    char path[] = "/tmp/qm-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is returned. The caller unlinks it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Takes a copy because nth_element reorders its input. For an even count it picks the upper middle
// value: {1, 2, 3, 4} gives 3.
double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// This thread's processor time: on a shared, busy build machine wall time
// mostly measures the other jobs.
double threadSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One block per iteration: read the bytes from the page cache, then parse them.
void readThenParse(benchmark::State& state, const std::string& bytes) {
    const std::string path = writeTemp(bytes);
    std::string read;
    std::vector<double> parseSeconds;
    std::vector<double> ratios;
    std::size_t cues = 0;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        readSubtitleFileBytes(path, read);
        benchmark::DoNotOptimize(read.data());
        const double t1 = threadSeconds();
        // Parses the in-memory bytes, not the buffer just read. The result outlives t2, so freeing
        // the cues is not counted in parseTime.
        auto parsed = parseSubtitleFile(bytes);
        benchmark::DoNotOptimize(parsed.data());
        const double t2 = threadSeconds();
        cues = parsed.size();
        const double readTime = t1 - t0;
        const double parseTime = t2 - t1;
        parseSeconds.push_back(parseTime);
        // A read too short for the clock to register would divide by zero, so that block gives no
        // ratio but still counts towards the parse speed.
        if (readTime > 0) ratios.push_back(parseTime / readTime);
    }
    ::unlink(path.c_str());
    // Checks the last iteration's count, so a parser that drops cues reports an error instead of a
    // flattering speed.
    if (cues != static_cast<std::size_t>(kCues)) state.SkipWithError("wrong number of cues");
    const double parseMedian = median(parseSeconds);
    state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
    // Decimal megabytes over the median time: 1 MB in 2 ms gives 500.
    state.counters["parse_MBps"] =
        parseMedian > 0 ? static_cast<double>(bytes.size()) / 1e6 / parseMedian : 0.0;
    // Median of the per-block ratios, not a ratio of medians, so each parse is compared with the
    // read right before it.
    state.counters["parse_vs_read"] = median(ratios);
}

void BM_SrtFile(benchmark::State& state) {
    readThenParse(state, srtBytes());
}
void BM_AssFile(benchmark::State& state) {
    readThenParse(state, assBytes());
}
void BM_WebVttFile(benchmark::State& state) {
    readThenParse(state, vttBytes());
}

// The fixed count gives each median up to 200 samples, whatever the speed.
BENCHMARK(BM_SrtFile)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_AssFile)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_WebVttFile)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
