// Subtitle bytes from anywhere: the three parsers on the raw bytes and the
// loader's whole path through every decoder. Invariants of every cue: start
// >= 0 and finite, end > start, text not empty and trimmed, indices dense in
// file order; the loader's list is sorted. Style spans lie inside the text,
// sorted, apart, on character boundaries, never plain; the anchor is a keypad
// number. Decoding maps back: every
// character boundary of the decoded text lies inside the bytes, in order.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "subtitles/ass_parser.h"
#include "subtitles/decode.h"
#include "subtitles/srt_parser.h"
#include "subtitles/text_helpers.h"
#include "subtitles/webvtt_parser.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

bool isCharacterBoundary(const std::string& text, std::size_t at) {
    return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

void checkStyles(const SubtitleCue& cue) {
    std::uint32_t previousEnd = 0;
    for (const StyleSpan& span : cue.styles) {
        require(span.begin < span.end && span.end <= cue.text.size());
        require(span.begin >= previousEnd);
        require(span.flags != 0 && (span.flags & ~0xF) == 0);
        require(isCharacterBoundary(cue.text, span.begin));
        require(isCharacterBoundary(cue.text, span.end));
        previousEnd = span.end;
    }
    require(cue.placement.anchor >= 1 && cue.placement.anchor <= 9);
    require(std::isfinite(cue.placement.posX) && std::isfinite(cue.placement.posY));
    require(cue.placement.playResX > 0 && cue.placement.playResY > 0);
}

void checkCues(const std::vector<SubtitleCue>& cues, bool fileOrder) {
    for (std::size_t i = 0; i < cues.size(); ++i) {
        const SubtitleCue& cue = cues[i];
        require(cue.start >= 0.0 && std::isfinite(cue.end));
        require(cue.end > cue.start);
        require(!cue.text.empty());
        require(!subs::isBlankByte(cue.text.front()) && !subs::isBlankByte(cue.text.back()));
        if (fileOrder) require(cue.index == i);
        if (!fileOrder && i > 0) require(!(cue.start < cues[i - 1].start));
        checkStyles(cue);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    checkCues(parseSrt(bytes), true);
    checkCues(parseAssDialogue(bytes), true);
    checkCues(parseWebVtt(bytes), true);

    DecodedSubtitle decoded;
    const bool ok = decodeSubtitle(bytes, decoded);
    require(ok == !bytes.empty());
    if (decoded.encoding == SubtitleEncoding::kUtf8) {
        require(decoded.text.size() + decoded.bomBytes == bytes.size());
    }
    if (decoded.encoding != SubtitleEncoding::kWindows1251) {
        require(isValidUtf8Text(decoded.text));
    }
    // Line starts are character boundaries: they map into the bytes in order.
    // Each mapping walks the text from its start, so a bounded sample of line
    // starts (the first, the last, evenly between) and the text's end keeps
    // the run linear in the input.
    std::vector<std::size_t> lineStarts{0};
    for (std::size_t at = decoded.text.find('\n'); at != std::string::npos;
         at = decoded.text.find('\n', at + 1))
        lineStarts.push_back(at + 1);
    constexpr std::size_t kSamples = 16;
    std::vector<std::size_t> sampled;
    for (std::size_t k = 0; k < kSamples; ++k) {
        const std::size_t at = lineStarts[k * (lineStarts.size() - 1) / (kSamples - 1)];
        if (sampled.empty() || sampled.back() != at) sampled.push_back(at);
    }
    if (sampled.back() != decoded.text.size()) sampled.push_back(decoded.text.size());
    std::size_t previous = 0;
    for (const std::size_t at : sampled) {
        const std::size_t source = sourceOffsetOf(bytes, decoded, at);
        require(source >= previous && source <= bytes.size());
        previous = source;
    }
    checkCues(parseSubtitleFile(bytes), false);
    return 0;
}
