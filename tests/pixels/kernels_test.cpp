// Every table a processor can get against the scalar forms, byte for byte,
// for the jobs whose vector forms no other test calls one by one: the
// shrinking passes, letter painting and the preview's kernels.

#include "pixels/kernels.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cpu_features.h"
#include "support/pixel_compare.h"

namespace {

// Holds one row of the test matrix: a kernel table by value, and the name that failure messages
// print for it.
struct Level {
    std::string name;
    pixels::PixelKernels kernels;
};

// The tables of every level this processor has, from no extension up; on
// arm64 the one NEON table.
std::vector<Level> makeLevels() {
    // The lambda below reads f by reference, so each add() asks for the table that goes with the
    // flags set up to that moment.
    cpu::Features f;
    std::vector<Level> out;
    const auto add = [&](const char* name) { out.push_back({name, pixels::pixelKernelsFor(f)}); };
    add("baseline");
#if defined(__x86_64__)
    const cpu::Features& here = cpu::features();
    // The order matters, because flags pile up in f and are never cleared. A processor with SSSE3
    // and AVX2 but no FMA yields three levels: baseline, SSSE3 and AVX2.
    const struct {
        const char* name;
        bool cpu::Features::*flag;
    } steps[] = {
        {"SSSE3", &cpu::Features::ssse3},           {"AVX2", &cpu::Features::avx2},
        {"AVX2+FMA", &cpu::Features::avx2Fma},      {"AVX-512", &cpu::Features::avx512},
        {"AVX-512+FMA", &cpu::Features::avx512Fma}, {"AVX-512 VBMI", &cpu::Features::avx512Vbmi}};
    for (const auto& step : steps) {
        // The loop ends at the first flag the processor lacks instead of skipping it, since later
        // levels are built on top of the earlier ones. Running a table beyond that point could
        // execute an instruction the processor does not have.
        if (!(here.*step.flag)) {
            std::printf("note: this processor has no %s; that level is not checked here\n",
                        step.name);
            break;
        }
        f.*step.flag = true;
        add(step.name);
    }
#endif
    return out;
}

// The list is built on first use and kept for the whole run, so the tests share the same tables
// and the note about a missing extension is printed once.
const std::vector<Level>& levels() {
    static const std::vector<Level> all = makeLevels();
    return all;
}

std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
    // The seed is fixed by the caller, so a failing case comes back with the same bytes on the
    // next run.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(byte(rng));
    return v;
}

// One row holding the whole buffer.
int pixelsIn(const std::vector<std::uint8_t>& bytes) {
    return static_cast<int>(bytes.size() / 4);
}

// A row of four-byte words, compared as the bytes they hold.
testing::AssertionResult sameWords(const std::vector<std::uint32_t>& got,
                                   const std::vector<std::uint32_t>& want) {
    return testpixels::samePixels(reinterpret_cast<const std::uint8_t*>(got.data()), got.size() * 4,
                                  reinterpret_cast<const std::uint8_t*>(want.data()),
                                  want.size() * 4, static_cast<int>(want.size()));
}

// The entries required here are the ones callers use without a null check. fillWords and the block
// functions may be null, and the tests below look before they call them. The scaling test looks
// only at the plan, so a plan without its scaler would lead to a call through null; that is why
// the pairs are compared.
TEST(PixelKernels, EveryLevelFillsEveryEntryItsStagesCallUnchecked) {
    for (const Level& level : levels()) {
        SCOPED_TRACE(level.name);
        const pixels::PixelKernels& k = level.kernels;
        EXPECT_NE(k.swizzleCopy, nullptr);
        EXPECT_NE(k.fenceStreamingStores, nullptr);
        EXPECT_NE(k.halveRows, nullptr);
        EXPECT_NE(k.addRowToSums, nullptr);
        EXPECT_NE(k.reduceBand, nullptr);
        EXPECT_NE(k.blendRow, nullptr);
        EXPECT_NE(k.blendGreyRun, nullptr);
        EXPECT_NE(k.samePixelsRun, nullptr);
        EXPECT_NE(k.layLetters, nullptr);
        EXPECT_NE(k.trimBare, nullptr);
        EXPECT_NE(k.darkenRun, nullptr);
        EXPECT_NE(k.blendTextRow, nullptr);
        // The block plans and their scalers come in pairs.
        EXPECT_EQ(k.planBlocks == nullptr, k.scaleBlocks == nullptr);
        EXPECT_EQ(k.planWideBlocks == nullptr, k.scaleWideBlocks == nullptr);
    }
}

// Runs the scalar form and the level's form on equal inputs and equally filled destinations, then
// compares the whole buffers, so a stray write shows up as well as a wrong pixel.
TEST(PixelKernels, HalvingGivesTheScalarBytes) {
    const std::vector<std::uint8_t> src = randomBytes(2 * 2000 * 4, 1);
    for (const Level& level : levels()) {
        // The widths sit just below, at and just above multiples of common vector lengths, and the
        // odd ones leave a last column without a partner. The widest needs 2 * 1921 * 4 = 15368
        // bytes of the 16000 in src.
        for (const int width : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 1921}) {
            const std::size_t bytes = static_cast<std::size_t>(width) * 4;
            // Exactly the two rows, so that a read past them is caught.
            const std::vector<std::uint8_t> rows(
                src.begin(), src.begin() + static_cast<std::ptrdiff_t>(2 * bytes));
            const unsigned char* s0 = rows.data();
            for (const bool lastOddRow : {false, true}) {
                // A picture of odd height has no partner for its last row, so that row is passed
                // as both inputs, and there is no second row to copy.
                const unsigned char* s1 = lastOddRow ? s0 : s0 + bytes;
                // Sixteen steps of one pixel bring the destination to every pixel position within
                // a 64-byte line, so head and tail handling is tried at each alignment.
                for (std::size_t shift = 0; shift < 64; shift += 4) {
                    for (const bool withOut : {false, true}) {
                        SCOPED_TRACE(testing::Message()
                                     << level.name << " " << width << " px, hub at +" << shift
                                     << (lastOddRow ? ", one row" : "")
                                     << (withOut ? ", with copies" : ""));
                        // The halved width rounds up: 7 pixels give (7 + 1) / 2 = 4 hub pixels, 16
                        // bytes.
                        const std::size_t hubBytes = static_cast<std::size_t>(width + 1) / 2 * 4;
                        // The 64 spare bytes leave room for the largest shift, 60, with at least
                        // one filler pixel behind the result. Filler that no longer matches the
                        // scalar buffer betrays a write outside the row.
                        std::vector<std::uint8_t> hubWant(hubBytes + 64, 7), hubGot = hubWant;
                        std::vector<std::uint8_t> outWant(2 * bytes, 9), outGot = outWant;
                        const auto run = [&](pixels::HalveRowsFn fn, std::vector<std::uint8_t>& hub,
                                             std::vector<std::uint8_t>& out) {
                            // Either copy pointer may be null: both when no copies are wanted, the
                            // second alone when there is one row. The untouched parts of out must
                            // then keep their filler.
                            fn(s0, s1, withOut ? out.data() : nullptr,
                               withOut && !lastOddRow ? out.data() + bytes : nullptr,
                               hub.data() + shift, width);
                        };
                        run(&pixels::halveRowsScalar, hubWant, outWant);
                        run(level.kernels.halveRows, hubGot, outGot);
                        // Streaming stores are weakly ordered, so the fence belongs after the
                        // kernel and before the results are used.
                        level.kernels.fenceStreamingStores();
                        ASSERT_TRUE(testpixels::samePixels(hubGot, hubWant, pixelsIn(hubWant)));
                        ASSERT_TRUE(testpixels::samePixels(outGot, outWant, width));
                    }
                }
            }
        }
    }
}

// A band is summed row by row and then reduced, so the two kernels are tested as a pair, through
// the hub row and the copied rows they produce.
TEST(PixelKernels, BandsOfEveryFactorGiveTheScalarMeans) {
    const std::vector<std::uint8_t> src = randomBytes(6 * 1000 * 4, 2);
    for (const Level& level : levels()) {
        for (const int k : {3, 4, 5, 6}) {
            for (const int width : {1, 5, 16, 17, 64, 65, 100, 257, 1000}) {
                // Fewer rows than the factor is what the bottom of a picture gives when its height
                // is not a multiple of k.
                for (int rows = 1; rows <= k; ++rows) {
                    SCOPED_TRACE(testing::Message() << level.name << " factor " << k << ", "
                                                    << width << " px, " << rows << " rows");
                    const std::size_t bytes = static_cast<std::size_t>(width) * 4;
                    // Rounded up as well: 100 pixels at factor 3 give 34 hub pixels, 33 from whole
                    // groups and one from the single pixel left over.
                    const std::size_t hubBytes = static_cast<std::size_t>((width + k - 1) / k) * 4;
                    const std::vector<std::uint8_t> band(
                        src.begin(), src.begin() + static_cast<std::ptrdiff_t>(bytes) * rows);
                    const auto run = [&](const pixels::PixelKernels& kernels,
                                         std::vector<std::uint8_t>& hub,
                                         std::vector<std::uint8_t>& out) {
                        // The sums start as junk on purpose. The first row, marked by r == 0, has
                        // to replace them; a kernel that added to them instead would carry the
                        // junk into the means.
                        std::vector<std::uint16_t> sums(bytes, 0xABCD);
                        for (int r = 0; r < rows; ++r) {
                            kernels.addRowToSums(band.data() + static_cast<std::size_t>(r) * bytes,
                                                 out.data() + static_cast<std::size_t>(r) * bytes,
                                                 sums.data(), bytes, r == 0);
                        }
                        kernels.reduceBand(sums.data(), width, k, rows, hub.data());
                    };
                    // Both functions are swapped together in a copy of the level's table, so one
                    // form makes the sums and the same form reads them.
                    pixels::PixelKernels scalar = level.kernels;
                    scalar.addRowToSums = &pixels::addRowToSumsScalar;
                    scalar.reduceBand = &pixels::reduceBandScalar;
                    std::vector<std::uint8_t> hubWant(hubBytes, 7), hubGot = hubWant;
                    // There is room for six rows whatever the band holds, so rows after the last
                    // one must still carry the filler.
                    std::vector<std::uint8_t> outWant(bytes * 6, 9), outGot = outWant;
                    run(scalar, hubWant, outWant);
                    run(level.kernels, hubGot, outGot);
                    ASSERT_TRUE(testpixels::samePixels(hubGot, hubWant, pixelsIn(hubWant)));
                    ASSERT_TRUE(testpixels::samePixels(outGot, outWant, width));
                }
            }
        }
    }
}

// Letter words of one ground with their grey and alpha planes; grey words
// have red, green and blue alike.
struct Words {
    // Indexed by coverage: letter[a] is the finished pixel for coverage a. The planes hold the
    // same grey and alpha values as separate bytes, but not the second colour byte of colour
    // words, so they can stand in for the words only when grey is set.
    std::uint32_t letter[256];
    alignas(64) std::uint8_t planes[2][256];
    bool grey;
    explicit Words(bool greyWords) : grey(greyWords) {
        for (unsigned a = 0; a < 256; ++a) {
            const auto g = static_cast<std::uint8_t>(255 - a / 3);
            // For a = 30 the grey is 255 - 10 = 245 and the alpha 30, so the bytes are 245, 245,
            // 245, 30 for grey words and 245, 30, 245, 30 for colour ones. Coverage 0 gets alpha
            // 40 rather than 0, so bare pixels have a visible ground and a kernel cannot pass by
            // leaving them out.
            const auto al = static_cast<std::uint8_t>(a == 0 ? 40 : a);
            const std::uint8_t word[4] = {g, static_cast<std::uint8_t>(greyWords ? g : a), g, al};
            std::memcpy(&letter[a], word, 4);
            planes[0][a] = g;
            planes[1][a] = al;
        }
    }
};

// Coverage with bare runs of every length around the kernels' steps between
// inked ones.
std::vector<std::uint8_t> coverageRow(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> cov = randomBytes(n, seed);
    std::mt19937 rng(seed);
    // Each round clears 0 to 139 bytes and then leaves 0 to 39 random ones. Both draws may be 0,
    // in which case the round changes nothing and the next one draws again. The min() clips a run
    // that would pass the end.
    for (std::size_t at = 0; at < n;) {
        const std::size_t bare = rng() % 140;
        std::fill(cov.begin() + static_cast<std::ptrdiff_t>(at),
                  cov.begin() + static_cast<std::ptrdiff_t>(std::min(n, at + bare)), 0);
        at += bare + rng() % 40;
    }
    return cov;
}

TEST(PixelKernels, LettersGiveTheScalarWords) {
    const std::vector<std::uint8_t> cov = coverageRow(3000, 3);
    for (const Level& level : levels()) {
        for (const bool grey : {true, false}) {
            const Words words(grey);
            // The largest count and the largest start together reach 2977, inside the 3000 bytes
            // of cov.
            for (const int count : {1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 200, 1000, 2900}) {
                for (const std::size_t from : {std::size_t{0}, std::size_t{5}, std::size_t{77}}) {
                    SCOPED_TRACE(testing::Message() << level.name << (grey ? " grey" : " colour")
                                                    << ", " << count << " px from " << from);
                    // An exact copy, so that a memory checker can notice a read past the piece.
                    // The start therefore changes how the runs fall on the kernel's steps, not the
                    // alignment of the input.
                    const std::vector<std::uint8_t> piece(
                        cov.begin() + static_cast<std::ptrdiff_t>(from),
                        cov.begin() + static_cast<std::ptrdiff_t>(from) + count);
                    // One guard pixel stands before the output and one after it: for a count of 1
                    // the buffer has 12 bytes and the kernel owns bytes 4 to 7.
                    std::vector<std::uint8_t> want(static_cast<std::size_t>(count) * 4 + 8, 3);
                    std::vector<std::uint8_t> got = want;
                    pixels::layLettersScalar(want.data() + 4, piece.data(), count, words.letter,
                                             words.planes, words.grey);
                    level.kernels.layLetters(got.data() + 4, piece.data(), count, words.letter,
                                             words.planes, words.grey);
                    ASSERT_TRUE(testpixels::samePixels(got, want, pixelsIn(want)));
                }
            }
        }
    }
}

TEST(PixelKernels, TrimmingFindsTheScalarInk) {
    for (const Level& level : levels()) {
        for (const int lead : {0, 1, 7, 8, 9, 63, 64, 65, 200}) {
            for (const int ink : {0, 1, 2, 30}) {
                for (const int trail : {0, 1, 8, 64, 130}) {
                    std::vector<std::uint8_t> cov(static_cast<std::size_t>(lead + ink + trail), 0);
                    for (int i = 0; i < ink; ++i) cov[static_cast<std::size_t>(lead + i)] = 9;
                    const int n = static_cast<int>(cov.size());
                    // The two bounds go in as the whole range and come back narrowed. With 7 bare,
                    // 2 inked and 8 bare pixels they start as 0 and 17 and end as 7 and 9.
                    int wantFrom = 0, wantTo = n, gotFrom = 0, gotTo = n;
                    pixels::trimBareScalar(cov.data(), wantFrom, wantTo);
                    level.kernels.trimBare(cov.data(), gotFrom, gotTo);
                    EXPECT_EQ(gotFrom, wantFrom)
                        << level.name << " " << lead << "+" << ink << "+" << trail;
                    EXPECT_EQ(gotTo, wantTo)
                        << level.name << " " << lead << "+" << ink << "+" << trail;
                    // Checked against the known layout too, since comparing two forms cannot
                    // reveal a mistake they share. Without ink the range must be empty, and its
                    // position is whatever the scalar form gives.
                    if (ink > 0) {
                        EXPECT_EQ(wantFrom, lead);
                        EXPECT_EQ(wantTo, lead + ink);
                    } else {
                        EXPECT_EQ(wantFrom, wantTo);
                    }
                }
            }
        }
    }
}

TEST(PixelKernels, WordFillsWriteTheirPixelsAndNoMore) {
    for (const Level& level : levels()) {
        // This entry is optional, so a level without it has nothing to check.
        if (level.kernels.fillWords == nullptr) continue;
        for (const std::size_t n : {1, 15, 16, 17, 100, 1000}) {
            // The fill starts at the second word and its length is in pixels, not bytes. The first
            // and last words are guards that must keep their value.
            std::vector<std::uint32_t> row(n + 2, 0x11111111u);
            level.kernels.fillWords(reinterpret_cast<std::uint8_t*>(row.data() + 1), n,
                                    0xC0000000u);
            std::vector<std::uint32_t> want(n + 2, 0xC0000000u);
            want.front() = want.back() = 0x11111111u;
            EXPECT_TRUE(sameWords(row, want)) << level.name << " " << n << " px";
        }
    }
}

TEST(PixelKernels, PreviewBoxesAndTextGiveTheScalarBytes) {
    std::vector<std::uint8_t> text = randomBytes(301 * 4, 4);
    // Transparent and opaque text pixels as well as partial ones.
    for (std::size_t i = 0; i < 301; i += 3) text[i * 4 + 3] = i % 2 == 0 ? 0 : 255;
    const std::vector<std::uint8_t> picture = randomBytes(301 * 4, 5);
    for (const Level& level : levels()) {
        // The buffers always hold 301 pixels, so for smaller counts the remainder shows any write
        // past the end; a count of 0 must change nothing.
        for (const std::size_t count : {0, 1, 3, 4, 5, 17, 64, 301}) {
            std::vector<std::uint8_t> want(picture), got(picture);
            pixels::darkenRunScalar(want.data(), count);
            level.kernels.darkenRun(got.data(), count);
            EXPECT_TRUE(testpixels::samePixels(got, want, pixelsIn(want)))
                << level.name << " darkened " << count << " px";
            // Both rows go back to the original picture, so the text test does not depend on the
            // darkening before it.
            want = got = picture;
            pixels::blendTextRowScalar(want.data(), text.data(), count);
            level.kernels.blendTextRow(got.data(), text.data(), count);
            EXPECT_TRUE(testpixels::samePixels(got, want, pixelsIn(want)))
                << level.name << " text over " << count << " px";
        }
    }
}

TEST(PixelKernels, ScaledPictureRowsTakeEachColumnsSourcePixel) {
    const std::vector<std::uint8_t> source = randomBytes(4000 * 4, 6);
    // Covers shrinking and enlarging. Going from 37 to 100 uses a source pixel several times: the
    // columns begin 0, 0, 0, 1, 1.
    const struct {
        int sourceW, pictureW;
    } cases[] = {{1920, 1280}, {1920, 640}, {1280, 1919}, {100, 37}, {37, 100},
                 {4000, 1999}, {33, 16},    {32, 16},     {64, 17},  {3, 2}};
    for (const Level& level : levels()) {
        const pixels::PixelKernels& k = level.kernels;
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << level.name << " " << c.sourceW << " to " << c.pictureW);
            // Exactly one source row, so that a read past it is caught.
            const std::vector<std::uint8_t> row(
                source.begin(), source.begin() + static_cast<std::ptrdiff_t>(c.sourceW) * 4);
            // The step is a 16.16 fixed-point number. 1920 to 1280 gives 98304, which is 1.5, so
            // the columns run 0, 1, 3, 4. Rounding the step down keeps the last column inside the
            // source row.
            const long long step = static_cast<long long>(c.sourceW) * 65536 / c.pictureW;
            std::vector<int> columns(static_cast<std::size_t>(c.pictureW));
            for (std::size_t j = 0; j < columns.size(); ++j)
                columns[j] = static_cast<int>(static_cast<long long>(j) * step >> 16);
            std::vector<std::uint32_t> want(columns.size());
            for (std::size_t j = 0; j < columns.size(); ++j) {
                std::memcpy(&want[j], row.data() + static_cast<std::size_t>(columns[j]) * 4, 4);
                // The result must be opaque whatever alpha the source has, and that alpha is
                // random here.
                want[j] |= 0xFF000000u;
            }
            // Zero can never be a right answer, because every wanted word has its top byte set. A
            // pixel the blocks claim but do not write is therefore caught.
            std::vector<std::uint32_t> got(columns.size(), 0);
            std::vector<std::int32_t> permutes;
            std::vector<std::uint8_t> shuffles;
            // Wide blocks make 16 pixels each and come first; the small ones make 4 each and carry
            // on at column wide * 16. A level without a plan counts as zero blocks. At 37 pixels
            // at most two wide blocks and one small one fit, leaving a single pixel.
            const int wide = k.planWideBlocks ? k.planWideBlocks(columns, c.sourceW, permutes) : 0;
            const int blocks =
                k.planBlocks ? k.planBlocks(columns, wide * 16, c.sourceW, shuffles) : 0;
            auto* out = reinterpret_cast<std::uint8_t*>(got.data());
            // Output, columns and plan must advance together: 16 pixels are 64 output bytes, hence
            // the two different factors in the call for the small blocks.
            if (wide > 0) k.scaleWideBlocks(out, row.data(), columns.data(), permutes.data(), wide);
            if (blocks > 0)
                k.scaleBlocks(out + static_cast<std::size_t>(wide) * 64, row.data(),
                              columns.data() + wide * 16, shuffles.data(), blocks);
            // Only this many leading pixels come from the level's kernels. The rest are copied
            // from want and match by construction, so a level without plans compares nothing of
            // its own here.
            const std::size_t done = static_cast<std::size_t>(wide * 16 + blocks * 4);
            ASSERT_LE(done, got.size());
            // Columns the blocks left are the stage's, pixel by pixel.
            std::copy(want.begin() + static_cast<std::ptrdiff_t>(done), want.end(),
                      got.begin() + static_cast<std::ptrdiff_t>(done));
            ASSERT_TRUE(sameWords(got, want));
        }
    }
}

}  // namespace
