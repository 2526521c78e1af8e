/*
 * Finds the showing and the upcoming cue in a list sorted by start, and words the countdown.
 * showingAt does a binary search and then a short walk back, while firstUsableStartingAfter scans
 * from the front. pickNextCueInfo combines the two, and formatCountdown turns a number of seconds
 * such as its secondsUntil into text.
 */
#include "subtitles/cue_lookup.h"

#include <algorithm>
#include <cmath>

namespace {

bool usableAsNext(const SubtitleCue& cue) {
    return cue.end > cue.start && !cue.text.empty();
}

const SubtitleCue* firstUsableStartingAfter(const std::vector<SubtitleCue>& cues, double after) {
    for (const SubtitleCue& cue : cues) {
        if (usableAsNext(cue) && cue.start > after + kNextCueEpsilon) return &cue;
    }
    return nullptr;
}

// The current-cue search for a time already known to be a number >= 0.
const SubtitleCue* showingAt(const std::vector<SubtitleCue>& cues, double seconds) {
    const auto firstAfter =
        std::upper_bound(cues.begin(), cues.end(), seconds,
                         [](double t, const SubtitleCue& cue) { return t < cue.start; });
    const std::size_t k = static_cast<std::size_t>(firstAfter - cues.begin());
    const std::size_t steps = std::min(k, kCueLookBack);
    // Walks back from the latest start, so the newest overlapping cue wins. With cues 0-10 and
    // 2-3, time 5 gives k = 2, passes over the second cue and returns the first.
    for (std::size_t i = 1; i <= steps; ++i) {
        const SubtitleCue& cue = cues[k - i];
        if (cue.end > seconds) return &cue;
    }
    return nullptr;
}

}  // namespace

const SubtitleCue* findCueAt(const std::vector<SubtitleCue>& cues, double seconds) {
    // The negated test refuses NaN as well as negative times.
    if (!(seconds >= 0.0) || cues.empty()) return nullptr;
    return showingAt(cues, seconds);
}

const SubtitleCue* findNextCue(const std::vector<SubtitleCue>& cues, const SubtitleCue* current) {
    if (cues.empty()) return nullptr;
    for (const SubtitleCue& cue : cues) {
        if (!usableAsNext(cue)) continue;
        if (current == nullptr || cue.start > current->start + kNextCueEpsilon) return &cue;
    }
    return nullptr;
}

NextCueInfo pickNextCueInfo(const std::vector<SubtitleCue>& cues, double seconds, bool freezeNext) {
    NextCueInfo info;
    if (cues.empty()) return info;
    const SubtitleCue* next = nullptr;
    // When frozen, the reference is the asked time, so a gap between cues still has a next cue;
    // otherwise it is the showing cue's start, and a gap gives none.
    if (freezeNext) {
        next = firstUsableStartingAfter(cues, seconds);
    } else {
        if (seconds < 0.0) return info;
        const SubtitleCue* showing = showingAt(cues, seconds);
        if (showing == nullptr) return info;
        next = firstUsableStartingAfter(cues, showing->start);
    }
    if (next != nullptr) {
        info.cue = next;
        info.secondsUntil = next->start - seconds;
    }
    return info;
}

std::string formatCountdown(double seconds) {
    try {
        if (std::isnan(seconds) || std::isinf(seconds) || seconds > 1000000.0) return {};
        // 2.1 becomes 3, and a negative time counts as 0.
        double whole = std::ceil(seconds < 0.0 ? 0.0 : seconds);
        if (whole > 9999.0) whole = 9999.0;
        return std::to_string(static_cast<int>(whole)) + "\u0441";
    } catch (...) {
        return {};
    }
}
