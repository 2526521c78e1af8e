/*
 * Clips an overlay to the frame and blends the visible part row by row with the kernels chosen for
 * this processor. blendOverlayIntoFrame works out the visible rectangle once, then hands each row
 * to blendOverlayRow. greyRunTable sends a small test frame down that same path, so its table
 * holds exactly the bytes the blend gives, and blendGreyRun later applies them without an overlay.
 * Nothing is kept between calls here; the caller owns the table and the pixels.
 */
#include "hub/overlay_blend.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "pixels/kernels.h"

namespace hub {

bool greyRunTable(const unsigned char rgba[4], float opacity, GreyRunTable& table) {
    if (rgba[0] != rgba[1] || rgba[1] != rgba[2]) return false;
    // Each level once, under the pixel, through the blend itself.
    unsigned char frame[256 * 4];
    unsigned char overlay[256 * 4];
    // Frame pixel x holds x in its three colour bytes and alpha 0, so one blend gives the outcome
    // for every byte value. Grey 200 with alpha 255 at opacity 0.5 puts trunc(100 + 50) = 150 in
    // level[100].
    for (int x = 0; x < 256; ++x) {
        std::memset(frame + 4 * x, x, 3);
        frame[4 * x + 3] = 0;
        std::memcpy(overlay + 4 * x, rgba, 4);
    }
    blendOverlayIntoFrame(frame, 256, 1, 256 * 4, overlay, 256, 1, 0, 0, opacity);
    for (int x = 0; x < 256; ++x) {
        const unsigned char* p = frame + 4 * x;
        // Alpha started at 0, so 255 here proves that the blend changed the pixel; a transparent
        // overlay pixel or an opacity of 0 ends in false.
        if (p[3] != 255 || p[0] != p[1] || p[1] != p[2]) return false;
        table.level[x] = p[0];
    }
    return true;
}

void blendGreyRun(unsigned char* framePixels, int count, const GreyRunTable& table) {
    if (framePixels == nullptr || count < 1) return;
    pixels::pixelKernels().blendGreyRun(framePixels, count, table);
}

void blendOverlayRow(unsigned char* framePixels, const unsigned char* overlayPixels, int count,
                     float opacity) {
    if (framePixels == nullptr || overlayPixels == nullptr || count < 1) return;
    // Written as a negation so that a NaN opacity returns as well.
    if (!(opacity > 0.0f)) return;
    if (opacity > 1.0f) opacity = 1.0f;
    pixels::pixelKernels().blendRow(framePixels, overlayPixels, count, opacity);
}

bool greyRunsPay() {
    return pixels::pixelKernels().greyRunsPay;
}

int samePixelsRun(const unsigned char* row, int from, int to, int minRun, int& runEnd) {
    // The kernel leaves runEnd alone when it finds no run, so it needs a valid end beforehand.
    runEnd = to;
    if (row == nullptr || minRun < 16) return to;
    return pixels::pixelKernels().samePixelsRun(row, from, to, minRun, runEnd);
}

}  // namespace hub

void blendOverlayIntoFrame(unsigned char* frame, int frameWidth, int frameHeight, int frameStride,
                           const unsigned char* overlay, int overlayWidth, int overlayHeight, int x,
                           int y, float opacity) {
    if (frame == nullptr || overlay == nullptr || frameWidth < 1 || frameHeight < 1 ||
        overlayWidth < 1 || overlayHeight < 1) {
        return;
    }
    // Compared in 64 bits because frameWidth * 4 can overflow an int; a negative stride is refused
    // too.
    if (static_cast<std::int64_t>(frameStride) < static_cast<std::int64_t>(frameWidth) * 4) return;
    if (!(opacity > 0.0f)) return;
    if (opacity > 1.0f) opacity = 1.0f;

    // 64-bit clipping: x + width must not overflow whatever the peer wrote.
    const std::int64_t col0 = std::max<std::int64_t>(x, 0);
    const std::int64_t col1 =
        std::min<std::int64_t>(static_cast<std::int64_t>(x) + overlayWidth, frameWidth);
    const std::int64_t row0 = std::max<std::int64_t>(y, 0);
    const std::int64_t row1 =
        std::min<std::int64_t>(static_cast<std::int64_t>(y) + overlayHeight, frameHeight);
    if (col0 >= col1 || row0 >= row1) return;

    // With x = -10, an overlay 100 wide and a frame 1920 wide, columns 0 to 90 remain: count is 90
    // and each source row starts at its pixel 10.
    const int count = static_cast<int>(col1 - col0);
    const std::size_t overlayStride = static_cast<std::size_t>(overlayWidth) * 4;
    for (std::int64_t row = row0; row < row1; ++row) {
        unsigned char* dst = frame +
                             static_cast<std::size_t>(row) * static_cast<std::size_t>(frameStride) +
                             static_cast<std::size_t>(col0) * 4;
        const unsigned char* src = overlay + static_cast<std::size_t>(row - y) * overlayStride +
                                   static_cast<std::size_t>(col0 - x) * 4;
        hub::blendOverlayRow(dst, src, count, opacity);
    }
}
