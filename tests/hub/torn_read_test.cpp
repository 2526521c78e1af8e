// One process publishes as fast as it can while another reads. A reader must
// never accept a frame, control block or overlay whose bytes do not match its
// own header, and must see the sequence rise.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "hub/hub_reader.h"
#include "hub/hub_writer.h"
#include "hub/overlay.h"
#include "hub_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReadFor = std::chrono::seconds(3);
// Frame sizes vary so that a torn copy would also mix dimensions.
constexpr int kWidths[] = {640, 1280, 1920, 333};
// Paired with kWidths by index, both taken at k % 4, so k = 5 gives 1280 x 720.
constexpr int kHeights[] = {360, 720, 1080, 77};

// Pixel bytes derived from the frame number k; the last four bytes hold a
// checksum of everything before them.
void fillPattern(std::vector<unsigned char>& bytes, std::uint32_t k) {
    // The buffer must hold at least four bytes, since size() - 4 would wrap below that. The sum
    // wraps modulo 2^32, which is well defined for unsigned arithmetic.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 4 < bytes.size(); ++i) {
        // Both position and frame number enter the byte, so bytes shifted within a frame or left
        // from another one tend to show. For k = 9 and i = 0 it is 153 ^ 1 = 152.
        bytes[i] = static_cast<unsigned char>((i * 31 + k * 17) ^ (k >> 3));
        sum = sum * 16777619u + bytes[i];
    }
    std::memcpy(&bytes[bytes.size() - 4], &sum, 4);
}

// Rebuilds each byte from k and stops at the first mismatch. The last four bytes are outside the
// pattern, so they are checked by comparing them with the recomputed sum.
bool matchesPattern(const unsigned char* bytes, std::size_t size, std::uint32_t k) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 4 < size; ++i) {
        if (bytes[i] != static_cast<unsigned char>((i * 31 + k * 17) ^ (k >> 3))) return false;
        sum = sum * 16777619u + bytes[i];
    }
    std::uint32_t stored;
    std::memcpy(&stored, bytes + size - 4, 4);
    return stored == sum;
}

class TornReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = hubtest::uniqueName("torn");
        hubtest::unlinkName(name_);
        // Opened before any fork, so the segment exists when a test's reader opens it and the
        // child starts with a writer that is already open.
        ASSERT_TRUE(writer_.open(name_));
    }
    void TearDown() override {
        // child_ is -1 before a fork and after a failed one, and kill(-1, ...) would signal every
        // process the user may signal. The child is reaped before the name is unlinked.
        if (child_ > 0) {
            ::kill(child_, SIGTERM);
            ::waitpid(child_, nullptr, 0);
        }
        hubtest::unlinkName(name_);
    }
    // Runs `publishForever` in a child process until the test ends.
    template <typename F>
    void startPublisher(F publishForever) {
        child_ = ::fork();
        if (child_ == 0) {
            // The publishing loops do not return. Should one do so, _exit keeps the child from
            // running on into the rest of the parent's test.
            publishForever();
            ::_exit(0);
        }
    }

    std::string name_;
    hub::HubWriter writer_;
    pid_t child_ = -1;
};

TEST_F(TornReadTest, Frames) {
    startPublisher([this] {
        std::vector<unsigned char> pixels;
        for (std::uint32_t k = 1;; ++k) {
            const int w = kWidths[k % 4];
            const int h = kHeights[k % 4];
            pixels.resize(static_cast<std::size_t>(w) * h * 4);
            fillPattern(pixels, k);
            // Font size cycles through 12 to 64 with k, so the reader can tell whether the header
            // belongs to the same frame as pts, which carries k itself.
            writer_.setFrameParams(static_cast<int>(k % 53) + 12, k & 31, 13);
            writer_.publish(pixels.data(), w, h, static_cast<double>(k));
        }
    });
    hub::HubReader reader;
    ASSERT_TRUE(reader.open(name_));
    unsigned last = 0;
    hub::HubFrame frame;
    int accepted = 0;
    const auto until = Clock::now() + kReadFor;
    while (Clock::now() < until) {
        const unsigned before = last;
        if (!reader.readNewest(last, frame)) continue;
        ++accepted;
        ASSERT_GT(last, before) << "the sequence must rise";
        ASSERT_EQ(last % 2, 0u);
        // Frames can be skipped between reads, so k is taken from the accepted frame and not
        // counted here. A double holds every 32-bit value exactly.
        const auto k = static_cast<std::uint32_t>(frame.pts);
        ASSERT_EQ(frame.width, kWidths[k % 4]);
        ASSERT_EQ(frame.fontPx, static_cast<int>(k % 53) + 12)
            << "header fields from another frame";
        ASSERT_TRUE(matchesPattern(frame.rgba.data(), frame.rgba.size(), k)) << "torn frame " << k;
    }
    // Without a minimum, a run that accepted nothing would pass with no check made.
    EXPECT_GT(accepted, 10) << "the reader should get frames while the writer runs";
}

TEST_F(TornReadTest, ControlBlock) {
    startPublisher([this] {
        std::string path;
        for (std::uint32_t k = 1;; ++k) {
            // The path spells its own number over and over, then a length mark.
            const std::string unit = std::to_string(k) + "/";
            // The length varies with k and stays below 100 + k % 900, so at most 998. For k = 12
            // the limit is 112 and the path is 37 copies of "12/", 111 characters.
            path.clear();
            while (path.size() + unit.size() < 100 + k % 900) path += unit;
            writer_.publishControl(path.c_str(), k);
        }
    });
    hub::HubReader reader;
    ASSERT_TRUE(reader.open(name_));
    unsigned last = 0;
    std::string path;
    unsigned flags = 0;
    int accepted = 0;
    const auto until = Clock::now() + kReadFor;
    while (Clock::now() < until) {
        const unsigned before = last;
        if (!reader.readControl(last, path, flags)) continue;
        ++accepted;
        ASSERT_GT(last, before);
        // flags carries k, so the whole path can be rebuilt from it and compared.
        const std::string unit = std::to_string(flags) + "/";
        std::string expected;
        while (expected.size() + unit.size() < 100 + flags % 900) expected += unit;
        ASSERT_EQ(path, expected) << "control block torn at flags " << flags;
    }
    EXPECT_GT(accepted, 10);
}

TEST_F(TornReadTest, Overlay) {
    startPublisher([this] {
        hub::OverlayPublisher publisher;
        if (!publisher.open(name_)) ::_exit(1);
        std::vector<unsigned char> image;
        for (std::uint32_t k = 1;; ++k) {
            // Widths run from 100 to 1600 and heights from 50 to 450; k = 8 gives 350 x 350. The
            // largest image takes 2,880,000 bytes, which fits the reader's 1920 x 720 buffer.
            const int w = 100 + static_cast<int>(k % 7) * 250;
            const int h = 50 + static_cast<int>(k % 5) * 100;
            image.resize(static_cast<std::size_t>(w) * h * 4);
            fillPattern(image, k);
            publisher.publish(image.data(), w, h, k, k + 0.5, static_cast<int>(k),
                              static_cast<int>(k % 1000), 0);
        }
    });
    hub::OverlayReader reader;
    ASSERT_TRUE(reader.open(name_));
    std::vector<unsigned char> dest(1920 * 720 * 4);
    unsigned last = 0;
    int accepted = 0;
    const auto until = Clock::now() + kReadFor;
    while (Clock::now() < until) {
        const unsigned before = last;
        int w, h, font, x, y;
        double start, end;
        if (!reader.read(last, dest.data(), dest.size(), w, h, start, end, font, x, y)) continue;
        ++accepted;
        ASSERT_GT(last, before);
        // The font field carries k in full, and the times, width, x and pixels are all checked
        // against it.
        const auto k = static_cast<std::uint32_t>(font);
        ASSERT_EQ(start, static_cast<double>(k));
        ASSERT_EQ(end, k + 0.5);
        ASSERT_EQ(w, 100 + static_cast<int>(k % 7) * 250);
        ASSERT_EQ(x, static_cast<int>(k % 1000));
        // Only the first w * h * 4 bytes belong to this image, as dest is reused and larger. The
        // height has no check of its own, but a wrong one would move the place where the checksum
        // is looked for.
        ASSERT_TRUE(matchesPattern(dest.data(), static_cast<std::size_t>(w) * h * 4, k))
            << "torn overlay " << k;
    }
    EXPECT_GT(accepted, 10);
}

}  // namespace
