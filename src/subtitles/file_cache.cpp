/*
 * Reads subtitle files from disk up to a size limit and keeps the cues of the last one parsed.
 * SubtitleFileCache::cuesFor compares the file's path, time and size with what it remembers, and
 * on a difference, or when the list is too old, sends the file through readSubtitleFile and
 * parseSubtitleFile. The pointer it returns leads into the cache's own list, so it must not be
 * used after a later call, which may replace or clear that list. needsReload makes a similar
 * decision for callers that keep their own stamps.
 */
#include "subtitles/file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>

#include "base/descriptor.h"
#include "base/file_stamp.h"
#include "base/logs.h"
#include "subtitles/decode.h"

void cutSubtitleBytesAtLineEnd(std::string& bytes, std::size_t limit) {
    // A text within the limit is left alone, even when its last line has no line end. Past this
    // point bytes[limit] exists, which the step back over a split character relies on.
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
        // Rounded down to whole units, so a limit of 9 gives 8.
        std::size_t end = limit & ~static_cast<std::size_t>(1);
        // Looks at whole units, since a byte search would take the 0A in U+040A for a line feed.
        // Stopping at 4 keeps the byte-order mark out of the search.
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
    // Starts at the last byte that may stay and keeps the line end found. With a limit of 10 and
    // the last line end at index 2, three bytes remain.
    const std::size_t lineEnd = bytes.find_last_of("\n\r", limit - 1);
    if (lineEnd != std::string::npos) {
        bytes.resize(lineEnd + 1);
        return;
    }
    // Steps back while the first byte to be dropped is a continuation byte. For three two-byte
    // letters and a limit of 5, byte 5 is one and byte 4 is a lead byte, so 4 bytes, two whole
    // letters, remain.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
    bytes.resize(end);
}

const char* nonRegularFileKind(unsigned mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return nullptr;
        case S_IFDIR:
            return "a directory";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFIFO:
            return "a FIFO";
        case S_IFSOCK:
            return "a socket";
        default:
            return "not a regular file";
    }
}

SubtitleRead readSubtitleFile(const std::string& path, std::string& bytes) {
    SubtitleRead r;
    try {
        bytes.clear();
        // Looked at before opening: opening a device can block or act (a
        // terminal, a tape), and a FIFO waits for a writer.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            r.problem = SubtitleRead::Problem::NotFound;
            return r;
        }
        // Null means a regular file; otherwise kind keeps the wording for the log.
        if ((r.kind = nonRegularFileKind(st.st_mode)) != nullptr) {
            r.problem = SubtitleRead::Problem::NotRegular;
            return r;
        }
        // Swapped between the look and the open: the descriptor is checked too.
        const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (fd.get() < 0) {
            r.problem = errno == ENOENT ? SubtitleRead::Problem::NotFound
                                        : SubtitleRead::Problem::ReadFailed;
            return r;
        }
        // Asks about the open descriptor, not the path, so the type and the stamp belong to the
        // very file that is read below.
        if (::fstat(fd.get(), &st) != 0) {
            r.problem = SubtitleRead::Problem::ReadFailed;
            return r;
        }
        if ((r.kind = nonRegularFileKind(st.st_mode)) != nullptr) {
            r.problem = SubtitleRead::Problem::NotRegular;
            return r;
        }
        r.stamp = stampOf(st);
        char chunk[SubtitleFileCache::kReadChunkBytes];
        // Runs on while the size is at the limit or under it, so a longer file goes past it by at
        // most one chunk. That excess is how the cut is noticed: a file of exactly the limit reads
        // 0 bytes next and is not marked as cut.
        while (bytes.size() <= SubtitleFileCache::kMaxReadBytes) {
            const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
            if (got < 0) {
                // A signal interrupted the read before any data came; nothing is lost by asking
                // again.
                if (errno == EINTR) continue;
                // Drops what was read so far, so a failed read never passes for a short file.
                bytes.clear();
                r.problem = SubtitleRead::Problem::ReadFailed;
                return r;
            }
            if (got == 0) break;
            bytes.append(chunk, static_cast<std::size_t>(got));
        }
        r.cut = bytes.size() > SubtitleFileCache::kMaxReadBytes;
        cutSubtitleBytesAtLineEnd(bytes, SubtitleFileCache::kMaxReadBytes);
        return r;
    } catch (...) {
        bytes.clear();
        r.problem = SubtitleRead::Problem::ReadFailed;
        return r;
    }
}

void logNotRegular(const std::string& path, const char* kind) {
    capLog("[subs] '%s' is %s, not a regular file: not read", path.c_str(),
           kind != nullptr ? kind : "not a regular file");
}

const char* SubtitleRead::error() const {
    switch (problem) {
        case Problem::None:
            return "";
        case Problem::NotFound:
            return "file not found";
        case Problem::NotRegular:
            return "not a regular file";
        case Problem::ReadFailed:
            break;
    }
    return "read failed";
}

FileStamp stampOf(const struct stat& st) {
    FileStamp s;
    s.mtime = static_cast<std::int64_t>(st.st_mtime);
    s.size = static_cast<std::int64_t>(st.st_size);
    // The part of a second beyond mtime, kept apart from the whole seconds.
    s.mtimeNs = static_cast<std::int64_t>(filestamp::modifiedAt(st).tv_nsec);
    s.inode = static_cast<std::int64_t>(st.st_ino);
    s.device = static_cast<std::int64_t>(st.st_dev);
    return s;
}

bool readSubtitleFileBytes(const std::string& path, std::string& bytes, bool& cut) {
    const SubtitleRead r = readSubtitleFile(path, bytes);
    cut = r.cut;
    return r.ok();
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
        // -1 marks a failed stat. A time before 1970 is negative as well and takes the same way
        // out below.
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

        // An empty list is never fresh, so a file without cues is read again on each call. With a
        // load at 1000 and a maximum age of 5000, the list is reused at 5999 and reloaded at 6000;
        // an age of 0 or less switches that test off.
        const bool fresh = !cues_.empty() && path_ == path && mtime_ == mtime && size_ == size &&
                           loadedAtMs_ >= 0 && (maxAgeMs <= 0 || now - loadedAtMs_ < maxAgeMs);
        if (fresh) return &cues_;

        // The check counts even when the read below fails.
        path_ = path;
        mtime_ = mtime;
        size_ = size;
        loadedAtMs_ = now;

        std::string bytes;
        const SubtitleRead read = readSubtitleFile(path, bytes);
        if (!read.ok()) {
            cues_.clear();
            lastError_ = read.error();
            // Logged once for as long as the same path is asked for, since this may be reached on
            // each call.
            if (read.problem == SubtitleRead::Problem::NotRegular && loggedPath_ != path) {
                loggedPath_ = path;
                logNotRegular(path, read.kind);
            }
            return nullptr;
        }
        // Both made before either is kept: a list never meets another's index.
        std::vector<SubtitleCue> parsed = parseSubtitleFile(bytes);
        CueSpanIndex spans(parsed);
        cues_ = std::move(parsed);
        spans_ = std::move(spans);
        lastError_.clear();
        ++reloads_;
        // Null with an empty lastError_ means that the file was read but gave no cues. Such a load
        // still counts in reloads_.
        return cues_.empty() ? nullptr : &cues_;
    } catch (...) {
        lastError_ = "exception";
        return nullptr;
    }
}

bool needsReload(const std::string& pathA, const FileStamp& stampA, bool force,
                 const std::string& pathB, const FileStamp& stampB, long long loadedAtMs,
                 long long now, long long maxAgeMs) {
    // Without a path there is nothing to load, so this goes before force.
    if (pathB.empty()) return false;
    if (pathA.size() != pathB.size()) return true;
    if (force) return true;
    if (pathA != pathB) return true;
    if (stampA.mtime != stampB.mtime) return true;
    if (loadedAtMs < 0) return true;
    if (stampA.size != stampB.size) return true;
    // From here on only age can ask for a reload; 0 or less means that an unchanged file never
    // grows too old.
    if (maxAgeMs <= 0) return false;
    return now - loadedAtMs >= maxAgeMs;
}
