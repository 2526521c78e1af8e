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
#include "support/test_seams.h"
#include "trackview/geometry.h"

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
        testseam::unlinkSegment();
        dir_ = "/tmp/qm-companion-test-" + std::to_string(::getpid());
        ::mkdir(dir_.c_str(), 0700);
    }
    void TearDown() override {
        stopWriter();
        testseam::unlinkSegment();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // A plug-in stand-in: publishes a 64 x 36 test picture and a path until stopped.
    void startWriter() {
        writer_ = ::fork();
        if (writer_ == 0) {
            hub::HubWriter writer;
            if (!writer.open(hub::segmentName())) ::_exit(1);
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
            const int fd = ::shm_open(testseam::segmentObject().c_str(), O_RDONLY, 0);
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
    ASSERT_TRUE(observer.open(hub::segmentName()));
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
    ASSERT_TRUE(reader.open(hub::segmentName()));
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
    EXPECT_NE(r.output.find("no hub segment " + testseam::segmentObject()), std::string::npos)
        << r.output;

    // A segment of another layout: say what was found.
    const int fd = ::shm_open(testseam::segmentObject().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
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

// 320 x 180 with one track: video rows 0-123, ruler 124-139, the row 140-179;
// view 0-10 s at 32 columns a second.
TEST_F(QmCompanionTest, PreviewComposesTheHubFrameUnderATrackView) {
    startWriter();
    std::ofstream(dir_ + "/subs.srt") << "1\n00:00:06,000 --> 00:00:08,000\nHello\n";
    const std::string json = dir_ + "/view.json";
    std::ofstream(json) << R"({"playhead": 5, "span": 10,
        "subtitle": {"file": "subs.srt"},
        "tracks": [{"name": "Dialogue"}],
        "regions": [{"start": 1, "end": 3, "color": "#ff0000"}]})";
    const std::string png = dir_ + "/preview.png";
    const ToolRun r =
        companion("preview -o " + png + " --size 320x180 --from-hub --track-view " + json);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("1 rows, 1 regions and markers, 1 subtitle spans"), std::string::npos)
        << r.output;

    int w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    std::string error;
    ASSERT_TRUE(pngio::readRgba(png, w, h, rgba, error)) << error;
    ASSERT_EQ(w, 320);
    ASSERT_EQ(h, 180);
    auto pixel = [&](int x, int y) {
        const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
        return std::vector<int>{rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
    };
    // The 16:9 picture is pillarboxed into the 320 x 124 video area.
    EXPECT_EQ(pixel(10, 60), (std::vector<int>{0, 0, 0, 255}));
    EXPECT_NE(pixel(160, 5), (std::vector<int>{0, 0, 0, 255}));
    // The region's colour went through the host's colour conversion.
    const std::uint32_t fill = trackRegionFillRgb(255, 0, 0);
    EXPECT_EQ(pixel(45, 126),
              (std::vector<int>{static_cast<int>(fill & 0xff), static_cast<int>(fill >> 8 & 0xff),
                                static_cast<int>(fill >> 16), 255}));
    // The cue from the file, relative to the JSON file, marks the row.
    EXPECT_EQ(pixel(220, 150), (std::vector<int>{31, 36, 54, 255}));
    EXPECT_EQ(pixel(180, 150), (std::vector<int>{24, 24, 30, 255}));
}

TEST_F(QmCompanionTest, PreviewErrors) {
    const std::string bad = dir_ + "/bad.json";
    std::ofstream(bad) << "{\"tracks\": [";
    const std::string colour = dir_ + "/colour.json";
    std::ofstream(colour) << R"({"regions": [{"start": 1, "end": 2, "color": "red"}]})";
    const std::string missing = dir_ + "/missing-subs.json";
    std::ofstream(missing) << R"({"subtitle": {"file": "nowhere.srt"}})";
    const std::string out = " -o " + dir_ + "/out.png";
    const struct {
        std::string args;
        int status;
        const char* says;
    } cases[] = {
        {"preview --size 320x180", 2, "needs -o OUT.png"},
        {"preview" + out + " --size 320", 2, "--size takes WIDTHxHEIGHT"},
        {"preview" + out + " --from-hub --frame x.png", 2, "exclude each other"},
        {"preview" + out + " --from-hub", 1, "no hub segment"},
        {"preview" + out + " --frame " + dir_ + "/none.png", 1, "none.png"},
        {"preview" + out + " --track-view " + dir_ + "/none.json", 1,
         "cannot open track view file"},
        {"preview" + out + " --track-view " + bad, 1, "is not valid JSON"},
        {"preview" + out + " --track-view " + colour, 1, "\"red\" is not of the form \"#rrggbb\""},
        {"preview" + out + " --track-view " + missing, 1, "nowhere.srt"},
    };
    for (const auto& c : cases) {
        const ToolRun r = companion(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    }
}

}  // namespace
