/*
 * Turns the text of an ASS or SSA script into subtitle cues in one forward pass. scanAssDialogue
 * walks the lines and remembers the current section, the column layouts, the styles and the script
 * resolution, so a Dialogue line is read with what stands above it. Each accepted line gets its
 * style's flags and anchor first, then LineOverrides applies the inline tags while the text is
 * being cleaned, and the finished cue goes to a visitor that can stop the scan. parseAssDialogue
 * is the collecting form: it gathers the cues in a vector and answers with an empty one if
 * anything throws.
 */
#include "subtitles/ass_parser.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "subtitles/cue_scan.h"
#include "subtitles/text_helpers.h"

namespace subs {

// The comparison is case-sensitive and expects the caller to have trimmed the line; "[Events"
// without its bracket still counts, "[events]" does not.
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
    // Also the limit handed to the field split, so it has to match the layout that the positions
    // below refer to. Positions count from 0.
    std::size_t count = 10;
    std::size_t start = 1;
    std::size_t end = 2;
    int text = -1;  // -1: the last field present (an event may have fewer)
    int name = 4;   // -1: none
    int style = 3;  // -1: none
};

// Just the two spellings given are accepted: "Format" and "format" match, "FORMAT" does not.
bool isKey(std::string_view key, const char* upper, const char* lower) {
    return key == upper || key == lower;
}

// Folds A to Z alone, without the locale, so bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string foldedAscii(std::string_view field) {
    std::string folded(field);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded;
}

// Maps a Format line's field names to positions; a name that occurs twice keeps its first
// position. "Start, End, Style, Text" gives count 4, start 0, end 1, style 2, and text -1 because
// Text is last.
AssColumns columnsOf(std::string_view formatFields) {
    AssColumns columns;
    // Once a Format line exists, the actor and style columns come from it alone: a name it lacks
    // stays -1 and does not fall back to the standard position.
    columns.name = -1;
    columns.style = -1;
    int start = -1;
    int end = -1;
    int text = -1;
    int position = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t comma = formatFields.find(',', pos);
        const std::string_view field = subs::trimView(formatFields.substr(
            pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        const std::string folded = foldedAscii(field);
        if (columns.name < 0 && (folded == "name" || folded == "actor")) columns.name = position;
        if (columns.style < 0 && folded == "style") columns.style = position;
        if (start < 0 && folded == "start") start = position;
        if (end < 0 && folded == "end") end = position;
        if (text < 0 && folded == "text") text = position;
        ++position;
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    const std::size_t count = static_cast<std::size_t>(position);
    // The positions found are dropped as a set, never mixed with standard ones for start, end and
    // text. The upper limit matters because events are split into arrays of kMaxAssColumns
    // entries.
    if (start < 0 || end < 0 || text < 0 || count > subs::kMaxAssColumns) return columns;
    columns.count = count;
    columns.start = static_cast<std::size_t>(start);
    columns.end = static_cast<std::size_t>(end);
    // A text column in last place is stored as -1, so an event with fewer fields than the Format
    // line still yields its last field as text. A text column further left keeps its fixed
    // position.
    columns.text = static_cast<std::size_t>(text) + 1 == count ? -1 : text;
    return columns;
}

// SSA's alignment numbers (1-3 bottom, 5-7 top, 9-11 middle; left, centre,
// right) as keypad numbers, 0 when not one.
std::uint8_t anchorFromLegacy(long value) {
    // The low two bits hold the column and the next two the row. 5 is column 1 in row 4 and
    // becomes 1 + 6 = 7, top left; 10 is column 2 in row 8 and becomes 2 + 3 = 5, the middle. 4
    // and 8 have column 0 and give 0.
    if (value < 1 || value > 11) return 0;
    const long column = value & 3;
    const long row = value & 12;
    if (column == 0 || row == 12) return 0;
    return static_cast<std::uint8_t>(column + (row == 4 ? 6 : row == 8 ? 3 : 0));
}

// The whole number of digits at the start of text; false when none.
bool leadingInteger(std::string_view text, long& value) {
    // Accepts one leading '-' but no '+' and no spaces, so callers trim first where a space may
    // precede the number. What follows the digits is ignored: "700abc" reads as 700. On false,
    // value is left as it was.
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) ++i;
    long v = 0;
    const std::size_t first = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Digits past this bound are skipped over rather than added, which keeps the result at
        // 999999 or less and rules out overflow even with a 32-bit long. "1234567" reads as
        // 123456.
        if (v < 100000) v = v * 10 + (text[i] - '0');
    }
    if (i == first) return false;
    value = negative ? -v : v;
    return true;
}

// \b and the Bold column: 1 (or -1, the column's true) and weights of 700
// and more are bold; 0 and lighter weights are not.
bool boldValue(long value) {
    return value == 1 || value == -1 || value >= 700;
}

// What a Dialogue line starts from before its own tags are read. The defaults, no flags and keypad
// position 2 (bottom centre), also serve a line for which no style is found.
struct AssStyle {
    std::uint8_t flags = 0;
    std::uint8_t anchor = 2;
};

// Where a Style line keeps what is read; -1 when the Format line lacks it.
struct StyleColumns {
    // These defaults are the [V4+ Styles] layout, in force until a Format line in that section
    // replaces it.
    int name = 0;
    int bold = 7;
    int italic = 8;
    int underline = 9;
    int strike = 10;
    int alignment = 18;
    std::size_t count = 23;
};

// SSA's [V4 Styles] has no underline or strike-out and its alignment earlier.
StyleColumns legacyStyleColumns() {
    StyleColumns c;
    c.underline = -1;
    c.strike = -1;
    c.alignment = 12;
    c.count = 18;
    return c;
}

// Works like columnsOf, but with no fallback to a standard layout: a column the Format line does
// not name stays -1, and its property later takes the default in readStyleLine.
StyleColumns styleColumnsOf(std::string_view formatFields) {
    StyleColumns c{-1, -1, -1, -1, -1, -1, 0};
    int position = 0;
    std::size_t pos = 0;
    while (true) {
        const std::size_t comma = formatFields.find(',', pos);
        const std::string folded = foldedAscii(subs::trimView(formatFields.substr(
            pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
        int* column = folded == "name"        ? &c.name
                      : folded == "bold"      ? &c.bold
                      : folded == "italic"    ? &c.italic
                      : folded == "underline" ? &c.underline
                      : folded == "strikeout" ? &c.strike
                      : folded == "alignment" ? &c.alignment
                                              : nullptr;
        // The first column of a given name wins; a repeated one is counted but not recorded.
        if (column != nullptr && *column < 0) *column = position;
        ++position;
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    // Capped because readStyleLine splits into arrays of this size. A recorded position may lie
    // beyond the cap; the bounds check there then treats the field as absent.
    c.count = std::min<std::size_t>(static_cast<std::size_t>(position), subs::kMaxAssColumns);
    return c;
}

// The two style sections are kept apart because they differ in default columns and in how
// alignment is numbered. Lines under kOther are skipped.
enum class Section { kOther, kScriptInfo, kStyles, kLegacyStyles, kEvents };

// Matches by case-sensitive prefix. "[V4+ Styles" and "[V4 Styles" differ at the fourth character,
// so neither can be taken for the other.
Section sectionOf(std::string_view header) {
    if (subs::isEventsHeader(header)) return Section::kEvents;
    auto startsWith = [&](std::string_view prefix) {
        return header.substr(0, prefix.size()) == prefix;
    };
    if (startsWith("[V4+ Styles")) return Section::kStyles;
    if (startsWith("[V4 Styles")) return Section::kLegacyStyles;
    if (startsWith("[Script Info")) return Section::kScriptInfo;
    return Section::kOther;
}

// The script's own resolution, as renderers complete it when a side is
// missing.
void completePlayRes(long x, long y, CuePlacement& placement) {
    // Zero or a negative number means the side was not given. With neither side the result is 384
    // x 288; with x = 1920 alone, y becomes 1440; with y = 720 alone, x becomes 960. The 1280 x
    // 1024 pair is the exception to 4:3. leadingInteger's cap keeps the products within a 32-bit
    // long.
    if (x <= 0 && y <= 0) {
        x = 384;
        y = 288;
    } else if (y <= 0) {
        y = x == 1280 ? 1024 : x * 3 / 4;
    } else if (x <= 0) {
        x = y == 1024 ? 1280 : y * 4 / 3;
    }
    // A side derived from a tiny one rounds to 0; no frame scales from that.
    placement.playResX = static_cast<double>(std::max(x, 1L));
    placement.playResY = static_cast<double>(std::max(y, 1L));
}

using StyleTable = std::map<std::string, AssStyle, std::less<>>;

// Reads one Dialogue line's override blocks: placement (the first \an or \a
// and the first \pos or \move win) and the inline style flags.
class LineOverrides final : public subs::AssOverrideSink {
public:
    // Holds references, not copies, so the table, the line's style, the styles and the placement
    // have to outlive it. One object serves one Dialogue line, since the "first wins" flags below
    // are never cleared.
    LineOverrides(const StyleTable& table, const AssStyle& lineStyle, subs::InlineStyles& styles,
                  CuePlacement& placement)
        : table_(table), lineStyle_(lineStyle), styles_(styles), placement_(placement) {}

    // Cuts the block at its backslashes and hands over each tag without its own. Text ahead of the
    // first backslash is ignored. All tags of a block act at the same offset, in the order
    // written.
    void onBlock(std::string_view inner, std::size_t at) override {
        std::size_t i = inner.find('\\');
        while (i != std::string_view::npos) {
            std::size_t next = inner.find('\\', i + 1);
            const std::string_view tag =
                inner.substr(i + 1, next == std::string_view::npos ? next : next - i - 1);
            if (tag.substr(0, 2) == "t(") {
                // Animated tags inside \t(...) are not the line's own.
                const std::size_t close = inner.find(')', i);
                // Resumes at the first backslash after the closing parenthesis; if there is no
                // closing one, the rest of the block is skipped.
                next = close == std::string_view::npos ? close : inner.find('\\', close);
            } else {
                readTag(tag, at);
            }
            i = next;
        }
    }

private:
    // Longer names are tested before single letters: "an8" has to be read as a keypad number, not
    // reach the 'a' branch, which expects SSA numbering.
    void readTag(std::string_view tag, std::size_t at) {
        auto startsWith = [&](std::string_view p) { return tag.substr(0, p.size()) == p; };
        if (startsWith("pos") || startsWith("move")) {
            readPosition(tag.substr(startsWith("pos") ? 3 : 4), startsWith("pos") ? 2 : 4);
            return;
        }
        if (startsWith("alpha") || startsWith("blur") || startsWith("be") || startsWith("bord") ||
            startsWith("iclip") || startsWith("shad")) {
            return;
        }
        long value = 0;
        if (startsWith("an")) {
            // An unreadable or out-of-range number does not use up the first-wins slot: after
            // \an0, a later \an8 still sets the anchor.
            if (!anchorSet_ && leadingInteger(tag.substr(2), value) && value >= 1 && value <= 9) {
                setAnchor(static_cast<std::uint8_t>(value));
            }
            return;
        }
        if (tag.empty()) return;
        const char letter = tag[0];
        if (letter == 'a') {
            // \a and \an share anchorSet_, so whichever gives a valid anchor first decides and the
            // other is ignored.
            if (!anchorSet_ && leadingInteger(tag.substr(1), value)) {
                const std::uint8_t anchor = anchorFromLegacy(value);
                if (anchor != 0) setAnchor(anchor);
            }
            return;
        }
        if (letter == 'r') {
            // A bare \r, or one naming an unknown style, returns to the line's own style. With a
            // known name, that style's flags are taken but not its anchor.
            std::uint8_t flags = lineStyle_.flags;
            const std::string_view name = subs::trimView(tag.substr(1));
            if (!name.empty()) {
                // The table's transparent comparator allows this lookup by string_view without
                // building a string.
                const auto found = table_.find(name);
                if (found != table_.end()) flags = found->second.flags;
            }
            std::fill(std::begin(styles_.open), std::end(styles_.open), std::uint8_t{0});
            styles_.change(at, flags);
            return;
        }
        std::uint8_t bit = 0;
        switch (letter) {
            case 'i':
                bit = kStyleItalic;
                break;
            case 'b':
                bit = kStyleBold;
                break;
            case 'u':
                bit = kStyleUnderline;
                break;
            case 's':
                bit = kStyleStrike;
                break;
            default:
                return;
        }
        const std::string_view argument = tag.substr(1);
        bool on;
        // \b takes weights as well as switches, so \b400 turns bold off and \b700 turns it on; for
        // the other three letters a nonzero number means on.
        if (leadingInteger(argument, value)) {
            on = letter == 'b' ? boldValue(value) : value != 0;
        } else if (argument.empty() || argument.front() == ' ') {
            on = (lineStyle_.flags & bit) != 0;  // no value: back to the style's
        } else {
            return;  // another tag that starts with the letter
        }
        // Changes the one bit and carries over the other current flags, so \i1 inside bold text
        // gives bold italic.
        styles_.change(at,
                       static_cast<std::uint8_t>(on ? styles_.flags | bit : styles_.flags & ~bit));
    }

    void setAnchor(std::uint8_t anchor) {
        anchorSet_ = true;
        placement_.anchor = anchor;
    }

    // "(x, y)" for \pos; \move's "(x1, y1, x2, y2[, t1, t2])" gives its start.
    void readPosition(std::string_view args, std::size_t needed) {
        // The slot is taken only after a complete, valid read, so a malformed \pos leaves a later
        // one free to set the position.
        if (positionSet_) return;
        args = subs::trimView(args);
        if (args.empty() || args.front() != '(') return;
        args.remove_prefix(1);
        // A missing closing parenthesis is tolerated: find then gives npos and the remainder is
        // kept whole.
        args = args.substr(0, args.find(')'));
        double values[6];
        std::size_t count = 0;
        std::size_t pos = 0;
        while (count < 6) {
            const std::size_t comma = args.find(',', pos);
            if (!subs::parseNumber(
                    args.substr(pos, comma == std::string_view::npos ? std::string_view::npos
                                                                     : comma - pos),
                    values[count])) {
                return;
            }
            ++count;
            if (comma == std::string_view::npos) break;
            pos = comma + 1;
            // Stops before a seventh value could be written past the end of values.
            if (count == 6) return;  // more arguments than any form takes
        }
        // \pos needs exactly two numbers, \move four or six. "(10,20,300,400,0,500)" from \move
        // passes with count 6 and places the cue at 10, 20.
        if (!(count == needed || (needed == 4 && count == 6))) return;
        positionSet_ = true;
        placement_.hasPos = true;
        placement_.posX = values[0];
        placement_.posY = values[1];
    }

    const StyleTable& table_;
    const AssStyle& lineStyle_;
    subs::InlineStyles& styles_;
    CuePlacement& placement_;
    bool anchorSet_ = false;
    bool positionSet_ = false;
};

// An empty or non-numeric field gives the fallback, which is how absent style columns get their
// defaults.
long fieldInteger(std::string_view field, long fallback) {
    long value = 0;
    return leadingInteger(field, value) ? value : fallback;
}

// A Style line's name and what its columns say.
void readStyleLine(std::string_view rest, const StyleColumns& columns, bool legacy,
                   StyleTable& table) {
    std::string_view fields[subs::kMaxAssColumns];
    std::size_t rawBegins[subs::kMaxAssColumns];
    const std::size_t count =
        subs::splitDialogueFields(rest, std::max<std::size_t>(columns.count, 1), fields, rawBegins);
    // A column that is -1, or that this line is too short to have, reads as an empty field.
    auto field = [&](int column) {
        return column >= 0 && static_cast<std::size_t>(column) < count ? fields[column]
                                                                       : std::string_view();
    };
    // Without a name column the style could not be looked up, so nothing is stored.
    if (columns.name < 0) return;
    std::string_view name = field(columns.name);
    // Renderers take "*Default" for "Default".
    while (!name.empty() && name.front() == '*') name.remove_prefix(1);
    AssStyle style;
    if (boldValue(fieldInteger(field(columns.bold), 0))) style.flags |= kStyleBold;
    if (fieldInteger(field(columns.italic), 0) != 0) style.flags |= kStyleItalic;
    if (fieldInteger(field(columns.underline), 0) != 0) style.flags |= kStyleUnderline;
    if (fieldInteger(field(columns.strike), 0) != 0) style.flags |= kStyleStrike;
    // Both numberings use 2 for bottom centre, so one fallback serves both. The same number can
    // otherwise differ: 6 is top centre in a legacy section, but middle right in the newer one.
    const long alignment = fieldInteger(field(columns.alignment), 2);
    if (legacy) {
        const std::uint8_t anchor = anchorFromLegacy(alignment);
        style.anchor = anchor != 0 ? anchor : 2;
    } else {
        style.anchor = alignment >= 1 && alignment <= 9 ? static_cast<std::uint8_t>(alignment) : 2;
    }
    table[std::string(name)] = style;  // a later definition replaces an earlier one
}

}  // namespace

// The section header alone is enough; without it both line keys have to appear. A marker cut off
// by the end of the window is not found, and a window longer than the text is harmless.
bool looksLikeAss(const std::string& text, std::size_t windowBytes) {
    const std::string_view window = std::string_view(text).substr(0, windowBytes);
    if (window.find("[Events]") != std::string_view::npos) return true;
    return window.find("Dialogue:") != std::string_view::npos &&
           window.find("Format:") != std::string_view::npos;
}

namespace subs {

namespace {

// What the lines above [Events] say: the script's resolution and its styles.
struct AssHeader {
    // Filled as the scan goes. Only the column layout is replaced at a new style section; styles
    // and resolution carry on through the file.
    StyleColumns styleColumns;
    StyleTable styleTable;
    long playResX = 0;
    long playResY = 0;
};

// The caller passes neither kOther nor kEvents lines, so whatever is not script info belongs to
// one of the style sections.
void readHeaderLine(Section section, std::string_view key, std::string_view rest,
                    AssHeader& header) {
    if (section == Section::kScriptInfo) {
        // The trim is needed because rest begins right after the colon, usually with a space, at
        // which leadingInteger would fail.
        if (key == "PlayResX") header.playResX = fieldInteger(trimView(rest), 0);
        if (key == "PlayResY") header.playResY = fieldInteger(trimView(rest), 0);
    } else if (isKey(key, "Format", "format")) {
        header.styleColumns = styleColumnsOf(rest);
    } else if (isKey(key, "Style", "style")) {
        readStyleLine(rest, header.styleColumns, section == Section::kLegacyStyles,
                      header.styleTable);
    }
}

// A Dialogue line's style by its name (a leading '*' as ASS writers mark
// styles, not part of the name), else "Default", else plain.
const AssStyle* styleNamed(const StyleTable& table, std::string_view name, const AssStyle& plain) {
    // The result points into the table or at plain and is meant for the current line; a later
    // Style line of the same name overwrites the entry in place.
    if (table.empty()) return &plain;
    while (!name.empty() && name.front() == '*') name.remove_prefix(1);
    auto found = table.find(name);
    if (found == table.end()) found = table.find(std::string_view("Default"));
    return found != table.end() ? &found->second : &plain;
}

// Where a Dialogue line's text field stands in the file: its bytes as
// written, the last field up to the trimmed line's end.
void placeTextField(ScannedCue& scanned, std::string_view text, std::string_view rest,
                    const std::size_t* rawBegins, std::size_t textField, std::size_t count) {
    // Pointer subtraction, valid only because rest is a view into text itself; passing a copy
    // would break it. With rest at offset 100 and the field at 40 within it, textBegin is 140.
    const std::size_t restOffset = static_cast<std::size_t>(rest.data() - text.data());
    scanned.textBegin = restOffset + rawBegins[textField];
    scanned.textEnd = textField + 1 == count ? restOffset + rest.size()
                                             : restOffset + rest.find(',', rawBegins[textField]);
}

}  // namespace

// Malformed lines are skipped, not reported. Since nothing is read ahead, styles and resolution
// affect only the Dialogue lines below them.
void scanAssDialogue(std::string_view text, const CueVisitor& visit) {
    Section section = Section::kOther;
    AssColumns columns;
    AssHeader header;
    const AssStyle plainStyle;
    InlineStyles styles;
    std::size_t index = 0;
    // One object is reused for all cues, and the visitor may move its contents away, so the cue's
    // fields are set again for each line.
    ScannedCue scanned;
    LineCursor cursor(text);
    std::string_view raw;
    std::string_view fields[kMaxAssColumns];
    std::size_t rawBegins[kMaxAssColumns];
    while (cursor.next(raw)) {
        const std::string_view line = trimView(raw);
        if (line.empty()) continue;
        if (line.front() == '[') {
            section = sectionOf(line);
            // Goes back to the section's standard layout, so a Format line from an earlier style
            // section does not apply to this one.
            if (section == Section::kStyles) header.styleColumns = StyleColumns{};
            if (section == Section::kLegacyStyles) header.styleColumns = legacyStyleColumns();
            continue;
        }
        if (section == Section::kOther) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = trimView(line.substr(0, colon));
        const std::string_view rest = line.substr(colon + 1);
        if (section != Section::kEvents) {
            readHeaderLine(section, key, rest, header);
            continue;
        }

        if (isKey(key, "Format", "format")) {
            columns = columnsOf(rest);
            continue;
        }
        if (!isKey(key, "Dialogue", "dialogue")) continue;

        const std::size_t count = splitDialogueFields(rest, columns.count, fields, rawBegins);
        // The positions come from the Format line but count from this event, so a short line has
        // to be checked before its fields are indexed.
        if (count < 3 || columns.start >= count || columns.end >= count) continue;
        const double start = parseTimestampView(fields[columns.start], TimeStyle::kAss);
        const double end = parseTimestampView(fields[columns.end], TimeStyle::kAss);
        // Cues of zero or negative length are dropped; written as a negation, the test also
        // refuses NaN.
        if (start < 0 || end < 0 || !(end > start)) continue;
        const std::size_t textField =
            columns.text < 0 ? count - 1 : static_cast<std::size_t>(columns.text);
        if (textField >= count) continue;

        SubtitleCue& cue = scanned.cue;
        std::string_view styleName;
        // In a short event the last field is the text and may sit in the style column: with the
        // standard layout and four fields, both are field 3. It then counts as text and the style
        // name stays empty.
        if (columns.style >= 0 && static_cast<std::size_t>(columns.style) < count &&
            static_cast<std::size_t>(columns.style) != textField) {
            styleName = fields[columns.style];
        }
        const AssStyle* lineStyle = styleNamed(header.styleTable, styleName, plainStyle);
        cue.placement = CuePlacement{};
        // Set before the text is cleaned, so the style's anchor stands unless an override tag
        // replaces it.
        cue.placement.anchor = lineStyle->anchor;
        completePlayRes(header.playResX, header.playResY, cue.placement);
        styles.reset(lineStyle->flags);
        LineOverrides overrides(header.styleTable, *lineStyle, styles, cue.placement);
        cue.text.clear();
        cue.text.reserve(fields[textField].size());
        // Does three jobs in one pass: fills cue.text and, through overrides, updates styles and
        // the placement. Both must therefore be prepared beforehand, and the spans can be taken
        // only afterwards.
        appendCleanAssText(fields[textField], cue.text, &styles, &overrides);
        if (isInvisibleText(cue.text)) continue;
        styles.toSpans(cue.text, 0, cue.styles);
        cue.actor.clear();
        // The text field is never taken as the name.
        if (columns.name >= 0 && static_cast<std::size_t>(columns.name) < count &&
            static_cast<std::size_t>(columns.name) != textField) {
            cue.actor.assign(fields[columns.name]);
        }
        cue.start = start;
        cue.end = end;
        // Counted only here, after the last check, so skipped lines leave no gaps in the
        // numbering.
        cue.index = index++;
        placeTextField(scanned, text, rest, rawBegins, textField, count);
        // A last line without a line break has no ending of its own, so "\n" is given instead.
        scanned.lineEnd = cursor.lineEnd().empty() ? std::string_view("\n") : cursor.lineEnd();
        if (!visit(scanned)) return;
    }
}

}  // namespace subs

std::vector<SubtitleCue> parseAssDialogue(const std::string& text) {
    std::vector<SubtitleCue> cues;
    try {
        subs::scanAssDialogue(text, [&](subs::ScannedCue& scanned) {
            // Moving out avoids copying the strings and is allowed because the scan rebuilds the
            // cue before its next visit.
            cues.push_back(std::move(scanned.cue));
            return true;
        });
    } catch (...) {
        // Cues gathered before the failure are dropped too, so a caller gets the whole result or
        // none of it.
        cues.clear();
    }
    return cues;
}
