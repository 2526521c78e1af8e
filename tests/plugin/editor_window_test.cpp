// The editor panel in a real X11 window on a private Xvfb display, driven
// through the dispatcher as REAPER drives it, with synthetic X events.

// GoogleTest first: Xlib's macros (None, Bool) would clash with its names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/png_io.h"
#include "standin/standin_host.h"
#include "standin/virtual_display.h"

namespace {

using standin::PluginInstance;
using standin::StandInHost;

// Gives a test its own X server, a client connection to it and the loaded plug-in module. The test
// plays the host: it owns the parent window, sends clicks and decides when idle passes run.
class EditorWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(xvfb_.start(error)) << error;
        // A null name makes Xlib read DISPLAY, so the private server has to be running before this
        // call.
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
        ASSERT_TRUE(module_.load(QM_PLUGIN_PATH, error)) << error;
        StandInHost::instance().clearCalls();
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when the connection may not have been opened.
        // Closing it also destroys the windows this client created, so makeHostWindow needs no
        // counterpart.
        if (display_ != nullptr) XCloseDisplay(display_);
    }

    Window makeHostWindow() {
        const Window w =
            XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 300, 742, 0, 0, 0);
        XMapWindow(display_, w);
        // Makes the server carry out the create and map requests now. Without it they could still
        // sit in this client's buffer when the plug-in is handed the window id.
        XSync(display_, False);
        return w;
    }

    // Returns the only child of the window. A failed query, no child or more than one child gives
    // 0, so a nonzero result also says that the child is alone.
    Window panelOf(Window parent) {
        Window root = 0, up = 0;
        Window* children = nullptr;
        unsigned count = 0;
        Window panel = 0;
        if (XQueryTree(display_, parent, &root, &up, &children, &count) != 0 && count == 1)
            panel = children[0];
        // Xlib allocates the list, and it has to be released even when the count is not the one
        // wanted.
        if (children != nullptr) XFree(children);
        return panel;
    }

    // Sends a press and a release at the given panel coordinates. This only queues the events for
    // whoever selected these masks on the target; nothing changes in the plug-in until a later
    // effEditIdle reads them.
    void click(Window target, int x, int y) {
        for (int type : {ButtonPress, ButtonRelease}) {
            XEvent e{};
            e.xbutton.type = type;
            e.xbutton.display = display_;
            e.xbutton.window = target;
            e.xbutton.x = x;
            e.xbutton.y = y;
            e.xbutton.button = Button1;
            e.xbutton.same_screen = True;
            XSendEvent(display_, target, False,
                       type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &e);
        }
        XSync(display_, False);
    }

    PluginInstance create() {
        AEffect* effect = module_.createInstance();
        // EXPECT rather than ASSERT, because the fatal macros return without a value and so cannot
        // be used in a function that returns one.
        EXPECT_NE(effect, nullptr);
        const PluginInstance plugin(effect);
        plugin.dispatch(effOpen);
        return plugin;
    }

    // Declared first and therefore destroyed last: the server outlives the module, and TearDown
    // has closed the connection before either goes.
    standin::VirtualDisplay xvfb_;
    Display* display_ = nullptr;
    standin::PluginModule module_;
};

TEST_F(EditorWindowTest, ClicksChangeParametersAndTheHostIsTold) {
    const PluginInstance plugin = create();
    const Window host = makeHostWindow();
    // The X window id travels as the pointer value itself, not as the address of a variable.
    ASSERT_EQ(plugin.dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(host)), 1);
    plugin.dispatch(effEditIdle);
    const Window panel = panelOf(host);
    ASSERT_NE(panel, 0u) << "the panel is a child of the host's window";
    XWindowAttributes a;
    ASSERT_NE(XGetWindowAttributes(display_, panel, &a), 0);
    EXPECT_EQ(a.width, 300);
    EXPECT_EQ(a.height, 742);

    // Remembered so that the test checks for a flip and does not depend on the switch's initial
    // state.
    const float subtitles = plugin.getParameter(0);
    // Puts the source on regions so that the click on "File" has something to change. The idle
    // pass then announces this setting and clearCalls drops it, which leaves only the clicks to
    // explain later announcements.
    plugin.setParameter(4, 0.0f);
    plugin.dispatch(effEditIdle);
    StandInHost::instance().clearCalls();
    click(panel, 20, 80);          // "Subtitles"
    click(panel, 200, 270);        // "File"
    plugin.dispatch(effEditIdle);  // the panel takes its events
    // Both sides are reduced to on or off at 0.5, so the inequality holds exactly when the click
    // toggled the switch.
    EXPECT_NE(plugin.getParameter(0) >= 0.5f, subtitles >= 0.5f);
    EXPECT_EQ(plugin.getParameter(4), 1.0f);
    // One more pass, so the announcements are found whether a pass compares values before or after
    // it takes its events.
    plugin.dispatch(effEditIdle);
    bool told0 = false, told4 = false;
    for (const auto& call : StandInHost::instance().callsWithOpcode(audioMasterAutomate)) {
        told0 = told0 || call.index == 0;
        told4 = told4 || call.index == 4;
    }
    EXPECT_TRUE(told0 && told4) << "the idle pass reports the panel's changes";

    plugin.dispatch(effEditClose);
    EXPECT_EQ(panelOf(host), 0u) << "closing removes the panel";
    ASSERT_EQ(plugin.dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(host)), 1);
    plugin.dispatch(effEditIdle);
    EXPECT_NE(panelOf(host), 0u);
    plugin.dispatch(effEditClose);
    plugin.dispatch(effClose);
}

TEST_F(EditorWindowTest, ManyOpensAndAParentThatGoesAway) {
    const PluginInstance plugin = create();
    const Window host = makeHostWindow();
    // Each round is a full open, idle and close. An open refused because of something left from an
    // earlier round stops the test and prints the round number.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(plugin.dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(host)), 1) << i;
        plugin.dispatch(effEditIdle);
        plugin.dispatch(effEditClose);
    }
    EXPECT_EQ(panelOf(host), 0u);

    // The host destroys its window before closing the editor.
    const Window doomed = makeHostWindow();
    ASSERT_EQ(plugin.dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(doomed)), 1);
    plugin.dispatch(effEditIdle);
    // Destroying a window also destroys its subwindows, so the panel disappears without the
    // plug-in having asked for it. The sync makes sure this has happened before the next idle
    // pass.
    XDestroyWindow(display_, doomed);
    XSync(display_, False);
    // Xlib's default error handler ends the process on a protocol error such as a bad window id,
    // so getting past these calls is itself the check.
    plugin.dispatch(effEditIdle);
    plugin.dispatch(effEditIdle);
    plugin.dispatch(effEditClose);

    // A window id that does not exist gives no editor, and no X error escapes.
    EXPECT_EQ(plugin.dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(doomed)), 0);
    plugin.dispatch(effClose);
}

// The screenshot tool on this display: the real Cairo pixels in the layout's colours.
TEST_F(EditorWindowTest, PanelScreenshotShowsTheLayoutColours) {
    // The process id keeps test processes that run at the same time from writing to the same
    // picture.
    const std::string png = "/tmp/qm-panel-test-" + std::to_string(::getpid()) + ".png";
    const std::string command = std::string(QM_HOST_TOOL) + " panel " + QM_PLUGIN_PATH + " -o " +
                                png + " --param 0=1 --param 5=0 >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    int w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    std::string error;
    ASSERT_TRUE(pngio::readRgba(png, w, h, rgba, error)) << error;
    // Removed before the colour checks, so a wrong pixel does not leave the file behind.
    std::remove(png.c_str());
    ASSERT_EQ(w, 300);
    ASSERT_EQ(h, 742);
    // Four bytes per pixel, row by row, with alpha left out of the result. For (100, 60) in a
    // picture 300 wide the offset is (60 * 300 + 100) * 4 = 72400.
    auto pixel = [&](int x, int y) {
        const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
        return std::vector<int>{rgba[i], rgba[i + 1], rgba[i + 2]};
    };
    EXPECT_EQ(pixel(150, 600), (std::vector<int>{44, 47, 57})) << "empty track-view area";
    EXPECT_EQ(pixel(100, 60), (std::vector<int>{61, 66, 80})) << "first separator";
    EXPECT_EQ(pixel(24, 86), (std::vector<int>{238, 78, 68})) << "checked \"Subtitles\" box";
    EXPECT_NE(pixel(0, 0), (std::vector<int>{44, 47, 57})) << "rounded corner";
}

// Stand-in desktop programs (zenity, xdg-open) in a private folder put first
// on PATH. The chooser prints its pid to a file, then waits on a FIFO for the
// answer the test gives it.
class DesktopProgramsTest : public EditorWindowTest {
protected:
    void SetUp() override {
        EditorWindowTest::SetUp();
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char dirTemplate[] = "/tmp/qm-desktop-test-XXXXXX";
        ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
        dir_ = dirTemplate;
        fifo_ = dir_ + "/answer";
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        // The pid is appended, so a second chooser would add a second line. Opening the FIFO for
        // reading and writing keeps the script from blocking in the open and from seeing an early
        // end of file. An empty answer, or none within 30 seconds, exits with 1.
        writeScript("zenity", "echo $$ >> '" + dir_ + "/chooser.pids'\n" + "exec 3<> '" + fifo_ +
                                  "'\nread -r -t 30 answer <&3 || exit 1\n" +
                                  "[ -n \"$answer\" ] || exit 1\n" +
                                  "printf '%s\\n' \"$answer\"\n");
        // Records the address it was given and its parent's pid. The text goes to a temporary name
        // and is then moved, so a reader polling for the file finds it complete or not at all.
        writeScript("xdg-open", "echo \"$1 $PPID\" > '" + dir_ + "/opened.tmp'\n" + "mv '" + dir_ +
                                    "/opened.tmp' '" + dir_ + "/opened'\n" +
                                    // Lingers, as a browser does: a thread waiting
                                    // for it would still be there to count.
                                    "sleep 1\n");
        const char* path = std::getenv("PATH");
        // Kept both for restoring later and for the tail of the new PATH, through which the
        // scripts still find programs such as mv and sleep.
        oldPath_ = path != nullptr ? path : "";
        ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", oldPath_.c_str(), 1);
        // rmdir only removes an empty directory, so the files go first. Which of them exist
        // depends on the test; removing an absent one merely returns an error.
        for (const char* name : {"zenity", "xdg-open", "answer", "chooser.pids", "opened"})
            std::remove((dir_ + "/" + name).c_str());
        ::rmdir(dir_.c_str());
        EditorWindowTest::TearDown();
    }

    void writeScript(const std::string& name, const std::string& body) {
        const std::string path = dir_ + "/" + name;
        // The stream is a temporary and closes at the end of this statement, so the script is
        // fully written before it becomes executable.
        std::ofstream(path) << "#!/bin/bash\n" << body;
        ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
    }

    // Gives the pids in the order the choosers started. While the file does not exist the first
    // read fails and the list stays empty, which waitForChooser takes as not started yet.
    std::vector<pid_t> chooserPids() const {
        std::ifstream in(dir_ + "/chooser.pids");
        std::vector<pid_t> pids;
        for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
        return pids;
    }

    // Waits (polling, up to 10 s) until the chooser has started.
    pid_t waitForChooser(const PluginInstance& plugin) {
        for (int i = 0; i < 1000 && chooserPids().empty(); ++i) {
            // The idle pass has to run inside the loop, because that is where the panel takes the
            // click that starts the chooser.
            plugin.dispatch(effEditIdle);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::vector<pid_t> pids = chooserPids();
        // -1 tells the caller that the time ran out; the tests check for a pid above 0.
        return pids.empty() ? -1 : pids.front();
    }

    // Gives the chooser its answer (it is waiting on the FIFO by now).
    bool answer(const std::string& line) {
        int fd = -1;
        for (int i = 0; i < 1000 && fd < 0; ++i) {
            // A nonblocking open for writing fails as long as nobody has the FIFO open for
            // reading. The script writes its pid just before it opens the FIFO, so this can happen
            // even after waitForChooser; the loop retries for about 10 seconds instead of blocking
            // without limit.
            fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd < 0) return false;
        // The newline is what completes the script's read.
        const std::string text = line + "\n";
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        return ok;
    }

    // Signal 0 only tests whether the process exists. A process that has ended but was not waited
    // for still exists in this sense, so true means ended and reaped.
    static bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

    // The kernel keeps one entry per thread in this directory. Names starting with a dot are the
    // directory's own links and are not counted; 0 means it could not be opened.
    static int threadCount() {
        int count = 0;
        if (DIR* d = ::opendir("/proc/self/task")) {
            while (const dirent* e = ::readdir(d)) count += e->d_name[0] != '.';
            ::closedir(d);
        }
        return count;
    }

    std::string dir_, fifo_, oldPath_;
};

TEST_F(DesktopProgramsTest, TheHostStaysResponsiveWhileTheChooserIsOpen) {
    const PluginInstance plugin = create();
    plugin.setParameter(4, 0.0f);
    const Window host = makeHostWindow();
    ASSERT_EQ(plugin.dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(host)), 1);
    plugin.dispatch(effEditIdle);
    const Window panel = panelOf(host);
    ASSERT_NE(panel, 0u);

    click(panel, 260, 270);  // "…"
    const pid_t chooser = waitForChooser(plugin);
    ASSERT_GT(chooser, 0) << "the stand-in chooser was not started";

    // The chooser waits; idle calls come back at once, a second click starts nothing.
    click(panel, 270, 275);
    // The script waits up to 30 seconds for its answer, so a pass that waited for the script would
    // go far over the half second allowed here.
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        plugin.dispatch(effEditIdle);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    }
    EXPECT_EQ(chooserPids().size(), 1u) << "a second click opened a second chooser";
    EXPECT_EQ(plugin.getParameter(4), 0.0f);

    // The space and the Cyrillic letters show that the path comes through the chooser's output and
    // the saved state byte for byte.
    const std::string chosen = "/films/ep 7/серия.srt";
    ASSERT_TRUE(answer(chosen));
    // Allows about 5 seconds for the answer to come back; the idle passes are what let the plug-in
    // pick it up.
    for (int i = 0; i < 500 && plugin.getParameter(4) != 1.0f; ++i) {
        plugin.dispatch(effEditIdle);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(plugin.getParameter(4), 1.0f) << "the answer switches the source to the file";
    const std::vector<std::uint8_t> chunk = plugin.getChunk();
    EXPECT_NE(std::string(chunk.begin(), chunk.end()).find(chosen), std::string::npos)
        << "the chosen path is stored";
    EXPECT_TRUE(processGone(chooser)) << "the finished chooser is reaped";

    plugin.dispatch(effEditClose);
    plugin.dispatch(effClose);
}

TEST_F(DesktopProgramsTest, ClosingTheEditorEndsTheChooser) {
    const PluginInstance plugin = create();
    plugin.setParameter(4, 0.0f);
    const Window host = makeHostWindow();
    ASSERT_EQ(plugin.dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(host)), 1);
    plugin.dispatch(effEditIdle);
    click(panelOf(host), 260, 270);
    const pid_t chooser = waitForChooser(plugin);
    ASSERT_GT(chooser, 0);
    // Shows that the chooser was still running, so that its end can be put down to the close that
    // follows.
    EXPECT_FALSE(processGone(chooser));

    plugin.dispatch(effEditClose);
    // There is no idle pass or wait in between, so the close itself must have ended the process
    // and collected its status before returning.
    EXPECT_TRUE(processGone(chooser)) << "closing the editor kills and reaps the chooser";
    EXPECT_EQ(plugin.getParameter(4), 0.0f);
    plugin.dispatch(effClose);
}

TEST_F(DesktopProgramsTest, TheWebLinkLeavesNoThreadAndNoChildBehind) {
    const PluginInstance plugin = create();
    const Window host = makeHostWindow();
    ASSERT_EQ(plugin.dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(host)), 1);
    plugin.dispatch(effEditIdle);
    // Counted with the editor already open, so threads that came with the editor belong to the
    // baseline.
    const int threads = threadCount();

    click(panelOf(host), 30, 30);  // the emblem
    plugin.dispatch(effEditIdle);
    EXPECT_EQ(threadCount(), threads) << "no thread waits for the browser";

    std::string opened;
    // Polls for up to about 5 seconds. The file is opened afresh each time because it does not
    // exist until the script's move.
    for (int i = 0; i < 500 && opened.empty(); ++i) {
        std::ifstream in(dir_ + "/opened");
        std::getline(in, opened);
        if (opened.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::istringstream fields(opened);
    std::string url;
    pid_t parent = 0;
    fields >> url >> parent;
    EXPECT_EQ(url, "https://velkor.online");
    // The pid the script saw as its parent must differ from this process, so the browser was
    // started through another process or handed over to one.
    EXPECT_NE(parent, ::getpid()) << "the browser is not our child";
    EXPECT_GT(parent, 0);
    plugin.dispatch(effEditClose);
    plugin.dispatch(effClose);
}

}  // namespace
