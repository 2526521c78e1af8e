// The companion's overlay enlarged onto a frame bigger than the hub's
// picture: the smooth enlargement, and the prepared overlay blended row by row.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/frame_test_support.h"
#include "bridge/overlay_upscale.h"
#include "hub/overlay_blend.h"
#include "support/pixel_compare.h"

namespace {

using frametest::marginedOverlay;
using frametest::patterned;

TEST(OverlayUpscale, SmoothEnlargementAndTheUnscaledBlendByteForByte) {
    OverlayUpscaleScratch scratch;
    // Scale 1 is the plain blend, whatever the overlay holds.
    std::vector<std::uint8_t> overlay(7 * 5 * 4);
    for (std::size_t i = 0; i < overlay.size(); ++i)
        overlay[i] = static_cast<std::uint8_t>(i * 37 + 11);
    std::vector<std::uint8_t> a = patterned(16, 12), b = a;
    blendOverlayUpscaled(a.data(), 16, 12, 64, overlay.data(), 7, 5, -2, 9, 1, scratch);
    blendOverlayIntoFrame(b.data(), 16, 12, 64, overlay.data(), 7, 5, -2, 9, 1.0f);
    EXPECT_TRUE(testpixels::samePixels(a, b, 16));

    // Black then white, opaque, enlarged 2 times: pixel centres line up,
    // edges clamp: 0, 64 (0.25 of the way), 191, 255.
    const std::uint8_t ramp[] = {0, 0, 0, 255, 255, 255, 255, 255};
    std::vector<std::uint8_t> frame(8 * 2 * 4, 100);
    blendOverlayUpscaled(frame.data(), 8, 2, 32, ramp, 2, 1, 1, 0, 2, scratch);
    const int want[] = {100, 0, 64, 191, 255, 100};
    for (int x = 1; x < 7; ++x) {
        for (int y = 0; y < 2; ++y) {
            EXPECT_EQ(frame[(y * 8 + x) * 4], want[x - 1]) << x << "," << y;
        }
    }
    // White beside transparent: the fading edge stays white, only its alpha falls.
    const std::uint8_t edge[] = {255, 255, 255, 255, 0, 0, 0, 0};
    std::vector<std::uint8_t> black(4 * 1 * 4, 0);
    blendOverlayUpscaled(black.data(), 4, 1, 16, edge, 2, 1, 0, 0, 2, scratch);
    EXPECT_EQ(black[1 * 4], 191) << "255 at alpha 0.75 over black";
    EXPECT_EQ(black[2 * 4], 64) << "255 at alpha 0.25 over black";
    EXPECT_EQ(black[3 * 4], 0) << "fully transparent stays out";

    // Positions from the peer at the ends of int clip to nothing, safely.
    std::vector<std::uint8_t> untouched = frame;
    for (const auto& [x, y] : {std::pair{INT32_MAX, 0},
                               {INT32_MIN, 0},
                               {0, INT32_MAX},
                               {0, INT32_MIN},
                               {INT32_MAX / 2, INT32_MAX / 2}}) {
        blendOverlayUpscaled(frame.data(), 8, 2, 32, ramp, 2, 1, x, y, 4, scratch);
        EXPECT_TRUE(testpixels::samePixels(frame, untouched, 8)) << x << "," << y;
    }
}

// Blends `overlay` into a padded patterned frame row by row through `prepared`
// (in uneven pieces, as the frame copy hands rows over, from before the first
// row) and expects the bytes of the whole blend.
void expectRowByRowBlend(FrameOverlay& prepared, const std::vector<std::uint8_t>& overlay, int w,
                         int h, int x, int y, int scale, int frameW, int frameH,
                         std::uint64_t version) {
    const int stride = frameW * 4 + 8;
    std::vector<std::uint8_t> want(static_cast<std::size_t>(stride) * frameH);
    for (std::size_t i = 0; i < want.size(); ++i)
        want[i] = static_cast<std::uint8_t>(i * 13 + (i >> 7));
    std::vector<std::uint8_t> got = want;
    OverlayUpscaleScratch scratch;
    blendOverlayUpscaled(want.data(), frameW, frameH, stride, overlay.data(), w, h, x, y, scale,
                         scratch);
    prepared.prepare(overlay.data(), w, h, x, y, scale, frameW, frameH, version);
    for (int row = -2, piece = 1; row < frameH + 3; row += piece, piece = piece % 3 + 1) {
        prepared.prefetchRows(row, row + piece);
        prepared.blendRows(got.data(), stride, row, row + piece);
    }
    EXPECT_TRUE(testpixels::samePixels(got, want, stride / 4));
}

TEST(FrameOverlay, RowByRowItGivesTheBytesOfTheWholeBlend) {
    const struct {
        int frameW, frameH, w, h, x, y, scale;
        std::size_t maxKept;
    } cases[] = {
        {40, 30, 19, 9, 3, 4, 1, FrameOverlay::kDefaultMaxKeptBytes},
        {40, 30, 19, 9, -5, 25, 1, FrameOverlay::kDefaultMaxKeptBytes},  // cut by two edges
        {80, 60, 19, 9, 3, 4, 2, FrameOverlay::kDefaultMaxKeptBytes},
        {80, 60, 19, 9, -3, 26, 2, FrameOverlay::kDefaultMaxKeptBytes},
        {81, 61, 19, 9, 7, 1, 3, FrameOverlay::kDefaultMaxKeptBytes},
        {80, 60, 19, 9, 35, -3, 2, FrameOverlay::kDefaultMaxKeptBytes},  // cut right and top
        {80, 60, 19, 9, 3, 4, 2, 64},  // too large to keep: enlarged as blended
        {40, 30, 19, 9, 50, 4, 1, FrameOverlay::kDefaultMaxKeptBytes},  // outside the frame
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.x << "," << c.y << " x"
                                        << c.scale << " max " << c.maxKept);
        const std::vector<std::uint8_t> overlay = marginedOverlay(c.w, c.h, 90);
        FrameOverlay prepared(c.maxKept);
        expectRowByRowBlend(prepared, overlay, c.w, c.h, c.x, c.y, c.scale, c.frameW, c.frameH, 1);
        EXPECT_EQ(prepared.enlargesWhileBlending(), c.maxKept == 64);
    }
}

// Rows of a subtitle box: long runs of one pixel between letters, which are
// blended from a table where the processor pays for it. Runs of every kind:
// grey and not, see-through, opaque, clear inside a row, cut by the frame's
// edges, and more distinct run pixels than are given tables.
std::vector<std::uint8_t> boxRows(int w, int h, std::uint8_t shade) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    const auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                         std::uint8_t a) {
        std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = a;
    };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int kind = y % 6;
            // Letters: grey of varied coverage, every few pixels.
            const bool letter = (x * 7 + y * 3) % 23 < 4 && x % 97 > 60;
            const std::uint8_t grey = static_cast<std::uint8_t>(x * 29 + y);
            if (kind == 0) {
                letter ? put(x, y, grey, grey, grey, static_cast<std::uint8_t>(60 + x % 190))
                       : put(x, y, shade, shade, shade, 160);
            } else if (kind == 1) {  // a run that is not grey, an opaque one, a faint one
                if (x < 64)
                    put(x, y, 10, 20, 30, 200);
                else if (x < 104)
                    put(x, y, 255, 255, 255, 255);
                else if (x < 137)
                    put(x, y, 128, 128, 128, 1);
                else
                    put(x, y, grey, grey, grey, static_cast<std::uint8_t>(x));
            } else if (kind == 2) {  // ten grey runs of 32: more than get tables
                const std::uint8_t level = static_cast<std::uint8_t>(20 * (x / 32) + shade / 8);
                put(x, y, level, level, level, static_cast<std::uint8_t>(100 + x / 32));
            } else if (kind == 3) {  // clear runs inside the row, between box runs
                const bool clear = x % 80 >= 30;
                clear ? put(x, y, 0, 0, 0, 0) : put(x, y, shade, shade, shade, 160);
            } else if (kind == 4) {  // runs of 31, 32 and 33 from uneven places
                const int lengths[] = {31, 32, 33};
                int at = 0, k = 0;
                while (at + lengths[k % 3] <= x) at += lengths[k++ % 3];
                const std::uint8_t level = static_cast<std::uint8_t>(k % 2 ? shade : 255 - shade);
                put(x, y, level, level, level, static_cast<std::uint8_t>(k % 2 ? 160 : 90));
            } else {
                put(x, y, grey, grey, grey, letter ? 255 : 160);
            }
        }
    }
    return rgba;
}

TEST(FrameOverlay, RunsOfOnePixelGiveTheBytesOfTheWholeBlend) {
    const struct {
        int frameW, frameH, w, h, x, y, scale;
    } cases[] = {
        {400, 20, 330, 12, 9, 3, 1},   {400, 20, 330, 12, -37, 5, 1},  // cut on the left
        {400, 20, 330, 12, 101, 0, 1},                                 // cut on the right
        {700, 30, 330, 12, 5, 2, 2},   {700, 30, 330, 12, -20, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.w << "x" << c.h << " at " << c.x << "," << c.y << " x" << c.scale);
        FrameOverlay prepared;
        std::vector<std::uint8_t> overlay = boxRows(c.w, c.h, 0);
        expectRowByRowBlend(prepared, overlay, c.w, c.h, c.x, c.y, c.scale, c.frameW, c.frameH, 1);
        if (hub::greyRunsPay()) {
            EXPECT_GT(prepared.tableRuns(), 0u) << "the box runs went by their tables";
        } else {
            EXPECT_EQ(prepared.tableRuns(), 0u) << "no tables where they do not pay";
        }
        // A new picture in the same buffer under a new version: its own runs.
        overlay = boxRows(c.w, c.h, 70);
        expectRowByRowBlend(prepared, overlay, c.w, c.h, c.x, c.y, c.scale, c.frameW, c.frameH, 2);
        expectRowByRowBlend(prepared, overlay, c.w, c.h, c.x, c.y, c.scale, c.frameW, c.frameH, 2);
    }
}

TEST(FrameOverlay, AnEnlargementIsKeptUntilItsOverlayPlaceOrFrameChange) {
    std::vector<std::uint8_t> overlay = marginedOverlay(12, 6, 0);
    FrameOverlay prepared;
    auto enlargements = [&](const std::uint8_t* pixels, int x, int frameW, std::uint64_t version) {
        prepared.prepare(pixels, 12, 6, x, 2, 2, frameW, 40, version);
        return prepared.preparations();
    };
    EXPECT_EQ(enlargements(overlay.data(), 1, 60, 1), 1u);
    EXPECT_EQ(enlargements(overlay.data(), 1, 60, 1), 1u) << "unchanged: kept";
    EXPECT_EQ(enlargements(overlay.data(), 1, 60, 2), 2u) << "new pixels";
    EXPECT_EQ(enlargements(overlay.data(), 3, 60, 2), 3u) << "moved";
    EXPECT_EQ(enlargements(overlay.data(), 3, 62, 2), 4u) << "another frame size";
    EXPECT_EQ(enlargements(overlay.data(), 3, 62, 0), 5u) << "pixels of no version";
    EXPECT_EQ(enlargements(overlay.data(), 3, 62, 0), 6u) << "are never kept";

    // The kept enlargement is the current overlay's: a new one in the same
    // buffer under a new version shows, not the old picture.
    const auto blendOnce = [&](std::uint64_t version) {
        prepared.prepare(overlay.data(), 12, 6, 1, 2, 2, 60, 40, version);
        std::vector<std::uint8_t> frame(60u * 40u * 4u, 7);
        prepared.blendRows(frame.data(), 60 * 4, 0, 40);
        return frame;
    };
    const std::vector<std::uint8_t> first = blendOnce(3);
    overlay = marginedOverlay(12, 6, 200);
    const std::vector<std::uint8_t> second = blendOnce(4);
    EXPECT_NE(first, second);
    std::vector<std::uint8_t> want(60u * 40u * 4u, 7);
    OverlayUpscaleScratch scratch;
    blendOverlayUpscaled(want.data(), 60, 40, 60 * 4, overlay.data(), 12, 6, 1, 2, 2, scratch);
    EXPECT_TRUE(testpixels::samePixels(second, want, 60));
}

// A scan made by another thread's FrameOverlay for the same pixels is taken
// over under the taker's version: no scan of its own, the bytes of the blend;
// for any other overlay, place or frame, or a scan not kept, nothing changes.
TEST(FrameOverlay, AScanMadeElsewhereIsTakenOverOnlyForItsOwnOverlay) {
    const std::vector<std::uint8_t> overlay = boxRows(330, 12, 40);
    const struct {
        const char* name;
        int x, frameW, scale;
        std::uint64_t madeVersion;
        bool taken;
    } cases[] = {
        {"the same overlay", 9, 400, 1, 1, true},
        {"made for another place", 10, 400, 1, 1, false},
        {"made for another frame", 9, 401, 1, 1, false},
        {"made enlarged", 9, 400, 2, 1, false},
        {"made without a version, so not kept", 9, 400, 1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameOverlay made;
        made.prepare(overlay.data(), 330, 12, c.x, 3, c.scale, c.frameW, 20, c.madeVersion);
        FrameOverlay frames;
        const std::vector<std::uint8_t> other = marginedOverlay(19, 9, 90);
        frames.prepare(other.data(), 19, 9, 3, 4, 1, 400, 20, 5);  // its own overlay first
        const std::uint64_t scans = frames.preparations();
        EXPECT_EQ(frames.takeOver(made, overlay.data(), 330, 12, 9, 3, 400, 20, 6), c.taken);
        if (c.taken) {
            frames.prepare(overlay.data(), 330, 12, 9, 3, 1, 400, 20, 6);
            EXPECT_EQ(frames.preparations(), scans) << "kept: not scanned again";
            // The row-by-row check prepares the same again, then blends.
            expectRowByRowBlend(frames, overlay, 330, 12, 9, 3, 1, 400, 20, 6);
            EXPECT_EQ(frames.preparations(), scans);
        } else {
            frames.prepare(other.data(), 19, 9, 3, 4, 1, 400, 20, 5);
            EXPECT_EQ(frames.preparations(), scans) << "its own scan is still kept";
        }
    }
}

}  // namespace
