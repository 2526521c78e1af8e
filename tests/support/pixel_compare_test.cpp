/*
 * Runs samePixels over small buffers and compares both its verdict and its exact message, so the
 * wording of a failure is fixed here as well.
 */
#include "support/pixel_compare.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte i holds i.
Bytes ramp(std::size_t size) {
    // Values would wrap past 255; the largest buffer used here has 24 bytes.
    Bytes b(size);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}

// Takes the buffer by value, so calls can be nested to change several bytes. The index is not
// checked and must be below the size.
Bytes with(Bytes b, std::size_t at, std::uint8_t value) {
    b[at] = value;
    return b;
}

TEST(SamePixels, NamesTheFirstDifferingPixelAndCountsTheBytes) {
    // In the second-row case byte 22 lies in pixel 22 / 4 = 5, and with 3 pixels a row that is
    // column 2, row 1. The cut buffer has only bytes 4 and 5 in its last pixel, so just those are
    // printed.
    const struct Case {
        const char* what;
        Bytes actual;
        Bytes expected;
        int width;
        int channels;
        const char* message;  // empty when the buffers match
    } cases[] = {
        {"equal", ramp(24), ramp(24), 3, 4, ""},
        {"both empty", {}, {}, 3, 4, ""},
        {"one byte, second row", with(ramp(24), 22, 99), ramp(24), 3, 4,
         "pixel (2, 1): 20 21 99 23, expected 20 21 22 23; 1 of 24 bytes differ"},
        {"the first of several", with(with(ramp(24), 5, 0), 17, 0), ramp(24), 3, 4,
         "pixel (1, 0): 4 0 6 7, expected 4 5 6 7; 2 of 24 bytes differ"},
        {"one byte a pixel", with(ramp(24), 7, 0), ramp(24), 4, 1,
         "pixel (3, 1): 0, expected 7; 1 of 24 bytes differ"},
        {"a cut last pixel", with(ramp(6), 5, 0), ramp(6), 2, 4,
         "pixel (1, 0): 4 0, expected 4 5; 1 of 6 bytes differ"},
        {"shorter", ramp(20), ramp(24), 3, 4, "20 bytes, expected 24"},
        {"no width to place it", with(ramp(24), 9, 0), ramp(24), 0, 4,
         "byte 9 differs, and the row width 0 or 4 bytes a pixel cannot place it"},
    };
    for (const Case& c : cases) {
        const ::testing::AssertionResult r =
            testpixels::samePixels(c.actual, c.expected, c.width, c.channels);
        // An empty expected message stands for success.
        EXPECT_EQ(static_cast<bool>(r), std::string(c.message).empty()) << c.what;
        EXPECT_EQ(std::string(r.message()), c.message) << c.what;
    }
}

}  // namespace
