#pragma once
// Which cue shows at a time, which comes next, and the countdown text. Pure
// functions over a list sorted by start; returned pointers point into the
// caller's list and stay valid while it is unchanged. Run once per frame.

#include <string>

#include "subtitles/subtitle_cue.h"

struct NextCueInfo {
    const SubtitleCue* cue = nullptr;
    double secondsUntil = 0.0;  // from the asked time to cue->start; 0 without a cue
};

// A next cue must start more than this after the reference time.
constexpr double kNextCueEpsilon = 1e-9;
// How many cues back the current-cue search looks.
constexpr std::size_t kCueLookBack = 65;

// The cue showing at `seconds` (start inclusive, end exclusive); among
// overlapping cues the one that started last wins.
const SubtitleCue* findCueAt(const std::vector<SubtitleCue>& cues, double seconds);
// The first usable cue starting after `current` (the first usable cue when null).
const SubtitleCue* findNextCue(const std::vector<SubtitleCue>& cues, const SubtitleCue* current);
NextCueInfo pickNextCueInfo(const std::vector<SubtitleCue>& cues, double seconds, bool freezeNext);
// "<n>с" with n the whole seconds rounded up, 0..9999; empty for NaN,
// infinities and anything above 1,000,000.
std::string formatCountdown(double seconds);
