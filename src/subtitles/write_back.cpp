/*
 * Replaces the text of one cue in a subtitle file and copies the bytes before and after it
 * unchanged. Both entry points hand a decoded text to edit(), which screens the new text, finds
 * the cue by its index and splices in the encoded replacement. They then parse the result again
 * and give it out only if no other cue changed. A refusal at any step yields no partial output.
 */
#include "subtitles/write_back.h"

#include <vector>

#include "subtitles/cue_scan.h"
#include "subtitles/decode.h"
#include "subtitles/text_helpers.h"

namespace {

// begin and end are offsets into the decoded text, not the file's bytes; edit() maps them through
// sourceOffsetOf before cutting. lineEnd is a copy, so it can be used once the scan is over.
struct Target {
    bool found = false;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string lineEnd;
};

Target findCue(const std::string& text, SubtitleFormat format, unsigned long index) {
    Target target;
    const subs::CueVisitor visit = [&](subs::ScannedCue& scanned) {
        // Returning true moves the scan on to the next cue; false stops it at the match.
        if (scanned.cue.index != index) return true;
        target.found = true;
        target.begin = scanned.textBegin;
        target.end = scanned.textEnd;
        target.lineEnd.assign(scanned.lineEnd);
        return false;
    };
    switch (format) {
        case SubtitleFormat::kAss:
            subs::scanAssDialogue(text, visit);
            break;
        case SubtitleFormat::kWebVtt:
            subs::scanWebVtt(text, visit);
            break;
        default:
            subs::scanSubRip(text, visit);
            break;
    }
    return target;
}

// Lines of the new text without the blank lines at its end.
std::vector<std::string> newTextLines(const std::string& newText) {
    // "Hi\n" splits into "Hi" and "", and the loop drops the empty one. Blank lines before the
    // last text stay: endsCue refuses them except in ASS, where "a\n\nb" becomes "a\N\Nb".
    std::vector<std::string> lines = subs::splitLines(newText);
    while (!lines.empty() && subs::trimView(lines.back()).empty()) lines.pop_back();
    return lines;
}

// Whether a line of new SubRip or WebVTT text would end the cue there and
// leave the rest outside any cue. In WebVTT any arrow starts a new block.
bool endsCue(const std::string& line, SubtitleFormat format) {
    if (subs::trimView(line).empty()) return true;
    if (format == SubtitleFormat::kWebVtt) return line.find("-->") != std::string::npos;
    // The two times are only outputs the call needs. An arrow without valid times around it is
    // ordinary text in SubRip.
    double start = 0;
    double end = 0;
    return subs::readValidTimingLine(line, subs::TimeStyle::kSubRip, start, end);
}

// Exact comparison of the times works because both cues come from the same parser reading the same
// untouched time fields.
bool sameCue(const SubtitleCue& a, const SubtitleCue& b) {
    return a.start == b.start && a.end == b.end && a.text == b.text && a.actor == b.actor &&
           a.index == b.index;
}

// Whether `after` reads as `before` with cue `index` alone given other text:
// new text can otherwise tip what the file is taken for (its encoding, its
// format) or shift the cues (text that cleans to nothing is no cue; a comma
// in an ASS Text column before others moves them).
bool onlyTheCueChanged(const std::string& before, SubtitleFormat format, const std::string& after,
                       SubtitleFormat afterFormat, unsigned long index) {
    if (afterFormat != format) return false;
    const std::vector<SubtitleCue> was = parseSubtitleText(before, format);
    const std::vector<SubtitleCue> now = parseSubtitleText(after, afterFormat);
    if (was.size() != now.size()) return false;
    for (std::size_t i = 0; i < was.size(); ++i) {
        // Cues are paired by position, which the size check makes possible. The edited cue must
        // keep its times and actor and still show some text, so WebVTT text that swaps a first <v
        // Ann> for <v Bob> is refused.
        if (was[i].index != index) {
            if (!sameCue(was[i], now[i])) return false;
        } else if (now[i].index != index || now[i].start != was[i].start ||
                   now[i].end != was[i].end || now[i].actor != was[i].actor ||
                   now[i].text.empty()) {
            return false;
        }
    }
    return true;
}

// decoded must come from these same bytes, or the mapped offsets would cut in the wrong place. out
// is written only on the way to kDone.
subs::CueEdit edit(const std::string& bytes, const DecodedSubtitle& decoded, unsigned long index,
                   const std::string& newText, std::string& out) {
    if (subs::trimView(newText).empty()) return subs::CueEdit::kBlankText;
    if (!isValidUtf8Text(newText)) return subs::CueEdit::kBadText;
    if (decoded.text.empty()) return subs::CueEdit::kEmptyFile;
    const std::vector<std::string> lines = newTextLines(newText);
    const SubtitleFormat format = detectSubtitleTextFormat(decoded.text);
    if (format != SubtitleFormat::kAss) {
        for (const std::string& line : lines) {
            if (endsCue(line, format)) return subs::CueEdit::kEndsCueEarly;
        }
    }
    const Target target = findCue(decoded.text, format, index);
    if (!target.found) return subs::CueEdit::kNoSuchCue;

    // An ASS cue sits on one line, so its breaks are written as \N. Elsewhere the cue's own line
    // end is reused: "a\nb" goes into a CR LF file as "a\r\nb".
    const std::string separator = format == SubtitleFormat::kAss ? "\\N" : target.lineEnd;
    std::string replacement;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) replacement += separator;
        replacement += lines[i];
    }
    std::string encoded;
    if (!encodeSubtitleText(replacement, decoded.encoding, encoded))
        return subs::CueEdit::kNotEncodable;
    const std::size_t begin = sourceOffsetOf(bytes, decoded, target.begin);
    const std::size_t end = sourceOffsetOf(bytes, decoded, target.end);
    // With 100 bytes, a range of 40 to 50 and 14 encoded bytes, this reserves 104.
    out.reserve(bytes.size() - (end - begin) + encoded.size());
    out.assign(bytes, 0, begin);
    out += encoded;
    out.append(bytes, end, std::string::npos);
    return subs::CueEdit::kDone;
}

}  // namespace

namespace subs {

CueEdit editCueTextInBytes(const std::string& bytes, unsigned long index,
                           const std::string& newText, std::string& out) {
    DecodedSubtitle decoded;
    if (!decodeSubtitle(bytes, decoded)) return CueEdit::kEmptyFile;
    std::string result;
    const CueEdit outcome = edit(bytes, decoded, index, newText, result);
    if (outcome != CueEdit::kDone) return outcome;
    DecodedSubtitle reread;
    // The new bytes can change which encoding is detected, so the encoding is compared before the
    // cues are.
    if (!decodeSubtitle(result, reread) || reread.encoding != decoded.encoding ||
        !onlyTheCueChanged(decoded.text, detectSubtitleTextFormat(decoded.text), reread.text,
                           detectSubtitleTextFormat(reread.text), index))
        return CueEdit::kReadsDifferently;
    out = std::move(result);
    return outcome;
}

}  // namespace subs

// Gives the whole new contents, or an empty string for every refusal and for any exception.
std::string updateCueTextInFile(const std::string& contents, unsigned long index,
                                const std::string& newText) {
    try {
        if (contents.empty()) return {};
        // The contents are UTF-8 already: read them as they are.
        DecodedSubtitle decoded;
        decoded.bomBytes = contents.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        decoded.text.assign(contents, decoded.bomBytes, std::string::npos);
        std::string out;
        if (edit(contents, decoded, index, newText, out) != subs::CueEdit::kDone) return {};
        // The mark is taken off again so that both sides of the comparison start at the text
        // itself; the returned string keeps it.
        const std::size_t bom = out.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        const std::string after = out.substr(bom);
        if (!onlyTheCueChanged(decoded.text, detectSubtitleTextFormat(decoded.text), after,
                               detectSubtitleTextFormat(after), index))
            return {};
        return out;
    } catch (...) {
        return {};
    }
}
