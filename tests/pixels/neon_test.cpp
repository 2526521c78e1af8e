// The arm64 pixel paths against the scalar rules, byte for byte: every alpha
// with many colour pairs, rows of every tail length, unaligned rows.

#include <gtest/gtest.h>

#if defined(__aarch64__)

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pixels/blend.h"
#include "pixels/shrink.h"
#include "pixels/swizzle.h"
#include "support/pixel_compare.h"

namespace {

// Every alpha with every overlay value, against frame bytes that vary apart.
void fillPairs(std::vector<unsigned char>& frame, std::vector<unsigned char>& overlay) {
    // Both vectors are emptied first, so each ends with 256 * 256 pixels, 262144 bytes, whatever
    // the caller passed in.
    frame.clear();
    overlay.clear();
    // Alpha is the outer loop, so pixel a * 256 + v holds alpha a. The tail test relies on this
    // layout to land in the middle of one alpha.
    for (int a = 0; a < 256; ++a) {
        for (int v = 0; v < 256; ++v) {
            // With a = 128 and v = 17 the overlay pixel is 17, 238, 75, 128 and the frame pixel
            // 238, 17, 247, 128. The four channels differ, so a kernel that mixes up two of them
            // gives other bytes.
            overlay.insert(overlay.end(),
                           {static_cast<unsigned char>(v), static_cast<unsigned char>(255 - v),
                            static_cast<unsigned char>(v ^ 0x5A), static_cast<unsigned char>(a)});
            frame.insert(frame.end(),
                         {static_cast<unsigned char>(255 - v), static_cast<unsigned char>(v),
                          static_cast<unsigned char>((v * 7 + a) & 0xFF),
                          static_cast<unsigned char>((a * 3) & 0xFF)});
        }
    }
}

// The 2 x 2 mean of the hub's shrunk picture, pixel by pixel: red and blue
// change places, each channel (sum of four + 2) / 4.
std::vector<unsigned char> halvedByTheRule(const std::vector<unsigned char>& r0,
                                           const std::vector<unsigned char>& r1,
                                           std::size_t pairs) {
    std::vector<unsigned char> hub(pairs * 4);
    const int from[4] = {2, 1, 0, 3};
    for (std::size_t p = 0; p < pairs; ++p) {
        for (int j = 0; j < 4; ++j) {
            // Two source pixels, 8 bytes, make one output pixel; c + 4 is the same channel in the
            // right-hand neighbour. For p = 1 and j = 0, c is 10, so bytes 10 and 14 of both rows
            // make hub[4].
            const std::size_t c = p * 8 + static_cast<std::size_t>(from[j]);
            // The bytes are promoted to int before adding, so four times 255 plus 2 is 1022 and
            // gives 255 without wrapping. An exact half rounds up: 1, 1, 0, 0 gives (2 + 2) / 4 =
            // 1.
            hub[p * 4 + static_cast<std::size_t>(j)] =
                static_cast<unsigned char>((r0[c] + r0[c + 4] + r1[c] + r1[c + 4] + 2) / 4);
        }
    }
    return hub;
}

TEST(NeonRows, HalvingEqualsTheBlockMeansAtEveryLength) {
    // Zero pairs is a case too: both source rows are then empty and the kernel must leave the
    // output as it was.
    for (std::size_t pairs = 0; pairs <= 40; ++pairs) {
        std::vector<unsigned char> r0(pairs * 8), r1(pairs * 8);
        for (std::size_t i = 0; i < r0.size(); ++i) {
            // Sums ending in every remainder by 4, and the extremes.
            r0[i] = static_cast<unsigned char>((i * 37 + pairs) & 0xFF);
            // For pairs = 1 the first output byte takes 75 and 223 from r0 and 202 and 94 from r1:
            // (594 + 2) / 4 = 149.
            r1[i] = static_cast<unsigned char>(i % 5 == 0 ? 255 : (i * 101) & 0xFF);
        }
        // The four spare bytes stay outside the comparison, which gets want.size() for both
        // buffers; the first of them is checked on its own below.
        std::vector<unsigned char> hub(pairs * 4 + 4, 0xEE);
        pixels::halvePairsNeon(r0.data(), r1.data(), hub.data(), pairs);
        const std::vector<unsigned char> want = halvedByTheRule(r0, r1, pairs);
        ASSERT_TRUE(testpixels::samePixels(hub.data(), want.size(), want.data(), want.size(),
                                           static_cast<int>(pairs)))
            << pairs << " pairs";
        EXPECT_EQ(hub[pairs * 4], 0xEE) << "nothing written past the row";
    }
}

TEST(NeonRows, BlendEqualsTheScalarRule) {
    std::vector<unsigned char> frame, overlay;
    fillPairs(frame, overlay);
    const int count = static_cast<int>(overlay.size() / 4);
    // 1e-30f is still a non-zero float, though its product with an alpha is far below one step of
    // a byte; the two forms must agree there as well.
    for (float opacity : {1.0f, 0.5f, 0.37f, 0.999f, 1e-3f, 1e-30f}) {
        // The blend writes into the frame row, so both forms start from their own copy of the same
        // bytes.
        std::vector<unsigned char> scalar = frame, neon = frame;
        pixels::blendRowScalar(scalar.data(), overlay.data(), count, opacity);
        pixels::blendRowNeon(neon.data(), overlay.data(), count, opacity);
        ASSERT_TRUE(testpixels::samePixels(neon, scalar, count)) << "opacity " << opacity;
    }
}

TEST(NeonRows, BlendTailsAndUnalignedRows) {
    std::vector<unsigned char> frame, overlay;
    fillPairs(frame, overlay);
    for (int count = 0; count <= 40; ++count) {
        for (std::size_t shift : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
            // Pixels from the middle of the table, where alpha is neither 0 nor 255.
            const std::size_t at = 4 * (128 * 256 + 17) + shift;
            // Only the frame row is shifted; the overlay pointer takes the shift off again and
            // stays on a pixel boundary, so its fourth byte is still alpha.
            std::vector<unsigned char> scalar(frame.begin(), frame.end()), neon = scalar;
            pixels::blendRowScalar(scalar.data() + at, overlay.data() + at - shift, count, 0.8f);
            pixels::blendRowNeon(neon.data() + at, overlay.data() + at - shift, count, 0.8f);
            // The whole table is compared, not just the blended row, so a write before or after
            // the row shows too.
            ASSERT_TRUE(testpixels::samePixels(neon, scalar, static_cast<int>(scalar.size() / 4)))
                << count << " pixels, shifted " << shift;
        }
    }
}

TEST(NeonRows, SwizzleGivesRgbaInEveryRowLength) {
    // Three spare bytes let the 200-pixel row start at offset 3: 3 + 800 = 803.
    std::vector<unsigned char> host(4 * 200 + 3);
    for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<unsigned char>(i * 31 + 7);
    for (std::size_t pixels = 0; pixels <= 200; ++pixels) {
        for (std::size_t shift : {std::size_t{0}, std::size_t{3}}) {
            const unsigned char* s = host.data() + shift;
            std::vector<unsigned char> hub(4 * pixels + 8, 0xEE);
            // The length is in bytes here, while the halving and blending kernels take a count of
            // pairs or pixels. The output starts one byte in, which misaligns it and leaves a
            // marker byte in front.
            pixels::swizzleRowNeon(s, hub.data() + 1, 4 * pixels);
            for (std::size_t p = 0; p < pixels; ++p) {
                const unsigned char* d = hub.data() + 1 + 4 * p;
                const unsigned char* h = s + 4 * p;
                // Comparing as vectors of int shows the four channels as numbers in one failure
                // message.
                ASSERT_EQ((std::vector<int>{d[0], d[1], d[2], d[3]}),
                          (std::vector<int>{h[2], h[1], h[0], h[3]}))
                    << "pixel " << p << " of " << pixels;
            }
            EXPECT_EQ(hub[0], 0xEE);
            EXPECT_EQ(hub[1 + 4 * pixels], 0xEE) << "nothing written past the row";
        }
    }
}

}  // namespace

#endif
