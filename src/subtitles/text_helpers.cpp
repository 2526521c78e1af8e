#include "subtitles/text_helpers.h"

#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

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

// The reading of one %lf conversion, with ',' counted as '.', independent of
// the process locale (a host may have set one with another decimal mark).
// Advances p past the number; false when no number starts at p.
bool scanNumber(const char*& p, const char* end, double& out) {
    const char* s = p;
    while (s < end && isBlankByte(*s)) ++s;
    const char* numberStart = s;
    bool negative = false;
    if (s < end && (*s == '+' || *s == '-')) negative = *s++ == '-';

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
        out = negative ? -value : value;
        p = s;
        return true;
    }
    if (digits == 0 && !special) return false;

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
    if (stop == buffer) return false;
    out = value;
    p = numberStart + (stop - buffer);
    return true;
}

}  // namespace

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
    const std::size_t newline = text_.find('\n', pos_);
    std::string_view raw;
    if (newline == std::string_view::npos) {
        raw = text_.substr(pos_);
        done_ = true;
    } else {
        raw = text_.substr(pos_, newline - pos_);
        pos_ = newline + 1;
    }
    std::size_t cr = raw.find('\r');
    if (cr == std::string_view::npos) {
        line = raw;
        return true;
    }
    // The usual case is one carriage return just before the line feed.
    if (cr == raw.size() - 1) {
        line = raw.substr(0, cr);
        return true;
    }
    scratch_.clear();
    for (char c : raw) {
        if (c != '\r') scratch_.push_back(c);
    }
    line = scratch_;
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
    if (!scanNumber(p, end, first)) return -1.0;
    if (p >= end || *p != ':') return -1.0;
    ++p;
    if (!scanNumber(p, end, second)) return -1.0;
    if (p < end && *p == ':') {
        ++p;
        if (scanNumber(p, end, third)) return first * 3600 + second * 60 + third;
    }
    return first * 60 + second;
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
    std::size_t b = base;
    std::size_t e = out.size();
    while (b < e && isBlankByte(out[b])) ++b;
    while (e > b && isBlankByte(out[e - 1])) --e;
    out.erase(e);
    out.erase(base, b - base);
}

std::string cleanAssText(const std::string& line) {
    std::string out;
    out.reserve(line.size());
    appendCleanAssText(line, out);
    return out;
}

std::size_t splitDialogueFields(std::string_view rest, std::string_view (&fields)[10]) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (count < 9) {
        const std::size_t comma = rest.find(',', pos);
        if (comma == std::string_view::npos) break;
        fields[count++] = trimView(rest.substr(pos, comma - pos));
        pos = comma + 1;
    }
    fields[count++] = trimView(rest.substr(pos));
    return count;
}

}  // namespace subs
