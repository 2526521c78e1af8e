#include "render/line_layout.h"

#include <memory>
#include <utility>

#include "render/text_raster.h"

namespace {

bool isSplitBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::size_t characterLength(const std::string& text, std::size_t at) {
    std::size_t end = at + 1;
    while (end < text.size() && isContinuationByte(text[end])) ++end;
    return end - at;
}

// The line's words joined by single spaces (every candidate the wrap
// measures is a piece of it), cut after `maxCharacters` characters.
struct JoinedWords {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> words;  // [begin, end) in text
};

JoinedWords joinWords(const std::string& line, std::size_t maxCharacters) {
    JoinedWords joined;
    std::size_t characters = 0;
    std::size_t pos = 0;
    while (pos < line.size() && characters < maxCharacters) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos >= line.size()) break;
        if (!joined.text.empty()) {
            joined.text.push_back(' ');
            if (++characters >= maxCharacters) break;
        }
        const std::size_t begin = joined.text.size();
        while (pos < line.size() && line[pos] != ' ' && characters < maxCharacters) {
            const std::size_t length = characterLength(line, pos);
            joined.text.append(line, pos, length);
            pos += length;
            ++characters;
        }
        joined.words.emplace_back(begin, joined.text.size());
    }
    // A space cut off from the word after it ends nothing.
    if (!joined.text.empty() && joined.text.back() == ' ') joined.text.pop_back();
    return joined;
}

}  // namespace

std::vector<std::string> splitSubtitleLines(const std::string& text, std::size_t maxLines) {
    std::vector<std::string> lines;
    if (maxLines == 0 || text.empty()) return lines;
    std::string working;
    working.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] | 0x20) == 'n') {
            working.push_back('\n');
            ++i;
        } else {
            working.push_back(text[i]);
        }
    }
    std::size_t start = 0;
    while (start <= working.size()) {
        std::size_t end = working.find('\n', start);
        if (end == std::string::npos) end = working.size();
        std::size_t b = start;
        std::size_t e = end;
        while (b < e && isSplitBlank(working[b])) ++b;
        while (e > b && isSplitBlank(working[e - 1])) --e;
        if (e > b) lines.push_back(working.substr(b, e - b));
        start = end + 1;
    }
    if (lines.size() > maxLines)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(maxLines));
    return lines;
}

std::vector<std::string> wrapSubtitleLines(const std::vector<std::string>& lines, int maxWidthPx,
                                           ISubtitleRaster& raster, int fontPx,
                                           std::size_t maxLines) {
    std::vector<std::string> out;
    if (fontPx <= 0 || maxWidthPx <= 0 || maxLines == 0 || lines.empty()) return out;
    const auto full = [&] { return out.size() >= maxLines; };
    // No shown character is narrower than an eighth of the font size, so the
    // lines still free can show no more characters than this; the rest of a
    // long line is never measured (a megabyte-long word costs what a screenful
    // does).
    const std::size_t perLine =
        static_cast<std::size_t>(maxWidthPx) * 8 / static_cast<std::size_t>(fontPx) + 2;

    for (const std::string& line : lines) {
        const JoinedWords joined = joinWords(line, (maxLines - out.size()) * perLine);
        if (joined.words.empty()) continue;
        const std::string& text = joined.text;
        const std::unique_ptr<LineWidths> widths = raster.lineWidths(text, fontPx);
        const auto emit = [&](std::size_t begin, std::size_t end) {
            out.push_back(text.substr(begin, end - begin));
            return full();
        };
        // The current line is text[lineBegin, lineEnd); empty when equal.
        std::size_t lineBegin = 0;
        std::size_t lineEnd = 0;
        for (const auto& [wordBegin, wordEnd] : joined.words) {
            std::size_t from = wordBegin;  // what is left of the word
            while (from < wordEnd) {
                const bool empty = lineBegin == lineEnd;
                const std::size_t candidateBegin = empty ? from : lineBegin;
                // Signed: a width the raster cannot tell (-1) counts as fitting.
                if (widths->widthOf(candidateBegin, wordEnd) <= maxWidthPx) {
                    lineBegin = candidateBegin;
                    lineEnd = wordEnd;
                    break;
                }
                if (!empty) {
                    if (emit(lineBegin, lineEnd)) return out;
                    lineBegin = lineEnd = 0;
                    continue;
                }
                // The word alone is too wide: cut it between characters.
                // Unsigned here, so a prefix measured as -1 is too wide.
                std::size_t fitted = from;
                for (std::size_t at = from; at < wordEnd;) {
                    const std::size_t next = at + characterLength(text, at);
                    const auto width = static_cast<unsigned>(widths->widthOf(from, next));
                    if (width > static_cast<unsigned>(maxWidthPx)) break;
                    fitted = next;
                    at = next;
                }
                if (fitted == from) fitted = from + characterLength(text, from);
                if (emit(from, fitted)) return out;
                from = fitted;
            }
        }
        if (lineBegin != lineEnd && emit(lineBegin, lineEnd)) return out;
    }
    return out;
}
