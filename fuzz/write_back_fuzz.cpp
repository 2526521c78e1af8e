// Cue-text write-back on arbitrary contents. The first byte picks the index;
// the new text runs to the first NUL. Invariants: a result exists only for an
// index the parser also counts; with a plain one-line text, SubRip keeps its
// number of cues, and ASS never gains one (an event with fewer than ten
// fields may lose its end time to the text, as its layout dictates).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "subtitles/ass_parser.h"
#include "subtitles/srt_parser.h"
#include "subtitles/write_back.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned long index = data[0] % 8;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t split = rest.find('\0');
    const std::string newText = split == std::string::npos ? "replacement" : rest.substr(0, split);
    const std::string contents = split == std::string::npos ? rest : rest.substr(split + 1);

    const std::string out = updateCueTextInFile(contents, index, newText);
    if (out.empty()) return 0;
    const bool ass = looksLikeAss(contents, kAssSniffWindow);
    const auto before = ass ? parseAssDialogue(contents) : parseSrt(contents);
    require(index < before.size());
    const bool plainLine = newText.find_first_of("\r\n{}\\-") == std::string::npos &&
                           newText.find_first_not_of(" \t\v\f") != std::string::npos;
    if (plainLine && looksLikeAss(out, kAssSniffWindow) == ass) {
        const auto after = ass ? parseAssDialogue(out) : parseSrt(out);
        require(ass ? after.size() <= before.size() : after.size() == before.size());
    }
    return 0;
}
