#include "subtitles/ass_parser.h"

#include <string_view>

#include "subtitles/cue_scan.h"
#include "subtitles/text_helpers.h"

namespace subs {

bool isEventsHeader(std::string_view trimmedLine) {
    // Only the prefix counts; what follows "[Events" (normally "]") is not read.
    return trimmedLine.size() >= 7 && trimmedLine.compare(0, 7, "[Events") == 0;
}

}  // namespace subs

namespace {

// Where an event keeps what the system reads. Without a Format line, or with
// one that does not name Start, End and Text, the standard layout is used:
// ten fields, times in fields 1 and 2, the text last.
struct AssColumns {
    std::size_t count = 10;
    std::size_t start = 1;
    std::size_t end = 2;
    int text = -1;  // -1: the last field present (an event may have fewer)
    int name = 4;   // -1: none
};

bool isKey(std::string_view key, const char* upper, const char* lower) {
    return key == upper || key == lower;
}

AssColumns columnsOf(std::string_view formatFields) {
    AssColumns columns;
    columns.name = -1;
    int start = -1;
    int end = -1;
    int text = -1;
    int position = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t comma = formatFields.find(',', pos);
        const std::string_view field = subs::trimView(formatFields.substr(
            pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        std::string folded(field);
        for (char& c : folded) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (columns.name < 0 && (folded == "name" || folded == "actor")) columns.name = position;
        if (start < 0 && folded == "start") start = position;
        if (end < 0 && folded == "end") end = position;
        if (text < 0 && folded == "text") text = position;
        ++position;
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    const std::size_t count = static_cast<std::size_t>(position);
    if (start < 0 || end < 0 || text < 0 || count > subs::kMaxAssColumns) return columns;
    columns.count = count;
    columns.start = static_cast<std::size_t>(start);
    columns.end = static_cast<std::size_t>(end);
    columns.text = static_cast<std::size_t>(text) + 1 == count ? -1 : text;
    return columns;
}

}  // namespace

bool looksLikeAss(const std::string& text, std::size_t windowBytes) {
    const std::string_view window = std::string_view(text).substr(0, windowBytes);
    if (window.find("[Events]") != std::string_view::npos) return true;
    return window.find("Dialogue:") != std::string_view::npos &&
           window.find("Format:") != std::string_view::npos;
}

namespace subs {

void scanAssDialogue(std::string_view text, const CueVisitor& visit) {
    bool inEvents = false;
    AssColumns columns;
    std::size_t index = 0;
    ScannedCue scanned;
    LineCursor cursor(text);
    std::string_view raw;
    std::string_view fields[kMaxAssColumns];
    std::size_t rawBegins[kMaxAssColumns];
    while (cursor.next(raw)) {
        const std::string_view line = trimView(raw);
        if (line.empty()) continue;
        if (line.front() == '[') {
            inEvents = isEventsHeader(line);
            continue;
        }
        if (!inEvents) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = trimView(line.substr(0, colon));
        const std::string_view rest = line.substr(colon + 1);

        if (isKey(key, "Format", "format")) {
            columns = columnsOf(rest);
            continue;
        }
        if (!isKey(key, "Dialogue", "dialogue")) continue;

        const std::size_t count = splitDialogueFields(rest, columns.count, fields, rawBegins);
        if (count < 3 || columns.start >= count || columns.end >= count) continue;
        const double start = parseTimestampView(fields[columns.start], TimeStyle::kAss);
        const double end = parseTimestampView(fields[columns.end], TimeStyle::kAss);
        if (start < 0 || end < 0 || !(end > start)) continue;
        const std::size_t textField =
            columns.text < 0 ? count - 1 : static_cast<std::size_t>(columns.text);
        if (textField >= count) continue;

        SubtitleCue& cue = scanned.cue;
        cue.text.clear();
        cue.text.reserve(fields[textField].size());
        appendCleanAssText(fields[textField], cue.text);
        if (isInvisibleText(cue.text)) continue;
        cue.actor.clear();
        // The text field is never taken as the name.
        if (columns.name >= 0 && static_cast<std::size_t>(columns.name) < count &&
            static_cast<std::size_t>(columns.name) != textField) {
            cue.actor.assign(fields[columns.name]);
        }
        cue.start = start;
        cue.end = end;
        cue.index = index++;
        // The field's bytes as written (the last one up to the trimmed line's end).
        const std::size_t restOffset = static_cast<std::size_t>(rest.data() - text.data());
        scanned.textBegin = restOffset + rawBegins[textField];
        scanned.textEnd = textField + 1 == count
                              ? restOffset + rest.size()
                              : restOffset + rest.find(',', rawBegins[textField]);
        scanned.lineEnd = cursor.lineEnd().empty() ? std::string_view("\n") : cursor.lineEnd();
        if (!visit(scanned)) return;
    }
}

}  // namespace subs

std::vector<SubtitleCue> parseAssDialogue(const std::string& text) {
    std::vector<SubtitleCue> cues;
    try {
        subs::scanAssDialogue(text, [&](subs::ScannedCue& scanned) {
            cues.push_back(std::move(scanned.cue));
            return true;
        });
    } catch (...) {
        cues.clear();
    }
    return cues;
}
