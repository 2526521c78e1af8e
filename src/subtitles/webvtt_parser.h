#pragma once
// WebVTT text (already UTF-8) to cues in file order, unsorted. Blocks are
// collected as the W3C parser collects them (see scanWebVtt); the header,
// NOTE, STYLE and REGION blocks give no cue; cue settings after the times are
// ignored. The speaker of a cue's first <v Name> voice tag becomes its actor.
// Never throws.

#include <string>
#include <string_view>

#include "subtitles/subtitle_cue.h"

// Whether decoded text is WebVTT: it starts with "WEBVTT".
bool looksLikeWebVtt(std::string_view text);

std::vector<SubtitleCue> parseWebVtt(const std::string& text);
