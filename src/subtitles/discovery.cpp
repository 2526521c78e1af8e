/*
 * Decides by name alone which subtitle file goes with a video, and prepares related strings. A
 * path is split at its extension dot, which serves both the video test and the side-car name built
 * beside the media file. For a folder listing, names are sorted by extension into three groups,
 * and one is returned only when the choice is clear. An empty string means no choice; the
 * functions share no state and can be called in any order.
 */
#include "subtitles/discovery.h"

#include <cctype>

namespace {

constexpr std::size_t kCopyKeyMaxBytes = 256;

std::string foldCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Position of the '.' that starts the path's extension, or npos.
std::size_t extensionDot(const std::string& path) {
    // A dot in a folder name is no extension: in "/clips.v2/take" the last dot is at 6 but the
    // last separator at 9, so the answer is npos.
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) return dot;
    const std::size_t separator = path.find_last_of("/\\");
    if (separator != std::string::npos && separator > dot) return std::string::npos;
    return dot;
}

bool nonEmpty(const char* text) {
    return text != nullptr && text[0] != '\0';
}

}  // namespace

bool isVideoFileExtension(const std::string& path) {
    const std::size_t dot = extensionDot(path);
    if (dot == std::string::npos) return false;
    const std::string ext = foldCase(path.substr(dot + 1));
    return ext == "mp4" || ext == "mov" || ext == "m4v" || ext == "mkv" || ext == "avi" ||
           ext == "webm";
}

std::string sidecarSubtitlePath(const std::string& mediaPath, const char* extension,
                                const char* fallback) {
    if (mediaPath.empty()) return {};
    const char* ext = nonEmpty(extension) ? extension : (nonEmpty(fallback) ? fallback : nullptr);
    if (ext == nullptr) return {};
    const std::size_t dot = extensionDot(mediaPath);
    const std::string stem = dot == std::string::npos ? mediaPath : mediaPath.substr(0, dot);
    // The extension comes without its dot: "a/film.mp4" with "srt" gives "a/film.srt", and so does
    // "a/film".
    return stem + "." + ext;
}

std::string chooseSubtitlePath(const std::string& explicitPath, bool flag,
                               const std::string& mediaPath, bool trySrt, bool tryAss) {
    (void)flag;
    if (!explicitPath.empty()) return explicitPath;
    if (mediaPath.empty()) return {};
    // SubRip wins when both are asked for: a non-empty media path always yields a non-empty
    // side-car path, so the .ass branch runs only when trySrt is false.
    if (trySrt) {
        std::string path = sidecarSubtitlePath(mediaPath, "srt", nullptr);
        if (!path.empty()) return path;
    }
    if (tryAss) {
        std::string path = sidecarSubtitlePath(mediaPath, "ass", nullptr);
        if (!path.empty()) return path;
    }
    return {};
}

std::string pickSingleSubtitleFile(const std::vector<std::string>& names,
                                   const char* preferredExtension) {
    try {
        // The lists point into names, which stays unchanged here; the chosen name is copied on
        // return.
        std::vector<const std::string*> srt;
        std::vector<const std::string*> ass;
        std::vector<const std::string*> vtt;
        for (const std::string& name : names) {
            if (name.empty() || name[0] == '.') continue;
            const std::size_t dot = name.rfind('.');
            if (dot == std::string::npos || dot == 0) continue;
            const std::string ext = foldCase(name.substr(dot + 1));
            if (ext == "srt") srt.push_back(&name);
            if (ext == "ass") ass.push_back(&name);
            if (ext == "vtt") vtt.push_back(&name);
        }
        if (srt.size() == 1 && ass.empty()) return *srt[0];
        if (srt.empty() && ass.size() == 1) return *ass[0];
        // One of each counts as a pair only when the stems match without regard to case, as
        // "Film.srt" and "film.ASS" do; SubRip is then taken unless "ass" is preferred.
        if (srt.size() == 1 && ass.size() == 1) {
            const std::string stemSrt = foldCase(srt[0]->substr(0, srt[0]->rfind('.')));
            const std::string stemAss = foldCase(ass[0]->substr(0, ass[0]->rfind('.')));
            if (stemSrt != stemAss) return {};
            const bool preferAss =
                preferredExtension != nullptr && foldCase(preferredExtension) == "ass";
            return preferAss ? *ass[0] : *srt[0];
        }
        // WebVTT only after the two kinds above: one .vtt and nothing else.
        if (srt.empty() && ass.empty() && vtt.size() == 1) return *vtt[0];
        return {};
    } catch (...) {
        return {};
    }
}

std::string pickSubtitleSource(const std::vector<std::string>& candidates,
                               const std::string& fallback) {
    if (candidates.empty()) return fallback;
    std::string text = candidates[0];
    // Indexes 1 and 2 at most are added. An empty first candidate still counts, so the fallback is
    // not used for it.
    for (std::size_t i = 1; i < candidates.size() && i < 3; ++i) text += "\n" + candidates[i];
    return text;
}

std::string subtitleCopyKey(const std::string& path) {
    try {
        // Cutting first is enough, since each replacement below swaps one byte for one.
        std::string key = path.substr(0, kCopyKeyMaxBytes);
        for (char& c : key) {
            if (c == '\n' || c == '\r' || c == '=') c = '_';
        }
        return key;
    } catch (...) {
        return {};
    }
}
