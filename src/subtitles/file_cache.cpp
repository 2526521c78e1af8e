#include "subtitles/file_cache.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "subtitles/decode.h"

bool readSubtitleFileBytes(const std::string& path, std::string& bytes) {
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
        return !in.bad();
    } catch (...) {
        return false;
    }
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
        cues_ = parseSubtitleFile(bytes);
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
