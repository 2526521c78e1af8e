#pragma once
// Cue lists for the overlay builder's tests: start, end and text of each, in
// list order.

#include <initializer_list>
#include <tuple>
#include <vector>

#include "subtitles/subtitle_cue.h"

namespace testcues {

inline std::vector<SubtitleCue> cues(
    std::initializer_list<std::tuple<double, double, const char*>> list) {
    std::vector<SubtitleCue> out;
    for (const auto& [start, end, text] : list) {
        SubtitleCue c;
        c.start = start;
        c.end = end;
        c.text = text;
        c.index = out.size();
        out.push_back(c);
    }
    return out;
}

}  // namespace testcues
