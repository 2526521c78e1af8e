#pragma once
// The plug-in's two append-only diagnostic logs in /tmp. Callable from any
// thread, the video thread included; each call opens, writes one line and
// closes, so no lock is held and nothing stays open between calls. Writing
// never fails towards the caller and never throws. Callers on per-frame paths
// limit their own volume.

#include <cstdarg>
#include <cstdint>

#define QM_PRINTF_LIKE(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

// Capture log: shell, bridge, frame pipeline, region conversion. Never trimmed.
void capLog(const char* format, ...) noexcept QM_PRINTF_LIKE(1, 2);
// Preview log: hub reader, region and colour access, compositor. Emptied when
// it grows past kPreviewLogLimit, checked before every line.
void diagLog(const char* format, ...) noexcept QM_PRINTF_LIKE(1, 2);
void diagTrimIfHuge() noexcept;

namespace qmlog {

constexpr const char* kCaptureLogPath = "/tmp/reaper_video_capture.log";
constexpr const char* kPreviewLogPath = "/tmp/reaper_video_preview.log";
constexpr long long kPreviewLogLimit = 2097152;  // bytes; a log of exactly this size is kept

// Wall-clock milliseconds since the epoch: seconds * 1000 + microseconds / 1000.
std::uint64_t wallClockMs() noexcept;

// The writers above on an explicit path, for tests. Lines are
// "[<ms>] <message>\n", written with one write(2). The file is created 0600
// and never followed through a symbolic link.
void appendLineV(const char* path, const char* format, va_list args) noexcept;
void appendLine(const char* path, const char* format, ...) noexcept QM_PRINTF_LIKE(2, 3);
// Empties the file at path when it is a regular file larger than limitBytes.
void trimIfLarger(const char* path, long long limitBytes) noexcept;

}  // namespace qmlog
