#pragma once
// Byte layout of the shared-memory segment the plug-in shares with the
// companion program. Every offset is part of a format two programs speak;
// changing one breaks the peer. Little-endian; layout version 4.

#include <cstddef>
#include <cstdint>

namespace hub {

constexpr const char* kSegmentName = "reaper_video_preview_shm";  // object is "/" + name

// The segment name in use: kSegmentName unless a test chose another, so that a
// test run never touches the segment a live session uses. Product code opens
// the segment by this name only. Any thread; the text stays valid for the
// whole process.
const char* segmentName() noexcept;

// Test seam: segmentName() answers `name` from now on in this process. Call
// before anything opens the segment. Refuses (false, nothing changed) an empty
// name, one with '/' or one longer than 200 bytes.
bool setSegmentNameForTesting(const char* name);

// Test seam across processes: a process started with this variable set to a
// valid name uses it from the start. It reaches what a test cannot call into:
// the plug-in module loaded with dlopen and the tools a test runs.
constexpr const char* kSegmentNameForTestingEnv = "QM_SEGMENT_NAME_FOR_TESTING";
constexpr std::size_t kSegmentSize = 13825132;
constexpr std::uint32_t kLayoutVersion = 4;
constexpr std::uint32_t kFrameFormatRGBA = 0x41424752;  // bytes R, G, B, A in memory

constexpr int kMaxHubFrameWidth = 1920;
constexpr int kMaxHubFrameHeight = 1080;
constexpr std::uint64_t kMaxFramePixels = 2073600;  // any shape whose pixel count fits
constexpr std::size_t kFrameAreaBytes = 8294400;

// Header.
constexpr std::size_t kOffSeq = 0;
constexpr std::size_t kOffLayoutVersion = 4;
constexpr std::size_t kOffWidth = 8;
constexpr std::size_t kOffHeight = 12;
constexpr std::size_t kOffPts = 16;
constexpr std::size_t kOffFormat = 24;
constexpr std::size_t kOffDropped = 28;
constexpr std::size_t kOffFontPx = 32;
constexpr std::size_t kOffSubFlags = 36;
constexpr std::size_t kOffNextFontPx = 40;
constexpr std::size_t kOffReaderBeat = 44;
constexpr std::size_t kHeaderBytes = 48;
constexpr std::size_t kOffFrame = 48;

// Control block.
constexpr std::size_t kOffControlSeq = 8294448;
constexpr std::size_t kOffControlFlags = 8294452;
constexpr std::size_t kOffPathLength = 8294456;
constexpr std::size_t kOffPath = 8294460;
constexpr std::size_t kPathCapacity = 1024;  // path bytes plus a terminating zero
constexpr std::size_t kMaxControlPathBytes = 1023;

// Overlay region, written by the companion.
constexpr std::size_t kOffOverlay = 8295484;
constexpr std::size_t kOverlayRegionBytes = 5529644;
constexpr std::size_t kOffOverlaySeq = 8295484;
constexpr std::size_t kOffOverlayWidth = 8295488;
constexpr std::size_t kOffOverlayHeight = 8295492;
constexpr std::size_t kOffSpanStart = 8295500;  // unaligned 64-bit float
constexpr std::size_t kOffSpanEnd = 8295508;    // unaligned 64-bit float
constexpr std::size_t kOffOverlayFontPx = 8295516;
constexpr std::size_t kOffOverlayX = 8295520;
constexpr std::size_t kOffOverlayY = 8295524;
constexpr std::size_t kOffOverlayImage = 8295528;
constexpr int kMaxOverlayWidth = 1920;
constexpr int kMaxOverlayHeight = 720;
constexpr std::size_t kOverlayImageBytes = 5529600;

static_assert(kOffFrame + kFrameAreaBytes == kOffControlSeq,
              "frame area ends at the control block");
static_assert(kOffPath + kPathCapacity == kOffOverlay, "control block ends at the overlay region");
static_assert(kOffOverlayImage + kOverlayImageBytes == kOffOverlay + kOverlayRegionBytes,
              "overlay image ends the overlay region");
static_assert(kOffOverlay + kOverlayRegionBytes + 4 == kSegmentSize,
              "four unused bytes end the segment");
static_assert(kFrameAreaBytes == kMaxFramePixels * 4 && kMaxFramePixels == 1920u * 1080u,
              "frame area");
static_assert(kOverlayImageBytes == 1920u * 720u * 4u, "overlay image");
static_assert(kOffSeq % 4 == 0 && kOffControlSeq % 4 == 0 && kOffOverlaySeq % 4 == 0 &&
                  kOffReaderBeat % 4 == 0 && kOffDropped % 4 == 0,
              "counters must be aligned for atomic access");

}  // namespace hub
