#pragma once
// A cue's text with its style spans written in, for tables of expected
// results: "Hello [i:world]", flags as letters i b u s, in that order.

#include <string>

#include "subtitles/subtitle_cue.h"

inline std::string styledText(const SubtitleCue& cue) {
    std::string out;
    std::size_t at = 0;
    for (const StyleSpan& span : cue.styles) {
        if (span.begin < at || span.end > cue.text.size() || span.begin >= span.end) {
            return "invalid span in '" + cue.text + "'";
        }
        out.append(cue.text, at, span.begin - at);
        out += '[';
        if (span.flags & kStyleItalic) out += 'i';
        if (span.flags & kStyleBold) out += 'b';
        if (span.flags & kStyleUnderline) out += 'u';
        if (span.flags & kStyleStrike) out += 's';
        out += ':';
        out.append(cue.text, span.begin, span.end - span.begin);
        out += ']';
        at = span.end;
    }
    out.append(cue.text, at, std::string::npos);
    return out;
}
