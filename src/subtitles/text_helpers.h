#pragma once
// Text rules shared by the SubRip and ASS parsers and the cue-text write-back.
// Internal to the subtitle code. Blank bytes are exactly tab, line feed,
// vertical tab, form feed, carriage return and space.

#include <string>
#include <string_view>
#include <vector>

namespace subs {

inline bool isBlankByte(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string trim(const std::string& text);
std::string_view trimView(std::string_view text);

// Lines without terminators; every carriage return is dropped wherever it
// stands. Always at least one line (the empty text gives one empty line).
std::vector<std::string> splitLines(const std::string& text);

// Seconds from "h:m:s" or "m:s" (commas read as decimal points, any field may
// carry a fraction, text after the last number ignored); -1 when not a time.
double parseTimestamp(const std::string& text);
double parseTimestampView(std::string_view text);

// One line of cue text with {...} tags removed and \N, \n, \h translated, trimmed.
std::string cleanAssText(const std::string& line);
void appendCleanAssText(std::string_view line, std::string& out);

// Walks text line by line with the splitLines rules, without copying lines
// that hold no inner carriage return.
class LineCursor {
public:
    explicit LineCursor(std::string_view text) : text_(text) {}
    // False once every line has been returned (the text gives at least one).
    bool next(std::string_view& line);

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    bool done_ = false;
    std::string scratch_;
};

// Splits after the first colon of an ASS event line into at most ten trimmed
// fields: cuts at the first nine commas; the tenth keeps the rest, commas too.
std::size_t splitDialogueFields(std::string_view rest, std::string_view (&fields)[10]);

}  // namespace subs
