#pragma once
// Subtitle file bytes to UTF-8 text and parsed, sorted cues. Files come as
// UTF-8 (with or without a byte-order mark) or as Windows-1251.

#include <string>

#include "subtitles/subtitle_cue.h"

// Windows-1251 bytes 0x80..0xFF as UTF-8, indexed by byte - 0x80.
struct Cp1251Entry {
    unsigned char byte;
    const char* utf8;
};
extern const Cp1251Entry kCp1251High[128];

// True when bytes are valid UTF-8 (out = bytes without a leading byte-order
// mark); false when they were converted whole through the Windows-1251 table,
// or were empty. Never throws (out cleared and false on failure).
bool decodeSubtitleBytes(const std::string& bytes, std::string& out);

// The decoder's UTF-8 rule (no surrogates, nothing above U+10FFFF).
bool isValidUtf8Text(const std::string& text);

// Decodes, picks the SubRip or ASS parser, and stable-sorts by start.
// Never throws; any failure gives an empty list.
std::vector<SubtitleCue> parseSubtitleFile(const std::string& bytes);

// What decoding and format detection decided for some bytes, for tools.
struct SubtitleFormatInfo {
    bool utf8 = false;
    bool ass = false;
};
SubtitleFormatInfo detectSubtitleFormat(const std::string& bytes);
