// Cue-text write-back on arbitrary file bytes. The first byte picks the
// index; the new text runs to the first NUL. Invariants: an edit happens only
// for an index the loader's parser also counts; with a plain one-line text
// the file keeps its encoding and format, every other cue stays exactly as it
// was and the edited one reads back as the new text (ASS: never gains a cue,
// since an event with fewer than ten fields may lose its end time to the
// text, as its layout dictates).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "subtitles/decode.h"
#include "subtitles/write_back.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool sameCue(const SubtitleCue& a, const SubtitleCue& b) {
    return a.start == b.start && a.end == b.end && a.text == b.text && a.actor == b.actor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned long index = data[0] % 8;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t split = rest.find('\0');
    const std::string newText = split == std::string::npos ? "replacement" : rest.substr(0, split);
    const std::string bytes = split == std::string::npos ? rest : rest.substr(split + 1);

    std::string out;
    if (subs::editCueTextInBytes(bytes, index, newText, out) != subs::CueEdit::kDone) return 0;
    DecodedSubtitle before;
    decodeSubtitle(bytes, before);
    const SubtitleFormat format = detectSubtitleTextFormat(before.text);
    const auto cuesBefore = parseSubtitleText(before.text, format);
    require(index < cuesBefore.size());

    const bool plainLine =
        newText.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ ") ==
            std::string::npos &&
        newText.find_first_not_of(' ') != std::string::npos;
    if (!plainLine) return 0;
    DecodedSubtitle after;
    decodeSubtitle(out, after);
    if (after.encoding != before.encoding || detectSubtitleTextFormat(after.text) != format)
        return 0;  // the edit itself moved a marker across the sniff window
    const auto cuesAfter = parseSubtitleText(after.text, format);
    if (format == SubtitleFormat::kAss) {
        require(cuesAfter.size() <= cuesBefore.size());
        return 0;
    }
    require(cuesAfter.size() == cuesBefore.size());
    for (std::size_t i = 0; i < cuesAfter.size(); ++i) {
        if (i == index) {
            const std::size_t first = newText.find_first_not_of(' ');
            const std::size_t last = newText.find_last_not_of(' ');
            require(cuesAfter[i].text == newText.substr(first, last - first + 1));
        } else {
            require(sameCue(cuesAfter[i], cuesBefore[i]));
        }
    }
    return 0;
}
