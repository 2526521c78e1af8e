// The editor panel in a real X11 window on a private Xvfb display, driven
// through the dispatcher as REAPER drives it, with synthetic X events.

// GoogleTest first: Xlib's macros (None, Bool) would clash with its names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/png_io.h"
#include "standin/standin_host.h"
#include "standin/virtual_display.h"

namespace {

using standin::PluginInstance;
using standin::StandInHost;

class EditorWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(xvfb_.start(error)) << error;
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
        ASSERT_TRUE(module_.load(QM_PLUGIN_PATH, error)) << error;
        StandInHost::instance().clearCalls();
    }
    void TearDown() override {
        if (display_ != nullptr) XCloseDisplay(display_);
    }

    Window makeHostWindow() {
        const Window w =
            XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 300, 742, 0, 0, 0);
        XMapWindow(display_, w);
        XSync(display_, False);
        return w;
    }

    Window panelOf(Window parent) {
        Window root = 0, up = 0;
        Window* children = nullptr;
        unsigned count = 0;
        Window panel = 0;
        if (XQueryTree(display_, parent, &root, &up, &children, &count) != 0 && count == 1)
            panel = children[0];
        if (children != nullptr) XFree(children);
        return panel;
    }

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
        EXPECT_NE(effect, nullptr);
        const PluginInstance plugin(effect);
        plugin.dispatch(effOpen);
        return plugin;
    }

    standin::VirtualDisplay xvfb_;
    Display* display_ = nullptr;
    standin::PluginModule module_;
};

TEST_F(EditorWindowTest, ClicksChangeParametersAndTheHostIsTold) {
    const PluginInstance plugin = create();
    const Window host = makeHostWindow();
    ASSERT_EQ(plugin.dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(host)), 1);
    plugin.dispatch(effEditIdle);
    const Window panel = panelOf(host);
    ASSERT_NE(panel, 0u) << "the panel is a child of the host's window";
    XWindowAttributes a;
    ASSERT_NE(XGetWindowAttributes(display_, panel, &a), 0);
    EXPECT_EQ(a.width, 300);
    EXPECT_EQ(a.height, 742);

    const float subtitles = plugin.getParameter(0);
    plugin.setParameter(4, 0.0f);
    plugin.dispatch(effEditIdle);
    StandInHost::instance().clearCalls();
    click(panel, 20, 80);          // "Subtitles"
    click(panel, 200, 270);        // "File"
    plugin.dispatch(effEditIdle);  // the panel takes its events
    EXPECT_NE(plugin.getParameter(0) >= 0.5f, subtitles >= 0.5f);
    EXPECT_EQ(plugin.getParameter(4), 1.0f);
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
    XDestroyWindow(display_, doomed);
    XSync(display_, False);
    plugin.dispatch(effEditIdle);
    plugin.dispatch(effEditIdle);
    plugin.dispatch(effEditClose);

    // A window id that does not exist gives no editor, and no X error escapes.
    EXPECT_EQ(plugin.dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(doomed)), 0);
    plugin.dispatch(effClose);
}

// The screenshot tool on this display: the real Cairo pixels in the layout's colours.
TEST_F(EditorWindowTest, PanelScreenshotShowsTheLayoutColours) {
    const std::string png = "/tmp/qm-panel-test-" + std::to_string(::getpid()) + ".png";
    const std::string command = std::string(QM_HOST_TOOL) + " panel " + QM_PLUGIN_PATH + " -o " +
                                png + " --param 0=1 --param 5=0 >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    int w = 0, h = 0;
    std::vector<std::uint8_t> rgba;
    std::string error;
    ASSERT_TRUE(pngio::readRgba(png, w, h, rgba, error)) << error;
    std::remove(png.c_str());
    ASSERT_EQ(w, 300);
    ASSERT_EQ(h, 742);
    auto pixel = [&](int x, int y) {
        const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
        return std::vector<int>{rgba[i], rgba[i + 1], rgba[i + 2]};
    };
    EXPECT_EQ(pixel(150, 600), (std::vector<int>{44, 47, 57})) << "empty track-view area";
    EXPECT_EQ(pixel(100, 60), (std::vector<int>{61, 66, 80})) << "first separator";
    EXPECT_EQ(pixel(24, 86), (std::vector<int>{238, 78, 68})) << "checked \"Subtitles\" box";
    EXPECT_NE(pixel(0, 0), (std::vector<int>{44, 47, 57})) << "rounded corner";
}

}  // namespace
