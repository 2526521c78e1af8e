#pragma once
// The overlay channel: the companion publishes an RGBA image with its place in
// the frame and the time span it applies to; the plug-in reads it and blends
// it into the host's frames. Both sides map the segment the hub writer made;
// neither creates or sizes it, and neither maps a segment of another user or
// one too small to hold the region (a larger one, as systems that round
// objects up to whole pages make, is fine). A publisher that opens the segment
// first settles a counter left odd by a publisher killed mid-write. Another
// process may shrink the object at any moment: the publisher checks its size
// before each write and writes under the hub's SIGBUS guard (a shrink during
// it drops that overlay, with false); the reader reads through the
// descriptor.
//
// Threads: in the plug-in the reader runs on the video thread under the
// bridge's overlay lock; the publisher lives in the companion process. The
// overlay sequence counter is a sequence lock like the frame's.

#include <memory>
#include <string>

#include "host/export.h"

namespace hub {

class QM_EXPORT OverlayPublisher {
public:
    OverlayPublisher();
    ~OverlayPublisher();
    OverlayPublisher(const OverlayPublisher&) = delete;
    OverlayPublisher& operator=(const OverlayPublisher&) = delete;

    bool open(const std::string& name);  // true at once when already open
    void close();
    bool isOpen() const;

    // RGBA image, straight alpha, rows of width * 4 bytes; 1..1920 x 1..720.
    bool publish(const unsigned char* rgba, int width, int height, double spanStart, double spanEnd,
                 int fontPx, int x, int y);

private:
    struct State;
    std::unique_ptr<State> state_;
};

class OverlayReader {
public:
    OverlayReader();
    ~OverlayReader();
    OverlayReader(const OverlayReader&) = delete;
    OverlayReader& operator=(const OverlayReader&) = delete;

    bool open(const std::string& name);  // true at once when already open
    // As open, for an object already open: takes fd over (closed on failure,
    // or when already open). The plug-in reads the object its hub writer
    // publishes into this way, whatever the name stands for meanwhile.
    bool openFrom(int fd);
    void close();
    bool isOpen() const;

    // The overlay sequence counter as it stands (0 when closed or none was
    // ever published); tells an overlay left from before from a new one.
    unsigned currentSequence() const;

    // Copies an overlay newer than lastSeq into dest (destBytes long). The
    // out-parameters and lastSeq change only on success; dest may hold a
    // partial copy after a failure. Reads nothing while the object is shorter
    // than the segment, and copies through the descriptor, never the mapping:
    // another process may shrink it during the copy, which then just fails.
    bool read(unsigned& lastSeq, unsigned char* dest, unsigned long destBytes, int& width,
              int& height, double& spanStart, double& spanEnd, int& fontPx, int& x, int& y);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace hub
