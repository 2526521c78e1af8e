#pragma once
// The parsed cues of one subtitle file, read again only when the file's
// modification second or size changes, or the copy is older than a maximum
// age. No lock: each cache is used by one thread at a time (the overlay
// builder's on the video thread, the region conversion's on the UI thread).

#include <cstdint>
#include <string>

#include "host/export.h"
#include "subtitles/cue_lookup.h"
#include "subtitles/subtitle_cue.h"

struct FileStamp {
    std::int64_t mtime = -1;  // whole seconds
    std::int64_t size = -1;   // bytes
};

class SubtitleFileCache {
public:
    // The cached cues of path, reloading under the rules above; null when
    // there are none (see lastError). `nowMs` is the caller's clock, the same
    // kind on every call. The list stays valid until the next call or the
    // cache's destruction.
    const std::vector<SubtitleCue>* cuesFor(const std::string& path, long long nowMs,
                                            long long maxAgeMs);
    // The span index of the list cuesFor last answered, made with it on load.
    const CueSpanIndex& spans() const { return spans_; }

    // "" after a good load, else "empty path", "file not found", "read failed"
    // or "exception".
    const std::string& lastError() const { return lastError_; }
    std::uint64_t reloads() const { return reloads_; }

    // Reads stop after the first chunk that takes the total past this; the
    // bytes are then cut back to the last line end within it.
    static constexpr std::size_t kMaxReadBytes = 8388608;
    static constexpr std::size_t kReadChunkBytes = 65536;

private:
    std::string path_;
    std::vector<SubtitleCue> cues_;
    CueSpanIndex spans_;
    std::int64_t mtime_ = -1;
    std::int64_t size_ = -1;
    std::int64_t loadedAtMs_ = -1;
    std::string lastError_;
    std::uint64_t reloads_ = 0;
};

// The cache's staleness rule as a stand-alone test (its negation, with a
// force flag and the emptiness test on the second path).
QM_EXPORT bool needsReload(const std::string& pathA, const FileStamp& stampA, bool force,
                           const std::string& pathB, const FileStamp& stampB, long long loadedAtMs,
                           long long nowMs, long long maxAgeMs);

// Steady-clock milliseconds.
QM_EXPORT long long nowMs();
// Test seam: nowMs() answers clock() from now on, in every thread; null brings
// the steady clock back.
void setNowMsForTesting(long long (*clock)());

// Reads a file as the cache reads it: a file longer than kMaxReadBytes keeps
// only its whole lines within that bound (cut after a line end, never inside
// a character, so the cut cannot change how the bytes decode), and `cut` says
// so. False when it cannot be opened or a read fails.
bool readSubtitleFileBytes(const std::string& path, std::string& bytes);
bool readSubtitleFileBytes(const std::string& path, std::string& bytes, bool& cut);

// The bound's cut on bytes already read: nothing when they fit.
void cutSubtitleBytesAtLineEnd(std::string& bytes, std::size_t limit);
