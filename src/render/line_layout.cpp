#include "render/line_layout.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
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
// measures is a piece of it), cut after `maxCharacters` characters. `flags`,
// when the line has styles, holds each byte's style bits; the joined text's
// then follow it byte for byte.
struct JoinedWords {
    std::string text;
    std::string flags;                                       // empty: no styles
    std::vector<std::pair<std::size_t, std::size_t>> words;  // [begin, end) in text
    bool cut = false;                                        // characters of the line were left out
};

bool hasText(const std::string& s, std::size_t from = 0) {
    return s.find_first_not_of(' ', from) != std::string::npos;
}

JoinedWords joinWords(const std::string& line, const std::string& lineFlags,
                      std::size_t maxCharacters) {
    JoinedWords joined;
    const bool styled = !lineFlags.empty();
    std::size_t characters = 0;
    std::size_t pos = 0;
    while (pos < line.size() && characters < maxCharacters) {
        const std::size_t gap = pos;
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos >= line.size()) break;
        if (!joined.text.empty()) {
            joined.text.push_back(' ');
            // The space keeps the style of the one it stands for: an
            // underline runs on between underlined words.
            if (styled) joined.flags.push_back(lineFlags[gap < pos ? gap : pos]);
            if (++characters >= maxCharacters) break;
        }
        const std::size_t begin = joined.text.size();
        while (pos < line.size() && line[pos] != ' ' && characters < maxCharacters) {
            const std::size_t length = characterLength(line, pos);
            joined.text.append(line, pos, length);
            if (styled) joined.flags.append(lineFlags, pos, length);
            pos += length;
            ++characters;
        }
        joined.words.emplace_back(begin, joined.text.size());
    }
    // A space cut off from the word after it ends nothing.
    if (!joined.text.empty() && joined.text.back() == ' ') {
        joined.text.pop_back();
        if (styled) joined.flags.pop_back();
    }
    joined.cut = hasText(line, pos);
    return joined;
}

// Style bits per byte [begin, end) back to spans over those bytes.
std::vector<StyleSpan> spansOfFlags(const std::string& flags, std::size_t begin, std::size_t end) {
    std::vector<StyleSpan> spans;
    for (std::size_t i = begin; i < end && i < flags.size();) {
        std::size_t j = i + 1;
        while (j < end && flags[j] == flags[i]) ++j;
        if (flags[i] != 0)
            spans.push_back({static_cast<std::uint32_t>(i - begin),
                             static_cast<std::uint32_t>(j - begin),
                             static_cast<std::uint8_t>(flags[i])});
        i = j;
    }
    return spans;
}

// Each byte's style bits of a line of `size` bytes; empty without styles.
std::string flagsOfSpans(std::size_t size, const std::vector<StyleSpan>& spans) {
    std::string flags;
    for (const StyleSpan& s : spans) {
        const std::size_t end = std::min<std::size_t>(s.end, size);
        if (s.begin >= end || s.flags == 0) continue;
        if (flags.empty()) flags.assign(size, '\0');
        for (std::size_t i = s.begin; i < end; ++i)
            flags[i] = static_cast<char>(flags[i] | static_cast<char>(s.flags));
    }
    return flags;
}

}  // namespace

namespace {

// Calls keep(begin, end) for each trimmed, non-empty line of the text, in
// order. A backslash before N or n breaks the line whatever comes before it (a
// backslash that escapes nothing stays and is only one byte), so breaks can be
// found with memchr and lines passed as offsets: a cue megabytes long is read
// once and only its shown lines are copied.
template <typename Keep>
void forEachSubtitleLine(const std::string& text, Keep&& keep) {
    const char* const data = text.data();
    const std::size_t size = text.size();
    const auto trimmed = [&](std::size_t b, std::size_t e) {
        while (b < e && isSplitBlank(data[b])) ++b;
        while (e > b && isSplitBlank(data[e - 1])) --e;
        if (e > b) keep(b, e);
    };
    const auto next = [&](std::size_t from, char c) {
        const void* hit = from < size ? std::memchr(data + from, c, size - from) : nullptr;
        return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data) : size;
    };
    std::size_t start = 0;
    std::size_t lineFeed = next(0, '\n');
    std::size_t backslash = next(0, '\\');
    while (true) {
        while (backslash < size && (backslash + 1 >= size || (data[backslash + 1] | 0x20) != 'n'))
            backslash = next(backslash + 1, '\\');
        if (lineFeed >= size && backslash >= size) break;
        if (lineFeed < backslash) {
            trimmed(start, lineFeed);
            start = lineFeed + 1;
            lineFeed = next(start, '\n');
        } else {
            trimmed(start, backslash);
            start = backslash + 2;
            backslash = next(start, '\\');
            if (lineFeed < start) lineFeed = next(start, '\n');
        }
    }
    trimmed(start, size);
}

}  // namespace

std::vector<std::string> splitSubtitleLines(const std::string& text, std::size_t maxLines) {
    std::vector<std::string> lines;
    if (maxLines == 0 || text.empty()) return lines;
    struct Piece {
        std::size_t begin, end;
    };
    std::vector<Piece> pieces;  // at most maxLines (the last ones)
    std::size_t kept = 0;       // pieces[kept % maxLines] is the oldest once full
    forEachSubtitleLine(text, [&](std::size_t b, std::size_t e) {
        if (pieces.size() < maxLines)
            pieces.push_back({b, e});
        else
            pieces[kept % maxLines] = {b, e};
        ++kept;
    });
    // Oldest first.
    const std::size_t first = kept > maxLines ? kept % maxLines : 0;
    lines.reserve(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[(first + i) % pieces.size()];
        lines.emplace_back(text.data() + p.begin, p.end - p.begin);
    }
    return lines;
}

std::vector<std::string> firstSubtitleLines(const std::string& text, std::size_t maxLines,
                                            std::size_t& found) {
    std::vector<std::string> lines;
    found = 0;
    forEachSubtitleLine(text, [&](std::size_t b, std::size_t e) {
        if (lines.size() < maxLines) lines.emplace_back(text.data() + b, e - b);
        ++found;
    });
    return lines;
}

std::vector<StyledSubtitleLine> firstStyledSubtitleLines(const std::string& text,
                                                         const std::vector<StyleSpan>& spans,
                                                         std::size_t maxLines, std::size_t& found) {
    std::vector<StyledSubtitleLine> lines;
    found = 0;
    forEachSubtitleLine(text, [&](std::size_t b, std::size_t e) {
        if (lines.size() < maxLines) {
            StyledSubtitleLine line;
            line.text.assign(text.data() + b, e - b);
            for (const StyleSpan& s : spans) {
                const std::size_t from = std::max<std::size_t>(s.begin, b);
                const std::size_t to = std::min<std::size_t>(s.end, e);
                if (from < to && s.flags != 0)
                    line.spans.push_back({static_cast<std::uint32_t>(from - b),
                                          static_cast<std::uint32_t>(to - b), s.flags});
            }
            lines.push_back(std::move(line));
        }
        ++found;
    });
    return lines;
}

namespace {

// The end of text[begin, end)'s first `limit` characters, or `end` when it
// holds no more than that.
std::size_t endOfCharacters(const std::string& text, std::size_t begin, std::size_t end,
                            std::size_t limit) {
    std::size_t at = begin;
    for (std::size_t count = 0; at < end && count < limit; ++count) at += characterLength(text, at);
    return std::min(at, end);
}

// Whether text[begin, wordEnd) fits a line. Signed: a width the raster
// cannot tell (-1) counts as fitting. Widths grow with the text: when a
// line's worth of its first characters is already too wide, the rest is
// never measured.
bool fitsOneLine(const std::string& text, std::size_t begin, std::size_t wordEnd,
                 std::size_t perLine, LineWidths& widths, int maxWidthPx) {
    const std::size_t lineWorth = endOfCharacters(text, begin, wordEnd, perLine);
    return (lineWorth == wordEnd || widths.widthOf(begin, lineWorth) <= maxWidthPx) &&
           widths.widthOf(begin, wordEnd) <= maxWidthPx;
}

// Where a word too wide for a line is cut: after the longest prefix of
// text[from, wordEnd) that fits, and after one character at least. Widths
// grow with the prefix, so a binary search over the character ends finds it
// with a few measurements (a line's worth of prefixes each, one by one, would
// shape a long word's lines quadratically). Unsigned here, so a prefix
// measured as -1 is too wide. `ends` is scratch.
std::size_t cutTooWideWord(const std::string& text, std::size_t from, std::size_t wordEnd,
                           std::size_t perLine, LineWidths& widths, int maxWidthPx,
                           std::vector<std::size_t>& ends) {
    ends.clear();
    for (std::size_t at = from; at < wordEnd && ends.size() < perLine;) {
        at += characterLength(text, at);
        ends.push_back(std::min(at, wordEnd));
    }
    std::size_t fits = 0;  // how many of the first ends are known to fit
    std::size_t tooWide = ends.size() + 1;
    while (fits + 1 < tooWide) {
        const std::size_t mid = (fits + tooWide) / 2;
        const auto width = static_cast<unsigned>(widths.widthOf(from, ends[mid - 1]));
        if (width > static_cast<unsigned>(maxWidthPx))
            tooWide = mid;
        else
            fits = mid;
    }
    std::size_t fitted = fits > 0 ? ends[fits - 1] : from;
    if (fitted == from) fitted = from + characterLength(text, from);
    return fitted;
}

}  // namespace

namespace {

void keepPiece(std::vector<std::string>& out, const JoinedWords& joined, std::size_t begin,
               std::size_t end) {
    out.push_back(joined.text.substr(begin, end - begin));
}

void keepPiece(std::vector<StyledSubtitleLine>& out, const JoinedWords& joined, std::size_t begin,
               std::size_t end) {
    out.push_back({joined.text.substr(begin, end - begin), spansOfFlags(joined.flags, begin, end)});
}

const std::string& textOf(const std::string& line) {
    return line;
}
const std::string& textOf(const StyledSubtitleLine& line) {
    return line.text;
}
std::string flagsOf(const std::string&) {
    return {};
}
std::string flagsOf(const StyledSubtitleLine& line) {
    return flagsOfSpans(line.text.size(), line.spans);
}

// One wrap for plain and styled lines: a styled line is measured with its
// styles, and each piece keeps its share of them.
template <typename Line>
std::vector<Line> wrapLines(const std::vector<Line>& lines, int maxWidthPx, ISubtitleRaster& raster,
                            int fontPx, std::size_t maxLines, bool* textLeft) {
    std::vector<Line> out;
    bool ignored = false;
    bool& left = textLeft != nullptr ? *textLeft : ignored;
    left = false;
    if (fontPx <= 0 || maxWidthPx <= 0 || maxLines == 0 || lines.empty()) return out;
    const auto full = [&] { return out.size() >= maxLines; };
    const auto laterLinesHaveText = [&](std::size_t index) {
        for (std::size_t j = index + 1; j < lines.size(); ++j)
            if (hasText(textOf(lines[j]))) return true;
        return false;
    };
    // No shown character is narrower than an eighth of the font size, so the
    // lines still free can show no more characters than this; the rest of a
    // long line is never measured (a megabyte-long word costs what a screenful
    // does).
    const std::size_t perLine =
        static_cast<std::size_t>(maxWidthPx) * 8 / static_cast<std::size_t>(fontPx) + 2;

    std::vector<std::size_t> ends;  // character ends of a word being cut
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const JoinedWords joined = joinWords(textOf(lines[index]), flagsOf(lines[index]),
                                             (maxLines - out.size()) * perLine);
        if (joined.cut) left = true;
        if (joined.words.empty()) continue;
        const std::string& text = joined.text;
        const std::unique_ptr<LineWidths> widths =
            joined.flags.empty()
                ? raster.lineWidths(text, fontPx)
                : raster.styledLineWidths(text, spansOfFlags(joined.flags, 0, text.size()), fontPx);
        // True when the lines are full: whatever text is after `end` is left.
        const auto emit = [&](std::size_t begin, std::size_t end) {
            keepPiece(out, joined, begin, end);
            if (!full()) return false;
            if (hasText(text, end) || laterLinesHaveText(index)) left = true;
            return true;
        };
        // The current line is text[lineBegin, lineEnd); empty when equal.
        std::size_t lineBegin = 0;
        std::size_t lineEnd = 0;
        for (const auto& [wordBegin, wordEnd] : joined.words) {
            std::size_t from = wordBegin;  // what is left of the word
            while (from < wordEnd) {
                const bool empty = lineBegin == lineEnd;
                const std::size_t candidateBegin = empty ? from : lineBegin;
                if (fitsOneLine(text, candidateBegin, wordEnd, perLine, *widths, maxWidthPx)) {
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
                const std::size_t fitted =
                    cutTooWideWord(text, from, wordEnd, perLine, *widths, maxWidthPx, ends);
                if (emit(from, fitted)) return out;
                from = fitted;
            }
        }
        if (lineBegin != lineEnd && emit(lineBegin, lineEnd)) return out;
    }
    return out;
}

}  // namespace

std::vector<std::string> wrapSubtitleLines(const std::vector<std::string>& lines, int maxWidthPx,
                                           ISubtitleRaster& raster, int fontPx,
                                           std::size_t maxLines, bool* textLeft) {
    return wrapLines(lines, maxWidthPx, raster, fontPx, maxLines, textLeft);
}

std::vector<StyledSubtitleLine> wrapStyledSubtitleLines(
    const std::vector<StyledSubtitleLine>& lines, int maxWidthPx, ISubtitleRaster& raster,
    int fontPx, std::size_t maxLines, bool* textLeft) {
    return wrapLines(lines, maxWidthPx, raster, fontPx, maxLines, textLeft);
}
