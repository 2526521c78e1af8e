#pragma once
// Subtitles from the project's regions: every named region is a cue showing
// its name from its start to its end. Read on REAPER's main thread, at most
// every 501 ms (process-wide), shared by all instances.
//
// Callers: the bridge's region poll and the companion, both on REAPER's main
// thread only (the process-wide cache is unlocked); never the video thread,
// which reads the bridge's snapshot instead. Results are returned by value and
// owned by the caller. Outside REAPER (no host lookup installed, see
// base/host_api.h) or when the host lacks the region functions, every
// function here answers empty: "no regions" and "no host" look the same.

#include <vector>

#include "host/export.h"
#include "subtitles/subtitle_cue.h"

struct SubtitleRegionSpan {
    double start = 0.0;
    double end = 0.0;
};

// The named regions as cues, sorted by start; texts are the names unchanged.
QM_EXPORT std::vector<SubtitleCue> subtitleRegionCues();
// The spans cut to [from, to]; empty when to is not after from.
QM_EXPORT std::vector<SubtitleRegionSpan> clampRegionSpans(
    const std::vector<SubtitleRegionSpan>& spans, double from, double to);
QM_EXPORT std::vector<SubtitleRegionSpan> subtitleRegionSpans(double from, double to);
QM_EXPORT std::vector<SubtitleRegionSpan> subtitleRegionsAt(double time);
// Writes -1 (no next region) through nextStart when it is not null.
QM_EXPORT std::vector<SubtitleRegionSpan> subtitleRegionsAfter(double time, double* nextStart);

constexpr long long kRegionPollIntervalMs = 501;
