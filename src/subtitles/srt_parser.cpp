#include "subtitles/srt_parser.h"

#include "subtitles/text_helpers.h"

namespace {

constexpr std::string_view kArrow = "-->";

// Times of a timing line: start before the first arrow; end after it, trimmed
// and cut at its first space (drops "X1:100 X2:600" position data).
bool readTimingLine(std::string_view line, double& start, double& end) {
    const std::size_t arrow = line.find(kArrow);
    if (arrow == std::string_view::npos) return false;
    start = subs::parseTimestampView(line.substr(0, arrow));
    std::string_view after = subs::trimView(line.substr(arrow + kArrow.size()));
    const std::size_t space = after.find(' ');
    if (space != std::string_view::npos) after = after.substr(0, space);
    end = subs::parseTimestampView(after);
    return true;
}

}  // namespace

std::vector<SubtitleCue> parseSrt(const std::string& text) {
    std::vector<SubtitleCue> cues;
    try {
        subs::LineCursor cursor(text);
        std::string_view line;
        bool haveLine = cursor.next(line);
        while (haveLine) {
            double start = -1.0;
            double end = -1.0;
            if (!readTimingLine(line, start, end) || start < 0 || end < 0 || !(end > start)) {
                haveLine = cursor.next(line);
                continue;
            }
            std::string cueText;
            // Text runs to the first blank line, which is then looked at again
            // as an ordinary line (it holds no arrow, so it is passed over).
            while ((haveLine = cursor.next(line))) {
                if (subs::trimView(line).empty()) break;
                if (!cueText.empty()) cueText.push_back('\n');
                subs::appendCleanAssText(line, cueText);
            }
            const std::string_view trimmed = subs::trimView(cueText);
            if (trimmed.empty()) continue;
            SubtitleCue cue;
            cue.start = start;
            cue.end = end;
            cue.text.assign(trimmed);
            cue.index = cues.size();
            cues.push_back(std::move(cue));
        }
    } catch (...) {
        cues.clear();
    }
    return cues;
}
