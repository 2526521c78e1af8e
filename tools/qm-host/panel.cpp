/*
 * Opens a plain X11 window, lets the plug-in build its editor inside it, and saves the window's
 * pixels as a PNG. The display has to be there before the window, and the project state is
 * restored before the editor opens. Idle calls then give the editor time to paint, with heartbeats
 * written to the hub's shared memory in between if asked for. The pixels are read back while the
 * editor is still open, and the PNG is written after everything has been closed.
 */
#include "qm-host/panel.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/png_io.h"
#include "hub/hub_layout.h"
#include "qm-host/project_state.h"
#include "standin/standin_host.h"
#include "standin/virtual_display.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;
// The window, the rectangle check and the pixel readback all use this size. The usage text and the
// messages spell out 300 x 742 by hand, so they must change along with it.
constexpr int kPanelW = 300;
constexpr int kPanelH = 742;

int fail(const std::string& message) {
    std::fprintf(stderr, "qm-host: %s\n", message.c_str());
    return kExitFailure;
}

int usageError(const std::string& message) {
    std::fprintf(stderr, "qm-host: %s\n  (run 'qm-host --help' for the commands)\n",
                 message.c_str());
    return kExitUsage;
}

// What a running companion does for the panel: it moves the hub's reader
// heartbeat, which the plug-in watches.
void beatHub() {
    // POSIX shared memory names begin with a slash. The segment is opened without O_CREAT, so if
    // there is none the beat is silently skipped instead of making an empty hub.
    const std::string object = std::string("/") + hub::segmentName();
    const int fd = ::shm_open(object.c_str(), O_RDWR, 0);
    if (fd < 0) return;
    void* p = ::mmap(nullptr, hub::kHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return;
    auto* beat =
        reinterpret_cast<std::uint32_t*>(static_cast<unsigned char*>(p) + hub::kOffReaderBeat);
    // An atomic add, since other processes can have the same counter mapped; it wraps to zero
    // after the largest 32-bit value.
    __atomic_fetch_add(beat, 1u, __ATOMIC_RELEASE);
    ::munmap(p, hub::kHeaderBytes);
}

bool capture(Display* display, Window window, std::vector<std::uint8_t>& rgba) {
    XImage* image = XGetImage(display, window, 0, 0, kPanelW, kPanelH, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    rgba.resize(static_cast<std::size_t>(kPanelW) * kPanelH * 4);
    for (int y = 0; y < kPanelH; ++y) {
        for (int x = 0; x < kPanelW; ++x) {
            const unsigned long px = XGetPixel(image, x, y);
            // Rows are packed without padding: pixel x=10, y=2 starts at (2 * 300 + 10) * 4 =
            // 2440.
            std::uint8_t* out = &rgba[(static_cast<std::size_t>(y) * kPanelW + x) * 4];
            // The shifts fit a visual whose masks are 0xff0000, 0xff00 and 0xff.
            out[0] = static_cast<std::uint8_t>((px & image->red_mask) >> 16);
            out[1] = static_cast<std::uint8_t>((px & image->green_mask) >> 8);
            out[2] = static_cast<std::uint8_t>(px & image->blue_mask);
            // Alpha is set to opaque rather than taken from the X pixel.
            out[3] = 255;
        }
    }
    XDestroyImage(image);
    return true;
}

}  // namespace

int runPanel(int argc, char** argv) {
    if (argc < 3) return usageError("'panel' needs the plug-in file");
    const std::string pluginPath = argv[2];
    std::string out;
    std::string path;
    bool alive = false;
    std::vector<ParamSetting> params;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        // Steps the loop's index past the value. At the end of the line it gives an empty string,
        // which the -o check below and addParamSetting both reject.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (option == "-o") {
            out = value();
        } else if (option == "--path") {
            path = value();
        } else if (option == "--companion-alive") {
            alive = true;
        } else if (option == "--param") {
            const std::string bad = addParamSetting(value(), params);
            if (!bad.empty()) return usageError(bad);
        } else {
            return usageError("unknown option '" + option + "' for 'panel'");
        }
    }
    if (out.empty()) return usageError("'panel' needs -o PANEL.png");
    // stateFrame stores the path length in two bytes, so 65535 is the longest that fits.
    if (path.size() > 65535) return usageError("--path is longer than a state chunk holds");

    standin::VirtualDisplay xvfb;
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as none. The server has to be up before XOpenDisplay(nullptr), which
    // looks the display up in DISPLAY.
    if (display == nullptr || *display == '\0') {
        std::string error;
        if (!xvfb.start(error)) return fail(error);
    }
    Display* x = XOpenDisplay(nullptr);
    if (x == nullptr)
        return fail("cannot open the X display '" + std::string(std::getenv("DISPLAY")) + "'");
    const Window window =
        XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, kPanelW, kPanelH, 0, 0, 0x181a20);
    XStoreName(x, window, "Quillmark panel");
    XMapWindow(x, window);
    // Waits until the server has handled the requests, so the window exists before its id goes to
    // the plug-in.
    XSync(x, False);

    standin::PluginModule module;
    std::string error;
    if (!module.load(pluginPath, error)) return fail(error);
    AEffect* effect = module.createInstance();
    if (effect == nullptr) return fail("VSTPluginMain in '" + pluginPath + "' returned no effect");
    const standin::PluginInstance plugin(effect);
    // Done before effEditOpen, so the editor already finds the given parameters and path when it
    // opens.
    openWithProjectState(plugin, effect->numParams, params, path);

    ERect* rect = nullptr;
    plugin.dispatch(effEditGetRect, 0, 0, &rect);
    if (rect == nullptr || rect->right - rect->left != kPanelW ||
        rect->bottom - rect->top != kPanelH)
        return fail("the plug-in reports no 300 x 742 editor rectangle");
    if (plugin.dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(window)) != 1)
        return fail("the plug-in opened no editor (no X display for it?)");
    // Idle ticks as REAPER sends them; a live companion beats in between.
    for (int tick = 0; tick < 12; ++tick) {
        if (alive) beatHub();
        plugin.dispatch(effEditIdle);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    XSync(x, False);
    std::vector<std::uint8_t> rgba;
    // Must come before effEditClose, while the editor is still in the window. The result is
    // checked only after the teardown, so a failed capture closes everything too.
    const bool captured = capture(x, window, rgba);
    plugin.dispatch(effEditClose);
    plugin.dispatch(effClose);
    XDestroyWindow(x, window);
    XCloseDisplay(x);
    if (!captured) return fail("cannot read the window's pixels back");
    if (!pngio::writeRgba(out, kPanelW, kPanelH, rgba.data(), error)) return fail(error);
    std::printf("wrote %s (300x742)\n", out.c_str());
    return 0;
}
