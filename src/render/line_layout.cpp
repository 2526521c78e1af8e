#include "render/line_layout.h"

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

std::vector<std::string> wordsOf(const std::string& line) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        const std::size_t start = pos;
        while (pos < line.size() && line[pos] != ' ') ++pos;
        if (pos > start) words.push_back(line.substr(start, pos - start));
    }
    return words;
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

    for (const std::string& line : lines) {
        std::string current;
        for (std::string word : wordsOf(line)) {
            while (!word.empty()) {
                const std::string candidate = current.empty() ? word : current + " " + word;
                // Signed: a width the raster cannot tell (-1) counts as fitting.
                if (raster.measureLinePx(candidate, fontPx) <= maxWidthPx) {
                    current = candidate;
                    break;
                }
                if (!current.empty()) {
                    out.push_back(current);
                    current.clear();
                    if (full()) return out;
                    continue;
                }
                // The word alone is too wide: cut it between characters.
                // Unsigned here, so a prefix measured as -1 is too wide.
                std::size_t fitted = 0;
                for (std::size_t at = 0; at < word.size();) {
                    const std::size_t next = at + characterLength(word, at);
                    const auto width =
                        static_cast<unsigned>(raster.measureLinePx(word.substr(0, next), fontPx));
                    if (width > static_cast<unsigned>(maxWidthPx)) break;
                    fitted = next;
                    at = next;
                }
                if (fitted == 0) fitted = characterLength(word, 0);
                out.push_back(word.substr(0, fitted));
                if (full()) return out;
                word.erase(0, fitted);
            }
        }
        if (!current.empty()) {
            out.push_back(current);
            if (full()) return out;
        }
    }
    return out;
}
