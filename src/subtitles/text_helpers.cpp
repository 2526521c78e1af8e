/*
 * Turns the raw bytes of subtitle lines into times, plain UTF-8 text and style marks. LineCursor
 * cuts the text into lines, parseTimestampView reads times through scanNumber, and the two
 * appendClean functions add a line's visible text to the caller's string, then trim just what they
 * added. Style changes go into InlineStyles as byte offsets in that string, so a later cut of the
 * string must be reported through trimmed, and toSpans turns the marks into spans once the cue is
 * complete. Open tags, marks and the anchor carry over from line to line, so reset has to run
 * before the first line of each cue.
 */
#include "subtitles/text_helpers.h"

#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace subs {
namespace {

// Powers of ten that a double holds exactly.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Made on the first call and kept for the life of the process; both strtod_l calls below share it,
// so a host's decimal mark cannot change how a number reads.
locale_t cNumericLocale() {
    static const locale_t locale = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// Compares with the ASCII digits directly, so bytes of multi-byte characters, which may be
// negative as char, are simply not digits.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The second argument has to be a lower-case ASCII letter: 'i' matches "i" and "I".
bool isLetterIgnoringCase(char c, char lower) {
    return c == lower || c == static_cast<char>(lower - 'a' + 'A');
}

// kNone means no number starts here; kRefused means something number-like that cannot be a time.
// The difference matters to callers: startsWithNumber counts a refused number as present, and
// parseTimestampView fails on a refused third field but falls back to minutes and seconds when
// there is none.
enum class Scan { kNone, kNumber, kRefused };

// With both flags off a number reads as a plain decimal. parseTimestampView turns them on by time
// style, and just for a field that may hold seconds.
struct ScanRules {
    // SubRip seconds: ",97" and ",5" are whole milliseconds, as players read them.
    bool shortFractionIsMs = false;
    // ASS seconds written "04:56" by some converters: the colon is the decimal mark.
    bool colonIsDecimalMark = false;
};

// The reading of one %lf conversion, with ',' counted as '.', independent of
// the process locale (a host may have set one with another decimal mark).
// Advances p past the number. A minus sign or a value that is not finite is
// refused: no time is written that way, and such a cue would show for ever
// or at the wrong time.
Scan scanNumber(const char*& p, const char* end, double& out, ScanRules rules = {}) {
    // A private cursor: p moves only when a number is returned, so after kNone or kRefused the
    // caller still stands where it started.
    const char* s = p;
    while (s < end && isBlankByte(*s)) ++s;
    const char* numberStart = s;
    if (s < end && *s == '-') return Scan::kRefused;
    if (s < end && *s == '+') ++s;

    // Common forms: digits with an optional fraction, no exponent. Exact when
    // the digits fit a double's mantissa and the scale is an exact power of
    // ten, since one division then rounds correctly.
    std::uint64_t mantissa = 0;
    // Counted from the first digit that is not zero, so leading zeros use up no precision: "0.05"
    // has one significant digit.
    int significant = 0;
    int fractionDigits = 0;
    int digits = 0;
    while (s < end && isDigit(*s)) {
        if (mantissa != 0 || *s != '0') ++significant;
        // Nineteen digits fit in 64 bits, so the mantissa stops growing there instead of wrapping.
        // A number that long is over the limit of 15 below and is read again by the C library.
        if (significant <= 19) mantissa = mantissa * 10 + static_cast<unsigned>(*s - '0');
        ++digits;
        ++s;
    }
    // A digit must follow the colon, so "04:56" reads as 4.56 while the colon of "04:" is left for
    // the caller.
    const bool colonMark =
        rules.colonIsDecimalMark && digits > 0 && end - s >= 2 && *s == ':' && isDigit(s[1]);
    if (s < end && (*s == '.' || *s == ',' || colonMark)) {
        ++s;
        while (s < end && isDigit(*s)) {
            if (mantissa != 0 || *s != '0') ++significant;
            if (significant <= 19) mantissa = mantissa * 10 + static_cast<unsigned>(*s - '0');
            ++digits;
            ++fractionDigits;
            ++s;
        }
    }
    // An 'e' right after the digits need not be an exponent; strtod_l decides, and for "5east" it
    // reads 5 and stops at the 'e'.
    const bool exponent = s < end && (*s == 'e' || *s == 'E');
    // Without digits, a word starting with i or n may be "inf" or "nan". Any other such word makes
    // strtod_l consume nothing, which ends as kNone.
    const bool special =
        digits == 0 && s < end && (isLetterIgnoringCase(*s, 'i') || isLetterIgnoringCase(*s, 'n'));
    const bool hex = digits == 1 && s < end && mantissa == 0 && (*s == 'x' || *s == 'X');
    // Up to 15 digits are exact in a double, and 22 is the last index of kExactPow10, so this test
    // also guards the table lookup.
    if (digits > 0 && !exponent && !hex && significant <= 15 && fractionDigits <= 22) {
        double value = static_cast<double>(mantissa);
        if (rules.shortFractionIsMs && (fractionDigits == 1 || fractionDigits == 2)) {
            // Splits the mantissa back into whole seconds and the short fraction: "12,97" has
            // mantissa 1297 and scale 100, giving 12 * 1000 + 97 = 12097 ms, or 12.097 s. With
            // three digits, "12,970" takes the branch below and gives 12.97.
            const std::uint64_t scale = fractionDigits == 1 ? 10 : 100;
            value = static_cast<double>(mantissa / scale * 1000 + mantissa % scale) / 1e3;
        } else if (fractionDigits > 0) {
            value /= kExactPow10[fractionDigits];
        }
        out = value;
        p = s;
        return Scan::kNumber;
    }
    if (digits == 0 && !special) return Scan::kNone;

    // Everything else (exponents, long digit runs, hex, inf, nan) goes to the
    // C library on a terminated copy with the decimal mark normalised.
    char buffer[512];
    // The text is a view without a terminator, which strtod_l needs, so one byte of the buffer is
    // held back for it.
    const std::size_t length =
        std::min<std::size_t>(static_cast<std::size_t>(end - numberStart), sizeof buffer - 1);
    std::memcpy(buffer, numberStart, length);
    buffer[length] = '\0';
    // Commas after the number change as well, which does no harm: strtod_l stops at a second
    // point.
    for (std::size_t i = 0; i < length; ++i) {
        if (buffer[i] == ',' || (colonMark && buffer[i] == ':')) buffer[i] = '.';
    }
    char* stop = nullptr;
    const double value = ::strtod_l(buffer, &stop, cNumericLocale());
    if (stop == buffer) return Scan::kNone;
    // Catches "inf" and "nan" as well as overflow, such as 1e999.
    if (!std::isfinite(value)) return Scan::kRefused;
    out = value;
    // The replacements above swap one byte for one byte, so an offset in the copy is the same
    // offset in the original text.
    p = numberStart + (stop - buffer);
    return Scan::kNumber;
}

// Trims the bytes appended to out after base, moving the style marks with them.
void trimAppended(std::string& out, std::size_t base, InlineStyles* styles) {
    // Neither end moves below base, so text from the cue's earlier lines is left alone even when
    // the new part is all blank.
    std::size_t b = base;
    std::size_t e = out.size();
    while (b < e && isBlankByte(out[b])) ++b;
    while (e > b && isBlankByte(out[e - 1])) --e;
    // The tail goes first, since erasing the lead shifts everything behind it.
    out.erase(e);
    out.erase(base, b - base);
    // Runs after both erases so that out.size() is the final end. With base 4 and "  hi "
    // appended, the lead is 2 and the new size 6, so the call is trimmed(4, 2, 6).
    if (styles != nullptr && !styles->marks.empty()) styles->trimmed(base, b - base, out.size());
}

// UTF-8 bytes of the form 10xxxxxx, which never start a character.
bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Bit of the letter tags <i> <b> <u> <s>, in that order of InlineStyles::open.
constexpr std::uint8_t kLetterTagFlags[4] = {kStyleItalic, kStyleBold, kStyleUnderline,
                                             kStyleStrike};

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Longer than any tag a subtitle editor writes. Bounding the search for the
// closing '>' keeps a line of many '<' linear.
constexpr std::size_t kMaxTagLength = 512;

// Length of the markup tag that starts at p ('<'), or 0 when the text there
// is not one that is removed. The name of a voice tag goes to voice; a letter
// tag sets letter (0..3 for i, b, u, s; else -1) and closing.
std::size_t markupTagLength(const char* p, const char* end, std::string_view& voice, int& letter,
                            bool& closing) {
    // Set before any return, so the caller can tell "no letter tag" from -1 on each path; closing
    // means something only when letter is 0 or more.
    letter = -1;
    const void* close =
        std::memchr(p, '>', std::min(static_cast<std::size_t>(end - p), kMaxTagLength));
    if (close == nullptr) return 0;
    // Counts both brackets. The closing one comes after p, so the length is at least 2 and the
    // subtraction below cannot wrap.
    const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(close) - p) + 1;
    std::string_view inner(p + 1, length - 2);
    // In "a < b <i>" the first '<' finds the bracket that closes <i>. Refusing it here leaves that
    // '<' as text, and the scan then meets the real tag on its own.
    if (inner.find('<') != std::string_view::npos) return 0;

    // Inline timestamp: <00:00:01.500> or <01.500>.
    if (!inner.empty() && isDigit(inner.front()) &&
        inner.find_first_not_of("0123456789:.") == std::string_view::npos &&
        inner.find(':') != std::string_view::npos) {
        return length;
    }
    closing = !inner.empty() && inner.front() == '/';
    if (closing) inner.remove_prefix(1);
    std::size_t nameLength = 0;
    char name[8];
    while (nameLength < inner.size() && isAsciiLetter(inner[nameLength])) {
        // Tested before the write, so a word of more than eight letters is turned down without
        // running past the array.
        if (nameLength == sizeof name) return 0;
        name[nameLength] = lowerAscii(inner[nameLength]);
        ++nameLength;
    }
    const std::string_view tag(name, nameLength);
    const bool known = tag == "i" || tag == "b" || tag == "u" || tag == "s" || tag == "font" ||
                       tag == "c" || tag == "v" || tag == "lang" || tag == "ruby" || tag == "rt";
    // Also covers an empty name, so "<3" and "< b>" stay in the text.
    if (!known) return 0;
    // The one-letter tags c and v are removed too but carry no style, so they keep -1.
    if (nameLength == 1)
        letter = tag == "i" ? 0 : tag == "b" ? 1 : tag == "u" ? 2 : tag == "s" ? 3 : -1;
    const std::string_view after = inner.substr(nameLength);
    // Only blanks may follow the name of a closing tag: "</i >" is removed, "</i x>" stays as
    // text.
    if (closing) return trimView(after).empty() ? length : 0;
    if (after.empty()) return length;
    // Classes (<c.yellow>, <v.loud Anna>) and annotations (<font color=...>,
    // <v Anna>, <lang en>); the letter tags take only classes.
    const bool annotated = after.front() == ' ' || after.front() == '\t';
    // So <b.loud> is removed, while "<b loud>" stays as text. ruby and rt take only classes too.
    if (after.front() != '.' &&
        !(annotated && (tag == "font" || tag == "c" || tag == "v" || tag == "lang"))) {
        return 0;
    }
    if (tag == "v") {
        // Skips the classes: in <v.loud Anna> the first blank comes after ".loud", which leaves
        // "Anna". The name is a view into the line, so a caller that keeps it must copy it.
        const std::size_t blank = after.find_first_of(" \t");
        if (blank != std::string_view::npos) voice = trimView(after.substr(blank));
    }
    return length;
}

// The HTML 4 named character references, with XML's apos, sorted by name
// (byte order) for a binary search.
struct NamedReference {
    // Without the '&' and ';'. Matching is case-sensitive: "Dagger" and "dagger" are different
    // characters.
    std::string_view name;
    // Sixteen bits hold every value in the table; an entry above 0xFFFF would need a wider field.
    std::uint16_t codePoint;
};
// In byte order capitals come before small letters, so "Zeta" stands ahead of "aacute". A new
// entry must keep to that.
constexpr NamedReference kNamedReferences[] = {
    {"AElig", 0x00C6},   {"Aacute", 0x00C1},  {"Acirc", 0x00C2},    {"Agrave", 0x00C0},
    {"Alpha", 0x0391},   {"Aring", 0x00C5},   {"Atilde", 0x00C3},   {"Auml", 0x00C4},
    {"Beta", 0x0392},    {"Ccedil", 0x00C7},  {"Chi", 0x03A7},      {"Dagger", 0x2021},
    {"Delta", 0x0394},   {"ETH", 0x00D0},     {"Eacute", 0x00C9},   {"Ecirc", 0x00CA},
    {"Egrave", 0x00C8},  {"Epsilon", 0x0395}, {"Eta", 0x0397},      {"Euml", 0x00CB},
    {"Gamma", 0x0393},   {"Iacute", 0x00CD},  {"Icirc", 0x00CE},    {"Igrave", 0x00CC},
    {"Iota", 0x0399},    {"Iuml", 0x00CF},    {"Kappa", 0x039A},    {"Lambda", 0x039B},
    {"Mu", 0x039C},      {"Ntilde", 0x00D1},  {"Nu", 0x039D},       {"OElig", 0x0152},
    {"Oacute", 0x00D3},  {"Ocirc", 0x00D4},   {"Ograve", 0x00D2},   {"Omega", 0x03A9},
    {"Omicron", 0x039F}, {"Oslash", 0x00D8},  {"Otilde", 0x00D5},   {"Ouml", 0x00D6},
    {"Phi", 0x03A6},     {"Pi", 0x03A0},      {"Prime", 0x2033},    {"Psi", 0x03A8},
    {"Rho", 0x03A1},     {"Scaron", 0x0160},  {"Sigma", 0x03A3},    {"THORN", 0x00DE},
    {"Tau", 0x03A4},     {"Theta", 0x0398},   {"Uacute", 0x00DA},   {"Ucirc", 0x00DB},
    {"Ugrave", 0x00D9},  {"Upsilon", 0x03A5}, {"Uuml", 0x00DC},     {"Xi", 0x039E},
    {"Yacute", 0x00DD},  {"Yuml", 0x0178},    {"Zeta", 0x0396},     {"aacute", 0x00E1},
    {"acirc", 0x00E2},   {"acute", 0x00B4},   {"aelig", 0x00E6},    {"agrave", 0x00E0},
    {"alefsym", 0x2135}, {"alpha", 0x03B1},   {"amp", 0x0026},      {"and", 0x2227},
    {"ang", 0x2220},     {"apos", 0x0027},    {"aring", 0x00E5},    {"asymp", 0x2248},
    {"atilde", 0x00E3},  {"auml", 0x00E4},    {"bdquo", 0x201E},    {"beta", 0x03B2},
    {"brvbar", 0x00A6},  {"bull", 0x2022},    {"cap", 0x2229},      {"ccedil", 0x00E7},
    {"cedil", 0x00B8},   {"cent", 0x00A2},    {"chi", 0x03C7},      {"circ", 0x02C6},
    {"clubs", 0x2663},   {"cong", 0x2245},    {"copy", 0x00A9},     {"crarr", 0x21B5},
    {"cup", 0x222A},     {"curren", 0x00A4},  {"dArr", 0x21D3},     {"dagger", 0x2020},
    {"darr", 0x2193},    {"deg", 0x00B0},     {"delta", 0x03B4},    {"diams", 0x2666},
    {"divide", 0x00F7},  {"eacute", 0x00E9},  {"ecirc", 0x00EA},    {"egrave", 0x00E8},
    {"empty", 0x2205},   {"emsp", 0x2003},    {"ensp", 0x2002},     {"epsilon", 0x03B5},
    {"equiv", 0x2261},   {"eta", 0x03B7},     {"eth", 0x00F0},      {"euml", 0x00EB},
    {"euro", 0x20AC},    {"exist", 0x2203},   {"fnof", 0x0192},     {"forall", 0x2200},
    {"frac12", 0x00BD},  {"frac14", 0x00BC},  {"frac34", 0x00BE},   {"frasl", 0x2044},
    {"gamma", 0x03B3},   {"ge", 0x2265},      {"gt", 0x003E},       {"hArr", 0x21D4},
    {"harr", 0x2194},    {"hearts", 0x2665},  {"hellip", 0x2026},   {"iacute", 0x00ED},
    {"icirc", 0x00EE},   {"iexcl", 0x00A1},   {"igrave", 0x00EC},   {"image", 0x2111},
    {"infin", 0x221E},   {"int", 0x222B},     {"iota", 0x03B9},     {"iquest", 0x00BF},
    {"isin", 0x2208},    {"iuml", 0x00EF},    {"kappa", 0x03BA},    {"lArr", 0x21D0},
    {"lambda", 0x03BB},  {"lang", 0x2329},    {"laquo", 0x00AB},    {"larr", 0x2190},
    {"lceil", 0x2308},   {"ldquo", 0x201C},   {"le", 0x2264},       {"lfloor", 0x230A},
    {"lowast", 0x2217},  {"loz", 0x25CA},     {"lrm", 0x200E},      {"lsaquo", 0x2039},
    {"lsquo", 0x2018},   {"lt", 0x003C},      {"macr", 0x00AF},     {"mdash", 0x2014},
    {"micro", 0x00B5},   {"middot", 0x00B7},  {"minus", 0x2212},    {"mu", 0x03BC},
    {"nabla", 0x2207},   {"nbsp", 0x00A0},    {"ndash", 0x2013},    {"ne", 0x2260},
    {"ni", 0x220B},      {"not", 0x00AC},     {"notin", 0x2209},    {"nsub", 0x2284},
    {"ntilde", 0x00F1},  {"nu", 0x03BD},      {"oacute", 0x00F3},   {"ocirc", 0x00F4},
    {"oelig", 0x0153},   {"ograve", 0x00F2},  {"oline", 0x203E},    {"omega", 0x03C9},
    {"omicron", 0x03BF}, {"oplus", 0x2295},   {"or", 0x2228},       {"ordf", 0x00AA},
    {"ordm", 0x00BA},    {"oslash", 0x00F8},  {"otilde", 0x00F5},   {"otimes", 0x2297},
    {"ouml", 0x00F6},    {"para", 0x00B6},    {"part", 0x2202},     {"permil", 0x2030},
    {"perp", 0x22A5},    {"phi", 0x03C6},     {"pi", 0x03C0},       {"piv", 0x03D6},
    {"plusmn", 0x00B1},  {"pound", 0x00A3},   {"prime", 0x2032},    {"prod", 0x220F},
    {"prop", 0x221D},    {"psi", 0x03C8},     {"quot", 0x0022},     {"rArr", 0x21D2},
    {"radic", 0x221A},   {"rang", 0x232A},    {"raquo", 0x00BB},    {"rarr", 0x2192},
    {"rceil", 0x2309},   {"rdquo", 0x201D},   {"real", 0x211C},     {"reg", 0x00AE},
    {"rfloor", 0x230B},  {"rho", 0x03C1},     {"rlm", 0x200F},      {"rsaquo", 0x203A},
    {"rsquo", 0x2019},   {"sbquo", 0x201A},   {"scaron", 0x0161},   {"sdot", 0x22C5},
    {"sect", 0x00A7},    {"shy", 0x00AD},     {"sigma", 0x03C3},    {"sigmaf", 0x03C2},
    {"sim", 0x223C},     {"spades", 0x2660},  {"sub", 0x2282},      {"sube", 0x2286},
    {"sum", 0x2211},     {"sup", 0x2283},     {"sup1", 0x00B9},     {"sup2", 0x00B2},
    {"sup3", 0x00B3},    {"supe", 0x2287},    {"szlig", 0x00DF},    {"tau", 0x03C4},
    {"there4", 0x2234},  {"theta", 0x03B8},   {"thetasym", 0x03D1}, {"thinsp", 0x2009},
    {"thorn", 0x00FE},   {"tilde", 0x02DC},   {"times", 0x00D7},    {"trade", 0x2122},
    {"uArr", 0x21D1},    {"uacute", 0x00FA},  {"uarr", 0x2191},     {"ucirc", 0x00FB},
    {"ugrave", 0x00F9},  {"uml", 0x00A8},     {"upsih", 0x03D2},    {"upsilon", 0x03C5},
    {"uuml", 0x00FC},    {"weierp", 0x2118},  {"xi", 0x03BE},       {"yacute", 0x00FD},
    {"yen", 0x00A5},     {"yuml", 0x00FF},    {"zeta", 0x03B6},     {"zwj", 0x200D},
    {"zwnj", 0x200C},
};

// Checked while compiling. The comparison is strict, so a duplicate name fails it as well as one
// out of order.
constexpr bool sortedByName(const NamedReference* table, std::size_t count) {
    for (std::size_t i = 1; i < count; ++i) {
        if (!(table[i - 1].name < table[i].name)) return false;
    }
    return true;
}
static_assert(sortedByName(kNamedReferences, std::size(kNamedReferences)),
              "the binary search needs names in byte order");

// Length of the character reference that starts at p ('&') with its value
// appended to out, or 0 (nothing appended) when it is not one that is decoded.
std::size_t appendCharacterReference(const char* p, const char* end, std::string& out) {
    constexpr std::size_t kLongest = 10;  // "&#x10FFFF;", "&thetasym;"
    // Bounding the search for ';' keeps a line full of '&' linear. A longer spelling, such as a
    // number padded with many zeros, stays as text.
    const std::size_t room = std::min<std::size_t>(static_cast<std::size_t>(end - p), kLongest + 1);
    const void* semicolon = std::memchr(p, ';', room);
    if (semicolon == nullptr) return 0;
    const std::size_t length =
        static_cast<std::size_t>(static_cast<const char*>(semicolon) - p) + 1;
    const std::string_view body(p + 1, length - 2);
    if (!body.empty() && body.front() != '#') {
        const NamedReference* const tableEnd = std::end(kNamedReferences);
        // Finds the first name not less than the body, which need not be equal: "nbs" lands on
        // "nbsp". The comparison below is what turns such a near match down.
        const NamedReference* found = std::lower_bound(
            std::begin(kNamedReferences), tableEnd, body,
            [](const NamedReference& entry, std::string_view name) { return entry.name < name; });
        if (found == tableEnd || found->name != body) return 0;
        appendUtf8(found->codePoint, out);
        return length;
    }
    // Leaves out "&;" and "&#;", and makes sure that body[1] exists.
    if (body.size() < 2) return 0;
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    std::uint32_t value = 0;
    for (char c : digits) {
        unsigned digit;
        if (isDigit(c)) {
            digit = static_cast<unsigned>(c - '0');
        } else if (hex && lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f') {
            digit = static_cast<unsigned>(lowerAscii(c) - 'a' + 10);
        } else {
            return 0;
        }
        value = value * (hex ? 16 : 10) + digit;
        // Checked after every digit, so the value cannot grow large enough to wrap 32 bits.
        if (value > 0x10FFFF) return 0;
    }
    // Zero and the surrogate range are not characters that UTF-8 text may hold, so such a
    // reference is left as written.
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    appendUtf8(value, out);
    return length;
}

// Whether vector drawing is on after an override block: its last \pN
// decides (N >= 1 draws, 0 ends the drawing); \pos and \pbo are other tags.
bool drawingModeAfter(std::string_view block, bool drawing) {
    // A block without a \p number returns the mode it was given, so a drawing goes on through
    // blocks that hold other tags.
    for (std::size_t at = block.find("\\p"); at != std::string_view::npos;
         at = block.find("\\p", at + 2)) {
        std::size_t i = at + 2;
        if (i >= block.size() || !isDigit(block[i])) continue;
        bool nonZero = false;
        // Looks just for a digit other than zero instead of building the number, so a long run of
        // digits cannot overflow.
        for (; i < block.size() && isDigit(block[i]); ++i) nonZero = nonZero || block[i] != '0';
        drawing = nonZero;
    }
    return drawing;
}

}  // namespace

void InlineStyles::reset(std::uint8_t startFlags) {
    marks.clear();
    flags = 0;
    std::fill(std::begin(open), std::end(open), std::uint8_t{0});
    anchor = 0;
    seenText = false;
    // Comes after flags is zeroed, so start flags other than 0 leave a mark at offset 0 and plain
    // text leaves none.
    change(0, startFlags);
}

// A mark means "from this offset on, these flags", until the next mark. Callers pass the current
// length of the text, which keeps the marks in rising order; trimmed and toSpans rely on that.
void InlineStyles::change(std::size_t at, std::uint8_t newFlags) {
    if (newFlags == flags) return;
    flags = newFlags;
    const auto offset = static_cast<std::uint32_t>(std::min<std::size_t>(at, UINT32_MAX));
    // Several tags at one spot make one mark: for "<i><b>x" the italic mark at 0 is overwritten
    // with italic and bold.
    if (!marks.empty() && marks.back().at == offset) {
        marks.back().flags = newFlags;
    } else {
        marks.push_back({offset, newFlags});
    }
}

// Moves the marks behind base after lead bytes were cut there and the text now ends at end. With
// base 4, lead 2 and end 6, marks at 5, 7 and 9 go to 4, 5 and 6. gatherCueText passes lead 0 and
// end equal to base when it takes back an index line, which pulls that line's marks to its start.
void InlineStyles::trimmed(std::size_t base, std::size_t lead, std::size_t end) {
    // Marks are in rising order, so the walk from the back can stop at the first one at or before
    // base; those belong to text that did not move.
    for (auto it = marks.rbegin(); it != marks.rend() && it->at > base; ++it) {
        const std::size_t at = it->at - std::min<std::size_t>(lead, it->at - base);
        it->at = static_cast<std::uint32_t>(std::min(at, end));
    }
}

// Here text is the trimmed cue and lead the bytes cut from its front, while the marks still count
// from the untrimmed text. For "a<b>bc</b>d" the marks are bold at 1 and plain at 3, which gives
// one bold span [1, 3).
void InlineStyles::toSpans(std::string_view text, std::size_t lead,
                           std::vector<StyleSpan>& spans) const {
    spans.clear();
    const std::size_t size = text.size();
    // A mark inside a character (only in text that is not valid UTF-8) moves
    // to the next boundary.
    auto boundary = [&](std::size_t at) {
        at = at > lead ? std::min(at - lead, size) : 0;
        while (at < size && isContinuationByte(text[at])) ++at;
        return static_cast<std::uint32_t>(at);
    };
    std::uint32_t begin = 0;
    std::uint8_t current = 0;
    auto emit = [&](std::uint32_t end) {
        // Plain stretches and empty ones make no span, which keeps flags 0 and begin == end out of
        // the list.
        if (current == 0 || end <= begin) return;
        // Joins touching stretches of equal style: "<i>a</i><i>b</i>" has italic marks at 0 and 1
        // but gives one span [0, 2).
        if (!spans.empty() && spans.back().end == begin && spans.back().flags == current) {
            spans.back().end = end;
        } else {
            spans.push_back({begin, end, current});
        }
    };
    for (const StyleMark& mark : marks) {
        // Never behind the previous mark, so spans cannot overlap. When marks share an offset
        // after a trim, the last one decides.
        const std::uint32_t at = std::max(begin, boundary(mark.at));
        emit(at);
        begin = at;
        current = mark.flags;
    }
    // The last mark holds to the end of the text, as for a tag that is never closed.
    emit(static_cast<std::uint32_t>(size));
}

// The first valid tag wins and 0 means none. "\an8" gives 8; "\an10" is out of range, so the
// search goes on behind it.
std::uint8_t anchorTagIn(std::string_view block) {
    for (std::size_t at = block.find("\\an"); at != std::string_view::npos;
         at = block.find("\\an", at + 3)) {
        std::size_t i = at + 3;
        std::size_t digits = 0;
        int value = 0;
        // Stops after three digits to keep the value small; the test below then turns down a
        // number that has a fourth.
        for (; i < block.size() && isDigit(block[i]) && digits < 3; ++i, ++digits) {
            value = value * 10 + (block[i] - '0');
        }
        if (digits > 0 && (i >= block.size() || !isDigit(block[i])) && value >= 1 && value <= 9) {
            return static_cast<std::uint8_t>(value);
        }
    }
    return 0;
}

// Does not check the value: the caller must keep out surrogates and anything above 0x10FFFF, as
// appendCharacterReference does. Example: 0xE9 becomes C3 A9, and 0x2014 becomes E2 80 94.
void appendUtf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The result points into the same storage, even when it is empty; finishMarkupCue subtracts the
// data pointers to learn how many bytes were cut in front.
std::string_view trimView(std::string_view text) {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && isBlankByte(text[b])) ++b;
    while (e > b && isBlankByte(text[e - 1])) --e;
    return text.substr(b, e - b);
}

std::string trim(const std::string& text) {
    return std::string(trimView(text));
}

bool LineCursor::next(std::string_view& line) {
    if (done_) return false;
    const std::size_t size = text_.size();
    // The position of the next line feed is remembered, "none" included, and looked up again only
    // once the cursor has passed it. Otherwise text with bare carriage returns would be searched
    // to its far end for every line.
    if (!searched_ || (nextFeed_ != std::string_view::npos && nextFeed_ < pos_)) {
        nextFeed_ = text_.find('\n', pos_);
        searched_ = true;
    }
    const std::size_t limit = nextFeed_ == std::string_view::npos ? size : nextFeed_;
    const void* cr = std::memchr(text_.data() + pos_, '\r', limit - pos_);
    std::size_t contentEnd;
    std::size_t after;
    if (cr == nullptr) {
        contentEnd = limit;
        // The one place where the cursor ends. Text that ends in a line feed therefore gives a
        // last, empty line first: "a\n" yields "a" and then "".
        if (nextFeed_ == std::string_view::npos) {
            after = size;
            done_ = true;
        } else {
            after = nextFeed_ + 1;
        }
    } else {
        contentEnd = static_cast<std::size_t>(static_cast<const char*>(cr) - text_.data());
        // The end of this run of carriage returns, found once per run.
        if (contentEnd >= crRunEnd_) {
            crRunEnd_ = contentEnd;
            while (crRunEnd_ < limit && text_[crRunEnd_] == '\r') ++crRunEnd_;
        }
        // In "a\r\r\nb" the run reaches the line feed, so all three bytes end one line and "b"
        // follows. In "a\r\rb" it does not, so the lines are "a", "" and "b".
        const std::size_t k = crRunEnd_;
        // Carriage returns up to a line feed end the line with it; any other
        // carriage return ends a line on its own.
        after =
            (k == limit && nextFeed_ != std::string_view::npos) ? nextFeed_ + 1 : contentEnd + 1;
    }
    line = text_.substr(pos_, contentEnd - pos_);
    // The bytes from here up to pos_ are the line's own ending, empty for a last line without one.
    endStart_ = contentEnd;
    pos_ = after;
    return true;
}

// Unlike scanNumber this takes a minus sign, does not take a decimal comma, and wants the whole
// text to be the number: "12px" fails. On failure out is left as it was.
bool parseNumber(std::string_view text, double& out) {
    text = trimView(text);
    char buffer[64];
    // Text of 64 bytes or more is refused outright, so a number is never read from a shortened
    // copy.
    if (text.empty() || text.size() >= sizeof buffer) return false;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    char* stop = nullptr;
    const double value = ::strtod_l(buffer, &stop, cNumericLocale());
    if (stop != buffer + text.size() || !std::isfinite(value)) return false;
    // strtod also reads hex and "nan(...)"; a script writes neither.
    if (text.find_first_of("xXnN") != std::string_view::npos) return false;
    out = value;
    return true;
}

// Expects a trimmed line. No value is computed, so an index of any length passes.
bool isWholeNumber(std::string_view trimmedLine) {
    if (trimmedLine.empty()) return false;
    for (char c : trimmedLine) {
        if (!isDigit(c)) return false;
    }
    return true;
}

// A refused number counts too: a timing line with a negative time must still look like a timing
// line, or the cue would be taken for text of the one before.
bool startsWithNumber(std::string_view text) {
    const char* p = text.data();
    double ignored = 0;
    return scanNumber(p, p + text.size(), ignored) != Scan::kNone;
}

// Empty text counts as invisible. A cue that holds just "&nbsp;" decodes to C2 A0, or 0x00A0 here,
// and so finishMarkupCue drops it.
bool isInvisibleText(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            if (!isBlankByte(static_cast<char>(*p))) return false;
            ++p;
            continue;
        }
        // Only two- and three-byte forms hold such characters; anything else,
        // malformed bytes included, is visible.
        std::uint32_t cp = 0;
        // The length is tested before the second byte is read, so a character cut off at the end
        // of the text is not read past; it counts as visible.
        if ((p[0] & 0xE0) == 0xC0 && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
            cp = (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
            p += 2;
        } else if ((p[0] & 0xF0) == 0xE0 && end - p >= 3 && (p[1] & 0xC0) == 0x80 &&
                   (p[2] & 0xC0) == 0x80) {
            cp = (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
            p += 3;
        } else {
            return false;
        }
        const bool invisible = cp == 0x00A0 || cp == 0x00AD || cp == 0x180E ||
                               (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
                               (cp >= 0x205F && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x206F) ||
                               cp == 0x3000 || cp == 0xFEFF;
        if (!invisible) return false;
    }
    return true;
}

// Each line is copied without its ending, so the result does not depend on the text staying alive.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    LineCursor cursor(text);
    std::string_view line;
    while (cursor.next(line)) lines.emplace_back(line);
    return lines;
}

// Returns seconds, or -1.0 when the text is no time. "01:02" is 62, and "01:02:03,5" in SubRip
// style is 3600 + 120 + 3.005 = 3723.005. What follows the last number is not looked at.
double parseTimestampView(std::string_view text, TimeStyle style) {
    const std::string_view t = trimView(text);
    if (t.empty()) return -1.0;
    const char* p = t.data();
    const char* end = p + t.size();
    double first = 0.0;
    double second = 0.0;
    double third = 0.0;
    if (scanNumber(p, end, first) != Scan::kNumber) return -1.0;
    // A number without a colon right behind it is not a time, so a bare "12.5" fails.
    if (p >= end || *p != ':') return -1.0;
    ++p;
    const char* secondStart = p;
    ScanRules secondsRules;
    secondsRules.shortFractionIsMs = style == TimeStyle::kSubRip;
    if (scanNumber(p, end, second, secondsRules) != Scan::kNumber) return -1.0;
    double seconds = first * 60 + second;
    if (p < end && *p == ':') {
        // The second field held minutes after all.
        if (secondsRules.shortFractionIsMs) {
            // The second field was read as seconds, with the short-fraction rule on. Now that it
            // is known to be minutes it is read again without that rule; the result needs no
            // check, since the same text has just been read as a number.
            const char* again = secondStart;
            scanNumber(again, end, second);
        }
        ++p;
        // Turned on for the third field only: earlier it would swallow the separator and read
        // "01:04" as 1.04. With it, the ASS time "0:01:04:56" is 60 + 4.56 = 64.56.
        secondsRules.colonIsDecimalMark = style == TimeStyle::kAss;
        const Scan scan = scanNumber(p, end, third, secondsRules);
        // A negative or infinite third field fails the whole time, while a missing one, as in
        // "01:02:", leaves the 62 worked out above.
        if (scan == Scan::kRefused) return -1.0;
        if (scan == Scan::kNumber) seconds = first * 3600 + second * 60 + third;
    }
    // Each field is finite, but multiplying a huge one by 60 or 3600 can still overflow.
    return std::isfinite(seconds) ? seconds : -1.0;
}

double parseTimestamp(const std::string& text) {
    return parseTimestampView(text);
}

void appendCleanAssText(std::string_view line, std::string& out, InlineStyles* styles,
                        AssOverrideSink* sink) {
    const std::size_t base = out.size();
    const char* p = line.data();
    const char* end = p + line.size();
    // Starts off for each call, so a drawing does not carry over into the next line.
    bool drawing = false;
    while (p < end) {
        const char* run = p;
        while (p < end && *p != '\\' && *p != '{') ++p;
        if (!drawing) out.append(run, static_cast<std::size_t>(p - run));
        if (p >= end) break;
        if (*p == '{') {
            const void* close = std::memchr(p, '}', static_cast<std::size_t>(end - p));
            if (close == nullptr) break;  // an unterminated tag drops the rest of the line
            const char* closeAt = static_cast<const char*>(close);
            const std::string_view inner(p + 1, static_cast<std::size_t>(closeAt - p - 1));
            // The offset counts before the trim at the end of this function. That trim moves the
            // marks in styles but not an offset kept anywhere else.
            if (sink != nullptr) sink->onBlock(inner, out.size());
            // Takes effect after the block: "{\p1}m 0 0 l 5 5{\p0}Hi" leaves just "Hi".
            drawing = drawingModeAfter(inner, drawing);
            p = closeAt + 1;
            continue;
        }
        if (drawing) {  // drawing commands hold no escapes
            ++p;
            continue;
        }
        // Backslash: \N and \n are line breaks, \h a hard space; any other
        // escape keeps its backslash and the next byte is read as usual.
        if (p + 1 < end && (p[1] == 'N' || p[1] == 'n')) {
            out.push_back('\n');
            p += 2;
        } else if (p + 1 < end && p[1] == 'h') {
            out.push_back(' ');
            p += 2;
        } else {
            out.push_back('\\');
            ++p;
        }
    }
    // Trimming waits until the tags are gone, since blanks may stand on both sides of one: " {\i1}
    // Hi" has to become "Hi".
    trimAppended(out, base, styles);
}

// Appends one line to a string that may already hold the cue's earlier lines, so offsets given to
// styles count from the start of the cue, not of the line.
void appendCleanMarkupText(std::string_view line, bool assOverrides, std::string& out,
                           std::string* voice, InlineStyles* styles) {
    const std::size_t base = out.size();
    const char* p = line.data();
    const char* end = p + line.size();
    // Bytes that may start markup: 1 in both modes, 2 only with ASS overrides.
    static const auto kStarts = [] {
        std::array<unsigned char, 256> table{};
        table['<'] = table['&'] = 1;
        table['\\'] = table['{'] = 2;
        return table;
    }();
    // Bytes whose table value is above this limit pass as plain text, so without ASS overrides a
    // brace or backslash is kept as it is.
    const unsigned char stopAt = assOverrides ? 2 : 1;
    while (p < end) {
        const char* run = p;
        while (p < end && (kStarts[static_cast<unsigned char>(*p)] == 0 ||
                           kStarts[static_cast<unsigned char>(*p)] > stopAt))
            ++p;
        out.append(run, static_cast<std::size_t>(p - run));
        if (p >= end) break;
        if (*p == '<') {
            std::string_view name;
            int letter = -1;
            bool closing = false;
            const std::size_t length = markupTagLength(p, end, name, letter, closing);
            if (length == 0) {
                // Not a tag, so just the bracket is copied and the scan goes on at the next byte,
                // where a real tag may still start.
                out.push_back('<');
                ++p;
                continue;
            }
            // The first voice name wins; later ones are removed from the text but not reported.
            if (voice != nullptr && voice->empty() && !name.empty()) voice->assign(name);
            if (styles != nullptr && letter >= 0) {
                // Counts open tags of this letter, so in "<i><i>x</i>y</i>" the "y" is still
                // italic. The count stops at 255 and at 0 instead of wrapping.
                std::uint8_t& depth = styles->open[letter];
                if (!closing && depth < UINT8_MAX) ++depth;
                if (closing && depth > 0) --depth;
                const std::uint8_t bit = kLetterTagFlags[letter];
                // out.size() is where the next visible byte will go, so the new style starts
                // exactly there.
                styles->change(out.size(),
                               static_cast<std::uint8_t>(depth > 0 ? styles->flags | bit
                                                                   : styles->flags & ~bit));
            }
            p += length;
        } else if (*p == '&') {
            // The decoded character goes straight to out and is not scanned again, so "&lt;i&gt;"
            // shows as the text "<i>" and does not open a tag.
            const std::size_t length = appendCharacterReference(p, end, out);
            if (length == 0) {
                out.push_back('&');
                ++p;
                continue;
            }
            p += length;
        } else if (*p == '{') {
            const void* close = std::memchr(p, '}', static_cast<std::size_t>(end - p));
            // Without a closing brace the rest of the line is dropped, but what was already
            // appended is kept and trimmed.
            if (close == nullptr) break;
            const char* closeAt = static_cast<const char*>(close);
            if (styles != nullptr && styles->anchor == 0 && !styles->seenText) {
                // Only an override before the cue's first visible text places it.
                styles->seenText = !trimView(out).empty();
                if (!styles->seenText) {
                    styles->anchor = anchorTagIn(
                        std::string_view(p + 1, static_cast<std::size_t>(closeAt - p - 1)));
                }
            }
            p = closeAt + 1;
        } else if (p + 1 < end && (p[1] == 'N' || p[1] == 'n')) {
            // Only a backslash can get this far, and only with ASS overrides on, since the other
            // three start bytes are handled above.
            out.push_back('\n');
            p += 2;
        } else if (p + 1 < end && p[1] == 'h') {
            out.push_back(' ');
            p += 2;
        } else {
            out.push_back('\\');
            ++p;
        }
    }
    trimAppended(out, base, styles);
}

std::string cleanAssText(const std::string& line) {
    std::string out;
    // The cleaned text is never longer than the line, as each block or escape shrinks or keeps its
    // length, so this one allocation is enough.
    out.reserve(line.size());
    appendCleanAssText(line, out);
    return out;
}

// The last field takes all that is left, commas included: "0,a,b,c" with maxFields 3 gives "0",
// "a" and "b,c". Both arrays need room for maxFields entries, and maxFields must be at least 1,
// since one field is written even for empty input.
std::size_t splitDialogueFields(std::string_view rest, std::size_t maxFields,
                                std::string_view* fields, std::size_t* rawBegins) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (count + 1 < maxFields) {
        const std::size_t comma = rest.find(',', pos);
        if (comma == std::string_view::npos) break;
        // Offset in rest before trimming, so a caller can find the field's raw bytes, leading
        // blanks included.
        rawBegins[count] = pos;
        fields[count++] = trimView(rest.substr(pos, comma - pos));
        pos = comma + 1;
    }
    rawBegins[count] = pos;
    fields[count++] = trimView(rest.substr(pos));
    return count;
}

}  // namespace subs
