#pragma once
// The companion's overlay blended into the host's frames, by the widest form
// of the blend this processor has (pixels/kernels.h). Video thread; no
// allocation, no locks.

#include "pixels/blend.h"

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
using GreyRunTable = pixels::GreyRunTable;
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

}  // namespace hub
