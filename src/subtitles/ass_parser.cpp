#include "subtitles/ass_parser.h"

#include <string_view>

#include "subtitles/text_helpers.h"

namespace subs {

bool isEventsHeader(std::string_view trimmedLine) {
    // Only the prefix counts; what follows "[Events" (normally "]") is not read.
    return trimmedLine.size() >= 7 && trimmedLine.compare(0, 7, "[Events") == 0;
}

}  // namespace subs

namespace {

constexpr int kStandardNameColumn = 4;

bool isKey(std::string_view key, const char* upper, const char* lower) {
    return key == upper || key == lower;
}

// Position of the first "name" or "actor" column of a format line, or -1.
int nameColumnOf(std::string_view fields) {
    int position = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t comma = fields.find(',', pos);
        const std::string_view field = subs::trimView(fields.substr(
            pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        std::string folded(field);
        for (char& c : folded) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (folded == "name" || folded == "actor") return position;
        if (comma == std::string_view::npos) return -1;
        pos = comma + 1;
        ++position;
    }
}

}  // namespace

bool looksLikeAss(const std::string& text, std::size_t windowBytes) {
    const std::string_view window = std::string_view(text).substr(0, windowBytes);
    if (window.find("[Events]") != std::string_view::npos) return true;
    return window.find("Dialogue:") != std::string_view::npos &&
           window.find("Format:") != std::string_view::npos;
}

std::vector<SubtitleCue> parseAssDialogue(const std::string& text) {
    std::vector<SubtitleCue> cues;
    try {
        bool inEvents = false;
        int nameColumn = kStandardNameColumn;
        subs::LineCursor cursor(text);
        std::string_view raw;
        while (cursor.next(raw)) {
            const std::string_view line = subs::trimView(raw);
            if (line.empty()) continue;
            if (line.front() == '[') {
                inEvents = subs::isEventsHeader(line);
                continue;
            }
            if (!inEvents) continue;
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string_view key = subs::trimView(line.substr(0, colon));
            const std::string_view rest = line.substr(colon + 1);

            if (isKey(key, "Format", "format")) {
                nameColumn = nameColumnOf(rest);
                continue;
            }
            if (!isKey(key, "Dialogue", "dialogue")) continue;

            std::string_view fields[10];
            const std::size_t count = subs::splitDialogueFields(rest, fields);
            if (count < 3) continue;
            const double start = subs::parseTimestampView(fields[1]);
            const double end = subs::parseTimestampView(fields[2]);
            if (start < 0 || end < 0 || !(end > start)) continue;

            SubtitleCue cue;
            cue.text.reserve(fields[count - 1].size());
            subs::appendCleanAssText(fields[count - 1], cue.text);
            if (cue.text.empty()) continue;
            // The last field is the text; it is never taken as the name.
            if (nameColumn >= 0 && static_cast<std::size_t>(nameColumn) + 1 < count) {
                cue.actor.assign(fields[nameColumn]);
            }
            cue.start = start;
            cue.end = end;
            cue.index = cues.size();
            cues.push_back(std::move(cue));
        }
    } catch (...) {
        cues.clear();
    }
    return cues;
}
