// qm-host as a user runs it: help, render's checks before any output exists,
// its account of missing subtitles and of frames that came back untouched,
// and that it shows what qm-subs render shows.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/png_io.h"
#include "qm-host/render.h"

namespace {

// A status of -1 means the shell could not be started or did not exit normally. The tests expect
// 0, 1 or 2, so such a run fails their status check instead of passing by accident.
struct ToolRun {
    int status = -1;
    std::string output;  // stdout and stderr together
};

// The argument string goes through a shell, which splits it at blanks. Paths put into it therefore
// must hold no blanks or shell characters unless the caller quotes them.
ToolRun runTool(const char* tool, const std::string& args) {
    ToolRun run;
    // popen hands back standard output alone, so 2>&1 sends the tool's errors into the same pipe.
    // Tests can then look for a message without knowing which stream carried it.
    FILE* pipe = ::popen((std::string(tool) + " " + args + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    char buf[4096];
    // Each chunk is appended with its length, so zero bytes in the output are kept. The loop ends
    // when fread returns 0, at the end of the output or on a read error.
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
    // pclose waits for the shell and returns a wait status, not an exit code, so it has to be
    // unpacked. It comes after the pipe is drained, since a tool with more to print than the pipe
    // holds would otherwise lose its reader.
    const int raw = ::pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

ToolRun host(const std::string& args) {
    return runTool(QM_HOST_TOOL, args);
}
ToolRun qmSubs(const std::string& args) {
    return runTool(QM_SUBS_TOOL, args);
}

// stat succeeds for folders and devices as well as files, which lets the same helper look for an
// output file and for /dev/full. It follows links, so a link to nothing counts as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Stream-buffer iterators take the bytes as they are, without skipping white space. A file that
// cannot be opened gives an empty vector, just like an empty file, so a comparison of two results
// means something only once the files are known to exist.
std::vector<char> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test an empty folder and the means to build input frames and a command line in it.
// GoogleTest runs SetUp and TearDown around every test, so the folder's name can be used again
// within one process because the previous test has removed it.
class QmHostRender : public ::testing::Test {
protected:
    void SetUp() override {
        // The process ID keeps test programs that run at the same time out of each other's
        // folders.
        dir_ = "/tmp/qm-host-test-" + std::to_string(::getpid());
        ::mkdir(dir_.c_str(), 0700);
    }
    // Removal is recursive because tests leave raw files, a FIFO and a whole bundle tree behind.
    // TearDown also runs after a failed ASSERT in the test body, so a failing test does not pass
    // its files on to the next.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // `count` grey frames of w x h, BGRA.
    std::string frames(const std::string& name, int w, int h, int count) {
        const std::string path = dir_ + "/" + name;
        // The cast comes first so that the product is computed in size_t: 320 x 180 x 4 x 2 gives
        // 460800 bytes. Every byte is 0x60, the alpha byte included. The stream is a temporary,
        // closed at the end of this statement, so the file is complete before its path is
        // returned.
        std::ofstream(path, std::ios::binary)
            << std::string(static_cast<std::size_t>(w) * h * 4 * count, '\x60');
        return path;
    }
    // Builds the arguments without running anything. At 1 frame a second, frame k falls at k
    // seconds, which lets tests choose a cue by frame number. The text in `more` is appended as it
    // stands and so has to begin with a blank.
    std::string render(const std::string& in, const std::string& out, const std::string& size,
                       const std::string& more = "") {
        return std::string("render ") + QM_PLUGIN_PATH + " --in " + in + " --out " + out +
               " --size " + size + " --fps 1" + more;
    }

    std::string dir_;
};

TEST(QmHostHelp, ListsEveryCommandAndOption) {
    for (const char* ask : {"--help", "help", "-h"}) {
        const ToolRun r = host(ask);
        ASSERT_EQ(r.status, 0) << ask << "\n" << r.output;
        // "  help" has two leading blanks so that it matches the command's own entry in the list,
        // as the word inside "--help" would not satisfy it.
        for (const char* item :
             {"info PLUGIN", "render PLUGIN", "panel PLUGIN", "  help", "--in FRAMES",
              "--out FRAMES", "--size WxH", "--fps N", "--subs FILE", "--regions FILE.json",
              "--param INDEX=VALUE", "-o PANEL.png", "--companion-alive", "--path PATH"}) {
            EXPECT_NE(r.output.find(item), std::string::npos) << ask << " omits " << item;
        }
    }
}

#if !QM_WITH_X11
// The bare "panel" lacks its arguments and still has to get the X11 message with status 1, not a
// usage error with status 2. This pins the order: the build's ability is judged before the
// arguments.
TEST(QmHostPanel, WithoutX11ItFailsSayingHowToGetIt) {
    const std::string out = "/tmp/qm-host-panel-" + std::to_string(::getpid()) + ".png";
    for (const std::string& args :
         {std::string("panel ") + QM_PLUGIN_PATH + " -o " + out, std::string("panel")}) {
        const ToolRun r = host(args);
        EXPECT_EQ(r.status, 1) << args << "\n" << r.output;
        EXPECT_NE(r.output.find("qm-host: 'panel' needs X11, and this build has none "
                                "(QM_WITH_X11=OFF); on Linux configure with -DQM_WITH_X11=ON"),
                  std::string::npos)
            << args << "\n"
            << r.output;
        EXPECT_FALSE(exists(out)) << args;
    }
}
#endif

// Each bad input is refused before the output file is made.
TEST_F(QmHostRender, InputsAreCheckedBeforeTheOutputExists) {
    // Two 4x4 frames of 64 bytes each, 128 bytes in all: a valid input, so that each case below
    // that uses it fails for its own reason.
    const std::string good = frames("in.raw", 4, 4, 2);
    const std::string torn = dir_ + "/torn.raw";
    // 70 bytes are one 64-byte frame and 6 bytes over, so the size cannot be divided into whole
    // frames.
    std::ofstream(torn, std::ios::binary) << std::string(70, 'x');
    // The test itself does not create this path. If it exists after a run, the tool made it.
    const std::string out = dir_ + "/out.raw";
    // Status 1 goes with files that cannot be used and status 2 with malformed arguments. The
    // plug-in reports 15 parameters, numbered from 0, so 15 in the last case is the first index
    // out of range.
    const struct {
        std::string args;
        int status;
        std::string says;
    } cases[] = {
        {"render /nonexistent/quillmark.so --in " + good + " --out " + out + " --size 4x4 --fps 25",
         1, "cannot load plug-in '/nonexistent/quillmark.so'"},
        {render(dir_, out, "4x4"), 1, "--in '" + dir_ + "' is a folder"},
        {render(dir_ + "/none.raw", out, "4x4"), 1, "none.raw': No such file or directory"},
        {render(torn, out, "4x4"), 1, "holds 70 bytes, not a whole number of 4x4 frames"},
        {render(good, dir_, "4x4"), 1, "--out '" + dir_ + "' is a folder"},
        {render(good, out, "4x4", " --regions " + dir_ + "/none.json"), 1,
         "cannot read regions from"},
        {render(good, out, "0x4"), 2, "--size takes WxH"},
        {render(good, out, "4x4", " --param 15=1"), 2, "--param takes INDEX=VALUE"},
    };
    for (const auto& c : cases) {
        const ToolRun r = host(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
        EXPECT_FALSE(exists(out)) << c.args << " left " << out << " behind";
    }
    // The input named as the output is refused, not truncated.
    const std::vector<char> before = bytesOf(good);
    // Opening the output for writing would empty the input before a frame was read. The tool has
    // to notice that both names mean one file, and the byte comparison below shows that the 128
    // bytes survived.
    const ToolRun same = host(render(good, good, "4x4"));
    EXPECT_EQ(same.status, 1) << same.output;
    EXPECT_NE(same.output.find("is the input file"), std::string::npos) << same.output;
    EXPECT_EQ(bytesOf(good), before);
}

TEST_F(QmHostRender, AWriteErrorNamesItsReason) {
    if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full (a Linux device) to fail the write";
    // Writes to /dev/full fail with "no space left", though opening it succeeds. With buffered
    // output such an error may surface as late as the flush or close, so those results have to be
    // checked too for the reason to be reported.
    const ToolRun r = host(render(frames("in.raw", 64, 64, 2), "/dev/full", "64x64"));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("cannot write frames to '/dev/full': No space left on device"),
              std::string::npos)
        << r.output;
}

// Frames of 320 x 180 at 1 frame a second: the second one, at 1 s, falls in
// the sample's first cue (0.5 to 2.8 s).
TEST_F(QmHostRender, SubtitlesFromAFileOrWhyNot) {
    const std::string in = frames("in.raw", 320, 180, 2);
    const std::string out = dir_ + "/out.raw";
    const std::string empty = dir_ + "/empty.srt";
    // Writing an empty text still creates the file, which sets this case apart from the missing
    // one.
    std::ofstream(empty) << "";
    const std::string noise = dir_ + "/noise.srt";
    std::ofstream(noise) << "no cue here\njust words\n";
    // Read, these would block the reader for ever (no writer, no end).
    const std::string fifo = dir_ + "/pipe.srt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Each case ends with status 0: subtitles that cannot be used cost a message, not the render.
    // Parameter 4 switches the file's use. At 0 a given file is reported as unused, and at 1
    // without a file the lack of one is reported.
    const struct {
        std::string more;
        bool drawn;
        std::string says;  // on stderr, empty for nothing to say
    } cases[] = {
        {" --subs " + std::string(QM_SAMPLE_SUBS), true, ""},
        {" --subs " + std::string(QM_SAMPLE_SUBS) + " --param 4=1", true, ""},
        {" --subs " + std::string(QM_SAMPLE_SUBS) + " --param 4=0", false,
         "--subs '" + std::string(QM_SAMPLE_SUBS) + "' is not used"},
        {" --subs " + dir_ + "/missing.srt", false,
         "no subtitles from --subs '" + dir_ +
             "/missing.srt': No such file or directory; rendering without them"},
        {" --subs " + dir_, false, "it is a folder, not a subtitle file"},
        {" --subs " + empty, false, "empty.srt': the file is empty"},
        {" --subs " + noise, false, "noise.srt': no cues could be read from it"},
        {" --param 4=1", false, "no --subs FILE was given"},
        {" --subs " + fifo, false, "pipe.srt': it is a FIFO, not a subtitle file"},
        {" --subs /dev/ptmx", false, "'/dev/ptmx': it is a character device, not a subtitle file"},
        {" --subs /dev/zero", false, "'/dev/zero': it is a character device, not a subtitle file"},
    };
    for (const auto& c : cases) {
        // All cases write to the same output path, so each run has to replace what the last one
        // left there. The status is asserted first, because after a failed run the comparison
        // below would judge old frames.
        const ToolRun r = host(render(in, out, "320x180", c.more));
        ASSERT_EQ(r.status, 0) << c.more << "\n" << r.output;
        EXPECT_NE(r.output.find("2 frames of 320x180 rendered"), std::string::npos) << r.output;
        if (!c.says.empty())
            EXPECT_NE(r.output.find(c.says), std::string::npos) << c.more << "\n" << r.output;
        else
            EXPECT_EQ(r.output.find("subtitles"), std::string::npos) << c.more << "\n" << r.output;
        // This checks both directions: the output must differ from the input where a subtitle is
        // expected, and must equal it where none is.
        EXPECT_EQ(bytesOf(out) != bytesOf(in), c.drawn) << c.more << "\n" << r.output;
        // Frames without a subtitle can equal the input and still have been processed. They must
        // not be counted as frames that came back untouched.
        EXPECT_EQ(r.output.find("untouched"), std::string::npos) << r.output;
    }
}

TEST_F(QmHostRender, FramesOverThePluginsLimitAreCountedAsTooLarge) {
    // One pixel past the limit is enough to be refused. A height of 1 keeps the file small, at 4
    // bytes for each pixel of width in each of the 3 frames.
    const int w = kPluginFrameLimit.width + 1;
    const std::string size = std::to_string(w) + "x1";
    const std::string in = frames("wide.raw", w, 1, 3);
    const std::string out = dir_ + "/out.raw";
    const ToolRun r = host(render(in, out, size));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("3 of 3 frames came back untouched"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("3 too large: the plug-in processes frames up to " +
                            std::to_string(kPluginFrameLimit.width) + "x" +
                            std::to_string(kPluginFrameLimit.height)),
              std::string::npos)
        << r.output;
    // The render still succeeds and writes all three frames, passed through byte for byte.
    EXPECT_EQ(bytesOf(out), bytesOf(in));
}

// The macOS bundle's layout around the Linux module, with the Info.plist the
// build ships.
class QmHostBundle : public QmHostRender {
protected:
    void SetUp() override {
        // The base class goes first because it sets dir_ and makes the folder that the bundle is
        // built in.
        QmHostRender::SetUp();
        bundle_ = dir_ + "/quillmark.vst";
        // mkdir makes one level at a time, so parents come before children.
        for (const std::string& d : {bundle_, bundle_ + "/Contents", bundle_ + "/Contents/MacOS"})
            ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
        copy(QM_BUNDLE_PLIST, bundle_ + "/Contents/Info.plist");
        copy(QM_PLUGIN_PATH, bundle_ + "/Contents/MacOS/quillmark");
    }
    static void copy(const std::string& from, const std::string& to) {
        const std::vector<char> bytes = bytesOf(from);
        // A fatal failure here leaves copy() but not its caller, so SetUp carries on. GoogleTest
        // then skips the test body, because SetUp recorded a fatal failure.
        ASSERT_FALSE(bytes.empty()) << from;
        std::ofstream(to, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
    }

    std::string bundle_;
};

TEST_F(QmHostBundle, InfoAndRenderGoThroughTheBundlesExecutable) {
    const ToolRun info = host("info " + bundle_);
    ASSERT_EQ(info.status, 0) << info.output;
    // The first line repeats the path as given and the second names the file found inside the
    // bundle. The closing line breaks pin the end of each path, so a longer path with the same
    // beginning does not match.
    for (const std::string& line :
         {"plug-in        " + bundle_ + "\n",
          "loaded         " + bundle_ + "/Contents/MacOS/quillmark\n",
          std::string("effect name    Velkor Online Quillmark"), std::string("parameters     15")})
        EXPECT_NE(info.output.find(line), std::string::npos) << line << "\n" << info.output;

    // The same frames through the bundle as through the module file, with a
    // subtitle drawn on the second.
    const std::string in = frames("in.raw", 320, 180, 2);
    const std::string direct = dir_ + "/direct.raw", bundled = dir_ + "/bundled.raw";
    const std::string subs = std::string(" --subs ") + QM_SAMPLE_SUBS;
    const ToolRun viaModule = host(render(in, direct, "320x180", subs));
    ASSERT_EQ(viaModule.status, 0) << viaModule.output;
    // Spelled out because render() has the module's own path built in.
    const ToolRun viaBundle = host("render " + bundle_ + " --in " + in + " --out " + bundled +
                                   " --size 320x180 --fps 1" + subs);
    ASSERT_EQ(viaBundle.status, 0) << viaBundle.output;
    // Shows that a subtitle was drawn. Without this, two outputs that both merely copied the input
    // would pass the comparison below.
    EXPECT_NE(bytesOf(bundled), bytesOf(in));
    EXPECT_EQ(bytesOf(bundled), bytesOf(direct));
}

TEST_F(QmHostBundle, ABrokenBundleIsRefusedBeforeAnyOutput) {
    const std::string plist = bundle_ + "/Contents/Info.plist";
    const std::string out = dir_ + "/out.raw";
    const std::string in = frames("in.raw", 4, 4, 1);
    // The bundle from SetUp is whole, and each case changes nothing but its Info.plist. The three
    // break at different stages: reading the list, accepting the name in it, and finding the file
    // of that name.
    const struct {
        const char* what;
        std::string plistText;  // empty: no Info.plist at all
        std::string says;
    } cases[] = {
        {"no Info.plist", "", "cannot read '" + plist + "': No such file or directory"},
        {"an executable outside Contents/MacOS",
         "<plist><dict><key>CFBundleExecutable</key><string>../../quillmark.vst</string></dict></"
         "plist>",
         "is not a plain file name"},
        {"an executable that is not there",
         "<plist><dict><key>CFBundleExecutable</key><string>quillmark-arm64</string></dict></"
         "plist>",
         "Contents/MacOS/quillmark-arm64', the CFBundleExecutable of"},
    };
    for (const auto& c : cases) {
        ::unlink(plist.c_str());
        // The old list has been unlinked by now, so for an empty text the file is truly absent
        // rather than empty.
        if (!c.plistText.empty()) std::ofstream(plist) << c.plistText;
        for (const std::string& args :
             {"info " + bundle_,
              "render " + bundle_ + " --in " + in + " --out " + out + " --size 4x4 --fps 1"}) {
            const ToolRun r = host(args);
            EXPECT_EQ(r.status, 1) << c.what << ": " << args << "\n" << r.output;
            // Both commands must give the same opening that names the bundle. The reason
            // particular to the case is checked separately after it.
            EXPECT_NE(r.output.find("cannot load plug-in bundle '" + bundle_ + "': "),
                      std::string::npos)
                << c.what << "\n"
                << r.output;
            EXPECT_NE(r.output.find(c.says), std::string::npos) << c.what << "\n" << r.output;
            EXPECT_FALSE(exists(out)) << c.what;
        }
    }
}

}  // namespace

// Through the module, the plug-in draws what qm-subs draws without it: both
// tools show the overlay the same way, pixel for pixel, whatever it holds.
TEST_F(QmHostRender, DrawsWhatQmSubsRenderDraws) {
    const int w = 640, h = 360;
    const std::string subs = dir_ + "/placed.ass";
    // The script's size equals the picture's, so nothing is rescaled. The frame at 0 s has no cue,
    // the one at 0.5 s has the first, and those at 1 and 1.5 s have both overlapping cues. "Later"
    // starts at 3 s, after the last frame, and can show up merely as a coming line.
    std::ofstream(subs) << "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n\n"
                           "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, "
                           "MarginV, Effect, Text\n"
                           "Dialogue: 0,0:00:00.50,0:00:02.00,Default,A,0,0,0,,{\\an8}At the top\n"
                           "Dialogue: 0,0:00:01.00,0:00:02.00,Default,B,0,0,0,,"
                           "{\\i1}Leaning{\\i0} and {\\b1}heavy{\\b0}\n"
                           "Dialogue: 0,0:00:03.00,0:00:04.00,Default,A,0,0,0,,Later\n";
    // One opaque grey picture, as raw frames for qm-host and as a PNG for qm-subs.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    // The fourth byte of each pixel is alpha, set to opaque. The three colours are equal, so the
    // same bytes are valid both as the BGRA that qm-host reads and as the RGBA that the PNG writer
    // takes.
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = i % 4 == 3 ? 255 : 0x60;
    const std::string png = dir_ + "/grey.png";
    std::string error;
    ASSERT_TRUE(pngio::writeRgba(png, w, h, rgba.data(), error)) << error;
    const int frameCount = 4;  // at 2 fps: 0, 0.5, 1 and 1.5 s
    const std::string in = dir_ + "/in.raw";
    {
        std::ofstream raw(in, std::ios::binary);
        for (int k = 0; k < frameCount; ++k)
            raw.write(reinterpret_cast<const char*>(rgba.data()),
                      static_cast<std::streamsize>(rgba.size()));
    }
    const std::string out = dir_ + "/out.raw";
    // `params` and `options` have to describe the same settings, or the two tools would rightly
    // draw different pictures. With the next line on, the coming cue is announced at 0 s already,
    // so even the first frame changes.
    const struct {
        const char* what;
        std::string params;   // for qm-host
        std::string options;  // the same for qm-subs
        bool drawnBeforeFirstCue;
    } cases[] = {
        {"as the plug-in starts", "", "", false},
        {"next line and countdown, no backdrop", " --param 5=1 --param 8=1 --param 2=0",
         " --next --countdown --no-backdrop", true},
    };
    for (const auto& c : cases) {
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        // render() is fixed at 1 frame a second, and this test needs 2 to reach the half seconds.
        const ToolRun r = host(std::string("render ") + QM_PLUGIN_PATH + " --in " + in + " --out " +
                               out + " --size " + size + " --fps 2 --subs " + subs + c.params);
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.output;
        const std::vector<char> frames = bytesOf(out);
        // One frame is 640 x 360 x 4 = 921600 bytes, so four make 3686400. This has to hold before
        // the loop computes pointers into the buffer.
        ASSERT_EQ(frames.size(), rgba.size() * frameCount) << c.what;
        for (int k = 0; k < frameCount; ++k) {
            const std::string shot = dir_ + "/shot.png";
            const std::string seconds = std::to_string(k * 0.5);
            const ToolRun s = qmSubs("render " + subs + " " + seconds + " --size " + size +
                                     " --frame " + png + c.options + " -o " + shot);
            ASSERT_EQ(s.status, 0) << c.what << " at " << seconds << "\n" << s.output;
            int sw = 0, sh = 0;
            std::vector<std::uint8_t> drawn;
            ASSERT_TRUE(pngio::readRgba(shot, sw, sh, drawn, error)) << error;
            ASSERT_EQ(drawn.size(), rgba.size());
            const char* frame = frames.data() + rgba.size() * k;
            std::size_t differing = 0;
            // Counts pixels, not channels: the || joins the three comparisons into one 0 or 1. The
            // casts matter where char is signed, since a byte of 200 would read as -56 and never
            // equal the unsigned 200. Alpha is left out of the comparison.
            for (std::size_t p = 0; p < drawn.size(); p += 4) {
                // The host's frame is BGRA.
                differing += static_cast<std::uint8_t>(frame[p]) != drawn[p + 2] ||
                             static_cast<std::uint8_t>(frame[p + 1]) != drawn[p + 1] ||
                             static_cast<std::uint8_t>(frame[p + 2]) != drawn[p];
            }
            EXPECT_EQ(differing, 0u) << c.what << " at " << seconds << " s";
            // Guards against both tools agreeing because neither drew. Frame 1 lies exactly on the
            // first cue's start at 0.5 s and must already show it, so the start counts as part of
            // the cue.
            EXPECT_EQ(std::memcmp(frame, rgba.data(), rgba.size()) != 0,
                      k > 0 || c.drawnBeforeFirstCue)
                << c.what << " at " << seconds << " s: the first cue shows from 0.5 s";
        }
    }
}
