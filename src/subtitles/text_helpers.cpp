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

namespace subs {
namespace {

// Powers of ten that a double holds exactly.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

locale_t cNumericLocale() {
    static const locale_t locale = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isLetterIgnoringCase(char c, char lower) {
    return c == lower || c == static_cast<char>(lower - 'a' + 'A');
}

enum class Scan { kNone, kNumber, kRefused };

// The reading of one %lf conversion, with ',' counted as '.', independent of
// the process locale (a host may have set one with another decimal mark).
// Advances p past the number. A minus sign or a value that is not finite is
// refused: no time is written that way, and such a cue would show for ever
// or at the wrong time.
Scan scanNumber(const char*& p, const char* end, double& out) {
    const char* s = p;
    while (s < end && isBlankByte(*s)) ++s;
    const char* numberStart = s;
    if (s < end && *s == '-') return Scan::kRefused;
    if (s < end && *s == '+') ++s;

    // Common forms: digits with an optional fraction, no exponent. Exact when
    // the digits fit a double's mantissa and the scale is an exact power of
    // ten, since one division then rounds correctly.
    std::uint64_t mantissa = 0;
    int significant = 0;
    int fractionDigits = 0;
    int digits = 0;
    while (s < end && isDigit(*s)) {
        if (mantissa != 0 || *s != '0') ++significant;
        if (significant <= 19) mantissa = mantissa * 10 + static_cast<unsigned>(*s - '0');
        ++digits;
        ++s;
    }
    if (s < end && (*s == '.' || *s == ',')) {
        ++s;
        while (s < end && isDigit(*s)) {
            if (mantissa != 0 || *s != '0') ++significant;
            if (significant <= 19) mantissa = mantissa * 10 + static_cast<unsigned>(*s - '0');
            ++digits;
            ++fractionDigits;
            ++s;
        }
    }
    const bool exponent = s < end && (*s == 'e' || *s == 'E');
    const bool special =
        digits == 0 && s < end && (isLetterIgnoringCase(*s, 'i') || isLetterIgnoringCase(*s, 'n'));
    const bool hex = digits == 1 && s < end && mantissa == 0 && (*s == 'x' || *s == 'X');
    if (digits > 0 && !exponent && !hex && significant <= 15 && fractionDigits <= 22) {
        double value = static_cast<double>(mantissa);
        if (fractionDigits > 0) value /= kExactPow10[fractionDigits];
        out = value;
        p = s;
        return Scan::kNumber;
    }
    if (digits == 0 && !special) return Scan::kNone;

    // Everything else (exponents, long digit runs, hex, inf, nan) goes to the
    // C library on a terminated copy with the decimal mark normalised.
    char buffer[512];
    const std::size_t length =
        std::min<std::size_t>(static_cast<std::size_t>(end - numberStart), sizeof buffer - 1);
    std::memcpy(buffer, numberStart, length);
    buffer[length] = '\0';
    for (std::size_t i = 0; i < length; ++i) {
        if (buffer[i] == ',') buffer[i] = '.';
    }
    char* stop = nullptr;
    const double value = ::strtod_l(buffer, &stop, cNumericLocale());
    if (stop == buffer) return Scan::kNone;
    if (!std::isfinite(value)) return Scan::kRefused;
    out = value;
    p = numberStart + (stop - buffer);
    return Scan::kNumber;
}

// Trims the bytes appended to out after base.
void trimAppended(std::string& out, std::size_t base) {
    std::size_t b = base;
    std::size_t e = out.size();
    while (b < e && isBlankByte(out[b])) ++b;
    while (e > b && isBlankByte(out[e - 1])) --e;
    out.erase(e);
    out.erase(base, b - base);
}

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
// is not one that is removed. The name of a voice tag goes to voice.
std::size_t markupTagLength(const char* p, const char* end, std::string_view& voice) {
    const void* close =
        std::memchr(p, '>', std::min(static_cast<std::size_t>(end - p), kMaxTagLength));
    if (close == nullptr) return 0;
    const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(close) - p) + 1;
    std::string_view inner(p + 1, length - 2);
    if (inner.find('<') != std::string_view::npos) return 0;

    // Inline timestamp: <00:00:01.500> or <01.500>.
    if (!inner.empty() && isDigit(inner.front()) &&
        inner.find_first_not_of("0123456789:.") == std::string_view::npos &&
        inner.find(':') != std::string_view::npos) {
        return length;
    }
    const bool closing = !inner.empty() && inner.front() == '/';
    if (closing) inner.remove_prefix(1);
    std::size_t nameLength = 0;
    char name[8];
    while (nameLength < inner.size() && isAsciiLetter(inner[nameLength])) {
        if (nameLength == sizeof name) return 0;
        name[nameLength] = lowerAscii(inner[nameLength]);
        ++nameLength;
    }
    const std::string_view tag(name, nameLength);
    const bool known = tag == "i" || tag == "b" || tag == "u" || tag == "s" || tag == "font" ||
                       tag == "c" || tag == "v" || tag == "lang" || tag == "ruby" || tag == "rt";
    if (!known) return 0;
    const std::string_view after = inner.substr(nameLength);
    if (closing) return trimView(after).empty() ? length : 0;
    if (after.empty()) return length;
    // Classes (<c.yellow>, <v.loud Anna>) and annotations (<font color=...>,
    // <v Anna>, <lang en>); the letter tags take only classes.
    const bool annotated = after.front() == ' ' || after.front() == '\t';
    if (after.front() != '.' &&
        !(annotated && (tag == "font" || tag == "c" || tag == "v" || tag == "lang"))) {
        return 0;
    }
    if (tag == "v") {
        const std::size_t blank = after.find_first_of(" \t");
        if (blank != std::string_view::npos) voice = trimView(after.substr(blank));
    }
    return length;
}

// Length of the character reference that starts at p ('&') with its value
// appended to out, or 0 (nothing appended) when it is not one that is decoded.
std::size_t appendCharacterReference(const char* p, const char* end, std::string& out) {
    constexpr std::size_t kLongest = 10;  // "&#x10FFFF;"
    const std::size_t room = std::min<std::size_t>(static_cast<std::size_t>(end - p), kLongest + 1);
    const void* semicolon = std::memchr(p, ';', room);
    if (semicolon == nullptr) return 0;
    const std::size_t length =
        static_cast<std::size_t>(static_cast<const char*>(semicolon) - p) + 1;
    const std::string_view body(p + 1, length - 2);
    static const struct {
        const char* name;
        const char* text;
    } kNamed[] = {{"amp", "&"},   {"lt", "<"},   {"gt", ">"},
                  {"quot", "\""}, {"apos", "'"}, {"nbsp", "\u00A0"}};
    for (const auto& named : kNamed) {
        if (body == named.name) {
            out += named.text;
            return length;
        }
    }
    if (body.size() < 2 || body.front() != '#') return 0;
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
        if (value > 0x10FFFF) return 0;
    }
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    appendUtf8(value, out);
    return length;
}

}  // namespace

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
        const std::size_t k = crRunEnd_;
        // Carriage returns up to a line feed end the line with it; any other
        // carriage return ends a line on its own.
        after =
            (k == limit && nextFeed_ != std::string_view::npos) ? nextFeed_ + 1 : contentEnd + 1;
    }
    line = text_.substr(pos_, contentEnd - pos_);
    endStart_ = contentEnd;
    pos_ = after;
    return true;
}

bool isWholeNumber(std::string_view trimmedLine) {
    if (trimmedLine.empty()) return false;
    for (char c : trimmedLine) {
        if (!isDigit(c)) return false;
    }
    return true;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    LineCursor cursor(text);
    std::string_view line;
    while (cursor.next(line)) lines.emplace_back(line);
    return lines;
}

double parseTimestampView(std::string_view text) {
    const std::string_view t = trimView(text);
    if (t.empty()) return -1.0;
    const char* p = t.data();
    const char* end = p + t.size();
    double first = 0.0;
    double second = 0.0;
    double third = 0.0;
    if (scanNumber(p, end, first) != Scan::kNumber) return -1.0;
    if (p >= end || *p != ':') return -1.0;
    ++p;
    if (scanNumber(p, end, second) != Scan::kNumber) return -1.0;
    double seconds = first * 60 + second;
    if (p < end && *p == ':') {
        ++p;
        const Scan scan = scanNumber(p, end, third);
        if (scan == Scan::kRefused) return -1.0;
        if (scan == Scan::kNumber) seconds = first * 3600 + second * 60 + third;
    }
    return std::isfinite(seconds) ? seconds : -1.0;
}

double parseTimestamp(const std::string& text) {
    return parseTimestampView(text);
}

void appendCleanAssText(std::string_view line, std::string& out) {
    const std::size_t base = out.size();
    const char* p = line.data();
    const char* end = p + line.size();
    while (p < end) {
        const char* run = p;
        while (p < end && *p != '\\' && *p != '{') ++p;
        out.append(run, static_cast<std::size_t>(p - run));
        if (p >= end) break;
        if (*p == '{') {
            const void* close = std::memchr(p, '}', static_cast<std::size_t>(end - p));
            if (close == nullptr) break;  // an unterminated tag drops the rest of the line
            p = static_cast<const char*>(close) + 1;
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
    trimAppended(out, base);
}

void appendCleanMarkupText(std::string_view line, bool assOverrides, std::string& out,
                           std::string* voice) {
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
            const std::size_t length = markupTagLength(p, end, name);
            if (length == 0) {
                out.push_back('<');
                ++p;
                continue;
            }
            if (voice != nullptr && voice->empty() && !name.empty()) voice->assign(name);
            p += length;
        } else if (*p == '&') {
            const std::size_t length = appendCharacterReference(p, end, out);
            if (length == 0) {
                out.push_back('&');
                ++p;
                continue;
            }
            p += length;
        } else if (*p == '{') {
            const void* close = std::memchr(p, '}', static_cast<std::size_t>(end - p));
            if (close == nullptr) break;
            p = static_cast<const char*>(close) + 1;
        } else if (p + 1 < end && (p[1] == 'N' || p[1] == 'n')) {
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
    trimAppended(out, base);
}

std::string cleanAssText(const std::string& line) {
    std::string out;
    out.reserve(line.size());
    appendCleanAssText(line, out);
    return out;
}

std::size_t splitDialogueFields(std::string_view rest, std::size_t maxFields,
                                std::string_view* fields, std::size_t* rawBegins) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (count + 1 < maxFields) {
        const std::size_t comma = rest.find(',', pos);
        if (comma == std::string_view::npos) break;
        rawBegins[count] = pos;
        fields[count++] = trimView(rest.substr(pos, comma - pos));
        pos = comma + 1;
    }
    rawBegins[count] = pos;
    fields[count++] = trimView(rest.substr(pos));
    return count;
}

}  // namespace subs
