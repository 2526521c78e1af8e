#pragma once
// The plug-in's two append-only diagnostic logs in /tmp (tests move them to a
// directory of their own, see setLogDirectoryForTesting). Callable from any
// thread, the video thread included; each call opens, writes one line and
// closes, so no lock is held and nothing stays open between calls. Writing
// never fails towards the caller and never throws. Callers on per-frame paths
// limit their own volume.

#include <cstdarg>
#include <cstdint>

#include "base/clock.h"  // the line stamps' clock and its seam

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

// The files capLog and diagLog write: the two paths above unless a test chose
// another directory. Any thread; the text stays valid for the whole process.
const char* captureLogPath() noexcept;
const char* previewLogPath() noexcept;

// Test seam: both logs go to `directory` (absolute), under their usual file
// names, from now on in this process. False (nothing changed) for an empty or
// relative path.
bool setLogDirectoryForTesting(const char* directory);

// Test seam across processes: a process started with this variable set to an
// absolute directory logs there from the start (the plug-in module loaded with
// dlopen and the tools a test runs).
constexpr const char* kLogDirectoryForTestingEnv = "QM_LOG_DIR_FOR_TESTING";

// The writers above on an explicit path, for tests. Lines are
// "[<ms>] <message>\n", written with one write(2). The file is created 0600
// and never followed through a symbolic link.
void appendLineV(const char* path, const char* format, va_list args) noexcept;
void appendLine(const char* path, const char* format, ...) noexcept QM_PRINTF_LIKE(2, 3);
// Empties the file at path when it is a regular file larger than limitBytes.
void trimIfLarger(const char* path, long long limitBytes) noexcept;

}  // namespace qmlog
