#pragma once
// Text rules shared by the SubRip and ASS parsers and the cue-text write-back.
// Internal to the subtitle code. Blank bytes are exactly tab, line feed,
// vertical tab, form feed, carriage return and space.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "subtitles/subtitle_cue.h"

namespace subs {

// The UTF-8 bytes of one code point (a valid scalar value) appended to out.
void appendUtf8(std::uint32_t cp, std::string& out);

inline bool isBlankByte(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string trim(const std::string& text);
std::string_view trimView(std::string_view text);

// Lines without terminators. A line ends at a line feed, at carriage returns
// followed by a line feed (CR LF, and the CR CR LF of twice-converted files,
// are one line end), or at a carriage return that no line feed follows
// (classic Mac files). Always at least one line (the empty text gives one).
std::vector<std::string> splitLines(const std::string& text);

// How a format writes the fraction of its seconds field. kSubRip: one or two
// digits are whole milliseconds (",97" is 97 ms). kAss: "h:mm:ss:cc", a colon
// before the fraction, reads as "h:mm:ss.cc".
enum class TimeStyle { kPlain, kSubRip, kAss };

// Seconds from "h:m:s" or "m:s" (commas read as decimal points, any field may
// carry a fraction, text after the last number ignored); -1 when not a time,
// including a field with a minus sign and a value that is not finite.
double parseTimestamp(const std::string& text);
double parseTimestampView(std::string_view text, TimeStyle style = TimeStyle::kPlain);

// Where the inline style of a text being built changes: `flags` from byte
// `at` on.
struct StyleMark {
    std::uint32_t at;
    std::uint8_t flags;
};

// The inline styles of one cue's text while its lines are cleaned into it.
// Marks are byte offsets into the cue text, which starts at offset 0.
struct InlineStyles {
    std::vector<StyleMark> marks;
    std::uint8_t flags = 0;     // in effect at the end of the text so far
    std::uint8_t open[4] = {};  // depth of open <i> <b> <u> <s> tags
    std::uint8_t anchor = 0;    // a leading {\anN} of SubRip or WebVTT; 0 none
    bool seenText = false;      // visible text came before (cached look at the text)

    // A new cue whose text starts with `startFlags`.
    void reset(std::uint8_t startFlags = 0);
    void change(std::size_t at, std::uint8_t newFlags);
    // out[base, ...) lost `lead` leading bytes and now ends at `end`.
    void trimmed(std::size_t base, std::size_t lead, std::size_t end);
    // The spans the marks give over the finished text (its leading `lead`
    // bytes trimmed off since), on character boundaries, merged, flags != 0.
    void toSpans(std::string_view text, std::size_t lead, std::vector<StyleSpan>& spans) const;
};

// The anchor of the first valid \anN (1..9) in an override block's inner
// text, or 0.
std::uint8_t anchorTagIn(std::string_view block);

// What an ASS line's override blocks mean, read as the text is cleaned.
class AssOverrideSink {
public:
    // inner: the block without its braces; at: where the text goes on in out.
    virtual void onBlock(std::string_view inner, std::size_t at) = 0;

protected:
    ~AssOverrideSink() = default;
};

// One line of cue text with {...} tags removed and \N, \n, \h translated, trimmed.
std::string cleanAssText(const std::string& line);
// With styles, trimming moves its marks; with sink, each block is shown to it.
void appendCleanAssText(std::string_view line, std::string& out, InlineStyles* styles = nullptr,
                        AssOverrideSink* sink = nullptr);

// One line of SubRip or WebVTT text as shown: the markup tags <i> <b> <u> <s>
// <font ...>, WebVTT's <c...> <v...> <lang...> <ruby> <rt> with their closing
// tags (any case) and inline timestamps are removed; the character references
// &amp; &lt; &gt; &quot; &apos; &nbsp; &#N; &#xH; are decoded; anything else
// that merely looks like a tag stays. With assOverrides, SubRip's borrowed
// {...} tags and \N \n \h escapes are read as cleanAssText reads them.
// When voice is not null and still empty, the name of the first <v Name> tag
// is stored there. Appends the trimmed result. With styles, <i> <b> <u> <s>
// (nested, unclosed ones to the cue's end, stray closers ignored) become its
// marks, and with assOverrides a {\anN} before any text its anchor.
void appendCleanMarkupText(std::string_view line, bool assOverrides, std::string& out,
                           std::string* voice = nullptr, InlineStyles* styles = nullptr);

// Walks text line by line with the splitLines rules. Lines are views into the
// text, valid as long as the text is.
class LineCursor {
public:
    explicit LineCursor(std::string_view text) : text_(text) {}
    // False once every line has been returned (the text gives at least one).
    bool next(std::string_view& line);
    // The terminator of the line last returned: "\n", "\r\n", "\r", "\r\r\n"
    // and so on, or empty for the last line.
    std::string_view lineEnd() const { return text_.substr(endStart_, pos_ - endStart_); }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t endStart_ = 0;
    std::size_t crRunEnd_ = 0;  // end of the last run of carriage returns looked at
    std::size_t nextFeed_ = 0;  // first '\n' at or after pos_, or npos; valid while searched_
    bool searched_ = false;
    bool done_ = false;
};

// A decimal number (sign, fraction and exponent allowed) filling the trimmed
// text, read in the C locale; false for anything else or a value not finite.
bool parseNumber(std::string_view text, double& out);

// Whether a trimmed line is a whole number (an index line): digits only.
bool isWholeNumber(std::string_view trimmedLine);

// Whether the time reader finds a number at the start of text, perhaps one it
// refuses (a negative one): how a time field begins, valid or not.
bool startsWithNumber(std::string_view text);

// Whether UTF-8 text holds only spaces and format characters (bidi marks,
// zero-width spaces, soft hyphens, byte-order marks), which draw nothing.
// True for empty text.
bool isInvisibleText(std::string_view text);

// The most columns an ASS Format line may name for its layout to be used.
constexpr std::size_t kMaxAssColumns = 32;

// Splits what follows the colon of an ASS event line into at most maxFields
// (1..kMaxAssColumns) trimmed fields: cuts at the first maxFields - 1 commas;
// the last keeps the rest, commas too. rawBegins gets each field's offset in
// rest before trimming. Returns the number of fields.
std::size_t splitDialogueFields(std::string_view rest, std::size_t maxFields,
                                std::string_view* fields, std::size_t* rawBegins);

}  // namespace subs
