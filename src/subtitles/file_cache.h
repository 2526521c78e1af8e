#pragma once
// The parsed cues of one subtitle file, read again only when the file's
// modification second or size changes, or the copy is older than a maximum
// age. No lock: each cache is used by one thread at a time (the overlay
// builder's on the video thread, the region conversion's on the UI thread).

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "host/export.h"
#include "subtitles/cue_lookup.h"
#include "subtitles/subtitle_cue.h"

struct stat;

struct FileStamp {
    std::int64_t mtime = -1;  // whole seconds
    std::int64_t size = -1;   // bytes
    // Finer parts, for telling a rewrite within the same second and size.
    std::int64_t mtimeNs = -1;
    std::int64_t inode = -1;
    std::int64_t device = -1;
    bool operator==(const FileStamp& o) const {
        return mtime == o.mtime && size == o.size && mtimeNs == o.mtimeNs && inode == o.inode &&
               device == o.device;
    }
    bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

FileStamp stampOf(const struct stat& st);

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

    // "" after a good load, else "empty path", "file not found", "not a
    // regular file", "read failed" or "exception".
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
    std::string loggedPath_;  // the last path logged as not a regular file
};

// The cache's staleness rule as a stand-alone test (its negation, with a
// force flag and the emptiness test on the second path).
QM_EXPORT bool needsReload(const std::string& pathA, const FileStamp& stampA, bool force,
                           const std::string& pathB, const FileStamp& stampB, long long loadedAtMs,
                           long long nowMs, long long maxAgeMs);

// How one read of a subtitle file went.
struct SubtitleRead {
    enum class Problem { None, NotFound, NotRegular, ReadFailed };
    Problem problem = Problem::None;
    const char* kind = nullptr;  // what the path names when NotRegular ("a FIFO", ...)
    bool cut = false;            // only the whole lines within kMaxReadBytes were kept
    FileStamp stamp;             // of the file read
    bool ok() const { return problem == Problem::None; }
    // "" when read, else "file not found", "not a regular file" or "read failed".
    const char* error() const;
};

// Reads a file as the plug-in reads it: regular files only (a device, FIFO,
// directory or socket is never opened for reading, so nothing can block), a
// file longer than kMaxReadBytes keeping only its whole lines within that
// bound (cut after a line end, never inside a character, so the cut cannot
// change how the bytes decode). `bytes` is empty unless the read succeeded.
SubtitleRead readSubtitleFile(const std::string& path, std::string& bytes);
// The same, answering only whether it was read.
bool readSubtitleFileBytes(const std::string& path, std::string& bytes);
bool readSubtitleFileBytes(const std::string& path, std::string& bytes, bool& cut);

// What a file mode names when it is not a regular file ("a directory", "a
// FIFO", "a character device", ...); null for a regular file.
const char* nonRegularFileKind(unsigned mode);
// The one log line for a subtitle path that is not a regular file.
void logNotRegular(const std::string& path, const char* kind);

// The bound's cut on bytes already read: nothing when they fit.
void cutSubtitleBytesAtLineEnd(std::string& bytes, std::size_t limit);
