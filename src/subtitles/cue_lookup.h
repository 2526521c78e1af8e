#pragma once
// Which cue shows at a time, which comes next, and the countdown text. Pure
// functions over a list sorted by start; returned pointers point into the
// caller's list and stay valid while it is unchanged. Run once per frame.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "subtitles/subtitle_cue.h"

struct NextCueInfo {
    const SubtitleCue* cue = nullptr;
    double secondsUntil = 0.0;  // from the asked time to cue->start; 0 without a cue
};

// A next cue must start more than this after the reference time.
constexpr double kNextCueEpsilon = 1e-9;

// The greatest end times of a cue list, so that the current-cue search finds
// a long cue in logarithmic time however many later cues have started since.
// Built once per list by whoever makes the list, off the video thread, and
// kept beside it; read-only afterwards, so any thread may read it. It answers
// for the list it was built from, unchanged since: build it again whenever
// the list changes. Lookups given an index of another size scan instead.
class CueSpanIndex {
public:
    CueSpanIndex() = default;
    explicit CueSpanIndex(const std::vector<SubtitleCue>& cues);

    std::size_t size() const { return maxEnd_.size(); }
    // How many of the first `count` cues lie up to and including the last one
    // whose end is after `seconds`: 0 when none of them is.
    std::size_t lastEndingAfter(const std::vector<SubtitleCue>& cues, std::size_t count,
                                double seconds) const;

private:
    // Fenwick layout: entry p - 1 holds the greatest end among the cues at
    // positions (p - lowbit(p), p], counted from 1; not-a-number as -infinity.
    std::vector<double> maxEnd_;
};

// A list with its index, made together on the thread that makes the list.
struct IndexedCueList {
    IndexedCueList() = default;
    explicit IndexedCueList(std::vector<SubtitleCue> list) : cues(std::move(list)), spans(cues) {}
    std::vector<SubtitleCue> cues;
    CueSpanIndex spans;  // of cues
};

// The cue showing at `seconds` (start inclusive, end exclusive); among
// overlapping cues the one that started last wins. Without an index the
// search walks back as far as it must: for one-off questions, not per frame.
const SubtitleCue* findCueAt(const std::vector<SubtitleCue>& cues, double seconds);
const SubtitleCue* findCueAt(const std::vector<SubtitleCue>& cues, const CueSpanIndex& spans,
                             double seconds);
// Every cue whose span holds `seconds` (start inclusive, end exclusive), in
// list order (by start), into out, which is cleared first and keeps its
// capacity, so a reserved out does not allocate. Returns how many. The last
// one is the cue findCueAt answers. At most the `most` that started last are
// listed, so a reserved out of that size never grows. Without an index the
// search walks the whole list up to the time: for one-off questions, not per
// frame.
std::size_t cuesShowingAt(const std::vector<SubtitleCue>& cues, double seconds,
                          std::vector<const SubtitleCue*>& out, std::size_t most = SIZE_MAX);
std::size_t cuesShowingAt(const std::vector<SubtitleCue>& cues, const CueSpanIndex& spans,
                          double seconds, std::vector<const SubtitleCue*>& out,
                          std::size_t most = SIZE_MAX);
// The first usable cue starting after `current` (the first usable cue when null).
const SubtitleCue* findNextCue(const std::vector<SubtitleCue>& cues, const SubtitleCue* current);
NextCueInfo pickNextCueInfo(const std::vector<SubtitleCue>& cues, double seconds, bool freezeNext);
NextCueInfo pickNextCueInfo(const std::vector<SubtitleCue>& cues, const CueSpanIndex& spans,
                            double seconds, bool freezeNext);
// "<n>с" with n the whole seconds rounded up, 0..9999; empty for NaN,
// infinities and anything above 1,000,000.
std::string formatCountdown(double seconds);
