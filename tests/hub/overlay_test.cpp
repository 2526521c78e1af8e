/*
 * Checks the two halves of the overlay feature: a shared-memory channel that carries an image with
 * its time span, font and position from a publisher to a reader, and the blending of RGBA overlays
 * into BGRA frames. In the channel tests a HubWriter has to open the name first, because it makes
 * the segment that the reader and publisher then open. Most blend tests run the faster ways
 * (vector rows, grey tables, the whole-frame entry) on a copy of a random frame and compare the
 * bytes with pixels::blendRowScalar. checkAgainstRule computes the arithmetic independently of
 * that function. Vector rows come from vectorPaths() and run only where the processor supports
 * them.
 */
#include "hub/overlay.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/cpu_features.h"
#include "hub/hub_layout.h"
#include "hub/hub_writer.h"
#include "hub/overlay_blend.h"
#include "hub_test_support.h"
#include "pixels/blend.h"
#include "support/pixel_compare.h"

namespace {

// Gives each test its own segment name. The name is unlinked before the test as well as after it,
// so an object left behind by a run that died before TearDown cannot make a first open succeed.
class OverlayChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = hubtest::uniqueName("overlay");
        hubtest::unlinkName(name_);
    }
    void TearDown() override { hubtest::unlinkName(name_); }
    std::string name_;
};

// Follows one image through the channel: refused while there is nothing to open, refused while
// nothing is published, read once, then refused again because `last` already holds its sequence
// number.
TEST_F(OverlayChannelTest, PublishAndReadOnce) {
    hub::OverlayReader reader;
    EXPECT_FALSE(reader.open(name_)) << "the writer has not made the segment yet";
    hub::HubWriter writer;
    ASSERT_TRUE(writer.open(name_));
    ASSERT_TRUE(reader.open(name_));
    ASSERT_TRUE(reader.open(name_)) << "already open";
    hub::OverlayPublisher publisher;
    ASSERT_TRUE(publisher.open(name_));

    std::vector<unsigned char> image(5 * 3 * 4);
    // The 60 bytes run from 200 down to 141 without a repeat, so a byte that is shifted, swapped
    // or dropped on the way changes the comparison.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(200 - i);
    // The limits are 1920 x 720, a size the next test publishes. The buffer holds 60 bytes, so
    // refusal has to come before any copy: 1921 x 3 pixels would read 23052 bytes from it.
    EXPECT_FALSE(publisher.publish(image.data(), 1921, 3, 0, 1, 20, 0, 0));
    EXPECT_FALSE(publisher.publish(image.data(), 5, 0, 0, 1, 20, 0, 0));
    EXPECT_FALSE(publisher.publish(image.data(), 5, 721, 0, 1, 20, 0, 0));
    EXPECT_FALSE(publisher.publish(nullptr, 5, 3, 0, 1, 20, 0, 0));

    std::vector<unsigned char> dest(image.size(), 0);
    // The caller keeps the sequence number of the image it read last and hands it back on the next
    // call; 0 stands for none yet.
    unsigned last = 0;
    // No field is published as -1 here, so a value that is still -1 after a refused read shows
    // that the reader did not write to it.
    int w = -1, h = -1, font = -1, x = -1, y = -1;
    double start = -1, end = -1;
    EXPECT_FALSE(reader.read(last, dest.data(), dest.size(), w, h, start, end, font, x, y))
        << "nothing published: refused sizes left the counter at 0";

    ASSERT_TRUE(publisher.publish(image.data(), 5, 3, 1.5, 4.25, 33, -7, 600));
    using hubtest::fieldAt;
    // The offsets are written out as numbers rather than taken from hub_layout.h, so a changed
    // layout constant fails here even if publisher and reader still agree with each other. The
    // lambda returns the name of the first field that is wrong, which then appears in the failure
    // message.
    EXPECT_EQ(
        hubtest::inspectFromAnotherProcess(
            name_,
            [&](const unsigned char* p, std::size_t) {
                // One publish moves the counter by two: it is odd while the write is under way and
                // even again once the image is whole.
                if (fieldAt<std::uint32_t>(p, 8295484) != 2) return std::string("overlaySeq");
                if (fieldAt<std::int32_t>(p, 8295488) != 5 ||
                    fieldAt<std::int32_t>(p, 8295492) != 3) {
                    return std::string("size");
                }
                // The doubles start at offsets that are not multiples of 8 (8295500 leaves 4), so
                // the layout has no alignment padding before them and a plain struct with default
                // alignment would not match it.
                if (fieldAt<double>(p, 8295500) != 1.5 || fieldAt<double>(p, 8295508) != 4.25) {
                    return std::string("span");
                }
                if (fieldAt<std::int32_t>(p, 8295516) != 33) return std::string("font");
                if (fieldAt<std::int32_t>(p, 8295520) != -7 ||
                    fieldAt<std::int32_t>(p, 8295524) != 600) {
                    return std::string("position");
                }
                if (std::memcmp(p + 8295528, image.data(), image.size()) != 0)
                    return std::string("image");
                // The four bytes between the height and the start time belong to no field and have
                // to keep the zeros of a new segment.
                if (fieldAt<std::uint32_t>(p, 8295496) != 0)
                    return std::string("unused bytes written");
                return std::string();
            }),
        "");
    // A destination one byte too small is refused without using up the image: `last` stays 0, so
    // the next call with a large enough buffer still gets it.
    EXPECT_FALSE(reader.read(last, dest.data(), dest.size() - 1, w, h, start, end, font, x, y));
    EXPECT_EQ(w, -1) << "out-parameters change only on success";
    EXPECT_EQ(last, 0u);
    ASSERT_TRUE(reader.read(last, dest.data(), dest.size(), w, h, start, end, font, x, y));
    EXPECT_EQ(last, 2u);
    EXPECT_TRUE(testpixels::samePixels(dest, image, 5));
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(start, 1.5);
    EXPECT_EQ(end, 4.25);
    EXPECT_EQ(font, 33);
    EXPECT_EQ(x, -7);
    EXPECT_EQ(y, 600);
    // The counter still equals `last`, so there is nothing new to hand over.
    EXPECT_FALSE(reader.read(last, dest.data(), dest.size(), w, h, start, end, font, x, y));
    EXPECT_FALSE(reader.read(last, nullptr, dest.size(), w, h, start, end, font, x, y));
}

// Another process of this user shrinks the object after the reader mapped it:
// the reader touches nothing past its end (that would be SIGBUS in the host),
// nor does the publisher, and both go on once it is whole again.
TEST_F(OverlayChannelTest, ShrunkSegmentIsNeverRead) {
    hub::HubWriter writer;
    ASSERT_TRUE(writer.open(name_));
    hub::OverlayReader reader;
    ASSERT_TRUE(reader.open(name_));
    hub::OverlayPublisher publisher;
    ASSERT_TRUE(publisher.open(name_));
    // The largest image allowed, so that a copy reaches as far into the segment as one can.
    const std::vector<unsigned char> image(1920u * 720u * 4u, 200);
    std::vector<unsigned char> dest(image.size());
    // The cuts fall at different depths: nothing left, one small page, just before the counter, 16
    // bytes into the pixels with the header still whole, and one byte short of the full size. The
    // last two keep the counter readable, so a reader that looked at the counter alone would go on
    // to copy.
    const std::size_t sizes[] = {0, 4096, hub::kOffOverlaySeq, hub::kOffOverlayImage + 16,
                                 hub::kSegmentSize - 1};
    unsigned last = 0;
    for (const std::size_t size : sizes) {
        // A new image goes in before the cut, so `last` is out of date and the refusal below
        // cannot be put down to there being nothing new to read.
        ASSERT_TRUE(publisher.publish(image.data(), 1920, 720, 0.0, 1.0, 20, 0, 0));
        ASSERT_TRUE(hubtest::resizeObject(name_, size));
        int w = -1, h = -1, font = -1, x = -1, y = -1;
        double start = -1, end = -1;
        const unsigned before = last;
        EXPECT_FALSE(reader.read(last, dest.data(), dest.size(), w, h, start, end, font, x, y))
            << size;
        EXPECT_EQ(last, before) << size;
        // 0 doubles as the answer when the object is too short to hold the segment, the same value
        // as before the first publish.
        EXPECT_EQ(reader.currentSequence(), 0u) << size;
        EXPECT_FALSE(publisher.publish(image.data(), 1920, 720, 0.0, 1.0, 20, 0, 0))
            << "nothing written while short: " << size;

        // Growing the object again fills the part that was cut off with zeros; the mappings made
        // at the start stay in use, and nobody opens the name again.
        ASSERT_TRUE(hubtest::resizeObject(name_, hub::kSegmentSize));
        ASSERT_TRUE(publisher.publish(image.data(), 1920, 720, 0.0, 1.0, 20, 0, 0));
        // Round two shows the need: round one ended with `last` at 2, the cut to 4096 bytes wipes
        // the counter, and the publish after it brings the counter to 2 again. Without the reset
        // the reader would take that image for one it has already seen.
        last = 0;  // a cut through the counter starts it again from 0
        ASSERT_TRUE(reader.read(last, dest.data(), dest.size(), w, h, start, end, font, x, y))
            << size;
        EXPECT_EQ(w, 1920);
        EXPECT_EQ(dest, image) << size;
    }
}

// Frames are BGRA; overlays RGBA.
std::vector<unsigned char> frameOf(int w, int h, unsigned char b, unsigned char g, unsigned char r,
                                   unsigned char a) {
    std::vector<unsigned char> f(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < f.size(); i += 4) {
        f[i] = b;
        f[i + 1] = g;
        f[i + 2] = r;
        f[i + 3] = a;
    }
    return f;
}

// Fixed bytes for the blending rule: weight a = opacity * alpha / 255, colour = overlay * a +
// frame * (1 - a) with the fraction cut off, and alpha set to 255. Alpha 128 of black over 100
// gives 100 * 0.498 = 49.8, stored as 49. Where the weight is not above zero the pixel keeps its
// four bytes, its alpha included.
TEST(BlendOverlay, ExactBytes) {
    const struct {
        const char* what;
        unsigned char frame[4];    // B, G, R, A
        unsigned char overlay[4];  // R, G, B, A
        float opacity;
        unsigned char out[4];
    } cases[] = {
        {"opaque copies with red and blue exchanged",
         {1, 2, 3, 4},
         {200, 100, 50, 255},
         1.0f,
         {50, 100, 200, 255}},
        {"transparent leaves the pixel alone", {1, 2, 3, 4}, {200, 100, 50, 0}, 1.0f, {1, 2, 3, 4}},
        {"half over black", {0, 0, 0, 0}, {0, 0, 255, 128}, 1.0f, {128, 0, 0, 255}},
        {"half of black over 100", {100, 100, 100, 7}, {0, 0, 0, 128}, 1.0f, {49, 49, 49, 255}},
        {"opacity above 1 counts as 1",
         {1, 2, 3, 4},
         {200, 100, 50, 255},
         7.0f,
         {50, 100, 200, 255}},
        {"opacity zero", {1, 2, 3, 4}, {200, 100, 50, 255}, 0.0f, {1, 2, 3, 4}},
        {"NaN opacity", {1, 2, 3, 4}, {200, 100, 50, 255}, std::nanf(""), {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        unsigned char frame[4];
        std::memcpy(frame, c.frame, 4);
        blendOverlayIntoFrame(frame, 1, 1, 4, c.overlay, 1, 1, 0, 0, c.opacity);
        EXPECT_EQ(std::vector<unsigned char>(frame, frame + 4),
                  std::vector<unsigned char>(c.out, c.out + 4))
            << c.what;
    }
}

// Places a 16 x 4 overlay in and around a 20 x 10 frame and lists which pixels changed. An opaque
// black overlay over a frame of nines turns the colours to 0, so one colour byte is enough to tell
// a touched pixel.
TEST(BlendOverlay, ClippingAndRefusals) {
    const int fw = 20, fh = 10;
    const std::vector<unsigned char> overlay = [] {
        std::vector<unsigned char> o(16 * 4 * 4, 0);
        for (std::size_t i = 0; i < o.size(); i += 4) o[i + 3] = 255;  // opaque black, 16 x 4
        return o;
    }();
    const auto base = frameOf(fw, fh, 9, 9, 9, 9);

    // Returns the changed pixels as (column, row), row by row from the top, which is why front()
    // and back() below are the top left and bottom right corners of the blended area.
    auto touched = [&](int x, int y, int stride, float opacity) {
        std::vector<unsigned char> f = base;
        // The buffer uses the larger of the given stride and a full row, so the case with a stride
        // that is too small still has whole rows to look at afterwards.
        f.resize(static_cast<std::size_t>(std::max(stride, fw * 4)) * fh, 9);
        blendOverlayIntoFrame(f.data(), fw, fh, stride, overlay.data(), 16, 4, x, y, opacity);
        std::vector<std::pair<int, int>> pixels;
        for (int row = 0; row < fh; ++row) {
            for (int col = 0; col < fw; ++col) {
                if (f[static_cast<std::size_t>(row) * std::max(stride, fw * 4) + col * 4] != 9)
                    pixels.emplace_back(col, row);
            }
        }
        return pixels;
    };
    auto left = touched(-10, 0, fw * 4, 1.0f);
    ASSERT_EQ(left.size(), 6u * 4u) << "columns 10..15 of the overlay land on 0..5";
    EXPECT_EQ(left.front(), std::make_pair(0, 0));
    EXPECT_EQ(left.back(), std::make_pair(5, 3));
    // Columns 15 to 19 and rows 8 and 9 are what is left of the frame from that corner.
    auto corner = touched(15, 8, fw * 4, 1.0f);
    EXPECT_EQ(corner.size(), 5u * 2u);
    // The three nearest misses: the first column right of the frame, the first row below it, and
    // an overlay whose last column lands on -1.
    EXPECT_TRUE(touched(20, 0, fw * 4, 1.0f).empty());
    EXPECT_TRUE(touched(0, 10, fw * 4, 1.0f).empty());
    EXPECT_TRUE(touched(-16, 0, fw * 4, 1.0f).empty());
    EXPECT_TRUE(touched(0, 0, fw * 4 - 1, 1.0f).empty())
        << "a stride below width * 4 blends nothing";
    // Neither extreme leaves room for careless int arithmetic: adding the overlay's size to
    // INT_MAX overflows, and so does negating INT_MIN.
    EXPECT_TRUE(touched(INT_MAX, INT_MAX, fw * 4, 1.0f).empty());
    EXPECT_TRUE(touched(INT_MIN, INT_MIN, fw * 4, 1.0f).empty());
    // INT_MAX - 3 + 16 does not fit an int. A sum that wrapped to a negative number would look as
    // if it ended left of the frame's right edge; y is 0 here, so x alone decides.
    EXPECT_TRUE(touched(INT_MAX - 3, 0, fw * 4, 1.0f).empty()) << "x + width must not wrap around";
    // Twelve bytes of padding make the stride 92 for 80 bytes of pixels; the count holds only if
    // rows are stepped by the stride and not by the width.
    EXPECT_EQ(touched(0, 0, fw * 4 + 12, 1.0f).size(), 16u * 4u) << "padded rows";
}

using RowBlend = void (*)(unsigned char*, const unsigned char*, int, float);

// One vector version of the row blend, with the name shown in failure messages. Check `available`
// before calling `row`: on a processor without those instructions the call would end the process
// with an illegal instruction.
struct Path {
    const char* name;
    RowBlend row;
    bool available;
};

std::vector<Path> vectorPaths() {
    return {{"avx2", &pixels::blendRowAvx2, cpu::features().avx2Fma},
            {"avx512", &pixels::blendRowAvx512, cpu::features().avx512Fma}};
}

// Each vector path against the rule applied pixel by pixel, on random data,
// lengths around the vector widths, and opacities including a denormal one.
TEST(BlendOverlay, VectorPathsGiveTheScalarBytes) {
    // A fixed seed repeats the same bytes from run to run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> byte(0, 255);
    // 1e-40f keeps the weight above zero for alphas from 1 up, so those pixels count as blended:
    // the colours stay as they were, but the frame's alpha becomes 255. Code that flushes
    // denormals to zero would skip them and leave the old alpha.
    const float opacities[] = {1.0f, 0.5f, 0.3333f, 1e-40f, 0.999f};
    // Counts the paths that ran, so a processor with neither of them reports a skip instead of a
    // pass that checked nothing.
    int tested = 0;
    for (const Path& path : vectorPaths()) {
        if (!path.available) continue;
        ++tested;
        // Groups are eight pixels for AVX2 and sixteen for AVX-512. The widths cover rows shorter
        // than one group, exact multiples, and tails: 203 leaves 3 pixels after groups of eight
        // and 11 after groups of sixteen.
        for (int width : {1, 7, 8, 9, 15, 16, 17, 31, 33, 63, 64, 65, 203}) {
            std::vector<unsigned char> overlay(static_cast<std::size_t>(width) * 4);
            for (std::size_t i = 0; i < overlay.size(); ++i) {
                overlay[i] = static_cast<unsigned char>(i % 4 == 3 && i % 7 == 0 ? (i % 2 ? 0 : 255)
                                                                                 : byte(rng));
            }
            std::vector<unsigned char> frame(overlay.size());
            for (auto& b : frame) b = static_cast<unsigned char>(byte(rng));
            for (float opacity : opacities) {
                std::vector<unsigned char> expected = frame;
                pixels::blendRowScalar(expected.data(), overlay.data(), width, opacity);
                std::vector<unsigned char> actual = frame;
                path.row(actual.data(), overlay.data(), width, opacity);
                ASSERT_TRUE(testpixels::samePixels(actual, expected, width))
                    << path.name << " width " << width << " opacity " << opacity;
            }
        }
        // A run of fully transparent pixels is skipped whole and stays untouched.
        std::vector<unsigned char> clear(64 * 4, 0);
        // The alpha bytes are 77 as well, so blending a transparent pixel instead of skipping it
        // would show as 255 there even if the colours came out the same.
        std::vector<unsigned char> frame(64 * 4, 77);
        path.row(frame.data(), clear.data(), 64, 1.0f);
        EXPECT_TRUE(testpixels::samePixels(frame, std::vector<unsigned char>(64 * 4, 77), 64))
            << path.name;
    }
    if (tested == 0) GTEST_SKIP() << "no vector path on this processor";
}

// Runs of eight or sixteen pixels repeated (a subtitle box), with opaque and
// transparent runs between repeats and runs that differ from the one before in
// one pixel's alpha or colour, each vector path against the rule pixel by
// pixel. Rows start and end at pixels that do and do not line the runs up
// with the paths' groups of eight and sixteen.
TEST(BlendOverlay, RepeatedRunsGiveTheScalarBytes) {
    // The values enter the red byte below, so their order matters: kMixed has to stay 0 for its
    // red to be the 30 + k that the two near-repeats are given.
    enum Run { kMixed, kEven, kOpaque, kClear, kOtherAlpha, kOtherColour };
    const unsigned char mixedAlphas[16] = {0,  1,   128, 254, 255, 7,   200, 0,
                                           90, 255, 3,   0,   64,  250, 255, 17};
    // Which run each stretch takes: repeats, repeats across an opaque and a
    // transparent run, and near-repeats either side of the run they differ from.
    const Run order[] = {kMixed, kMixed,       kMixed, kEven,   kEven,  kOpaque,     kEven,
                         kClear, kEven,        kMixed, kClear,  kClear, kMixed,      kOtherAlpha,
                         kMixed, kOtherColour, kMixed, kOpaque, kMixed, kOpaque,     kOpaque,
                         kEven,  kEven,        kEven,  kMixed,  kMixed, kOtherAlpha, kOtherAlpha};
    const int runs = static_cast<int>(sizeof order / sizeof order[0]);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    int tested = 0;
    for (const int runLength : {8, 16}) {
        // 28 runs give 229 or 453 pixels. The five extra ones leave a tail smaller than any vector
        // group, and they take the kMixed pattern because they lie past the end of `order`.
        const int width = runs * runLength + 5;
        std::vector<unsigned char> overlay(static_cast<std::size_t>(width) * 4);
        for (int x = 0; x < width; ++x) {
            const Run run = x / runLength < runs ? order[x / runLength] : kMixed;
            const int k = x % runLength;
            unsigned char* p = &overlay[static_cast<std::size_t>(x) * 4];
            p[0] = static_cast<unsigned char>(30 + run * 50 + k);
            // The near-repeat in colour differs in its last pixel, so a run may not be called a
            // repeat before its end has been compared. In runs of 16 that pixel has alpha 17, and
            // at full opacity the changed green alters the result.
            p[1] = static_cast<unsigned char>(run == kOtherColour && k == runLength - 1 ? 99 : 200);
            // From k = 9 on the product passes 255 and wraps (279 becomes 23), yet the sixteen
            // values remain distinct.
            p[2] = static_cast<unsigned char>(k * 31);
            p[3] = run == kOpaque ? 255 : run == kClear ? 0 : run == kEven ? 160 : mixedAlphas[k];
            // The raised alpha crosses an edge in both lengths: at k = 3 of a run of 8 it goes
            // from 254 to 255 and becomes opaque, at k = 7 of a run of 16 from 0 to 1 and becomes
            // visible. Neither wraps; keep that in mind when changing mixedAlphas.
            if (run == kOtherAlpha && k == runLength / 2 - 1) ++p[3];
            // Gives both near-repeats the red of kMixed, leaving the one altered alpha or green as
            // their sole difference from it.
            if (run == kOtherColour || run == kOtherAlpha)
                p[0] = static_cast<unsigned char>(30 + k);
        }
        std::vector<unsigned char> frame(overlay.size());
        for (auto& b : frame) b = static_cast<unsigned char>(byte(rng));
        for (const Path& path : vectorPaths()) {
            if (!path.available) continue;
            ++tested;
            for (const int first : {0, 3, 8, 15, 16}) {
                // The last count reaches the end of the row, tail included; the others stop well
                // inside it, since the furthest, 16 + 65, ends at pixel 81.
                for (const int count : {15, 16, 17, 63, 64, 65, width - first}) {
                    for (float opacity : {1.0f, 0.5f, 1e-40f}) {
                        SCOPED_TRACE(testing::Message()
                                     << path.name << ": runs of " << runLength << ", pixels "
                                     << first << " + " << count << ", opacity " << opacity);
                        const std::size_t at = static_cast<std::size_t>(first) * 4;
                        std::vector<unsigned char> expected = frame;
                        pixels::blendRowScalar(expected.data() + at, overlay.data() + at, count,
                                               opacity);
                        std::vector<unsigned char> actual = frame;
                        path.row(actual.data() + at, overlay.data() + at, count, opacity);
                        // Compares the whole row rather than the blended stretch, so a write
                        // before `first` or past its end fails too.
                        ASSERT_TRUE(testpixels::samePixels(actual, expected, width));
                    }
                }
            }
        }
    }
    if (tested == 0) GTEST_SKIP() << "no vector path on this processor";
}

// A run of one grey pixel blended from its table gives the blend's bytes for
// every alpha, at full and partial opacity, over every frame byte; a pixel
// whose blend changes nothing, or that is not grey, has no table.
TEST(BlendOverlay, GreyRunsFromTheirTablesGiveTheBlendsBytes) {
    std::mt19937 rng(2026);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<unsigned char> frame(128 * 4);
    for (auto& b : frame) b = static_cast<unsigned char>(byte(rng));
    // Each byte value at least once in a colour of the pixels blended (from
    // the second): the alpha byte never goes through the table.
    for (int v = 0; v < 256; ++v)
        frame[static_cast<std::size_t>(4 * (1 + v / 3) + v % 3)] = static_cast<unsigned char>(v);
    int tables = 0;
    for (const float opacity : {1.0f, 0.5f, 0.3333f, 1e-40f}) {
        for (const int grey : {0, 1, 77, 128, 254, 255}) {
            for (int alpha = 0; alpha < 256; ++alpha) {
                // With red, green and blue equal, the exchange between RGBA and BGRA makes no
                // difference, and one mapping from frame byte to result serves the three colours.
                const unsigned char pixel[4] = {
                    static_cast<unsigned char>(grey), static_cast<unsigned char>(grey),
                    static_cast<unsigned char>(grey), static_cast<unsigned char>(alpha)};
                std::vector<unsigned char> run(frame.size());
                for (std::size_t i = 0; i < run.size(); ++i) run[i] = pixel[i % 4];
                std::vector<unsigned char> want = frame;
                pixels::blendRowScalar(want.data(), run.data(), 128, opacity);
                SCOPED_TRACE(testing::Message()
                             << "grey " << grey << " alpha " << alpha << " opacity " << opacity);
                hub::GreyRunTable table;
                // Having no table is right only if the reference blend left the frame as it was,
                // alpha bytes included. Blending sets those to 255, so over this random frame an
                // alpha of 0 may be refused but a visible pixel may not.
                if (!hub::greyRunTable(pixel, opacity, table)) {
                    ASSERT_TRUE(testpixels::samePixels(want, frame, 128))
                        << "no table, yet the blend changes the frame";
                    continue;
                }
                ++tables;
                // Lengths either side of the sixteen-pixel step, from an odd pixel.
                for (const int count : {1, 15, 16, 17, 47, 127}) {
                    std::vector<unsigned char> got = frame;
                    hub::blendGreyRun(got.data() + 4, count, table);
                    std::vector<unsigned char> expected = frame;
                    // Takes just the `count` pixels from pixel 1 out of the reference; pixel 0 and
                    // those after the run keep the frame's bytes, so running over either end is
                    // noticed.
                    std::copy(want.begin() + 4, want.begin() + 4 + 4 * count, expected.begin() + 4);
                    ASSERT_TRUE(testpixels::samePixels(got, expected, 128)) << count << " pixels";
                }
            }
        }
    }
    // Six greys, alphas 1 to 255 and two opacities make 3060. Tables for the other two opacities
    // add to the count, hence "at least".
    EXPECT_GE(tables, 6 * 255 * 2) << "every visible grey has a table at full and half opacity";
    hub::GreyRunTable table;
    // Blue, green and red are each the odd one out once, by a difference of 1, so comparing just
    // two of the channels would let one of them through.
    const unsigned char notGrey[][4] = {{10, 10, 11, 200}, {0, 1, 0, 255}, {9, 10, 10, 1}};
    for (const auto& pixel : notGrey) EXPECT_FALSE(hub::greyRunTable(pixel, 1.0f, table));
}

// Runs are looked for sixteen pixels apart from `from`: a run is found at the
// first such place inside it from which it is still long enough.
TEST(BlendOverlay, SamePixelsRunFindsRunsSixteenPixelsApart) {
    struct Stretch {
        int length;
        int pixel;  // -1: every pixel different
    };
    // In the second case the run covers pixels 10 to 49: place 0 is outside it, place 16 has 34
    // pixels left, so the answer is 16 to 50. In the third it covers 10 to 44: place 16 has 29
    // left and place 32 has 13, so a run of 35 goes unfound although 32 would do. The start is
    // never moved back to where the run began, as "steps from `from`, inside" shows with 7 instead
    // of 2.
    const struct {
        const char* what;
        std::vector<Stretch> row;
        // Without a run, both start and end are the row's width, so a caller can treat the rest of
        // the row as one ordinary stretch.
        int from, minRun, start, end;  // start == row width: none
    } cases[] = {
        {"one pixel throughout", {{100, 1}}, 0, 32, 0, 100},
        {"found at the next step", {{10, -1}, {40, 1}, {10, -1}}, 0, 32, 16, 50},
        {"too short from every step", {{10, -1}, {35, 1}, {10, -1}}, 0, 32, 55, 55},
        {"exactly long enough", {{32, 1}, {5, -1}}, 0, 32, 0, 32},
        {"one short", {{31, 1}, {6, -1}}, 0, 32, 37, 37},
        {"up to the row's end", {{16, -1}, {37, 2}}, 0, 32, 16, 53},
        {"steps from `from`", {{5, -1}, {40, 3}, {3, -1}}, 5, 32, 5, 45},
        {"steps from `from`, inside", {{2, -1}, {50, 3}}, 7, 32, 7, 52},
        {"too little room left", {{40, 4}}, 10, 32, 40, 40},
        {"a short run, then a long one", {{20, 5}, {60, 6}, {9, -1}}, 0, 32, 32, 80},
        {"ends past several steps", {{70, 7}, {1, -1}}, 0, 16, 0, 70},
        {"a shorter least run", {{3, -1}, {29, 8}, {3, -1}}, 0, 16, 16, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> row;
        for (const Stretch& s : c.row) {
            for (int i = 0; i < s.length; ++i) {
                // A repeated pixel has one byte four times. For the others, row.size() grows by 4
                // with each pixel and the multiplier is odd, so the products differ modulo 2^32
                // and no two of those pixels are alike.
                const std::uint32_t word =
                    s.pixel >= 0 ? 0x01010101u * static_cast<std::uint32_t>(s.pixel)
                                 : 0x9E3779B1u * static_cast<std::uint32_t>(row.size() + 1);
                for (int b = 0; b < 4; ++b)
                    row.push_back(static_cast<unsigned char>(word >> (8 * b)));
            }
        }
        const int width = static_cast<int>(row.size() / 4);
        int end = -1;
        EXPECT_EQ(hub::samePixelsRun(row.data(), c.from, width, c.minRun, end), c.start);
        EXPECT_EQ(end, c.end);
    }
}

// The row entry takes opacity as the whole-frame entry does: nothing at or
// below zero (or not a number), above one as one.
TEST(BlendOverlay, RowEntryTakesOpacityAsTheFrameEntry) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> byte(0, 255);
    // 37 pixels are two groups of sixteen and a tail of five.
    const int width = 37;
    std::vector<unsigned char> overlay(width * 4), frame(width * 4);
    for (auto& b : overlay) b = static_cast<unsigned char>(byte(rng));
    for (auto& b : frame) b = static_cast<unsigned char>(byte(rng));
    const float nan = std::nanf("");
    for (const float opacity : {1.0f, 0.5f, 2.0f, 1e30f, 0.0f, -1.0f, nan}) {
        std::vector<unsigned char> want = frame;
        // A frame one row high with no padding makes the whole-frame entry the reference for the
        // row entry, including how it limits opacity.
        blendOverlayIntoFrame(want.data(), width, 1, width * 4, overlay.data(), width, 1, 0, 0,
                              opacity);
        std::vector<unsigned char> got = frame;
        hub::blendOverlayRow(got.data(), overlay.data(), width, opacity);
        EXPECT_TRUE(testpixels::samePixels(got, want, width)) << opacity;
    }
}

// The whole entry point on a padded frame with an offset overlay.
TEST(BlendOverlay, EntryPointMatchesTheRuleRowByRow) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> byte(0, 255);
    const int width = 203, height = 3, pad = 5;
    std::vector<unsigned char> overlay(static_cast<std::size_t>(width) * height * 4);
    for (auto& b : overlay) b = static_cast<unsigned char>(byte(rng));
    std::vector<unsigned char> frame(static_cast<std::size_t>(width + pad) * height * 4);
    for (auto& b : frame) b = static_cast<unsigned char>(byte(rng));
    std::vector<unsigned char> expected = frame;
    // The overlay starts at x = 2, which is the 8 bytes added to each row. Frame rows are 208
    // pixels apart and overlay rows 203, so row 1 begins at byte 840 in the frame and at 812 in
    // the overlay. Pixels 0, 1 and 205 to 207 have to stay as they were.
    for (int row = 0; row < height; ++row) {
        pixels::blendRowScalar(
            expected.data() + static_cast<std::size_t>(row) * (width + pad) * 4 + 8,
            overlay.data() + static_cast<std::size_t>(row) * width * 4, width, 0.75f);
    }
    std::vector<unsigned char> actual = frame;
    blendOverlayIntoFrame(actual.data(), width + pad, height, (width + pad) * 4, overlay.data(),
                          width, height, 2, 0, 0.75f);
    EXPECT_TRUE(testpixels::samePixels(actual, expected, width + pad));
}

// Recomputes the blend at full opacity for each pixel and compares exactly. A failed ASSERT leaves
// this function but not the calling test, so the remaining results are still checked.
void checkAgainstRule(const std::vector<unsigned char>& frame,
                      const std::vector<unsigned char>& overlay,
                      const std::vector<unsigned char>& actual) {
    for (std::size_t i = 0; i < frame.size(); i += 4) {
        const float a = 1.0f * (static_cast<float>(overlay[i + 3]) / 255.0f);
        if (!(a > 0.0f)) {
            ASSERT_EQ(std::memcmp(&actual[i], &frame[i], 4), 0) << i;
            continue;
        }
        const float b = 1.0f - a;
        for (int c = 0; c < 3; ++c) {
            // The frame's share is rounded to float first, then fma adds the overlay's share with
            // a single rounding. The cast drops the fraction, so rounding in another order could
            // move a result across a whole number and change the byte. Overlay 200 at alpha 128
            // over 100 gives 100.39 + 49.80 = 150.19, stored as 150.
            const float product = b * static_cast<float>(frame[i + c]);
            const auto want = static_cast<unsigned char>(
                std::fma(static_cast<float>(overlay[i + 2 - c]), a, product));
            ASSERT_EQ(actual[i + c], want) << "pixel " << i / 4 << " channel " << c;
        }
        ASSERT_EQ(actual[i + 3], 255);
    }
}

// Every alpha against every frame value, through the entry point and each
// vector path, checked against the rule written out here.
TEST(BlendOverlay, EveryAlphaAndFrameValueMatchesTheRule) {
    // 256 alphas x 256 frame values, one overlay colour each, as one row.
    std::vector<unsigned char> overlay(256 * 256 * 4);
    std::vector<unsigned char> frame(256 * 256 * 4);
    for (int a = 0; a < 256; ++a) {
        for (int v = 0; v < 256; ++v) {
            // Pixel number = alpha * 256 + frame value, so a failure can be read back: pixel 33000
            // is alpha 128 over frame value 232.
            const std::size_t i = (static_cast<std::size_t>(a) * 256 + v) * 4;
            // The three channels meet each frame value with different overlay values: its
            // complement in red, itself in green and the alpha in blue.
            overlay[i] = static_cast<unsigned char>(255 - v);
            overlay[i + 1] = static_cast<unsigned char>(v);
            overlay[i + 2] = static_cast<unsigned char>(a);
            overlay[i + 3] = static_cast<unsigned char>(a);
            frame[i] = frame[i + 1] = frame[i + 2] = static_cast<unsigned char>(v);
            // Starting from alpha 0 shows the change to 255 in blended pixels and the lack of one
            // in the 256 transparent ones.
            frame[i + 3] = 0;
        }
    }
    // Results of the entry point and of every vector path this processor has.
    std::vector<std::pair<std::string, std::vector<unsigned char>>> results;
    // The entry point does not depend on a vector path being present, so there is something to
    // check on any processor and no skip is needed.
    results.emplace_back("entry point", frame);
    blendOverlayIntoFrame(results.back().second.data(), 256 * 256, 1, 256 * 256 * 4, overlay.data(),
                          256 * 256, 1, 0, 0, 1.0f);
    for (const Path& path : vectorPaths()) {
        if (!path.available) continue;
        results.emplace_back(path.name, frame);
        path.row(results.back().second.data(), overlay.data(), 256 * 256, 1.0f);
    }
    for (const auto& [name, actual] : results) {
        SCOPED_TRACE(name);
        checkAgainstRule(frame, overlay, actual);
    }
}

}  // namespace
