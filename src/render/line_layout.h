#pragma once
// Cue text to display lines: hard breaks first, then word wrapping to a width
// in pixels as the raster measures it. Both cap the number of lines.

#include <cstddef>
#include <string>
#include <vector>

#include "subtitles/subtitle_cue.h"

class ISubtitleRaster;

// A display line with its styled stretches (over its own bytes).
struct StyledSubtitleLine {
    std::string text;
    std::vector<StyleSpan> spans;
};

// Lines at "\N", "\n" and line feeds, trimmed of space, tab and carriage
// return, empty ones dropped; when there are more than maxLines, the last
// maxLines are kept.
std::vector<std::string> splitSubtitleLines(const std::string& text, std::size_t maxLines);

// The same lines, but the first maxLines of them, for a block drawn from its
// top; `found` gets how many the whole text has.
std::vector<std::string> firstSubtitleLines(const std::string& text, std::size_t maxLines,
                                            std::size_t& found);
// The same with each line's share of the text's spans.
std::vector<StyledSubtitleLine> firstStyledSubtitleLines(const std::string& text,
                                                         const std::vector<StyleSpan>& spans,
                                                         std::size_t maxLines, std::size_t& found);

// Word-wraps each line at spaces to at most maxWidthPx (a width of -1 from the
// raster counts as fitting); words wider than a line are cut between UTF-8
// characters. Stops as soon as maxLines lines are out. `textLeft`, when given,
// tells whether text was left out: by that stop, or past the characters that
// the lines still free could show were none narrower than an eighth of the
// font size. No lines, width or font size wrap nothing and report nothing.
std::vector<std::string> wrapSubtitleLines(const std::vector<std::string>& lines, int maxWidthPx,
                                           ISubtitleRaster& raster, int fontPx,
                                           std::size_t maxLines, bool* textLeft = nullptr);
// The same for styled lines: measured with their styles, each piece keeping
// its share of them (a space between words keeps the style it had).
std::vector<StyledSubtitleLine> wrapStyledSubtitleLines(
    const std::vector<StyledSubtitleLine>& lines, int maxWidthPx, ISubtitleRaster& raster,
    int fontPx, std::size_t maxLines, bool* textLeft = nullptr);
