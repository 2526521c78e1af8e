#pragma once
// SubRip text (already UTF-8) to cues in file order, unsorted. Never throws:
// malformed blocks are skipped, an allocation failure gives an empty list.

#include <string>

#include "host/export.h"
#include "subtitles/subtitle_cue.h"

QM_EXPORT std::vector<SubtitleCue> parseSrt(const std::string& text);
