#pragma once
// WebVTT text (already UTF-8) to cues in file order, unsorted. Blocks are
// collected as the W3C parser collects them (see scanWebVtt); the header,
// NOTE, STYLE and REGION blocks give no cue; of the cue settings after the
// times only line:0 (the top line) is read. The speaker of a cue's first
// <v Name> voice tag becomes its actor; <i> <b> <u> <s> become style spans
// and a leading {\anN} the anchor. Never throws.

#include <string>
#include <string_view>

#include "subtitles/subtitle_cue.h"

// Whether decoded text is WebVTT: it starts with "WEBVTT".
bool looksLikeWebVtt(std::string_view text);

std::vector<SubtitleCue> parseWebVtt(const std::string& text);
