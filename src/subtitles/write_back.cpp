#include "subtitles/write_back.h"

#include <vector>

#include "subtitles/ass_parser.h"
#include "subtitles/text_helpers.h"

namespace {

class Output {
public:
    explicit Output(const char* lineEnd) : lineEnd_(lineEnd) {}
    void line(std::string_view text) {
        if (!started_) {
            started_ = true;
        } else {
            out_ += lineEnd_;
        }
        out_.append(text.data(), text.size());
    }
    std::string take() { return std::move(out_); }

private:
    const char* lineEnd_;
    bool started_ = false;
    std::string out_;
};

bool replaceInSrt(const std::vector<std::string>& lines, unsigned long index,
                  const std::vector<std::string>& newLines, Output& out) {
    unsigned long counter = 0;
    bool replaced = false;
    std::size_t i = 0;
    while (i < lines.size()) {
        const std::string& line = lines[i];
        const std::size_t arrow = line.find("-->");
        if (arrow == std::string::npos) {
            out.line(line);
            ++i;
            continue;
        }
        const double start = subs::parseTimestampView(std::string_view(line).substr(0, arrow));
        std::string_view after = subs::trimView(std::string_view(line).substr(arrow + 3));
        const std::size_t space = after.find(' ');
        if (space != std::string_view::npos) after = after.substr(0, space);
        const double end = subs::parseTimestampView(after);

        std::size_t textEnd = i + 1;
        std::string gathered;
        while (textEnd < lines.size() && !subs::trimView(lines[textEnd]).empty()) {
            if (!gathered.empty()) gathered.push_back('\n');
            subs::appendCleanAssText(lines[textEnd], gathered);
            ++textEnd;
        }
        const bool counted =
            start >= 0 && end >= 0 && end > start && !subs::trimView(gathered).empty();
        out.line(line);
        if (!counted) {
            ++i;
            continue;
        }
        if (counter == index) {
            for (const std::string& l : newLines) out.line(l);
            replaced = true;
        } else {
            for (std::size_t k = i + 1; k < textEnd; ++k) out.line(lines[k]);
        }
        ++counter;
        i = textEnd;
    }
    return replaced;
}

bool isDialogueKey(std::string_view key) {
    return key == "Dialogue" || key == "dialogue";
}

bool replaceInAss(const std::vector<std::string>& lines, unsigned long index,
                  const std::vector<std::string>& newLines, Output& out) {
    std::string replacement;
    for (std::size_t k = 0; k < newLines.size(); ++k) {
        if (k > 0) replacement += "\\N";
        replacement += newLines[k];
    }
    unsigned long counter = 0;
    bool replaced = false;
    bool inEvents = false;
    for (const std::string& raw : lines) {
        const std::string_view line = subs::trimView(raw);
        if (line.empty()) {
            out.line(raw);
            continue;
        }
        if (line.front() == '[') {
            inEvents = subs::isEventsHeader(line);
            out.line(raw);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (!inEvents || colon == std::string_view::npos ||
            !isDialogueKey(subs::trimView(line.substr(0, colon)))) {
            out.line(raw);
            continue;
        }
        std::string_view fields[10];
        const std::size_t count = subs::splitDialogueFields(line.substr(colon + 1), fields);
        bool counted = false;
        if (count >= 3) {
            const double start = subs::parseTimestampView(fields[1]);
            const double end = subs::parseTimestampView(fields[2]);
            std::string cleaned;
            subs::appendCleanAssText(fields[count - 1], cleaned);
            counted = start >= 0 && end >= 0 && end > start && !cleaned.empty();
        }
        if (!counted) {
            out.line(raw);
            continue;
        }
        if (counter == index && !replaced) {
            // Keep the event up to and including its ninth comma (or its last
            // comma, or the colon), where a standard event's text begins.
            std::size_t keep = colon;
            int commas = 0;
            for (std::size_t p = colon + 1; p < line.size() && commas < 9; ++p) {
                if (line[p] == ',') {
                    keep = p;
                    ++commas;
                }
            }
            std::string rebuilt(line.substr(0, keep + 1));
            rebuilt += replacement;
            out.line(rebuilt);
            replaced = true;
        } else {
            out.line(raw);
        }
        ++counter;
    }
    return replaced;
}

}  // namespace

std::string updateCueTextInFile(const std::string& contents, unsigned long index,
                                const std::string& newText) {
    try {
        if (contents.empty() || subs::trimView(newText).empty()) return {};
        std::vector<std::string> newLines = subs::splitLines(newText);
        while (!newLines.empty() && subs::trimView(newLines.back()).empty()) newLines.pop_back();

        const char* lineEnd = contents.find("\r\n") != std::string::npos ? "\r\n" : "\n";
        const std::vector<std::string> lines = subs::splitLines(contents);
        Output out(lineEnd);
        const bool replaced = looksLikeAss(contents, kAssSniffWindow)
                                  ? replaceInAss(lines, index, newLines, out)
                                  : replaceInSrt(lines, index, newLines, out);
        return replaced ? out.take() : std::string();
    } catch (...) {
        return {};
    }
}
