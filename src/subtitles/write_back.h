#pragma once
// Replaces the text of one cue in a subtitle file's contents, keeping every
// other line. Works on UTF-8 text in memory; reading, writing and encoding the
// file are the caller's.

#include <string>

#include "host/export.h"

// The new contents, with one uniform line end (CRLF when the input has one
// anywhere, else LF); empty when nothing changed: empty contents, blank new
// text, no counted cue with that index, or a failure.
QM_EXPORT std::string updateCueTextInFile(const std::string& contents, unsigned long index,
                                          const std::string& newText);
