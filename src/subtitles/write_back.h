#pragma once
// Replaces the text of one cue in a subtitle file, changing nothing else: the
// other cues, numbering, timing lines, headers, byte-order mark, line ends and
// any odd bytes stay exactly as they were. The cue is named by its index as
// the parsers count it.

#include <string>

#include "host/export.h"

// On contents already in UTF-8 (a leading byte-order mark is kept): the new
// contents, or empty when nothing changed: empty contents, blank new text,
// new SubRip or WebVTT text that would end the cue early, no counted cue with
// that index, an edit after which the file would read differently elsewhere,
// or a failure.
QM_EXPORT std::string updateCueTextInFile(const std::string& contents, unsigned long index,
                                          const std::string& newText);

namespace subs {

enum class CueEdit {
    kDone,
    kEmptyFile,     // no bytes, or nothing once decoded
    kBlankText,     // the new text is blank
    kEndsCueEarly,  // SubRip/WebVTT text with an empty line or a timing line in it
    kNoSuchCue,
    kNotEncodable,      // the file's encoding has no bytes for a character of the new text
    kBadText,           // the new text is not UTF-8
    kReadsDifferently,  // the edited file would not read back as this cue changed alone
};

// On a file's bytes in any encoding the loader reads: the new text goes in,
// in the file's own encoding, with the line end the cue's own lines use (ASS
// joins lines with \N). `out` is set only on kDone.
CueEdit editCueTextInBytes(const std::string& bytes, unsigned long index,
                           const std::string& newText, std::string& out);

}  // namespace subs
