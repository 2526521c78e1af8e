// Subtitle drawing at 1920 x 1080, each timed in alternating blocks with
// memcpy of one frame inside its own benchmark ("vs_memcpy" is the median of
// the blocks' ratios): measuring and rasterising one 54 px line (Latin and
// Cyrillic), and a whole overlay (two-line main cue and a next cue with
// countdown) built from scratch every frame for the same cues (every frame
// while they show). Goal: the whole overlay <= 0.5 x one frame memcpy.
// The first frame of a cue the raster has not seen is timed against libass
// rendering the same two blocks with letters of the same size (glyph images
// only), in alternating turns within one benchmark: "vs_libass" is the median
// ratio of their CPU times, goal <= 1. The cues share their words but for a
// tag, as a film's cues share most of theirs; "vs_libass_new_words" times cues
// whose every word is new; the styled variant gives both the same cues with
// an italic line and a bold, underlined tag (libass as override tags), goal
// <= 1 too. Without libass (Debian libass-dev) the reference is
// skipped and says so.
// A cue of one word megabytes long must not stall a frame: its first frame is
// timed too.

#include <time.h>
#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include "render/subtitle_self_draw.h"
#include "render/text_raster.h"

#if defined(QM_HAVE_LIBASS)
#include <ass/ass.h>
#endif

namespace {

using benchsupport::alternateBlocks;
using benchsupport::FrameCopy;
using benchsupport::median;

const char* kLatin = "We had to take the long road round the lake";
const char* kCyrillic = "Ты опять опоздал… Поезд ушёл ровно в 9:15";

// Numbers that make texts new: shared by every benchmark and repetition, so
// no run meets a text an earlier one drew (the renderers remember lines).
long& freshCount() {
    static long n = 0;
    return n;
}

ISubtitleRaster& raster() {
    static std::unique_ptr<ISubtitleRaster> r = createPlatformRaster();
    return *r;
}

// Calls `call` on a line the raster has not seen before (it remembers recent
// lines): the text with a tail that changes every run, so that every run
// shapes and renders for real. Faces and glyphs are set up by the first
// call, as they are once per session.
template <typename Call>
void onFreshLines(benchmark::State& state, const char* text, Call call) {
    if (!createPlatformRaster()) return state.SkipWithError("no platform raster");
    long& n = freshCount();
    std::string line;
    auto fresh = [&] {
        line.assign(text).append(" ").append(std::to_string(n++));
        call(line);
    };
    FrameCopy copy;
    state.counters["us_per_line"] = alternateBlocks(state, copy, fresh) * 1e6;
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

// A new line with styled stretches (italic, bold, underlined, struck)
// against the same line plain, in alternating blocks: what styles cost a
// new cue's raster. Both lines are new every run.
void BM_RasterizeStyledLine(benchmark::State& state, const char* text) {
    if (!createPlatformRaster()) return state.SkipWithError("no platform raster");
    const std::string head = text;
    const auto at = [&](double share) {
        std::size_t i = static_cast<std::size_t>(static_cast<double>(head.size()) * share);
        while (i < head.size() && (static_cast<unsigned char>(head[i]) & 0xC0) == 0x80) ++i;
        return static_cast<std::uint32_t>(i);
    };
    const std::vector<StyleSpan> spans = {
        {0, at(0.2), kStyleItalic},
        {at(0.3), at(0.5), kStyleBold},
        {at(0.5), at(0.7), kStyleBold | kStyleItalic | kStyleUnderline},
        {at(0.8), at(1.0), kStyleStrike}};
    long& n = freshCount();
    std::string line;
    TextCoverage out;
    auto plain = [&] {
        line.assign(text).append(" ").append(std::to_string(n++));
        raster().rasterizeStyledCoverage(line, {}, 54, out);
        benchmark::DoNotOptimize(out.alpha.data());
    };
    auto styled = [&] {
        line.assign(text).append(" ").append(std::to_string(n++));
        raster().rasterizeStyledCoverage(line, spans, 54, out);
        benchmark::DoNotOptimize(out.alpha.data());
    };
    state.counters["us_per_line"] = alternateBlocks(state, plain, styled, "vs_plain") * 1e6;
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
    auto build = [&] {
        drawer.buildFromCues(cues, 2.0, 54, 26, true, true, true, true, 1920, 1080, out, w, h, x,
                             y);
        benchmark::DoNotOptimize(out.data());
    };
    FrameCopy copy;
    state.counters["us_per_overlay"] = alternateBlocks(state, copy, build) * 1e6;
    state.counters["overlay_w"] = w;
    state.counters["overlay_h"] = h;
}

// The two blocks of a new cue: a two-line main cue at 54 px and the next cue
// with its countdown at 26 px, each carrying a tag the renderers have not seen.
struct NewCue {
    std::string main;
    std::string next;
    std::vector<StyleSpan> styles = {};  // over main
};

NewCue newCue(long n) {
    const std::string tag = std::to_string(n);
    return {std::string(kCyrillic) + " " + tag + "\n" + kLatin + " " + tag,
            "[3с] Квартира №" + tag + ", третий этаж — там никого нет"};
}

// The same cue as a styled script has it: its first line italic, the tag of
// the second bold and underlined.
NewCue styledNewCue(long n) {
    NewCue cue = newCue(n);
    const auto lineFeed = static_cast<std::uint32_t>(cue.main.find('\n'));
    const auto size = static_cast<std::uint32_t>(cue.main.size());
    const auto tag = static_cast<std::uint32_t>(std::to_string(n).size());
    cue.styles = {{0, lineFeed, kStyleItalic},
                  {size - tag, size, static_cast<std::uint8_t>(kStyleBold | kStyleUnderline)}};
    return cue;
}

// Only the comparison with libass uses cues of new words.
#if defined(QM_HAVE_LIBASS)
// A word no cue has had: `n` in letters of `alphabet` (UTF-8 letters of
// equal length), at least `length` of them.
std::string newWord(long n, const std::vector<std::string>& alphabet, int length) {
    std::string word;
    const long base = static_cast<long>(alphabet.size());
    for (int i = 0; i < length || n > 0; ++i, n /= base)
        word += alphabet[static_cast<std::size_t>(n % base)];
    return word;
}

// The same shape of cue as newCue, every word new: what the raster keeps of
// words seen before is no help.
NewCue newWordsCue(long n) {
    static const std::vector<std::string> latin = {"a", "b", "c", "d", "e", "f", "g",
                                                   "h", "i", "k", "l", "m", "n", "o",
                                                   "p", "r", "s", "t", "u", "w", "y"};
    static const std::vector<std::string> cyrillic = {"а", "б", "в", "г", "д", "е", "ж", "з",
                                                      "и", "к", "л", "м", "н", "о", "п", "р",
                                                      "с", "т", "у", "ч", "ш", "ы"};
    long k = n * 32;
    const auto line = [&](const std::vector<std::string>& alphabet, int words) {
        std::string text;
        for (int i = 0; i < words; ++i) {
            if (i > 0) text += ' ';
            text += newWord(k++, alphabet, 3 + i % 4);
        }
        return text;
    };
    NewCue cue;
    cue.main = line(cyrillic, 8) + "\n" + line(latin, 9);
    cue.next = "[3с] " + line(cyrillic, 7);
    return cue;
}
#endif

// Ours: the overlay for a frame showing the cue, built from scratch.
class OwnNewCue {
public:
    OwnNewCue() : cues_(2) {
        cues_[0].start = 1.0;
        cues_[0].end = 4.0;
        cues_[1].start = 5.0;
        cues_[1].end = 7.0;
        cues_[1].index = 1;
    }
    void set(const NewCue& cue) {
        cues_[0].text = cue.main;
        cues_[0].styles = cue.styles;
        // The countdown prefix is the builder's own; the bench gives the text after it.
        cues_[1].text = cue.next.substr(cue.next.find(' ') + 1);
    }
    bool render() { return renderAt(1920, 1080); }
    // Text sizes as the plug-in scales them: 54 and 26 px at 1080 rows.
    bool renderAt(int frameW, int frameH) {
        const bool ok =
            drawer_.buildFromCues(cues_, 2.0, 54 * frameH / 1080, 26 * frameH / 1080, true, true,
                                  true, true, frameW, frameH, out_, w_, h_, x_, y_);
        benchmark::DoNotOptimize(out_.data());
        return ok;
    }

private:
    SubtitleSelfDraw drawer_;
    std::vector<SubtitleCue> cues_;
    std::vector<std::uint8_t> out_;
    int w_ = 0, h_ = 0, x_ = 0, y_ = 0;
};

#if defined(QM_HAVE_LIBASS)
// The horizontal extent of the pixels a coverage test finds inked.
struct InkSpan {
    int left = 1 << 30, right = -1;
    void add(int x) {
        left = std::min(left, x);
        right = std::max(right, x + 1);
    }
    int width() const { return right > left ? right - left : 0; }
};

// The text with its spans written as ASS override tags.
std::string assMarkup(const std::string& text, const std::vector<StyleSpan>& spans) {
    const auto tags = [](std::uint8_t flags, char on) {
        std::string t = "{";
        if (flags & kStyleItalic) t += std::string("\\i") + on;
        if (flags & kStyleBold) t += std::string("\\b") + on;
        if (flags & kStyleUnderline) t += std::string("\\u") + on;
        if (flags & kStyleStrike) t += std::string("\\s") + on;
        return t + "}";
    };
    std::string out;
    std::size_t at = 0;
    for (const StyleSpan& s : spans) {
        out.append(text, at, s.begin - at);
        out += tags(s.flags, '1');
        out.append(text, s.begin, s.end - s.begin);
        out += tags(s.flags, '0');
        at = s.end;
    }
    return out + text.substr(at);
}

// An ASS font size is the font's line height, not its em: libass asked for
// "54" draws letters about a quarter smaller than 54 px ones. The reference
// is given the size that inks a probe line as wide as ours does at the same
// pixel size, so both draw letters of one size. 0 when either cannot draw.
double assSizeForPx(ASS_Library* library, ASS_Renderer* renderer, int px) {
    static const char kProbe[] = "HHHHHHHHHHHHHHHHHHHH";
    constexpr double kProbeSize = 100;
    TextCoverage ours;
    if (!raster().rasterizeCoverage(kProbe, static_cast<int>(kProbeSize), ours)) return 0;
    InkSpan ourInk;
    for (int y = 0; y < ours.height; ++y)
        for (int x = 0; x < ours.width; ++x)
            if (ours.alpha[static_cast<std::size_t>(y) * ours.width + x] != 0) ourInk.add(x);
    ASS_Track* probe = ass_new_track(library);
    if (probe == nullptr) return 0;
    std::string script =
        "[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\n\n[V4+ Styles]\n"
        "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
        "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
        "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
        "Style: P,Helvetica,100,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,"
        "1,0,0,2,16,16,120,1\n\n[Events]\n"
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
        "Dialogue: 0,0:00:00.00,0:00:05.00,P,,0,0,0,,";
    script += kProbe;
    script += "\n";
    ass_process_data(probe, script.data(), static_cast<int>(script.size()));
    InkSpan theirInk;
    int changed = 0;
    for (ASS_Image* image = ass_render_frame(renderer, probe, 1000, &changed); image != nullptr;
         image = image->next) {
        for (int y = 0; y < image->h; ++y)
            for (int x = 0; x < image->w; ++x)
                if (image->bitmap[static_cast<std::size_t>(y) * image->stride + x] != 0)
                    theirInk.add(image->dst_x + x);
    }
    ass_free_track(probe);
    if (ourInk.width() == 0 || theirInk.width() == 0) return 0;
    return kProbeSize * ourInk.width() / theirInk.width() * px / kProbeSize;
}

// libass with the same font (fontconfig's match for "Helvetica"), letter
// sizes and frame, no outline or shadow: the glyph images of both blocks, not
// blended.
class ReferenceNewCue {
public:
    // Sizes that ink letters as large as ours, or (asLetters false) the ASS
    // font sizes 54 and 26 taken as they are.
    explicit ReferenceNewCue(bool asLetters = true) {
        library_ = ass_library_init();
        if (library_ == nullptr) return;
        renderer_ = ass_renderer_init(library_);
        if (renderer_ == nullptr) return;
        ass_set_frame_size(renderer_, 1920, 1080);
        ass_set_storage_size(renderer_, 1920, 1080);
        ass_set_hinting(renderer_, ASS_HINTING_NONE);
        ass_set_fonts(renderer_, nullptr, "Helvetica", ASS_FONTPROVIDER_FONTCONFIG, nullptr, 1);
        mainSize_ = asLetters ? assSizeForPx(library_, renderer_, 54) : 54;
        nextSize_ = asLetters ? assSizeForPx(library_, renderer_, 26) : 26;
        if (mainSize_ <= 0 || nextSize_ <= 0) return;
        track_ = ass_new_track(library_);
        if (track_ == nullptr) return;
        char styles[512];
        std::snprintf(styles, sizeof styles,
                      "Style: Main,Helvetica,%.3f,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,"
                      "0,0,100,100,0,0,1,0,0,2,16,16,120,1\n"
                      "Style: Next,Helvetica,%.3f,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,"
                      "0,0,100,100,0,0,1,0,0,2,16,16,43,1\n",
                      mainSize_, nextSize_);
        std::string header =
            "[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\n"
            "ScaledBorderAndShadow: yes\n\n[V4+ Styles]\n"
            "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
            "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
            "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n";
        header += styles;
        header +=
            "\n[Events]\n"
            "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
        ass_process_data(track_, header.data(), static_cast<int>(header.size()));
        ok_ = track_->n_styles >= 2;
    }
    double mainSize() const { return mainSize_; }
    ~ReferenceNewCue() {
        if (track_ != nullptr) ass_free_track(track_);
        if (renderer_ != nullptr) ass_renderer_done(renderer_);
        if (library_ != nullptr) ass_library_done(library_);
    }
    bool ok() const { return ok_; }
    void set(const NewCue& cue) {
        ass_flush_events(track_);
        std::string main = assMarkup(cue.main, cue.styles);
        const std::size_t lineFeed = main.find('\n');
        if (lineFeed != std::string::npos) main.replace(lineFeed, 1, "\\N");
        add(main, styleIndex("Main"));
        add(cue.next, styleIndex("Next"));
    }
    // Glyph images for the moment 1 s in; the bytes are touched, not blended.
    bool render() {
        int changed = 0;
        long pixels = 0;
        for (ASS_Image* image = ass_render_frame(renderer_, track_, 1000, &changed);
             image != nullptr; image = image->next)
            pixels += static_cast<long>(image->w) * image->h;
        benchmark::DoNotOptimize(pixels);
        return pixels > 0;
    }

private:
    int styleIndex(const char* name) const {
        for (int i = 0; i < track_->n_styles; ++i)
            if (std::strcmp(track_->styles[i].Name, name) == 0) return i;
        return 0;
    }
    void add(const std::string& text, int style) {
        const int id = ass_alloc_event(track_);
        ASS_Event& event = track_->events[id];
        event.Start = 0;
        event.Duration = 10000;
        event.ReadOrder = id;
        event.Style = style;
        event.Text = strdup(text.c_str());
    }

    ASS_Library* library_ = nullptr;
    ASS_Renderer* renderer_ = nullptr;
    ASS_Track* track_ = nullptr;
    double mainSize_ = 0, nextSize_ = 0;
    bool ok_ = false;
};
#endif

double secondsOf(const std::chrono::steady_clock::time_point& t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// This thread's CPU time: the turns compare work done, not how long the
// scheduler of a shared machine kept the thread waiting.
double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr int kTurn = 8;  // new cues per renderer per turn

// Every iteration a cue text the raster has not seen (glyphs are known):
// the cost of the first frame of each new cue. With libass, each iteration is
// one turn of ours and one of the reference on the same new cues.
// `make` gives the cues: plain, or with styled runs (libass gets the same
// runs as override tags).
void runNewCue(benchmark::State& state, NewCue (*make)(long)) {
    OwnNewCue own;
    long& n = freshCount();
    own.set(make(n++));
    if (!own.render()) return state.SkipWithError("nothing built");
#if defined(QM_HAVE_LIBASS)
    ReferenceNewCue reference;
    if (!reference.ok()) return state.SkipWithError("libass could not be set up");
    reference.set(make(n++));
    reference.render();
#endif
#if defined(QM_HAVE_LIBASS)
    // libass at the ASS sizes 54 and 26 as written: letters about a quarter
    // smaller than ours, for comparison.
    ReferenceNewCue nominal(false);
    if (!nominal.ok()) return state.SkipWithError("libass could not be set up");
    nominal.set(make(n++));
    nominal.render();
    const auto referenceCpu = [&](ReferenceNewCue& r, const std::vector<NewCue>& turn) {
        double cpu = 0;
        for (const NewCue& cue : turn) {
            r.set(cue);
            const double c0 = threadSeconds();
            r.render();
            cpu += threadSeconds() - c0;
        }
        return cpu;
    };
#endif
    // Our CPU time for a turn of cues, adding its wall time to `wall`.
    const auto ownCpuOf = [&](const std::vector<NewCue>& cues, double& wall) {
        double cpu = 0;
        for (const NewCue& cue : cues) {
            own.set(cue);
            const auto t0 = std::chrono::steady_clock::now();
            const double c0 = threadSeconds();
            own.render();
            cpu += threadSeconds() - c0;
            wall += secondsOf(t0);
        }
        return cpu;
    };
    std::vector<double> ratios, nominalRatios, newWordRatios;
    double ownTotal = 0;
    double ownCpuTotal = 0;
    bool oursFirst = true;  // turns alternate who goes first
    for (auto _ : state) {
        std::vector<NewCue> turn;
        for (int i = 0; i < kTurn; ++i) turn.push_back(make(n++));
#if defined(QM_HAVE_LIBASS)
        double theirs = oursFirst ? 0 : referenceCpu(reference, turn);
#endif
        double ownSeconds = 0;
        const double ownCpu = ownCpuOf(turn, ownSeconds);
        ownTotal += ownSeconds;
        ownCpuTotal += ownCpu;
#if defined(QM_HAVE_LIBASS)
        if (oursFirst) theirs = referenceCpu(reference, turn);
        if (theirs > 0) ratios.push_back(ownCpu / theirs);
        const double small = referenceCpu(nominal, turn);
        if (small > 0) nominalRatios.push_back(ownCpu / small);
        // Cues of words all new, ours first one turn and theirs the next.
        std::vector<NewCue> fresh;
        for (int i = 0; i < kTurn; ++i) fresh.push_back(newWordsCue(n++));
        double freshTheirs = oursFirst ? 0 : referenceCpu(reference, fresh);
        double freshWall = 0;
        const double freshOurs = ownCpuOf(fresh, freshWall);
        if (oursFirst) freshTheirs = referenceCpu(reference, fresh);
        if (freshTheirs > 0) newWordRatios.push_back(freshOurs / freshTheirs);
#endif
        oursFirst = !oursFirst;
    }
    const double perCue =
        state.iterations() ? ownTotal / static_cast<double>(state.iterations() * kTurn) : 0.0;
    state.counters["own_us"] = perCue * 1e6;
    if (state.iterations())
        state.counters["own_cpu_us"] =
            ownCpuTotal / static_cast<double>(state.iterations() * kTurn) * 1e6;
    if (!ratios.empty()) state.counters["vs_libass"] = median(ratios);
    if (!nominalRatios.empty()) state.counters["vs_libass_ass_54"] = median(nominalRatios);
    if (!newWordRatios.empty()) state.counters["vs_libass_new_words"] = median(newWordRatios);
#if defined(QM_HAVE_LIBASS)
    state.counters["libass_size_for_54px"] = reference.mainSize();
#endif
}

void BM_BuildOverlayNewCue(benchmark::State& state) {
    runNewCue(state, newCue);
}

// The same cues with an italic line and a bold, underlined tag.
void BM_BuildOverlayNewStyledCue(benchmark::State& state) {
    runNewCue(state, styledNewCue);
}

// The first frame of a new cue on a 3840 x 2160 frame (text twice the size)
// against the same on 1920 x 1080, in alternating turns on the same new
// cues: "vs_1080p" is the median ratio of their CPU times, goal <= 2.
void BM_BuildOverlayNewCue4K(benchmark::State& state) {
    OwnNewCue hd, uhd;
    long& n = freshCount();
    const NewCue warm = newCue(n++);
    hd.set(warm);
    uhd.set(warm);
    if (!hd.renderAt(1920, 1080) || !uhd.renderAt(3840, 2160))
        return state.SkipWithError("nothing built");
    std::vector<double> ratios;
    double totals[2] = {0, 0};
    for (auto _ : state) {
        std::vector<NewCue> turn;
        for (int i = 0; i < kTurn; ++i) turn.push_back(newCue(n++));
        double cpu[2] = {0, 0};
        for (int which = 0; which < 2; ++which) {
            OwnNewCue& own = which == 0 ? hd : uhd;
            for (const NewCue& cue : turn) {
                own.set(cue);
                const double c0 = threadSeconds();
                which == 0 ? own.renderAt(1920, 1080) : own.renderAt(3840, 2160);
                cpu[which] += threadSeconds() - c0;
            }
        }
        if (cpu[0] > 0) ratios.push_back(cpu[1] / cpu[0]);
        totals[0] += cpu[0];
        totals[1] += cpu[1];
    }
    if (!ratios.empty()) state.counters["vs_1080p"] = median(ratios);
    if (state.iterations()) {
        const double cues = static_cast<double>(state.iterations() * kTurn);
        state.counters["hd_cpu_us"] = totals[0] / cues * 1e6;
        state.counters["uhd_cpu_us"] = totals[1] / cues * 1e6;
    }
}

// libass alone on the same new cues: the reference's own time per cue.
void BM_ReferenceNewCue(benchmark::State& state) {
#if defined(QM_HAVE_LIBASS)
    ReferenceNewCue reference;
    if (!reference.ok()) return state.SkipWithError("libass could not be set up");
    long& n = freshCount();
    reference.set(newCue(n++));
    reference.render();
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reference.set(newCue(n++));
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        reference.render();
        total += secondsOf(t0);
    }
    if (state.iterations())
        state.counters["us_per_cue"] = total / static_cast<double>(state.iterations()) * 1e6;
#else
    state.SkipWithError("libass is not installed (Debian libass-dev): no reference measured");
#endif
}

// A cue of one unbroken word, megabytes long (a broken file, a paste gone
// wrong): its first frame, with a text the raster has not seen (its first
// characters change every run), on a 16:9 frame of range(1) rows with the
// text sizes scaled to it.
void BM_BuildOverlayLongWordCue(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0));
    const int frameH = static_cast<int>(state.range(1));
    const int frameW = frameH * 16 / 9;
    SubtitleSelfDraw drawer;
    std::vector<SubtitleCue> cues(1);
    cues[0].start = 1.0;
    cues[0].end = 4.0;
    cues[0].text.assign(bytes, 'w');
    std::vector<std::uint8_t> out;
    int w = 0, h = 0, x = 0, y = 0;
    long& n = freshCount();
    auto build = [&] {
        const std::string tag = std::to_string(n++);
        cues[0].text.replace(0, tag.size(), tag);
        drawer.buildFromCues(cues, 2.0, 54 * frameH / 1080, 26 * frameH / 1080, false, true, false,
                             true, frameW, frameH, out, w, h, x, y);
        benchmark::DoNotOptimize(out.data());
    };
    FrameCopy copy;
    state.counters["ms_per_cue"] = alternateBlocks(state, copy, build) * 1e3;
}

BENCHMARK_CAPTURE(BM_MeasureLine, latin, kLatin)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MeasureLine, cyrillic, kCyrillic)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RasterizeLine, latin, kLatin)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RasterizeLine, cyrillic, kCyrillic)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RasterizeStyledLine, latin, kLatin)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RasterizeStyledLine, cyrillic, kCyrillic)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildOverlay)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReferenceNewCue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildOverlayNewCue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildOverlayNewStyledCue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildOverlayNewCue4K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildOverlayLongWordCue)
    ->Args({20 << 10, 1080})
    ->Args({1 << 20, 1080})
    ->Args({8 << 20, 1080})
    ->Args({20 << 10, 4320})
    ->Args({8 << 20, 4320})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
