#pragma once
// Path and file-name rules for finding the subtitle file of a video. Pure
// functions on byte strings (UTF-8 paths); they never touch the file system.
// Separators are '/' and '\\'; an extension follows the last '.' after the
// last separator; case folding is ASCII only.

#include <string>
#include <vector>

#include "host/export.h"

QM_EXPORT bool isVideoFileExtension(const std::string& path);
// The media path with its extension replaced by `extension` (or `fallback`
// when that is null or empty); empty when both are, or the path is empty.
QM_EXPORT std::string sidecarSubtitlePath(const std::string& mediaPath, const char* extension,
                                          const char* fallback);
// The explicit path when given, else the .srt or .ass side-car as asked.
// The flag does not change the result.
QM_EXPORT std::string chooseSubtitlePath(const std::string& explicitPath, bool flag,
                                         const std::string& mediaPath, bool trySrt, bool tryAss);
// The one .srt/.ass name of a folder listing, else its one .vtt name; empty
// when none or ambiguous.
QM_EXPORT std::string pickSingleSubtitleFile(const std::vector<std::string>& names,
                                             const char* preferredExtension);
// Up to three candidates joined by line feeds, or the fallback when none.
QM_EXPORT std::string pickSubtitleSource(const std::vector<std::string>& candidates,
                                         const std::string& fallback);
// The path with '\n', '\r' and '=' replaced by '_', cut to 256 bytes.
QM_EXPORT std::string subtitleCopyKey(const std::string& path);
