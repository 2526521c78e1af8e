/*
 * Turns the raw bytes of a subtitle file into UTF-8 text and then into cues sorted by start time.
 * parseSubtitleFile runs the whole path: decodeSubtitle picks an encoding and converts,
 * detectSubtitleTextFormat picks a parser from the decoded text, and the cues are sorted last. One
 * routine, walkUnits, both converts the bytes and measures them, so sourceOffsetOf can map a place
 * in the text back to the file by repeating the same steps without output. That mapping needs the
 * same bytes and the DecodedSubtitle that came from them. encodeSubtitleText goes the other way,
 * from UTF-8 to a file's encoding, for text that is to be put back.
 */
#include "subtitles/decode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "subtitles/ass_parser.h"
#include "subtitles/srt_parser.h"
#include "subtitles/text_helpers.h"
#include "subtitles/webvtt_parser.h"

// The Windows-1251 code page as published; 0x98, which the code page leaves
// undefined, becomes a question mark.
const Cp1251Entry kCp1251High[128] = {
    {0x80, "\u0402"}, {0x81, "\u0403"}, {0x82, "\u201A"}, {0x83, "\u0453"}, {0x84, "\u201E"},
    {0x85, "\u2026"}, {0x86, "\u2020"}, {0x87, "\u2021"}, {0x88, "\u20AC"}, {0x89, "\u2030"},
    {0x8A, "\u0409"}, {0x8B, "\u2039"}, {0x8C, "\u040A"}, {0x8D, "\u040C"}, {0x8E, "\u040B"},
    {0x8F, "\u040F"}, {0x90, "\u0452"}, {0x91, "\u2018"}, {0x92, "\u2019"}, {0x93, "\u201C"},
    {0x94, "\u201D"}, {0x95, "\u2022"}, {0x96, "\u2013"}, {0x97, "\u2014"}, {0x98, "?"},
    {0x99, "\u2122"}, {0x9A, "\u0459"}, {0x9B, "\u203A"}, {0x9C, "\u045A"}, {0x9D, "\u045C"},
    {0x9E, "\u045B"}, {0x9F, "\u045F"}, {0xA0, "\u00A0"}, {0xA1, "\u040E"}, {0xA2, "\u045E"},
    {0xA3, "\u0408"}, {0xA4, "\u00A4"}, {0xA5, "\u0490"}, {0xA6, "\u00A6"}, {0xA7, "\u00A7"},
    {0xA8, "\u0401"}, {0xA9, "\u00A9"}, {0xAA, "\u0404"}, {0xAB, "\u00AB"}, {0xAC, "\u00AC"},
    {0xAD, "\u00AD"}, {0xAE, "\u00AE"}, {0xAF, "\u0407"}, {0xB0, "\u00B0"}, {0xB1, "\u00B1"},
    {0xB2, "\u0406"}, {0xB3, "\u0456"}, {0xB4, "\u0491"}, {0xB5, "\u00B5"}, {0xB6, "\u00B6"},
    {0xB7, "\u00B7"}, {0xB8, "\u0451"}, {0xB9, "\u2116"}, {0xBA, "\u0454"}, {0xBB, "\u00BB"},
    {0xBC, "\u0458"}, {0xBD, "\u0405"}, {0xBE, "\u0455"}, {0xBF, "\u0457"}, {0xC0, "\u0410"},
    {0xC1, "\u0411"}, {0xC2, "\u0412"}, {0xC3, "\u0413"}, {0xC4, "\u0414"}, {0xC5, "\u0415"},
    {0xC6, "\u0416"}, {0xC7, "\u0417"}, {0xC8, "\u0418"}, {0xC9, "\u0419"}, {0xCA, "\u041A"},
    {0xCB, "\u041B"}, {0xCC, "\u041C"}, {0xCD, "\u041D"}, {0xCE, "\u041E"}, {0xCF, "\u041F"},
    {0xD0, "\u0420"}, {0xD1, "\u0421"}, {0xD2, "\u0422"}, {0xD3, "\u0423"}, {0xD4, "\u0424"},
    {0xD5, "\u0425"}, {0xD6, "\u0426"}, {0xD7, "\u0427"}, {0xD8, "\u0428"}, {0xD9, "\u0429"},
    {0xDA, "\u042A"}, {0xDB, "\u042B"}, {0xDC, "\u042C"}, {0xDD, "\u042D"}, {0xDE, "\u042E"},
    {0xDF, "\u042F"}, {0xE0, "\u0430"}, {0xE1, "\u0431"}, {0xE2, "\u0432"}, {0xE3, "\u0433"},
    {0xE4, "\u0434"}, {0xE5, "\u0435"}, {0xE6, "\u0436"}, {0xE7, "\u0437"}, {0xE8, "\u0438"},
    {0xE9, "\u0439"}, {0xEA, "\u043A"}, {0xEB, "\u043B"}, {0xEC, "\u043C"}, {0xED, "\u043D"},
    {0xEE, "\u043E"}, {0xEF, "\u043F"}, {0xF0, "\u0440"}, {0xF1, "\u0441"}, {0xF2, "\u0442"},
    {0xF3, "\u0443"}, {0xF4, "\u0444"}, {0xF5, "\u0445"}, {0xF6, "\u0446"}, {0xF7, "\u0447"},
    {0xF8, "\u0448"}, {0xF9, "\u0449"}, {0xFA, "\u044A"}, {0xFB, "\u044B"}, {0xFC, "\u044C"},
    {0xFD, "\u044D"}, {0xFE, "\u044E"}, {0xFF, "\u044F"},
};

namespace {

constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at p (1 to 4), or 0 when the byte at p
// does not start one. Overlong forms are accepted on purpose; values above
// U+10FFFF and UTF-16 surrogates are not.
inline int sequenceLength(const unsigned char* p, const unsigned char* end) {
    // The lead byte gives the length and the top bits of the value, and each following byte adds
    // six bits. E2 82 AC starts with value 0x02, becomes 0x82, then 0x20AC, the euro sign, with
    // length 3.
    const unsigned char lead = *p;
    if (lead < 0x80) return 1;
    int length;
    std::uint32_t value;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07u;
    } else {
        return 0;
    }
    // Must come before the loop: it keeps p[i] inside the buffer when the text ends in the middle
    // of a sequence.
    if (end - p < length) return 0;
    for (int i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (p[i] & 0x3Fu);
    }
    // Needs the finished value, because the lead byte alone does not tell: ED A0 80 is well formed
    // but gives 0xD800, a surrogate, and F4 90 80 80 gives 0x110000.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

// Agrees with sequenceLength on what is valid; the two inner loops are shortcuts that may only
// skip bytes it would accept too. An empty range is valid.
bool isValidUtf8(const unsigned char* p, const unsigned char* end) {
    while (p < end) {
        // Eight ASCII bytes at a time: the bulk of any subtitle file.
        while (end - p >= 8) {
            // Copied rather than read through a cast pointer, since p may stand at any alignment.
            // The mask tests the top bit of each byte, so the machine's byte order does not
            // matter.
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ull) break;
            p += 8;
        }
        // Each shortcut can end exactly at the end of the text, so this is tested again before *p
        // is read below.
        if (p >= end) break;
        // Two-byte sequences (Cyrillic, Latin accents) without the general step.
        while (end - p >= 2 && (p[0] & 0xE0) == 0xC0 && (p[1] & 0xC0) == 0x80) p += 2;
        if (p >= end) break;
        // The eight-byte step stops at a word that holds any non-ASCII byte, so ASCII bytes before
        // it, and the last few of the text, are passed one by one here.
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const int length = sequenceLength(p, end);
        if (length == 0) return false;
        p += length;
    }
    return true;
}

struct SequenceCounts {
    std::size_t multiByte = 0;
    std::size_t invalid = 0;
};

// Adds to counts without resetting them, so a caller can total several pieces. After a bad byte it
// moves on by one byte only, to pick up the next good sequence at once. E2 82 followed by a space
// therefore counts as two invalid bytes, since 82 cannot start a sequence either.
void countSequences(const unsigned char* p, const unsigned char* end, SequenceCounts& counts) {
    while (p < end) {
        const int length = sequenceLength(p, end);
        if (length == 0) {
            ++counts.invalid;
            ++p;
        } else {
            if (length > 1) ++counts.multiByte;
            p += length;
        }
    }
}

// A few stray bytes in otherwise UTF-8 text (a bad edit, a cut download)
// must not turn the whole file into Windows-1251 mojibake; real Windows-1251
// text, where letters follow letters, never gets near this ratio.
constexpr std::size_t kEnoughSequences = 8;

// ASCII is left out of the ratio, so a long English part cannot hide bad bytes. One invalid byte
// needs 16 good sequences: 16 against 1 passes, 15 against 1 fails. With no invalid byte, 8 are
// enough.
bool mostlyUtf8(const SequenceCounts& counts) {
    return counts.multiByte >= kEnoughSequences && counts.invalid * 16 <= counts.multiByte;
}

// The sequences of the lines that become cue text: the events section of
// ASS, the lines below each timing line of SubRip and WebVTT. The markers are
// ASCII, so they are found in the bytes before they are decoded.
SequenceCounts countCueTextSequences(std::string_view body) {
    SequenceCounts counts;
    // The format check takes a std::string, hence the copy. It runs on bytes not yet known to be
    // UTF-8, so it must keep to ASCII markers.
    std::string sniffed(body);
    const SubtitleFormat format = detectSubtitleTextFormat(sniffed);
    subs::LineCursor cursor(body);
    std::string_view line;
    bool inside = false;
    while (cursor.next(line)) {
        const std::string_view trimmed = subs::trimView(line);
        if (format == SubtitleFormat::kAss) {
            // Any other section header switches counting off again, so styles before the events
            // and sections after them stay out.
            if (!trimmed.empty() && trimmed.front() == '[') inside = subs::isEventsHeader(trimmed);
        } else if (trimmed.empty()) {
            // A blank line ends the cue, which also keeps the number line of the next SubRip cue,
            // and WebVTT blocks without a timing line, out of the count.
            inside = false;
        } else if (line.find("-->") != std::string_view::npos) {
            inside = true;
            continue;
        }
        if (!inside) continue;
        const auto* p = reinterpret_cast<const unsigned char*>(line.data());
        countSequences(p, p + line.size(), counts);
    }
    return counts;
}

// The whole file as before, or else its cue text alone: a few bad bytes in
// a header the viewer never sees must not decide how the dialogue reads.
bool isMostlyUtf8(const std::string& bytes, std::size_t from) {
    const std::string_view body = std::string_view(bytes).substr(from);
    SequenceCounts whole;
    const auto* p = reinterpret_cast<const unsigned char*>(body.data());
    countSequences(p, p + body.size(), whole);
    // The second count is made only when the first fails. With 40 good sequences in the dialogue
    // and 10 bad bytes in a header, the whole file fails (160 is more than 40), but the dialogue
    // alone passes with none bad.
    return mostlyUtf8(whole) || mostlyUtf8(countCueTextSequences(body));
}

bool startsWith(const std::string& bytes, const char* prefix, std::size_t length) {
    return bytes.size() >= length && bytes.compare(0, length, prefix, length) == 0;
}

// Must match the number of bytes subs::appendUtf8 writes for the same code point, because
// walkUnits reports this length even when it writes nothing.
std::size_t codePointLength(std::uint32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// One source unit of a decoded encoding other than plain UTF-8: emit(source
// position, source length, UTF-8 length) is called for each unit from
// `from`, in order, until it returns false. When out is not null the unit's
// UTF-8 is appended to it.
template <typename Emit>
void walkUnits(const std::string& bytes, std::size_t from, SubtitleEncoding encoding,
               std::string* out, Emit emit) {
    // A branch of the switch sets both lengths on each pass, whether or not out is given; a
    // difference between the length reported and the bytes appended would shift the offsets
    // sourceOffsetOf works out.
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = from;
    while (i < size) {
        std::size_t sourceLength = 1;
        std::size_t produced = 0;
        switch (encoding) {
            case SubtitleEncoding::kWindows1251: {
                const unsigned char c = data[i];
                if (c < 0x80) {
                    produced = 1;
                    if (out) out->push_back(static_cast<char>(c));
                } else {
                    // The table has an entry for each byte from 0x80 up, in byte order, so no byte
                    // fails to convert: 0xC0 reads entry 0x40, U+0410.
                    const char* utf8 = kCp1251High[c - 0x80].utf8;
                    produced = std::strlen(utf8);
                    if (out) out->append(utf8, produced);
                }
                break;
            }
            case SubtitleEncoding::kUtf16Le:
            case SubtitleEncoding::kUtf16Be: {
                const bool little = encoding == SubtitleEncoding::kUtf16Le;
                // Reads two bytes at `at`, so the caller must first make sure that both are there.
                auto unitAt = [&](std::size_t at) -> std::uint32_t {
                    return little ? (data[at] | (data[at + 1] << 8))
                                  : ((data[at] << 8) | data[at + 1]);
                };
                // Stays U+FFFD for an odd last byte and for a surrogate without its partner. A
                // lone high surrogate uses up only its own two bytes, and the unit after it is
                // read afresh.
                std::uint32_t cp = 0xFFFD;
                if (size - i < 2) {
                    sourceLength = size - i;  // an odd last byte
                } else {
                    sourceLength = 2;
                    const std::uint32_t unit = unitAt(i);
                    if (unit >= 0xD800 && unit <= 0xDBFF && size - i >= 4) {
                        const std::uint32_t low = unitAt(i + 2);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + (0x3D <<
                            // 10) + 0x200, which is 0x1F600.
                            cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                            sourceLength = 4;
                        }
                    } else if (unit < 0xD800 || unit > 0xDFFF) {
                        cp = unit;
                    }
                }
                produced = codePointLength(cp);
                if (out) subs::appendUtf8(cp, *out);
                break;
            }
            default: {  // UTF-8 with stray bytes
                const int length = sequenceLength(data + i, data + size);
                if (length == 0) {
                    // The length of kReplacement. Each stray byte gives its own U+FFFD, so one
                    // source byte stands for three bytes of text.
                    produced = 3;
                    if (out) out->append(kReplacement, 3);
                } else {
                    sourceLength = static_cast<std::size_t>(length);
                    produced = sourceLength;
                    if (out) out->append(bytes, i, sourceLength);
                }
                break;
            }
        }
        // Called after the unit's output was appended, so a unit on which the walk stops is
        // already in out. The source length is at least 1, so the walk always moves forward.
        if (!emit(i, sourceLength, produced)) return;
        i += sourceLength;
    }
}

}  // namespace

bool isValidUtf8Text(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return isValidUtf8(p, p + text.size());
}

bool decodeSubtitle(const std::string& bytes, DecodedSubtitle& out) {
    try {
        out.text.clear();
        out.encoding = SubtitleEncoding::kUtf8;
        out.bomBytes = 0;
        // The fields are reset before this, so a caller that ignores the result still finds empty
        // text marked as UTF-8.
        if (bytes.empty()) return false;
        auto convert = [&](SubtitleEncoding encoding, std::size_t from) {
            out.encoding = encoding;
            out.bomBytes = from;
            // A first guess, not a bound: Cyrillic in Windows-1251 doubles in size and the string
            // then grows by itself.
            out.text.reserve(bytes.size() + bytes.size() / 2);
            walkUnits(bytes, from, encoding, &out.text,
                      [](std::size_t, std::size_t, std::size_t) { return true; });
            return true;
        };
        // The UTF-16 marks can be tested first because neither FF nor FE occurs in valid UTF-8.
        if (startsWith(bytes, "\xFF\xFE", 2)) return convert(SubtitleEncoding::kUtf16Le, 2);
        if (startsWith(bytes, "\xFE\xFF", 2)) return convert(SubtitleEncoding::kUtf16Be, 2);
        const std::size_t from = startsWith(bytes, kUtf8Bom, 3) ? 3 : 0;
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        // The strict test comes before the tolerant one, so valid UTF-8 with fewer than 8
        // multi-byte sequences is still taken as UTF-8. A file that is nothing but a UTF-8 mark
        // passes too: the result is true with empty text.
        if (isValidUtf8(data + from, data + bytes.size())) {
            out.text.assign(bytes, from, std::string::npos);
            out.bomBytes = from;
            return true;
        }
        if (isMostlyUtf8(bytes, from)) return convert(SubtitleEncoding::kUtf8WithStrayBytes, from);
        // Not UTF-8: the whole file, byte-order mark included, is Windows-1251.
        return convert(SubtitleEncoding::kWindows1251, 0);
    } catch (...) {
        out.text.clear();
        return false;
    }
}

bool decodeSubtitleBytes(const std::string& bytes, std::string& out) {
    DecodedSubtitle decoded;
    const bool ok = decodeSubtitle(bytes, decoded);
    out = std::move(decoded.text);
    // The text is handed over either way: after false, out still holds the converted Windows-1251
    // text unless the input was empty or decoding failed.
    return ok && decoded.encoding != SubtitleEncoding::kWindows1251;
}

std::size_t sourceOffsetOf(const std::string& bytes, const DecodedSubtitle& decoded,
                           std::size_t textOffset) {
    // Here the text is an exact copy of the bytes after the mark, so adding is enough. The other
    // encodings need a walk from the start of the file, which takes longer the further in the
    // offset lies.
    if (decoded.encoding == SubtitleEncoding::kUtf8) return decoded.bomBytes + textOffset;
    std::size_t produced = 0;
    // Stands when the walk ends first, which is the case for an offset at the end of the text.
    std::size_t result = bytes.size();
    walkUnits(bytes, decoded.bomBytes, decoded.encoding, nullptr,
              [&](std::size_t at, std::size_t, std::size_t length) {
                  // Tested before the unit's length is added, so the answer is where the unit
                  // begins. For the Windows-1251 bytes C4 E0, each two bytes in UTF-8, text offset
                  // 2 gives source position 1.
                  if (produced >= textOffset) {
                      result = at;
                      return false;
                  }
                  produced += length;
                  return true;
              });
    return result;
}

bool encodeSubtitleText(const std::string& utf8, SubtitleEncoding encoding, std::string& out) {
    // Cleared before utf8 is read, so the two must be different strings. After a false result, out
    // holds the part encoded so far.
    out.clear();
    if (encoding == SubtitleEncoding::kUtf8 || encoding == SubtitleEncoding::kUtf8WithStrayBytes) {
        out = utf8;
        return true;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(utf8.data());
    const auto* end = data + utf8.size();
    // Built once, on the first call that gets this far, and then shared. Keys are the UTF-8 bytes
    // of a character: D0 90 leads to 0xC0.
    static const std::unordered_map<std::string, char> kReverse1251 = [] {
        std::unordered_map<std::string, char> reverse;
        for (const Cp1251Entry& entry : kCp1251High) {
            // The question mark stands in the table for a byte with no character. As ASCII it is
            // written directly below, so it needs no entry here.
            if (std::strcmp(entry.utf8, "?") != 0)
                reverse.emplace(entry.utf8, static_cast<char>(entry.byte));
        }
        return reverse;
    }();
    for (const unsigned char* p = data; p < end;) {
        const int length = sequenceLength(p, end);
        std::uint32_t cp = 0xFFFD;
        if (length == 1) {
            cp = *p;
        } else if (length > 1) {
            // Masks off the length bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for
            // three and 0x07 for four.
            cp = *p & (0xFFu >> (length + 1));
            for (int i = 1; i < length; ++i) cp = (cp << 6) | (p[i] & 0x3Fu);
        }
        const std::size_t step = length == 0 ? 1 : static_cast<std::size_t>(length);
        if (encoding == SubtitleEncoding::kWindows1251) {
            if (cp < 0x80) {
                out.push_back(static_cast<char>(cp));
            } else {
                const auto found =
                    kReverse1251.find(std::string(reinterpret_cast<const char*>(p), step));
                // An invalid byte in utf8 ends here as well, since a single byte above 0x7F is no
                // key in the map. In UTF-16 the same byte is written as U+FFFD.
                if (found == kReverse1251.end()) return false;
                out.push_back(found->second);
            }
        } else {
            const bool little = encoding == SubtitleEncoding::kUtf16Le;
            auto unit = [&](std::uint32_t u) {
                const char hi = static_cast<char>(u >> 8);
                const char lo = static_cast<char>(u & 0xFF);
                out.push_back(little ? lo : hi);
                out.push_back(little ? hi : lo);
            };
            if (cp >= 0x10000) {
                // The reverse of the pairing in walkUnits: 0x1F600 less 0x10000 is 0xF600, which
                // gives D83D and DE00. No byte-order mark is written, so the result can stand in
                // the middle of a file.
                unit(0xD800 + ((cp - 0x10000) >> 10));
                unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                unit(cp);
            }
        }
        p += step;
    }
    return true;
}

namespace {

// Where `word` first starts a line at or after `from`, or npos: past the
// sniffing window only a section header or an event line counts, not the
// same words inside a subtitle's text.
std::size_t findLineStart(const std::string& text, const char* word, std::size_t from = 0) {
    for (std::size_t at = text.find(word, from); at != std::string::npos;
         at = text.find(word, at + 1)) {
        // A lone '\r' counts as a line end too, and the start of the text as the start of a line.
        if (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r') return at;
    }
    return std::string::npos;
}

}  // namespace

// The order of the tests decides mixed cases, from the most specific marker to the loosest.
// countCueTextSequences calls this on undecoded bytes, so a test that relies on valid UTF-8 would
// upset the choice of encoding.
SubtitleFormat detectSubtitleTextFormat(const std::string& text) {
    if (looksLikeWebVtt(text)) return SubtitleFormat::kWebVtt;
    if (looksLikeAss(text, kAssSniffWindow)) return SubtitleFormat::kAss;
    // Past the window (long style lists, embedded fonts, editor metadata).
    // "[Events]" first: '[' is rare in SubRip text, so this search is quick.
    const std::size_t events = findLineStart(text, "[Events]");
    // The search starts at the section header, so an event line standing before it does not count.
    if (events != std::string::npos &&
        findLineStart(text, "Dialogue:", events) != std::string::npos)
        return SubtitleFormat::kAss;
    // Comes before the loose search below, because a SubRip cue may well contain the word
    // "Dialogue:" in its text.
    if (text.find("-->") != std::string::npos) return SubtitleFormat::kSubRip;
    return text.find("Dialogue:") != std::string::npos ? SubtitleFormat::kAss
                                                       : SubtitleFormat::kSubRip;
}

std::vector<SubtitleCue> parseSubtitleText(const std::string& text, SubtitleFormat format) {
    switch (format) {
        case SubtitleFormat::kAss:
            return parseAssDialogue(text);
        case SubtitleFormat::kWebVtt:
            return parseWebVtt(text);
        default:
            return parseSrt(text);
    }
}

SubtitleFormatInfo detectSubtitleFormat(const std::string& bytes) {
    SubtitleFormatInfo info;
    DecodedSubtitle decoded;
    // The result can be ignored: on failure the text is empty, and the format is then judged from
    // that.
    decodeSubtitle(bytes, decoded);
    info.encoding = decoded.encoding;
    info.format = detectSubtitleTextFormat(decoded.text);
    return info;
}

const char* subtitleEncodingName(SubtitleEncoding encoding) {
    switch (encoding) {
        case SubtitleEncoding::kUtf8:
            return "UTF-8";
        case SubtitleEncoding::kUtf8WithStrayBytes:
            return "UTF-8 with invalid bytes";
        case SubtitleEncoding::kWindows1251:
            return "Windows-1251";
        case SubtitleEncoding::kUtf16Le:
            return "UTF-16LE";
        // Also the answer for an encoding added later without a case of its own, so extend this
        // switch together with the enum.
        default:
            return "UTF-16BE";
    }
}

const char* subtitleFormatName(SubtitleFormat format) {
    switch (format) {
        case SubtitleFormat::kAss:
            return "Advanced SubStation";
        case SubtitleFormat::kWebVtt:
            return "WebVTT";
        default:
            return "SubRip";
    }
}

std::vector<SubtitleCue> parseSubtitleFile(const std::string& bytes) {
    try {
        DecodedSubtitle decoded;
        // Both tests are needed, since a file holding only a byte-order mark decodes successfully
        // to empty text.
        if (!decodeSubtitle(bytes, decoded) || decoded.text.empty()) return {};
        std::vector<SubtitleCue> cues =
            parseSubtitleText(decoded.text, detectSubtitleTextFormat(decoded.text));
        // Stable, so cues that start at the same time keep their order in the file.
        std::stable_sort(cues.begin(), cues.end(), [](const SubtitleCue& a, const SubtitleCue& b) {
            return a.start < b.start;
        });
        return cues;
    } catch (...) {
        return {};
    }
}
