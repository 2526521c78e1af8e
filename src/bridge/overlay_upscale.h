#pragma once
// The companion draws its overlay for the picture it sees in the hub. When the
// frame reached the hub shrunk by a whole factor, the overlay is enlarged by
// that factor before it is blended into the full-size frame.
//
// Threads: the video thread, under the bridge's frame lock; the scratch rows
// belong to one bridge.

#include <cstdint>
#include <vector>

// Rows kept between frames so that enlarging costs no allocation once the
// largest overlay has been seen.
struct OverlayUpscaleScratch {
    std::vector<float> rows;         // two source rows spread to frame width, premultiplied
    std::vector<std::uint8_t> line;  // one enlarged row, straight alpha
};

// Blends a straight-alpha RGBA overlay of overlayWidth x overlayHeight made
// for a picture `scale` times smaller than this host frame (bytes blue,
// green, red, alpha; rows `frameStride` bytes apart, at least 4 x width): the
// overlay is enlarged `scale` times with bilinear filtering on premultiplied
// colour, so transparent surroundings do not darken its edges, and placed at
// (x * scale, y * scale). Clipped to the frame whatever the peer wrote. A
// scale of 1 is blendOverlayIntoFrame itself, byte for byte.
void blendOverlayUpscaled(unsigned char* frame, int frameWidth, int frameHeight, int frameStride,
                          const unsigned char* overlay, int overlayWidth, int overlayHeight, int x,
                          int y, int scale, OverlayUpscaleScratch& scratch);
