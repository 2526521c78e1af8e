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
#include <nlohmann/json.hpp>

#include "common/png_io.h"
#include "hub/hub_layout.h"
#include "hub/hub_writer.h"
#include "hub/overlay.h"
#include "support/pixel_compare.h"
#include "support/test_seams.h"
#include "trackview/geometry.h"

namespace {

// A PNG of a signature and a header chunk claiming width x height, with one
// empty image data chunk: tiny on disk, enormous if decoded.
std::string pngClaiming(std::uint32_t width, std::uint32_t height) {
    // The CRC-32 that PNG puts at the end of each chunk, worked out bit by bit. With correct
    // checksums a reader has no reason to reject the file before it looks at the size.
    auto crc = [](const std::string& bytes) {
        std::uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : bytes) {
            c ^= b;
            // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so it switches
            // the polynomial on or off without a branch. For c = 1 the result is 0xEDB88320, for c
            // = 2 it is 1.
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    // PNG stores numbers with the high byte first; 1921 becomes 00 00 07 81.
    auto be32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    // The length field counts the data alone, while the checksum covers the type and the data but
    // not the length.
    auto chunk = [&](const std::string& type, const std::string& data) {
        return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc(type + data));
    };
    // The explicit length of 5 keeps the zero bytes, at which a plain C string would end. With the
    // two sizes the header comes to the 13 bytes that PNG prescribes.
    const std::string header = be32(width) + be32(height) + std::string("\x08\x06\0\0\0", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) +
           chunk("IDAT", std::string("\x78\x9c\x03\0\0\0\0\x01", 8)) + chunk("IEND", "");
}

// The status stays -1 when the tool could not be started or did not exit normally, which differs
// from the 0, 1 and 2 that the tests expect.
struct ToolRun {
    int status = -1;
    std::string output;
};

// Runs the tool through the shell and waits for it to finish. args is pasted in as it stands, so
// the shell splits it at spaces. Error output is merged into the same text, which lets the tests
// search one string.
ToolRun companion(const std::string& args) {
    ToolRun run;
    FILE* pipe = ::popen((std::string(QM_COMPANION_TOOL) + " " + args + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buf[4096];
    // The pipe is drained to its end before pclose; a tool still writing could otherwise be cut
    // off by a closed pipe.
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
    const int raw = ::pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

class QmCompanionTest : public ::testing::Test {
protected:
    // A segment left by an interrupted run would still carry the same name, and the tests that
    // expect "no hub segment" would then find one. The process number in the folder name keeps the
    // files of two runs apart.
    void SetUp() override {
        testseam::unlinkSegment();
        dir_ = "/tmp/qm-companion-test-" + std::to_string(::getpid());
        ::mkdir(dir_.c_str(), 0700);
    }
    // The writer goes first: a child still starting up could otherwise create the segment again
    // after it was unlinked.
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
            // _exit skips the exit handlers and stream buffers copied from the parent, so the
            // child does not repeat the test program's own clean-up or output.
            if (!writer.open(hub::segmentName())) ::_exit(1);
            // The path and the frame values are set before the first frame. The parent waits for a
            // frame, so by the time it goes on these are in place as well.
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
            // Polls every 10 ms, up to 500 times, so about 5 seconds at most, and then returns
            // either way. Until the child has created the segment, shm_open fails and the loop
            // tries again.
            const int fd = ::shm_open(testseam::segmentObject().c_str(), O_RDONLY, 0);
            if (fd >= 0) {
                void* p = ::mmap(nullptr, 4, PROT_READ, MAP_SHARED, fd, 0);
                ::close(fd);
                // Stays 0 when the mapping fails, which counts as no frame yet and leads to
                // another try.
                std::uint32_t seq = 0;
                if (p != MAP_FAILED) {
                    std::memcpy(&seq, p, 4);
                    ::munmap(p, 4);
                }
                // The counter is odd while a frame is being written and even once it is done, so
                // in a fresh segment 2 marks the first finished frame.
                if (seq >= 2) return;
            }
            ::usleep(10000);
        }
    }
    void stopWriter() {
        // This guard makes a second call harmless and, above all, keeps -1 away from kill, where
        // it means every process the user may signal. waitpid then collects the child, so it has
        // really ended when this returns.
        if (writer_ > 0) {
            ::kill(writer_, SIGTERM);
            ::waitpid(writer_, nullptr, 0);
            writer_ = -1;
        }
    }
    // Red and green together differ for each pixel, so a shifted or mirrored picture or swapped
    // channels would show. The largest values are 63 * 4 = 252 and 35 * 7 = 245, so nothing wraps
    // in a byte.
    static std::vector<unsigned char> testPicture() {
        std::vector<unsigned char> px(64 * 36 * 4);
        for (int y = 0; y < 36; ++y) {
            for (int x = 0; x < 64; ++x) {
                // Rows are packed without padding: the pixel at x = 2, y = 1 starts at (64 + 2) *
                // 4 = 264.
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
    // Has to be read before the tool runs, since the later check is that the value has grown.
    const std::uint32_t beatBefore = observer.readerBeat();
    const std::string png = dir_ + "/frame.png";
    // Six frames end the run; the 20 seconds are a limit in case frames stop coming.
    const ToolRun r =
        companion("watch --beat-hz 50 --snapshot " + png + " --every 2 --frames 6 --seconds 20");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("frames=6"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("size=64x36"), std::string::npos) << r.output;
    // The writer was given 27, 0x1b, 13 in that order, but the tool prints the flags last.
    EXPECT_NE(r.output.find("font=27 next=13 flags=0x1b"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("path='/films/ep1.srt'"), std::string::npos) << r.output;
    EXPECT_GT(observer.readerBeat(), beatBefore) << "watch must beat the heartbeat";
    // These are the two complaints that the stall test below expects; with a live writer neither
    // may appear.
    EXPECT_EQ(r.output.find("no new frame"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("frame counter odd"), std::string::npos) << r.output;

    int w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    std::string error;
    ASSERT_TRUE(pngio::readRgba(png, w, h, rgba, error)) << error;
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 36);
    EXPECT_TRUE(testpixels::samePixels(rgba, testPicture(), 64));
}

TEST_F(QmCompanionTest, OverlayAndControl) {
    startWriter();
    const ToolRun control = companion("control");
    ASSERT_EQ(control.status, 0) << control.output;
    EXPECT_NE(control.output.find("path='/films/ep1.srt'"), std::string::npos) << control.output;
    // The control flags are separate from the frame's flags, which this writer set to 0x1b.
    EXPECT_NE(control.output.find("flags=0x1 (path set)"), std::string::npos);

    std::vector<std::uint8_t> image(30 * 10 * 4);
    // 251 fits in a byte and shares no factor with the row length of 120 bytes, so rows start
    // differently: 0, 120, 240, then 360 - 251 = 109. A swapped or shifted row would be noticed.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i % 251);
    const std::string png = dir_ + "/overlay.png";
    std::string error;
    ASSERT_TRUE(pngio::writeRgba(png, 30, 10, image.data(), error)) << error;
    // The negative Y also checks that a value starting with a minus sign is not taken for an
    // option.
    const ToolRun r = companion("overlay --png " + png + " --span 1.5 4 --at 100 -5 --font-px 33");
    ASSERT_EQ(r.status, 0) << r.output;

    hub::OverlayReader reader;
    ASSERT_TRUE(reader.open(hub::segmentName()));
    // Room for the largest picture the overlay command takes, 1920 x 720 at four bytes a pixel.
    std::vector<unsigned char> dest(1920 * 720 * 4);
    unsigned last = 0;
    int w, h, font, x, y;
    double start, end;
    ASSERT_TRUE(reader.read(last, dest.data(), dest.size(), w, h, start, end, font, x, y));
    EXPECT_EQ(w, 30);
    EXPECT_EQ(h, 10);
    // 1.5 and 4 have exact binary forms, so comparing without a tolerance is sound.
    EXPECT_EQ(start, 1.5);
    EXPECT_EQ(end, 4.0);
    EXPECT_EQ(font, 33);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, -5);
    // 30 * 10 * 4 = 1200 bytes, so the pixels must arrive packed at the front of the buffer, with
    // no row padding.
    EXPECT_EQ(std::vector<std::uint8_t>(dest.begin(), dest.begin() + 1200), image);
}

TEST_F(QmCompanionTest, ClearErrors) {
    // No writer has been started, so there is no segment to find. Status 1 stands for a failure at
    // run time, while 2 is kept for wrong arguments.
    ToolRun r = companion("watch --frames 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("no hub segment " + testseam::segmentObject()), std::string::npos)
        << r.output;

    // A segment of another layout: say what was found.
    const int fd = ::shm_open(testseam::segmentObject().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // A new segment has no size and must be given one before it is mapped; the added bytes read as
    // zero.
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const std::uint32_t three = 3;
    // The layout version is the second 32-bit word, right after the frame counter at offset 0.
    std::memcpy(static_cast<unsigned char*>(p) + 4, &three, 4);
    ::munmap(p, 4096);
    ::close(fd);
    r = companion("control");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("layout version 3 and size 4096 bytes"), std::string::npos) << r.output;

    // The segment with the foreign layout still exists during these runs. The expected status is
    // 2, not 1, so arguments must be judged before the segment is opened.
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
    // The foreign segment is still in place, yet the message must name the picture, so the file
    // has to be read before the segment is complained about.
    r = companion("overlay --png " + dir_ + "/missing.png --span 0 1 --at 0 0");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("missing.png"), std::string::npos) << r.output;
}

// 320 x 180 with one track: video rows 0-123, ruler 124-139, the row 140-179;
// view 0-10 s at 32 columns a second.
TEST_F(QmCompanionTest, PreviewComposesTheHubFrameUnderATrackView) {
    startWriter();
    // At 32 columns a second the cue from 6 to 8 s covers columns 192 to 255.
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
    // The channels are returned as int so that a failed comparison prints numbers instead of
    // characters.
    auto pixel = [&](int x, int y) {
        const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
        return std::vector<int>{rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
    };
    // The 16:9 picture is pillarboxed into the 320 x 124 video area.
    EXPECT_EQ(pixel(10, 60), (std::vector<int>{0, 0, 0, 255}));
    // 124 rows at 16:9 make a picture about 220 columns wide, which leaves some 50 black columns
    // on each side: column 10 lies in the bar and column 160 in the middle of the picture.
    EXPECT_NE(pixel(160, 5), (std::vector<int>{0, 0, 0, 255}));
    // The region's colour went through the host's colour conversion.
    const std::uint32_t fill = trackRegionFillRgb(255, 0, 0);
    // Red sits in the lowest byte of fill and blue in the third, the reverse of "#rrggbb". The
    // region from 1 to 3 s covers columns 32 to 95, so column 45 is inside it, and row 126 is in
    // the ruler.
    EXPECT_EQ(pixel(45, 126),
              (std::vector<int>{static_cast<int>(fill & 0xff), static_cast<int>(fill >> 8 & 0xff),
                                static_cast<int>(fill >> 16), 255}));
    // The cue from the file, relative to the JSON file, marks the row.
    EXPECT_EQ(pixel(220, 150), (std::vector<int>{31, 36, 54, 255}));
    // Column 180 is at 5.6 s, before the cue, and shows the plain row; column 220 above is at 6.9
    // s, inside it.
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
    // Status 2 marks a command line that is wrong in itself, 1 an input that cannot be used. The
    // --from-hub row relies on this test starting no writer.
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

TEST_F(QmCompanionTest, HelpListsEveryCommandAndOption) {
    for (const char* ask : {"--help", "help"}) {
        const ToolRun r = companion(ask);
        ASSERT_EQ(r.status, 0) << ask << "\n" << r.output;
        // The two spaces before "help" make it match an indented entry in the command list, not
        // the end of "--help".
        for (const char* item :
             {"watch", "overlay", "control", "preview", "  help", "--beat-hz N",
              "--snapshot FILE.png", "--every K", "--frames N", "--seconds S", "--png FILE",
              "--span START END", "--at X Y", "--font-px N", "-o OUT.png", "--size WxH",
              "--from-hub", "--frame IN.png", "--track-view FILE"}) {
            EXPECT_NE(r.output.find(item), std::string::npos) << ask << " omits " << item;
        }
    }
}

// A picture's size is read from its header and refused before decoding.
TEST_F(QmCompanionTest, OversizePicturesAreRefusedFromTheHeader) {
    const std::string huge = dir_ + "/huge.png";
    // Decoded at four bytes a pixel this would need 40,000,000,000 bytes, so a tool that tried
    // would fail in quite another way.
    std::ofstream(huge, std::ios::binary) << pngClaiming(100000, 100000);
    const std::string wide = dir_ + "/wide.png";
    // Just one column over the limit, with a height far below it, so the width alone must be
    // enough for a refusal.
    std::ofstream(wide, std::ios::binary) << pngClaiming(1921, 10);
    const std::string out = dir_ + "/out.png";
    // No segment exists in this test, yet the overlay rows expect the size message, so the picture
    // must be checked before the hub is opened. The limit depends on the command: preview takes
    // far larger pictures than overlay.
    const struct {
        std::string args;
        std::string says;
    } cases[] = {
        {"overlay --png " + huge + " --span 0 1 --at 0 0",
         "huge.png' is 100000 x 100000 pixels; this command takes at most 1920 x 720"},
        {"overlay --png " + wide + " --span 0 1 --at 0 0",
         "wide.png' is 1921 x 10 pixels; this command takes at most 1920 x 720"},
        {"preview -o " + out + " --frame " + huge,
         "huge.png' is 100000 x 100000 pixels; this command takes at most 8192 x 8192"},
    };
    for (const auto& c : cases) {
        const ToolRun r = companion(c.args);
        EXPECT_EQ(r.status, 1) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
    }
    struct stat st {};
    EXPECT_NE(::stat(out.c_str(), &st), 0) << "no preview is written";

    int w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    std::string error;
    EXPECT_FALSE(pngio::readRgba(wide, w, h, rgba, error, 1920, 1080));
    EXPECT_TRUE(rgba.empty()) << "nothing set aside for the pixels";
}

// The sample view, whose subtitle spans come from its subtitle file, with one
// more span listed long after the view: it must not hide the others.
TEST_F(QmCompanionTest, PreviewSpansInAnyOrder) {
    std::ifstream sample(std::string(QM_SAMPLES) + "/track_view.json");
    nlohmann::json doc = nlohmann::json::parse(sample);
    // A subtitle name is looked up relative to its JSON file, and the copies go to the temporary
    // folder, so the file is named by its path under QM_SAMPLES.
    doc["subtitle"]["file"] = std::string(QM_SAMPLES) + "/two_speakers.srt";
    const std::string plain = dir_ + "/plain.json";
    std::ofstream(plain) << doc.dump();
    // Added after the plain copy was written, so the two files differ in this one span.
    doc["subtitleSpans"] = nlohmann::json::array({{{"start", 500}, {"end", 501}}});
    const std::string late = dir_ + "/late.json";
    std::ofstream(late) << doc.dump();

    const ToolRun before = companion("preview -o " + dir_ + "/a.png --track-view " + plain);
    ASSERT_EQ(before.status, 0) << before.output;
    // The comma and space before the 4 keep a count such as 14 from matching. The second run
    // expects the same number, so the span at 500 s is not counted.
    EXPECT_NE(before.output.find(", 4 subtitle spans"), std::string::npos) << before.output;
    const ToolRun after = companion("preview -o " + dir_ + "/b.png --track-view " + late);
    ASSERT_EQ(after.status, 0) << after.output;
    EXPECT_NE(after.output.find(", 4 subtitle spans"), std::string::npos) << after.output;
}

TEST_F(QmCompanionTest, PreviewRefusesValuesOutOfRangeNamingTheField) {
    // The expected texts show how a field is named: list positions count from 0, so columns[1][1]
    // is the second value of the second column, and the null before it is accepted. A span of 0
    // lies within the stated range of 0 to 86400 but has a refusal of its own, since a view needs
    // some length.
    const struct {
        const char* json;
        const char* says;
    } cases[] = {
        {R"({"span": 100000})", R"("span" is 100000; it must lie from 0 to 86400)"},
        {R"({"span": 0})", R"("span" must be a positive number)"},
        {R"({"playhead": "soon"})", R"("playhead" must be a number, not "soon")"},
        {R"({"viewStart": 1e300})", R"("viewStart" is 1e+300)"},
        {R"({"gain": -3})", R"("gain" is -3; it must lie from 0 to 100)"},
        {R"({"panelFraction": 7})", R"("panelFraction" is 7; it must lie from 0 to 1)"},
        {R"({"regions": [{"start": 1, "end": 2}, {"start": 1e300, "end": 2}]})",
         R"("regions[1].start" is 1e+300)"},
        {R"({"markers": [{"at": -1e300}]})", R"("markers[0].at" is -1e+300)"},
        {R"({"subtitleSpans": [{"start": 0, "end": 1e300}]})", R"("subtitleSpans[0].end")"},
        {R"({"subtitle": {"fontPx": 1e20}})",
         R"("subtitle.fontPx" is 1e+20; it must lie from 1 to 8192)"},
        {R"({"subtitle": {"nextFontPx": 12.5}})",
         R"("subtitle.nextFontPx" must be a whole number)"},
        {R"({"tracks": [{"peaks": {"firstColumn": 1e12, "columns": []}}]})",
         R"("tracks[0].peaks.firstColumn" is 1000000000000)"},
        {R"({"tracks": [{"secondPeaks": {"synthetic": "tone", "seed": 1e30}}]})",
         R"("tracks[0].secondPeaks.seed")"},
        {R"({"tracks": [{"peaks": {"columns": [null, [0.5, -1e300]]}}]})",
         R"("tracks[0].peaks.columns[1][1]" is -1e+300)"},
    };
    for (const auto& c : cases) {
        const std::string file = dir_ + "/view.json";
        std::ofstream(file) << c.json;
        const ToolRun r = companion("preview -o " + dir_ + "/out.png --track-view " + file);
        // The command line is correct in each row and the fault lies in the file, hence 1 and not
        // 2.
        EXPECT_EQ(r.status, 1) << c.json << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.json << "\n" << r.output;
    }
}

// A writer that published one frame and then stopped, mid-way into the next.
TEST_F(QmCompanionTest, WatchSaysWhenTheWriterStalls) {
    // The writer lives in this process instead of a child, so nothing else moves the counter after
    // it is changed by hand below.
    hub::HubWriter writer;
    ASSERT_TRUE(writer.open(hub::segmentName()));
    const std::vector<unsigned char> picture = testPicture();
    ASSERT_TRUE(writer.publish(picture.data(), 64, 36, 0.0));
    const int fd = ::shm_open(testseam::segmentObject().c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    void* p = ::mmap(nullptr, hub::kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(p, MAP_FAILED);
    std::uint32_t seq = 0;
    std::memcpy(&seq, p, 4);
    // The next step relies on this: adding one marks an unfinished frame just when the counter was
    // even, for example 2 becoming 3.
    ASSERT_EQ(seq % 2, 0u);
    ++seq;  // a frame begun and never finished
    std::memcpy(p, &seq, 4);
    ::munmap(p, hub::kHeaderBytes);

    // With no frame count given, the time limit ends the run. At 3.3 seconds it leaves room for a
    // stall of three seconds to be reported, and the expected texts stop at "3." because the
    // tenths may vary.
    const ToolRun r = companion("watch --beat-hz 0 --seconds 3.3");
    // A stalled writer is something to report, not a failure of the tool, so the status is still
    // 0.
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("| no new frame for 3."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("| frame counter odd (" + std::to_string(seq) + ") for 3."),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("the writer stopped mid-frame"), std::string::npos) << r.output;
}

}  // namespace
