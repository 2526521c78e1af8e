#pragma once
// One subtitle: a time span and the text shown during it. Lists of cues are
// held by value, sorted by start once loaded; the receiver owns them.

#include <cstdint>
#include <string>
#include <vector>

struct SubtitleCue {
    double start = 0.0;       // seconds on the file's own time line (project time for region cues)
    double end = 0.0;         // seconds, greater than start
    std::string text;         // UTF-8, lines joined by '\n', trimmed, markup removed
    std::string actor;        // speaker: ASS Name/Actor column, WebVTT <v Name>; else empty
    std::uint64_t index = 0;  // ordinal among accepted cues of the source, in source order
};

using SubtitleCueList = std::vector<SubtitleCue>;
