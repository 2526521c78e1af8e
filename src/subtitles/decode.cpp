#include "subtitles/decode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "subtitles/ass_parser.h"
#include "subtitles/srt_parser.h"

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

// Overlong forms are accepted on purpose; values above U+10FFFF and UTF-16
// surrogates are not.
bool isValidUtf8(const unsigned char* p, const unsigned char* end) {
    while (p < end) {
        // Eight ASCII bytes at a time: the bulk of any subtitle file.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p >= end) break;
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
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
            return false;
        }
        if (end - p < length) return false;
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            value = (value << 6) | (p[i] & 0x3Fu);
        }
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        p += length;
    }
    return true;
}

bool startsWithBom(const std::string& bytes) {
    return bytes.size() >= 3 && bytes.compare(0, 3, kUtf8Bom) == 0;
}

}  // namespace

bool isValidUtf8Text(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    return isValidUtf8(p, p + text.size());
}

bool decodeSubtitleBytes(const std::string& bytes, std::string& out) {
    try {
        out.clear();
        if (bytes.empty()) return false;
        const std::size_t from = startsWithBom(bytes) ? 3 : 0;
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        if (isValidUtf8(data + from, data + bytes.size())) {
            out.assign(bytes, from, std::string::npos);
            return true;
        }
        // Not UTF-8: the whole file, byte-order mark included, is Windows-1251.
        out.reserve(bytes.size() + bytes.size() / 2);
        for (unsigned char c : bytes) {
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
            } else {
                out.append(kCp1251High[c - 0x80].utf8);
            }
        }
        return false;
    } catch (...) {
        out.clear();
        return false;
    }
}

namespace {

// The parser choice for decoded text; `bytes` are the file's own bytes.
bool chooseAss(const std::string& bytes, const std::string& text, bool utf8) {
    if (looksLikeAss(text, kAssSniffWindow)) return true;
    if (utf8) return false;
    // Windows-1251 files: the markers are ASCII, so the raw bytes tell as well.
    if (bytes.find("-->") != std::string::npos) return false;
    return bytes.find("Dialogue:") != std::string::npos;
}

}  // namespace

SubtitleFormatInfo detectSubtitleFormat(const std::string& bytes) {
    SubtitleFormatInfo info;
    std::string text;
    info.utf8 = decodeSubtitleBytes(bytes, text);
    info.ass = !text.empty() && chooseAss(bytes, text, info.utf8);
    return info;
}

std::vector<SubtitleCue> parseSubtitleFile(const std::string& bytes) {
    try {
        std::string text;
        const bool utf8 = decodeSubtitleBytes(bytes, text);
        if (text.empty()) return {};
        std::vector<SubtitleCue> cues =
            chooseAss(bytes, text, utf8) ? parseAssDialogue(text) : parseSrt(text);
        std::stable_sort(cues.begin(), cues.end(), [](const SubtitleCue& a, const SubtitleCue& b) {
            return a.start < b.start;
        });
        return cues;
    } catch (...) {
        return {};
    }
}
