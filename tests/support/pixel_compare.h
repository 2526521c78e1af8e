#pragma once
// Pixel buffers compared whole. A mismatch names the first differing pixel
// (its column and row, both values byte by byte in memory order) and how
// many bytes differ, instead of two dumps of bytes nobody can read:
//   EXPECT_TRUE(testpixels::samePixels(drawn.rgba, expected.rgba, width));

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

namespace testpixels {

// Rows of `width` pixels of `channels` bytes each, without padding.
inline ::testing::AssertionResult samePixels(const std::uint8_t* actual, std::size_t actualSize,
                                             const std::uint8_t* expected, std::size_t expectedSize,
                                             int width, int channels = 4) {
    if (actualSize != expectedSize) {
        return ::testing::AssertionFailure() << actualSize << " bytes, expected " << expectedSize;
    }
    std::size_t first = actualSize;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < actualSize; ++i) {
        if (actual[i] == expected[i]) continue;
        if (differing++ == 0) first = i;
    }
    if (differing == 0) return ::testing::AssertionSuccess();
    if (width < 1 || channels < 1) {
        return ::testing::AssertionFailure()
               << "byte " << first << " differs, and the row width " << width << " or " << channels
               << " bytes a pixel cannot place it";
    }
    const std::size_t perPixel = static_cast<std::size_t>(channels);
    const std::size_t pixel = first / perPixel;
    const std::size_t start = pixel * perPixel;
    const std::size_t end = std::min(start + perPixel, actualSize);
    std::ostringstream a, e;
    for (std::size_t i = start; i < end; ++i) {
        a << (i > start ? " " : "") << static_cast<unsigned>(actual[i]);
        e << (i > start ? " " : "") << static_cast<unsigned>(expected[i]);
    }
    const std::size_t w = static_cast<std::size_t>(width);
    return ::testing::AssertionFailure()
           << "pixel (" << pixel % w << ", " << pixel / w << "): " << a.str() << ", expected "
           << e.str() << "; " << differing << " of " << actualSize << " bytes differ";
}

template <typename Byte>
::testing::AssertionResult samePixels(const std::vector<Byte>& actual,
                                      const std::vector<Byte>& expected, int width,
                                      int channels = 4) {
    static_assert(sizeof(Byte) == 1, "pixel buffers are bytes");
    return samePixels(reinterpret_cast<const std::uint8_t*>(actual.data()), actual.size(),
                      reinterpret_cast<const std::uint8_t*>(expected.data()), expected.size(),
                      width, channels);
}

}  // namespace testpixels
