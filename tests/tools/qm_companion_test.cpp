// qm-companion against the real segment name, with a writer in another process.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "common/png_io.h"
#include "hub/hub_layout.h"
#include "hub/hub_writer.h"
#include "hub/overlay.h"

namespace {

struct ToolRun {
    int status = -1;
    std::string output;
};

ToolRun companion(const std::string& args) {
    ToolRun run;
    FILE* pipe = ::popen((std::string(QM_COMPANION_TOOL) + " " + args + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
    const int raw = ::pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

class QmCompanionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::shm_unlink("/reaper_video_preview_shm");
        dir_ = "/tmp/qm-companion-test-" + std::to_string(::getpid());
        ::mkdir(dir_.c_str(), 0700);
    }
    void TearDown() override {
        stopWriter();
        ::shm_unlink("/reaper_video_preview_shm");
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // A plug-in stand-in: publishes a 64 x 36 test picture and a path until stopped.
    void startWriter() {
        writer_ = ::fork();
        if (writer_ == 0) {
            hub::HubWriter writer;
            if (!writer.open(hub::kSegmentName)) ::_exit(1);
            writer.publishControl("/films/ep1.srt", 1);
            writer.setFrameParams(27, 0x1b, 13);
            const std::vector<unsigned char> picture = testPicture();
            for (int k = 0;; ++k) {
                writer.publish(picture.data(), 64, 36, k / 25.0);
                ::usleep(10000);
            }
        }
        // Wait until the segment holds a frame.
        for (int i = 0; i < 500; ++i) {
            const int fd = ::shm_open("/reaper_video_preview_shm", O_RDONLY, 0);
            if (fd >= 0) {
                void* p = ::mmap(nullptr, 4, PROT_READ, MAP_SHARED, fd, 0);
                ::close(fd);
                std::uint32_t seq = 0;
                if (p != MAP_FAILED) {
                    std::memcpy(&seq, p, 4);
                    ::munmap(p, 4);
                }
                if (seq >= 2) return;
            }
            ::usleep(10000);
        }
    }
    void stopWriter() {
        if (writer_ > 0) {
            ::kill(writer_, SIGTERM);
            ::waitpid(writer_, nullptr, 0);
            writer_ = -1;
        }
    }
    static std::vector<unsigned char> testPicture() {
        std::vector<unsigned char> px(64 * 36 * 4);
        for (int y = 0; y < 36; ++y) {
            for (int x = 0; x < 64; ++x) {
                unsigned char* p = &px[(static_cast<std::size_t>(y) * 64 + x) * 4];
                p[0] = static_cast<unsigned char>(x * 4);
                p[1] = static_cast<unsigned char>(y * 7);
                p[2] = static_cast<unsigned char>(255 - x);
                p[3] = 255;
            }
        }
        return px;
    }

    std::string dir_;
    pid_t writer_ = -1;
};

TEST_F(QmCompanionTest, WatchPrintsStatusBeatsAndSavesTheFrame) {
    startWriter();
    hub::HubWriter observer;  // reuses the live segment to read the heartbeat
    ASSERT_TRUE(observer.open(hub::kSegmentName));
    const std::uint32_t beatBefore = observer.readerBeat();
    const std::string png = dir_ + "/frame.png";
    const ToolRun r =
        companion("watch --beat-hz 50 --snapshot " + png + " --every 2 --frames 6 --seconds 20");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("frames=6"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("size=64x36"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("font=27 next=13 flags=0x1b"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("path='/films/ep1.srt'"), std::string::npos) << r.output;
    EXPECT_GT(observer.readerBeat(), beatBefore) << "watch must beat the heartbeat";

    int w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    std::string error;
    ASSERT_TRUE(pngio::readRgba(png, w, h, rgba, error)) << error;
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 36);
    EXPECT_EQ(rgba, testPicture());
}

TEST_F(QmCompanionTest, OverlayAndControl) {
    startWriter();
    const ToolRun control = companion("control");
    ASSERT_EQ(control.status, 0) << control.output;
    EXPECT_NE(control.output.find("path='/films/ep1.srt'"), std::string::npos) << control.output;
    EXPECT_NE(control.output.find("flags=0x1 (path set)"), std::string::npos);

    std::vector<std::uint8_t> image(30 * 10 * 4);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i % 251);
    const std::string png = dir_ + "/overlay.png";
    std::string error;
    ASSERT_TRUE(pngio::writeRgba(png, 30, 10, image.data(), error)) << error;
    const ToolRun r = companion("overlay --png " + png + " --span 1.5 4 --at 100 -5 --font-px 33");
    ASSERT_EQ(r.status, 0) << r.output;

    hub::OverlayReader reader;
    ASSERT_TRUE(reader.open(hub::kSegmentName));
    std::vector<unsigned char> dest(1920 * 720 * 4);
    unsigned last = 0;
    int w, h, font, x, y;
    double start, end;
    ASSERT_TRUE(reader.read(last, dest.data(), dest.size(), w, h, start, end, font, x, y));
    EXPECT_EQ(w, 30);
    EXPECT_EQ(h, 10);
    EXPECT_EQ(start, 1.5);
    EXPECT_EQ(end, 4.0);
    EXPECT_EQ(font, 33);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, -5);
    EXPECT_EQ(std::vector<std::uint8_t>(dest.begin(), dest.begin() + 1200), image);
}

TEST_F(QmCompanionTest, ClearErrors) {
    ToolRun r = companion("watch --frames 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("no hub segment /reaper_video_preview_shm"), std::string::npos)
        << r.output;

    // A segment of another layout: say what was found.
    const int fd = ::shm_open("/reaper_video_preview_shm", O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const std::uint32_t three = 3;
    std::memcpy(static_cast<unsigned char*>(p) + 4, &three, 4);
    ::munmap(p, 4096);
    ::close(fd);
    r = companion("control");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("layout version 3 and size 4096 bytes"), std::string::npos) << r.output;

    const struct {
        const char* args;
        const char* says;
    } usage[] = {
        {"", "usage: qm-companion"},
        {"listen", "unknown command 'listen'"},
        {"watch --beat-hz fast", "--beat-hz takes a number"},
        {"watch --every 3", "--every goes with --snapshot"},
        {"overlay --png x.png", "needs --png FILE, --span START END and --at X Y"},
        {"overlay --png x.png --span 5 1 --at 0 0", "END must not be before START"},
    };
    for (const auto& u : usage) {
        r = companion(u.args);
        EXPECT_EQ(r.status, 2) << u.args << "\n" << r.output;
        EXPECT_NE(r.output.find(u.says), std::string::npos) << r.output;
    }
    r = companion("overlay --png " + dir_ + "/missing.png --span 0 1 --at 0 0");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("missing.png"), std::string::npos) << r.output;
}

}  // namespace
