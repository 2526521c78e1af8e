#pragma once
// The overlay channel: the companion publishes an RGBA image with its place in
// the frame and the time span it applies to; the plug-in reads it and blends
// it into the host's frames. Both sides map the segment the hub writer made;
// neither creates or sizes it, and neither maps a segment of another user or
// one too small to hold the region (a larger one, as systems that round
// objects up to whole pages make, is fine). A publisher that opens the segment
// first settles a counter left odd by a publisher killed mid-write.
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
    void close();
    bool isOpen() const;

    // The overlay sequence counter as it stands (0 when closed or none was
    // ever published); tells an overlay left from before from a new one.
    unsigned currentSequence() const;

    // Copies an overlay newer than lastSeq into dest (destBytes long). The
    // out-parameters and lastSeq change only on success; dest may hold a
    // partial copy after a failure. Reads nothing while the object is shorter
    // than the segment (another process may shrink it).
    bool read(unsigned& lastSeq, unsigned char* dest, unsigned long destBytes, int& width,
              int& height, double& spanStart, double& spanEnd, int& fontPx, int& x, int& y);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace hub

// Blends a straight-alpha RGBA overlay at (x, y) into a host frame whose bytes
// are blue, green, red, alpha, rows `stride` bytes apart (at least width * 4).
// Clipped to the frame whatever x, y and the sizes are. Per channel, in single
// precision: a = opacity * (alpha / 255), out = trunc(fma(overlay, a, (1 - a) * frame));
// alpha becomes 255 where a > 0. The vector path gives the same bytes.
void blendOverlayIntoFrame(unsigned char* frame, int frameWidth, int frameHeight, int frameStride,
                           const unsigned char* overlay, int overlayWidth, int overlayHeight, int x,
                           int y, float opacity);

namespace hub {

// A run of one grey overlay pixel (red = green = blue) changes each frame byte
// by that byte alone, so a table of its 256 outcomes gives the blend's bytes
// without reading the overlay or redoing its arithmetic.
struct GreyRunTable {
    alignas(64) unsigned char level[256];
};
// The table for overlay pixel `rgba` (red, green, blue, alpha) blended at
// `opacity` as blendOverlayIntoFrame does; false when the pixel is not grey
// or its blend leaves the frame as it is.
bool greyRunTable(const unsigned char rgba[4], float opacity, GreyRunTable& table);
// `count` frame pixels (blue, green, red, alpha) as blendOverlayIntoFrame
// leaves them under a run of the table's pixel.
void blendGreyRun(unsigned char* framePixels, int count, const GreyRunTable& table);
// Whether this processor looks the table up faster than it blends (byte
// permutes, AVX-512 VBMI): elsewhere runs are best blended as pixels.
bool greyRunsPay();
// One row of `count` pixels by blendOverlayIntoFrame's rule, opacity and
// widest path: for callers that blend a row in pieces, without the whole
// entry point's clipping per piece.
void blendOverlayRow(unsigned char* framePixels, const unsigned char* overlayPixels, int count,
                     float opacity);
// The first run in `row` of at least `minRun` (16 or more) pixels alike,
// looked for at from, from + 16, from + 32 ...: its start, with its end
// (at most `to`) in runEnd; `to` when there is none.
int samePixelsRun(const unsigned char* row, int from, int to, int minRun, int& runEnd);

namespace detail {
// One row of count pixels by each path, for tests; blendOverlayIntoFrame
// takes the widest path the processor has. All give the same bytes. A vector
// path called where the processor lacks it is undefined: check first.
void blendRowScalar(unsigned char* framePixels, const unsigned char* overlayPixels, int count,
                    float opacity);
void blendRowAvx2(unsigned char* framePixels, const unsigned char* overlayPixels, int count,
                  float opacity);
void blendRowAvx512(unsigned char* framePixels, const unsigned char* overlayPixels, int count,
                    float opacity);
bool cpuHasAvx2Fma();
bool cpuHasAvx512();
bool cpuHasAvx512Vbmi();
}  // namespace detail
}  // namespace hub
