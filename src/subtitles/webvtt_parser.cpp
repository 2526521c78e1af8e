/*
 * Reads WebVTT text in one forward pass of a line cursor and hands each finished cue to a visitor,
 * which can stop the scan by returning false. A single cue object is reused between visits, so its
 * text and actor are cleared before it is filled again. Each visit also carries the cue's byte
 * span in the source text and a line end, which lets a caller replace the text in place.
 */
#include "subtitles/webvtt_parser.h"

#include "subtitles/cue_scan.h"
#include "subtitles/text_helpers.h"

namespace {

// A block whose first line is this keyword alone or followed by a blank.
bool startsBlock(std::string_view line, std::string_view keyword) {
    // The character after the keyword matters: "NOTES" is not a NOTE block and can still serve as
    // a cue identifier.
    return line.substr(0, keyword.size()) == keyword &&
           (line.size() == keyword.size() || line[keyword.size()] == ' ' ||
            line[keyword.size()] == '\t');
}

bool isSkippedBlock(std::string_view firstLine) {
    return startsBlock(firstLine, "WEBVTT") || startsBlock(firstLine, "NOTE") ||
           startsBlock(firstLine, "STYLE") || startsBlock(firstLine, "REGION");
}

}  // namespace

bool looksLikeWebVtt(std::string_view text) {
    return text.substr(0, 6) == "WEBVTT";
}

namespace subs {

void scanWebVtt(std::string_view text, const CueVisitor& visit) {
    LineCursor cursor(text);
    std::string_view line;
    std::size_t index = 0;
    ScannedCue scanned;
    bool haveLine = cursor.next(line);
    auto skipBlock = [&] {
        while (haveLine && !trimView(line).empty()) haveLine = cursor.next(line);
    };
    while (haveLine) {
        if (trimView(line).empty()) {
            haveLine = cursor.next(line);
            continue;
        }
        if (isSkippedBlock(line)) {
            skipBlock();
            continue;
        }
        double start = -1.0;
        double end = -1.0;
        if (line.find("-->") == std::string_view::npos) {
            // A cue identifier; the timing line must follow it.
            haveLine = cursor.next(line);
            // An identifier with nothing under it gives no cue; the top of the loop steps over the
            // blank line or ends the scan.
            if (!haveLine || trimView(line).empty()) continue;
        }
        if (!readValidTimingLine(line, start, end)) {
            skipBlock();
            continue;
        }
        // Taken now because the next call to the cursor replaces its line end.
        const std::string_view timingLineEnd = cursor.lineEnd();
        std::string& cueText = scanned.cue.text;
        cueText.clear();
        scanned.cue.actor.clear();
        std::size_t lines = 0;
        std::size_t textBegin = 0;
        std::size_t textEnd = 0;
        std::string_view firstLineEnd;
        while ((haveLine = cursor.next(line)) && !trimView(line).empty()) {
            // Lines are views into text, so the pointer difference is a byte offset in it.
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
        }
        const std::string_view trimmed = trimView(cueText);
        // A cue whose markup cleans to nothing is dropped before index is raised, so indexes count
        // visited cues alone.
        if (lines == 0 || trimmed.empty()) continue;
        // Lines that clean to nothing leave stray newlines: "<i>" above "Hi" gives "\nHi", stored
        // as "Hi". The temporary string is needed because trimmed views cueText itself.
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
            // Moving the cue out is fine, as the scan clears or sets its fields again before the
            // next visit.
            cues.push_back(std::move(scanned.cue));
            return true;
        });
    } catch (...) {
        cues.clear();
    }
    return cues;
}
