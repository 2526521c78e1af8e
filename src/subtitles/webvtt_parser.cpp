#include "subtitles/webvtt_parser.h"

#include "subtitles/cue_scan.h"
#include "subtitles/text_helpers.h"

bool looksLikeWebVtt(std::string_view text) {
    return text.substr(0, 6) == "WEBVTT";
}

namespace subs {

// Blocks as the W3C parser collects them: a block runs to an empty line (a
// line of blanks is not one); a line with an arrow is the block's timing
// line when it is the first line, or the second after an identifier, and
// otherwise ends the block and starts the next. The header (the lines after
// the signature line) has no timing line: its first arrow ends it. NOTE,
// STYLE and REGION blocks are blocks like any other: without a timing line
// they give no cue.
void scanWebVtt(std::string_view text, const CueVisitor& visit) {
    LineCursor cursor(text);
    std::string_view line;
    if (!cursor.next(line)) return;  // the signature line
    auto hasArrow = [](std::string_view l) { return l.find("-->") != std::string_view::npos; };
    auto isBlank = [](std::string_view l) { return l.empty(); };
    // A line read but not yet used: it starts the next block.
    bool pending = false;
    while ((pending = cursor.next(line)) && !isBlank(line) && !hasArrow(line)) {
    }
    std::size_t index = 0;
    ScannedCue scanned;
    while (true) {
        while (!pending || isBlank(line)) {
            if (!(pending = cursor.next(line))) return;
        }
        pending = false;
        std::size_t lineCount = 0;
        bool seenArrow = false;
        bool haveCue = false;
        double start = -1.0;
        double end = -1.0;
        std::string_view timingLineEnd;
        std::string& cueText = scanned.cue.text;
        cueText.clear();
        scanned.cue.actor.clear();
        std::size_t lines = 0;
        std::size_t textBegin = 0;
        std::size_t textEnd = 0;
        std::string_view firstLineEnd;
        do {
            ++lineCount;
            if (hasArrow(line)) {
                if (lineCount == 1 || (lineCount == 2 && !seenArrow)) {
                    seenArrow = true;
                    haveCue = readValidTimingLine(line, TimeStyle::kPlain, start, end);
                    timingLineEnd = cursor.lineEnd();
                    continue;
                }
                pending = true;
                break;
            }
            if (isBlank(line)) break;
            if (!haveCue) continue;  // an identifier, or a block without a cue
            const std::size_t offset = static_cast<std::size_t>(line.data() - text.data());
            if (lines == 0) {
                textBegin = offset;
                firstLineEnd = cursor.lineEnd();
            } else {
                cueText.push_back('\n');
            }
            appendCleanMarkupText(line, false, cueText, &scanned.cue.actor);
            textEnd = offset + line.size();
            ++lines;
        } while (cursor.next(line));
        if (!haveCue) continue;
        const std::string_view trimmed = trimView(cueText);
        if (lines == 0 || isInvisibleText(trimmed)) continue;
        if (trimmed.size() != cueText.size()) cueText = std::string(trimmed);
        scanned.cue.start = start;
        scanned.cue.end = end;
        scanned.cue.index = index++;
        scanned.textBegin = textBegin;
        scanned.textEnd = textEnd;
        scanned.lineEnd = !firstLineEnd.empty()    ? firstLineEnd
                          : !timingLineEnd.empty() ? timingLineEnd
                                                   : std::string_view("\n");
        if (!visit(scanned)) return;
    }
}

}  // namespace subs

std::vector<SubtitleCue> parseWebVtt(const std::string& text) {
    std::vector<SubtitleCue> cues;
    try {
        subs::scanWebVtt(text, [&](subs::ScannedCue& scanned) {
            cues.push_back(std::move(scanned.cue));
            return true;
        });
    } catch (...) {
        cues.clear();
    }
    return cues;
}
