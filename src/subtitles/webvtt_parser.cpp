#include "subtitles/webvtt_parser.h"

#include "subtitles/cue_scan.h"
#include "subtitles/text_helpers.h"

bool looksLikeWebVtt(std::string_view text) {
    return text.substr(0, 6) == "WEBVTT";
}

namespace subs {
namespace {

// Whether the cue settings after a timing line's end time put the cue on
// the top line: "line:0" or "line:0%", with or without an alignment after a
// comma. Other settings do not move it.
bool settingsPlaceAtTop(std::string_view timingLine) {
    const std::size_t arrow = timingLine.find("-->");
    std::string_view rest = trimView(timingLine.substr(arrow + 3));
    const std::size_t blank = rest.find_first_of(" \t");
    if (blank == std::string_view::npos) return false;
    rest = rest.substr(blank);
    bool top = false;
    while (true) {
        const std::size_t b = rest.find_first_not_of(" \t");
        if (b == std::string_view::npos) break;
        rest = rest.substr(b);
        const std::size_t e = std::min(rest.find_first_of(" \t"), rest.size());
        const std::string_view setting = rest.substr(0, e);
        rest = rest.substr(e);
        if (setting.substr(0, 5) != "line:") continue;
        std::string_view value = setting.substr(5);
        value = value.substr(0, value.find(','));
        // Any spelling of zero, in lines or per cent ("0", "00", "0.0%"); the
        // last line setting counts.
        if (!value.empty() && value.back() == '%') value.remove_suffix(1);
        top = !value.empty() && value.find_first_not_of("0.") == std::string_view::npos &&
              value.find_first_of('0') != std::string_view::npos;
    }
    return top;
}

// A "{\anN}" that starts a cue's first text, as SubRip writers put it:
// removed from the line, its anchor kept.
std::string_view takeLeadingAnchor(std::string_view line, std::uint8_t& anchor) {
    const std::string_view rest = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
    if (rest.size() >= 6 && rest.substr(0, 4) == "{\\an" && rest[4] >= '1' && rest[4] <= '9' &&
        rest[5] == '}') {
        anchor = static_cast<std::uint8_t>(rest[4] - '0');
        return rest.substr(6);
    }
    return line;
}

}  // namespace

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
    InlineStyles styles;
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
        styles.reset();
        bool top = false;
        GatheredText got;
        do {
            ++lineCount;
            if (hasArrow(line)) {
                if (lineCount == 1 || (lineCount == 2 && !seenArrow)) {
                    seenArrow = true;
                    haveCue = readValidTimingLine(line, TimeStyle::kPlain, start, end);
                    top = haveCue && settingsPlaceAtTop(line);
                    timingLineEnd = cursor.lineEnd();
                    continue;
                }
                pending = true;
                break;
            }
            if (isBlank(line)) break;
            if (!haveCue) continue;  // an identifier, or a block without a cue
            const std::size_t offset = static_cast<std::size_t>(line.data() - text.data());
            if (got.lines == 0) {
                got.textBegin = offset;
                got.firstLineEnd = cursor.lineEnd();
            } else {
                cueText.push_back('\n');
            }
            if (styles.anchor == 0 && trimView(cueText).empty()) {
                line = takeLeadingAnchor(line, styles.anchor);
            }
            appendCleanMarkupText(line, false, cueText, &scanned.cue.actor, &styles);
            got.textEnd = offset + line.size();
            ++got.lines;
        } while (cursor.next(line));
        if (!haveCue) continue;
        if (!finishMarkupCue(scanned, styles, got, timingLineEnd, start, end, top ? 8 : 2, index)) {
            continue;
        }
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
