// The frame copy's row kernels: the copy to the output with the swizzle into
// the hub, and the copy that blends as it copies, against the scalar forms.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "base/cpu_features.h"
#include "bridge/frame_test_support.h"
#include "pixels/kernels.h"
#include "support/pixel_compare.h"

namespace {

using frametest::patterned;

// A buffer of test rows as one row of pixels, its spare bytes included.
int pixelsIn(const std::vector<std::uint8_t>& bytes) {
    // The buffers passed in have sizes divisible by four, so the division leaves no byte out of
    // the comparison.
    return static_cast<int>(bytes.size() / 4);
}

TEST(FrameRows, EveryVectorFormGivesTheScalarBytes) {
    // Taking the address of a form is harmless on a processor without its instructions; the
    // available flag decides whether it is called.
    const struct {
        const char* name;
        pixels::SwizzleCopyFn fn;
        bool available;
    } forms[] = {
        {"SSSE3", &pixels::swizzleCopySsse3, cpu::features().ssse3},
        {"AVX2", &pixels::swizzleCopyAvx2, cpu::features().avx2},
        {"AVX-512", &pixels::swizzleCopyAvx512, cpu::features().avx512},
    };
    // The longest row below reads 1920 pixels, 7680 bytes, from this one source, so the pattern
    // must stay at least that long if a width is added.
    const std::vector<std::uint8_t> src = patterned(2000, 1);
    for (const auto& form : forms) {
        if (!form.available) {
            std::printf("note: this processor has no %s; that form is not checked here\n",
                        form.name);
            // A form the processor lacks is noted and passed over without failing the test, so a
            // green run on an older machine says nothing about that form.
            continue;
        }
        // Row lengths around every vector width, hub rows at every 4-byte misalignment.
        for (const int pixels : {1, 3, 4, 7, 8, 15, 16, 17, 31, 33, 64, 65, 100, 1920}) {
            for (std::size_t shift = 0; shift < 64; shift += 4) {
                // Without an output the kernels get a null pointer and write the hub row alone.
                // Both output buffers must then still be all nines, which the second comparison
                // confirms.
                for (const bool withOut : {false, true}) {
                    const std::size_t bytes = static_cast<std::size_t>(pixels) * 4;
                    // The largest shift is 60, which leaves 68 bytes of sevens behind the row; the
                    // bytes in front of it and behind it are compared too.
                    std::vector<std::uint8_t> hubWant(bytes + 128, 7), hubGot(bytes + 128, 7);
                    // Four guard bytes lie on each side of the output row, which begins at offset
                    // 4.
                    std::vector<std::uint8_t> outWant(bytes + 8, 9), outGot(bytes + 8, 9);
                    pixels::swizzleCopyScalar(src.data(), hubWant.data() + shift,
                                              withOut ? outWant.data() + 4 : nullptr, bytes);
                    form.fn(src.data(), hubGot.data() + shift,
                            withOut ? outGot.data() + 4 : nullptr, bytes);
                    // Streaming stores are weakly ordered, so the fence comes before the bytes are
                    // read back.
                    pixels::fenceStreamingStores();
                    ASSERT_TRUE(testpixels::samePixels(hubGot, hubWant, pixelsIn(hubWant)))
                        << form.name << " " << pixels << " px at +" << shift;
                    ASSERT_TRUE(testpixels::samePixels(outGot, outWant, pixelsIn(outWant)))
                        << form.name << " " << pixels << " px at +" << shift;
                }
            }
        }
    }
    // The table of chosen kernels must hold a copy function on whatever processor runs this, even
    // if the loop passed over all three forms.
    EXPECT_NE(pixels::pixelKernels().swizzleCopy, nullptr);
}

TEST(FrameRows, BlendingWhileCopyingGivesTheCopyThenTheBlend) {
    if (!cpu::features().avx2Fma) GTEST_SKIP() << "this processor has no AVX2 and FMA";
    const std::vector<std::uint8_t> src = patterned(300, 1);
    // Overlay pixels: transparent, opaque, repeated and varied runs.
    std::vector<std::uint8_t> overlay(300 * 4);
    // Alpha is 0 for pixels 0 to 39, 255 to 79 and 150 to 159, then varies: pixel 160 gets 160 *
    // 37 = 5920, which is 32 as a byte. The long equal runs reach whole-vector cases, the varied
    // part mixed vectors.
    for (std::size_t i = 0; i < overlay.size(); ++i) {
        const std::size_t px = i / 4;
        overlay[i] = static_cast<std::uint8_t>(i % 4 == 3 ? (px < 40    ? 0
                                                             : px < 80  ? 255
                                                             : px < 160 ? 150
                                                                        : px * 37)
                                                          : (px < 160 ? 90 + i % 4 : i * 13));
    }
    const struct {
        // The blended span is [x0, x1) in pixels. The cases include an empty span at 17, a single
        // pixel, a span that ends with the row, and a 7-pixel row, shorter than one 8-pixel AVX2
        // vector.
        int pixels, x0, x1;
    } cases[] = {{300, 0, 300}, {300, 3, 297}, {300, 5, 6},    {300, 17, 17},
                 {64, 9, 64},   {7, 1, 6},     {300, 120, 250}};
    for (const auto& c : cases) {
        for (std::size_t shift = 0; shift < 32; shift += 4) {
            SCOPED_TRACE(testing::Message()
                         << c.pixels << " px, [" << c.x0 << ", " << c.x1 << ") hub at +" << shift);
            const std::size_t bytes = static_cast<std::size_t>(c.pixels) * 4;
            std::vector<std::uint8_t> hubWant(bytes + 64, 7), hubGot(bytes + 64, 7);
            // The output rows have no spare bytes: their length is exactly the row's.
            std::vector<std::uint8_t> outWant(bytes, 9), outGot(bytes, 9);
            pixels::swizzleCopyScalar(src.data(), hubWant.data() + shift, outWant.data(), bytes);
            // The reference is built in two steps, copy then blend. The overlay starts at its own
            // pixel 0, so for the span 120 to 250 its pixels 0 to 129 land on output pixels 120 to
            // 249.
            pixels::blendRowScalar(outWant.data() + c.x0 * 4, overlay.data(), c.x1 - c.x0, 1.0f);
            // The combined kernel takes the span in bytes, 480 and 1000 for that case, where the
            // scalar blend takes a pixel count. It has no opacity argument, so the reference
            // blends at 1.0.
            pixels::swizzleCopyBlendAvx2(src.data(), hubGot.data() + shift, outGot.data(), bytes,
                                         overlay.data(), static_cast<std::size_t>(c.x0) * 4,
                                         static_cast<std::size_t>(c.x1) * 4);
            pixels::fenceStreamingStores();
            // The expected hub row comes from the copy alone: the overlay must reach the output
            // and not the hub.
            ASSERT_TRUE(testpixels::samePixels(hubGot, hubWant, pixelsIn(hubWant)));
            ASSERT_TRUE(testpixels::samePixels(outGot, outWant, pixelsIn(outWant)));
        }
    }
}

}  // namespace
