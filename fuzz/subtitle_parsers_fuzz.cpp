// Subtitle bytes from anywhere: both parsers on the raw bytes and the loader's
// whole path. Invariants of every cue: start >= 0, end > start, text not empty
// and trimmed, indices dense in file order; the loader's list is sorted.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "subtitles/ass_parser.h"
#include "subtitles/decode.h"
#include "subtitles/srt_parser.h"
#include "subtitles/text_helpers.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void checkCues(const std::vector<SubtitleCue>& cues, bool fileOrder) {
    for (std::size_t i = 0; i < cues.size(); ++i) {
        const SubtitleCue& cue = cues[i];
        require(cue.start >= 0.0);
        require(cue.end > cue.start);
        require(!cue.text.empty());
        require(!subs::isBlankByte(cue.text.front()) && !subs::isBlankByte(cue.text.back()));
        if (fileOrder) require(cue.index == i);
        if (!fileOrder && i > 0) require(!(cue.start < cues[i - 1].start));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    checkCues(parseSrt(bytes), true);
    checkCues(parseAssDialogue(bytes), true);

    std::string text;
    const bool utf8 = decodeSubtitleBytes(bytes, text);
    if (utf8) require(text.size() + 3 >= bytes.size() && text.size() <= bytes.size());
    if (!utf8 && !bytes.empty()) require(text.size() >= bytes.size());
    checkCues(parseSubtitleFile(bytes), false);
    return 0;
}
