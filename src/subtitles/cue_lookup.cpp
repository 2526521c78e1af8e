/*
 * Looks up cues in a start-sorted list: a binary search finds how many have begun by a time, then
 * a backward search finds those that have not ended. Overloads with and without an index share the
 * same helpers, which take the index only when its size equals the list's and scan otherwise. The
 * next-cue pick builds on the current-cue search, or goes straight from the asked time when
 * freezeNext is set. No state is kept between calls, so the caller must keep list and index in
 * step.
 */
#include "subtitles/cue_lookup.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Also false for a NaN start or end, since the comparison then fails. The current-cue search does
// not apply this test, so a cue with empty text can still be the one showing.
bool usableAsNext(const SubtitleCue& cue) {
    return cue.end > cue.start && !cue.text.empty();
}

// Runs every frame with the next line on: a search, then only the unusable
// cues right after the bound are stepped over.
const SubtitleCue* firstUsableStartingAfter(const std::vector<SubtitleCue>& cues, double after) {
    // The epsilon passes over cues that share the reference start: after 5.0, another cue at 5.0
    // is skipped and one at 5.5 is found.
    auto it = std::upper_bound(cues.begin(), cues.end(), after + kNextCueEpsilon,
                               [](double t, const SubtitleCue& cue) { return t < cue.start; });
    for (; it != cues.end(); ++it) {
        if (usableAsNext(*it)) return &*it;
    }
    return nullptr;
}

// Unsigned negation written out: 12 (binary 1100) gives 4. This is the number of positions that
// index entry p covers.
std::size_t lowestBit(std::size_t p) {
    return p & (~p + 1);
}

// The current-cue search for a time already known to be a number >= 0.
// Index or not, the answer is the last cue started by then that has not ended.
const SubtitleCue* showingAt(const std::vector<SubtitleCue>& cues, const CueSpanIndex* spans,
                             double seconds) {
    const auto firstAfter =
        std::upper_bound(cues.begin(), cues.end(), seconds,
                         [](double t, const SubtitleCue& cue) { return t < cue.start; });
    // k counts the cues with start <= seconds, so a cue starting exactly now is included.
    const std::size_t k = static_cast<std::size_t>(firstAfter - cues.begin());
    if (spans != nullptr && spans->size() == cues.size()) {
        const std::size_t p = spans->lastEndingAfter(cues, k, seconds);
        return p > 0 ? &cues[p - 1] : nullptr;
    }
    for (std::size_t i = k; i > 0; --i) {
        if (cues[i - 1].end > seconds) return &cues[i - 1];
    }
    return nullptr;
}

std::size_t showingAll(const std::vector<SubtitleCue>& cues, const CueSpanIndex* spans,
                       double seconds, std::vector<const SubtitleCue*>& out, std::size_t most) {
    out.clear();
    // The negated comparison turns away NaN as well as negative times.
    if (!(seconds >= 0.0) || cues.empty() || most == 0) return 0;
    const auto firstAfter =
        std::upper_bound(cues.begin(), cues.end(), seconds,
                         [](double t, const SubtitleCue& cue) { return t < cue.start; });
    const std::size_t k = static_cast<std::size_t>(firstAfter - cues.begin());
    if (spans != nullptr && spans->size() == cues.size()) {
        // From the latest back, each step one search of the index.
        for (std::size_t p = spans->lastEndingAfter(cues, k, seconds); p > 0 && out.size() < most;
             p = spans->lastEndingAfter(cues, p - 1, seconds)) {
            // Searching on with p - 1 as the count leaves out the cue just found, so none is
            // listed twice.
            out.push_back(&cues[p - 1]);
        }
        // Collected latest first, so that the limit drops the earliest starters; reversing
        // restores list order. With A, B, C showing and a limit of 2, C, B becomes B, C.
        std::reverse(out.begin(), out.end());
    } else {
        for (std::size_t i = k; i > 0 && out.size() < most; --i) {
            if (cues[i - 1].end > seconds) out.push_back(&cues[i - 1]);
        }
        std::reverse(out.begin(), out.end());
    }
    return out.size();
}

NextCueInfo pickNext(const std::vector<SubtitleCue>& cues, const CueSpanIndex* spans,
                     double seconds, bool freezeNext) {
    NextCueInfo info;
    if (cues.empty()) return info;
    const SubtitleCue* next = nullptr;
    if (freezeNext) {
        next = firstUsableStartingAfter(cues, seconds);
    } else {
        // Only this branch refuses negative times. With freezeNext, time -2 and a first usable cue
        // at 1 give 3 seconds.
        if (seconds < 0.0) return info;
        const SubtitleCue* showing = showingAt(cues, spans, seconds);
        // In a gap between cues there is no next cue unless freezeNext is set.
        if (showing == nullptr) return info;
        next = firstUsableStartingAfter(cues, showing->start);
    }
    if (next != nullptr) {
        info.cue = next;
        info.secondsUntil = next->start - seconds;
    }
    return info;
}

}  // namespace

CueSpanIndex::CueSpanIndex(const std::vector<SubtitleCue>& cues) : maxEnd_(cues.size()) {
    const std::size_t n = cues.size();
    for (std::size_t i = 0; i < n; ++i) {
        const double end = cues[i].end;
        // A not-a-number end never shows and must not hide the ends around it.
        maxEnd_[i] = std::isnan(end) ? -std::numeric_limits<double>::infinity() : end;
    }
    // Ascending order matters: when p is reached, every smaller range inside its own has been
    // folded in, so one push to the parent suffices. Position 5 feeds 6, and 6 feeds 8.
    for (std::size_t p = 1; p <= n; ++p) {
        const std::size_t parent = p + lowestBit(p);
        if (parent <= n) maxEnd_[parent - 1] = std::max(maxEnd_[parent - 1], maxEnd_[p - 1]);
    }
}

std::size_t CueSpanIndex::lastEndingAfter(const std::vector<SubtitleCue>& cues, std::size_t count,
                                          double seconds) const {
    std::size_t p = std::min({count, maxEnd_.size(), cues.size()});
    // Whole ranges right to left until one holds an end after the time, then
    // down into its parts, rightmost first: O(log^2 n) steps.
    while (p > 0) {
        if (maxEnd_[p - 1] > seconds) {
            // With ends 9, 2, 3, 4 and time 5, p = 4 holds 9 but its own cue ends at 4. Part 1
            // (position 3) holds 3, part 2 (position 2) holds 9, so p becomes 2, then 1, whose cue
            // ends at 9.
            for (;;) {
                if (cues[p - 1].end > seconds) return p;
                const std::size_t low = lowestBit(p);
                std::size_t part = 1;
                while (part < low && !(maxEnd_[p - part - 1] > seconds)) part <<= 1;
                if (part >= low) return 0;  // built from other cues
                p -= part;
            }
        }
        // Nothing in this range ends late enough, so all of it is skipped: from 6 to 4, then to 0.
        p -= lowestBit(p);
    }
    return 0;
}

const SubtitleCue* findCueAt(const std::vector<SubtitleCue>& cues, double seconds) {
    if (!(seconds >= 0.0) || cues.empty()) return nullptr;
    return showingAt(cues, nullptr, seconds);
}

const SubtitleCue* findCueAt(const std::vector<SubtitleCue>& cues, const CueSpanIndex& spans,
                             double seconds) {
    if (!(seconds >= 0.0) || cues.empty()) return nullptr;
    return showingAt(cues, &spans, seconds);
}

std::size_t cuesShowingAt(const std::vector<SubtitleCue>& cues, double seconds,
                          std::vector<const SubtitleCue*>& out, std::size_t most) {
    return showingAll(cues, nullptr, seconds, out, most);
}

std::size_t cuesShowingAt(const std::vector<SubtitleCue>& cues, const CueSpanIndex& spans,
                          double seconds, std::vector<const SubtitleCue*>& out, std::size_t most) {
    return showingAll(cues, &spans, seconds, out, most);
}

const SubtitleCue* findNextCue(const std::vector<SubtitleCue>& cues, const SubtitleCue* current) {
    if (cues.empty()) return nullptr;
    for (const SubtitleCue& cue : cues) {
        if (!usableAsNext(cue)) continue;
        // Compares start times, not positions, so current need not point into this list.
        if (current == nullptr || cue.start > current->start + kNextCueEpsilon) return &cue;
    }
    return nullptr;
}

NextCueInfo pickNextCueInfo(const std::vector<SubtitleCue>& cues, double seconds, bool freezeNext) {
    return pickNext(cues, nullptr, seconds, freezeNext);
}

NextCueInfo pickNextCueInfo(const std::vector<SubtitleCue>& cues, const CueSpanIndex& spans,
                            double seconds, bool freezeNext) {
    return pickNext(cues, &spans, seconds, freezeNext);
}

std::string formatCountdown(double seconds) {
    try {
        if (std::isnan(seconds) || std::isinf(seconds) || seconds > 1000000.0) return {};
        // Rounding up keeps 0.2 at 1, so 0 appears only once the time is reached; negative values
        // also give 0.
        double whole = std::ceil(seconds < 0.0 ? 0.0 : seconds);
        if (whole > 9999.0) whole = 9999.0;
        return std::to_string(static_cast<int>(whole)) + "\u0441";
    } catch (...) {
        return {};
    }
}
