#include "subtitles/file_cache.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "subtitles/decode.h"

void cutSubtitleBytesAtLineEnd(std::string& bytes, std::size_t limit) {
    if (bytes.size() <= limit) return;
    const bool utf16 = bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') ||
                                             (bytes[0] == '\xFE' && bytes[1] == '\xFF'));
    if (utf16) {
        const bool little = bytes[0] == '\xFF';
        auto unitAt = [&](std::size_t at) {
            const auto a = static_cast<unsigned char>(bytes[at]);
            const auto b = static_cast<unsigned char>(bytes[at + 1]);
            return little ? static_cast<unsigned>(a | (b << 8))
                          : static_cast<unsigned>((a << 8) | b);
        };
        std::size_t end = limit & ~static_cast<std::size_t>(1);
        for (std::size_t at = end; at >= 4; at -= 2) {
            const unsigned unit = unitAt(at - 2);
            if (unit == '\n' || unit == '\r') {
                bytes.resize(at);
                return;
            }
        }
        // One endless line: keep whole characters.
        if (end >= 4 && unitAt(end - 2) >= 0xD800 && unitAt(end - 2) <= 0xDBFF) end -= 2;
        bytes.resize(end);
        return;
    }
    const std::size_t lineEnd = bytes.find_last_of("\n\r", limit - 1);
    if (lineEnd != std::string::npos) {
        bytes.resize(lineEnd + 1);
        return;
    }
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
    bytes.resize(end);
}

bool readSubtitleFileBytes(const std::string& path, std::string& bytes, bool& cut) {
    cut = false;
    try {
        bytes.clear();
        std::ifstream in(path, std::ios::binary);
        if (!in.is_open()) return false;
        char chunk[SubtitleFileCache::kReadChunkBytes];
        while (in) {
            in.read(chunk, sizeof chunk);
            bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
            if (bytes.size() > SubtitleFileCache::kMaxReadBytes) break;
        }
        if (in.bad()) return false;
        cut = bytes.size() > SubtitleFileCache::kMaxReadBytes;
        cutSubtitleBytesAtLineEnd(bytes, SubtitleFileCache::kMaxReadBytes);
        return true;
    } catch (...) {
        return false;
    }
}

bool readSubtitleFileBytes(const std::string& path, std::string& bytes) {
    bool cut = false;
    return readSubtitleFileBytes(path, bytes, cut);
}

const std::vector<SubtitleCue>* SubtitleFileCache::cuesFor(const std::string& path, long long now,
                                                           long long maxAgeMs) {
    try {
        if (path.empty()) {
            lastError_ = "empty path";
            return nullptr;
        }
        struct stat st {};
        bool statusOk = false;
        try {
            statusOk = ::stat(path.c_str(), &st) == 0;
        } catch (...) {
            statusOk = false;
        }
        const std::int64_t mtime = statusOk ? static_cast<std::int64_t>(st.st_mtime) : -1;
        const std::int64_t size = statusOk ? static_cast<std::int64_t>(st.st_size) : -1;
        if (!statusOk || mtime < 0 || size < 0) {
            path_ = path;
            mtime_ = mtime;
            size_ = size;
            cues_.clear();
            loadedAtMs_ = now;
            lastError_ = "file not found";
            return nullptr;
        }

        const bool fresh = !cues_.empty() && path_ == path && mtime_ == mtime && size_ == size &&
                           loadedAtMs_ >= 0 && (maxAgeMs <= 0 || now - loadedAtMs_ < maxAgeMs);
        if (fresh) return &cues_;

        // The check counts even when the read below fails.
        path_ = path;
        mtime_ = mtime;
        size_ = size;
        loadedAtMs_ = now;

        std::string bytes;
        if (!readSubtitleFileBytes(path, bytes)) {
            cues_.clear();
            lastError_ = "read failed";
            return nullptr;
        }
        // Both made before either is kept: a list never meets another's index.
        std::vector<SubtitleCue> parsed = parseSubtitleFile(bytes);
        CueSpanIndex spans(parsed);
        cues_ = std::move(parsed);
        spans_ = std::move(spans);
        lastError_.clear();
        ++reloads_;
        return cues_.empty() ? nullptr : &cues_;
    } catch (...) {
        lastError_ = "exception";
        return nullptr;
    }
}

bool needsReload(const std::string& pathA, const FileStamp& stampA, bool force,
                 const std::string& pathB, const FileStamp& stampB, long long loadedAtMs,
                 long long now, long long maxAgeMs) {
    if (pathB.empty()) return false;
    if (pathA.size() != pathB.size()) return true;
    if (force) return true;
    if (pathA != pathB) return true;
    if (stampA.mtime != stampB.mtime) return true;
    if (loadedAtMs < 0) return true;
    if (stampA.size != stampB.size) return true;
    if (maxAgeMs <= 0) return false;
    return now - loadedAtMs >= maxAgeMs;
}

namespace {
std::atomic<long long (*)()> g_testNowMs{nullptr};
}  // namespace

void setNowMsForTesting(long long (*clock)()) {
    g_testNowMs.store(clock, std::memory_order_release);
}

long long nowMs() {
    if (const auto clock = g_testNowMs.load(std::memory_order_acquire)) return clock();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return static_cast<long long>(ns / 1000000);
}
