#pragma once
// Subtitle file bytes to UTF-8 text and parsed, sorted cues: the one path the
// plug-in, the region conversion and the tools read files through. Files come
// as UTF-8 (with or without a byte-order mark, perhaps with a few stray
// bytes), UTF-16 with a byte-order mark, or Windows-1251.

#include <cstddef>
#include <string>

#include "subtitles/subtitle_cue.h"

// Windows-1251 bytes 0x80..0xFF as UTF-8, indexed by byte - 0x80.
struct Cp1251Entry {
    unsigned char byte;
    const char* utf8;
};
extern const Cp1251Entry kCp1251High[128];

enum class SubtitleEncoding {
    kUtf8,
    kUtf8WithStrayBytes,  // UTF-8 but for a few invalid bytes, each shown as U+FFFD
    kWindows1251,
    kUtf16Le,
    kUtf16Be,
};

enum class SubtitleFormat { kSubRip, kAss, kWebVtt };

struct DecodedSubtitle {
    std::string text;  // UTF-8
    SubtitleEncoding encoding = SubtitleEncoding::kUtf8;
    std::size_t bomBytes = 0;  // a byte-order mark before the text, not part of it
};

// UTF-16 with a byte-order mark; else UTF-8 (a UTF-8 mark dropped); else
// UTF-8 with stray bytes when at least 8 valid multi-byte sequences are seen
// and no more than one invalid byte per 16 of them; else the whole input,
// mark included, through the Windows-1251 table. False for empty input or a
// failure (out cleared). Never throws.
bool decodeSubtitle(const std::string& bytes, DecodedSubtitle& out);

// True when the text is a Unicode reading of the bytes (UTF-8, perhaps with
// stray bytes, or UTF-16; out without the byte-order mark); false when the
// bytes went through the Windows-1251 table, or were empty.
bool decodeSubtitleBytes(const std::string& bytes, std::string& out);

// The decoder's UTF-8 rule (no surrogates, nothing above U+10FFFF).
bool isValidUtf8Text(const std::string& text);

// The position in the file's bytes where the decoded text's byte at
// textOffset came from; textOffset must lie on a character boundary.
std::size_t sourceOffsetOf(const std::string& bytes, const DecodedSubtitle& decoded,
                           std::size_t textOffset);

// UTF-8 text in a file's encoding (UTF-8 as it is). False when Windows-1251
// has no byte for one of its characters.
bool encodeSubtitleText(const std::string& utf8, SubtitleEncoding encoding, std::string& out);

// WebVTT when the text starts with "WEBVTT"; Advanced SubStation when its
// first 4096 bytes say so, or, past them, when it holds "[Events]" and
// "Dialogue:"; else SubRip when it holds "-->"; else Advanced SubStation when
// it holds "Dialogue:"; else SubRip.
SubtitleFormat detectSubtitleTextFormat(const std::string& text);

// The parser of that format on decoded text, cues in file order.
std::vector<SubtitleCue> parseSubtitleText(const std::string& text, SubtitleFormat format);

// Decodes, picks the parser, and stable-sorts by start.
// Never throws; any failure gives an empty list.
std::vector<SubtitleCue> parseSubtitleFile(const std::string& bytes);

// What decoding and format detection decided for some bytes, for tools.
struct SubtitleFormatInfo {
    SubtitleEncoding encoding = SubtitleEncoding::kUtf8;
    SubtitleFormat format = SubtitleFormat::kSubRip;
};
SubtitleFormatInfo detectSubtitleFormat(const std::string& bytes);
const char* subtitleEncodingName(SubtitleEncoding encoding);
const char* subtitleFormatName(SubtitleFormat format);
