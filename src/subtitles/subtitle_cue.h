#pragma once
// One subtitle: a time span and the text shown during it. Lists of cues are
// held by value, sorted by start once loaded; the receiver owns them.

#include <cstdint>
#include <string>
#include <vector>

// How a stretch of a cue's text is drawn; bits, any mix.
enum StyleFlag : std::uint8_t {
    kStyleItalic = 1,
    kStyleBold = 2,
    kStyleUnderline = 4,
    kStyleStrike = 8,
};

// A stretch of `SubtitleCue::text` drawn with `flags`: bytes [begin, end), on
// character boundaries, begin < end. A cue's spans are sorted, do not
// overlap and never carry flags 0; text outside every span is plain. A span
// may cross a line feed.
struct StyleSpan {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    std::uint8_t flags = 0;

    bool operator==(const StyleSpan& o) const {
        return begin == o.begin && end == o.end && flags == o.flags;
    }
};

// Where the script puts a cue. The anchor counts as on a numeric keypad: 1,
// 2, 3 bottom left, centre, right; 4, 5, 6 the middle; 7, 8, 9 the top.
struct CuePlacement {
    std::uint8_t anchor = 2;
    // An explicit point (ASS \pos, or \move's start) for the anchor, in the
    // script's own pixels of playResX x playResY.
    bool hasPos = false;
    double posX = 0.0;
    double posY = 0.0;
    double playResX = 384.0;
    double playResY = 288.0;

    bool isDefault() const { return anchor == 2 && !hasPos; }
};

struct SubtitleCue {
    double start = 0.0;       // seconds on the file's own time line (project time for region cues)
    double end = 0.0;         // seconds, greater than start
    std::string text;         // UTF-8, lines joined by '\n', trimmed, markup removed
    std::string actor;        // speaker: ASS Name/Actor column, WebVTT <v Name>; else empty
    std::uint64_t index = 0;  // ordinal among accepted cues of the source, in source order
    std::vector<StyleSpan> styles;  // over `text`; empty for plain text
    CuePlacement placement;
};

using SubtitleCueList = std::vector<SubtitleCue>;
