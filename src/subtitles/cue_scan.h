#pragma once
// The parsers' walk over decoded text, shared by parsing and the cue-text
// write-back so that both count exactly the same cues. Internal to the
// subtitle code. Text is UTF-8; offsets are bytes into the scanned text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "subtitles/subtitle_cue.h"
#include "subtitles/text_helpers.h"

namespace subs {

struct ScannedCue {
    SubtitleCue cue;            // index: ordinal among the accepted cues
    std::size_t textBegin = 0;  // the bytes that hold the cue's text,
    std::size_t textEnd = 0;    // without the last line's line end
    std::string_view lineEnd;   // the line end the cue's own lines use ("\n" when none)
};

// Called once per accepted cue in file order; false stops the walk. The cue
// may be moved from.
using CueVisitor = std::function<bool(ScannedCue&)>;

void scanSubRip(std::string_view text, const CueVisitor& visit);
void scanWebVtt(std::string_view text, const CueVisitor& visit);
void scanAssDialogue(std::string_view text, const CueVisitor& visit);

// The times of a SubRip or WebVTT timing line: start before the first arrow;
// end after it, trimmed and cut at its first space or tab (drops position data
// and cue settings). False when the line has no arrow or a time is not valid
// (negative, not finite, or the end not after the start).
bool readValidTimingLine(std::string_view line, TimeStyle style, double& start, double& end);

// Where a SubRip or WebVTT cue's text stands in the file, as gathered below
// its timing line.
struct GatheredText {
    std::size_t lines = 0;
    std::size_t textBegin = 0;
    std::size_t textEnd = 0;
    std::string_view firstLineEnd;
};

// A SubRip or WebVTT cue whose text (in scanned.cue.text) and styles were
// gathered, made whole: trimmed with its styles, placed (`anchor` unless its
// text chose one), timed, numbered from `index`, and its place in the file
// set. False, with nothing numbered, when it shows nothing: no cue.
bool finishMarkupCue(ScannedCue& scanned, const InlineStyles& styles, const GatheredText& got,
                     std::string_view timingLineEnd, double start, double end, std::uint8_t anchor,
                     std::size_t& index);

}  // namespace subs
