#pragma once
// Advanced SubStation: recognition and dialogue events to cues, keeping the
// speaking character as the cue's actor, and the placement and inline styles
// that the line's overrides and its style say. Text is UTF-8. Never throws.

#include <cstddef>
#include <string>

#include "host/export.h"
#include "subtitles/subtitle_cue.h"

// The window the loader and the write-back look at.
constexpr std::size_t kAssSniffWindow = 4096;

// Whether the first windowBytes of text contain "[Events]", or both
// "Dialogue:" and "Format:". Case-sensitive, anywhere in the window.
bool looksLikeAss(const std::string& text, std::size_t windowBytes);

// Dialogue events of the events section in file order, unsorted.
QM_EXPORT std::vector<SubtitleCue> parseAssDialogue(const std::string& text);

namespace subs {
// Whether a trimmed section header line starts the events section.
bool isEventsHeader(std::string_view trimmedLine);
}  // namespace subs
