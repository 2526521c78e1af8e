#include "subtitles/srt_parser.h"

#include "subtitles/cue_scan.h"
#include "subtitles/text_helpers.h"

namespace subs {

bool readValidTimingLine(std::string_view line, TimeStyle style, double& start, double& end) {
    constexpr std::string_view kArrow = "-->";
    const std::size_t arrow = line.find(kArrow);
    if (arrow == std::string_view::npos) return false;
    start = parseTimestampView(line.substr(0, arrow), style);
    std::string_view after = trimView(line.substr(arrow + kArrow.size()));
    const std::size_t blank = after.find_first_of(" \t");
    if (blank != std::string_view::npos) after = after.substr(0, blank);
    end = parseTimestampView(after, style);
    return start >= 0 && end >= 0 && end > start;
}

bool finishMarkupCue(ScannedCue& scanned, const InlineStyles& styles, const GatheredText& got,
                     std::string_view timingLineEnd, double start, double end, std::uint8_t anchor,
                     std::size_t& index) {
    std::string& cueText = scanned.cue.text;
    const std::string_view trimmed = trimView(cueText);
    if (got.lines == 0 || isInvisibleText(trimmed)) return false;
    const std::size_t lead = static_cast<std::size_t>(trimmed.data() - cueText.data());
    if (trimmed.size() != cueText.size()) cueText = std::string(trimmed);
    styles.toSpans(cueText, lead, scanned.cue.styles);
    scanned.cue.placement = CuePlacement{};
    scanned.cue.placement.anchor = styles.anchor != 0 ? styles.anchor : anchor;
    scanned.cue.start = start;
    scanned.cue.end = end;
    scanned.cue.index = index++;
    scanned.textBegin = got.textBegin;
    scanned.textEnd = got.textEnd;
    scanned.lineEnd = !got.firstLineEnd.empty() ? got.firstLineEnd
                      : !timingLineEnd.empty()  ? timingLineEnd
                                                : std::string_view("\n");
    return true;
}

namespace {

// A number, as the time reader sees one, on each side of the arrow: times
// that are not valid still count, so that a cue with them is not taken for
// text, while prose with an arrow in it does not.
bool shapedLikeTimingLine(std::string_view line) {
    constexpr std::string_view kArrow = "-->";
    const std::size_t arrow = line.find(kArrow);
    return arrow != std::string_view::npos && startsWithNumber(line.substr(0, arrow)) &&
           startsWithNumber(line.substr(arrow + kArrow.size()));
}

// The next line that is not blank, false at the end of the text.
bool nextFilledLine(LineCursor& cursor, std::string_view& line) {
    while (cursor.next(line)) {
        if (!trimView(line).empty()) return true;
    }
    return false;
}

// Whether what follows a blank line inside a cue starts another cue: a
// timing line, or an index line above one (blank lines between them, as
// double-spaced files have, allowed). Anything else is more of the cue's text.
bool blankEndsCue(LineCursor after) {
    std::string_view line;
    if (!nextFilledLine(after, line) || shapedLikeTimingLine(line)) return true;
    return isWholeNumber(trimView(line)) && nextFilledLine(after, line) &&
           shapedLikeTimingLine(line);
}

// The text lines below a timing line, into cueText with their styles. Text
// runs to a blank line that another cue follows, or to the next valid timing
// line when a file leaves out the blank line; that line is then in `line`
// for the caller to look at again. Blank lines inside the text are dropped.
// Answers whether a line is in hand.
bool gatherCueText(std::string_view text, LineCursor& cursor, std::string_view& line,
                   std::string& cueText, InlineStyles& styles, GatheredText& got) {
    // Where the text stood before its last line, to give back an index line.
    std::size_t sizeBeforeLast = 0;
    std::size_t endBeforeLast = 0;
    bool lastIsNumber = false;
    bool insideBlankRun = false;
    bool haveLine;
    while ((haveLine = cursor.next(line))) {
        const std::string_view trimmed = trimView(line);
        if (trimmed.empty()) {
            // One look ahead per run of blank lines keeps this linear.
            if (!insideBlankRun && blankEndsCue(cursor)) break;
            insideBlankRun = true;
            continue;
        }
        insideBlankRun = false;
        double nextStart = 0;
        double nextEnd = 0;
        if (readValidTimingLine(line, TimeStyle::kSubRip, nextStart, nextEnd)) {
            if (lastIsNumber) {  // the next cue's index line
                cueText.resize(sizeBeforeLast);
                styles.trimmed(sizeBeforeLast, 0, sizeBeforeLast);
                got.textEnd = endBeforeLast;
                --got.lines;
            }
            break;
        }
        const std::size_t offset = static_cast<std::size_t>(line.data() - text.data());
        if (got.lines == 0) {
            got.textBegin = offset;
            got.firstLineEnd = cursor.lineEnd();
        }
        sizeBeforeLast = cueText.size();
        endBeforeLast = got.textEnd;
        lastIsNumber = isWholeNumber(trimmed);
        if (got.lines > 0) cueText.push_back('\n');
        appendCleanMarkupText(line, true, cueText, nullptr, &styles);
        got.textEnd = offset + line.size();
        ++got.lines;
    }
    return haveLine;
}

}  // namespace

void scanSubRip(std::string_view text, const CueVisitor& visit) {
    LineCursor cursor(text);
    std::string_view line;
    bool haveLine = cursor.next(line);
    std::size_t index = 0;
    ScannedCue scanned;
    InlineStyles styles;
    while (haveLine) {
        double start = -1.0;
        double end = -1.0;
        if (!readValidTimingLine(line, TimeStyle::kSubRip, start, end)) {
            haveLine = cursor.next(line);
            continue;
        }
        const std::string_view timingLineEnd = cursor.lineEnd();
        std::string& cueText = scanned.cue.text;
        cueText.clear();
        scanned.cue.actor.clear();
        styles.reset();
        GatheredText got;
        haveLine = gatherCueText(text, cursor, line, cueText, styles, got);
        if (!finishMarkupCue(scanned, styles, got, timingLineEnd, start, end, 2, index)) continue;
        if (!visit(scanned)) return;
    }
}

}  // namespace subs

std::vector<SubtitleCue> parseSrt(const std::string& text) {
    std::vector<SubtitleCue> cues;
    try {
        subs::scanSubRip(text, [&](subs::ScannedCue& scanned) {
            cues.push_back(std::move(scanned.cue));
            return true;
        });
    } catch (...) {
        // A failure part way drops the cues already gathered, so callers get the whole list or
        // none.
        cues.clear();
    }
    return cues;
}
