// Opens and closes the plug-in's editor over and over in a real X11 window on
// a private Xvfb display, through the dispatcher as REAPER drives it, for the
// AddressSanitizer build: LeakSanitizer reports at exit whatever the cycles
// left behind.
//
//   soak_editor PLUGIN CYCLES
//
// Prints key=value lines; exits 0 when every open gave a panel.

// Xlib's macros (None, Bool) must come after everything else of ours.
#include "standin/standin_host.h"
#include "standin/virtual_display.h"
#include "support/process_isolation.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    // Before anything can log or open the segment, and removed when main ends.
    const testseam::ProcessIsolation isolation("soak");
    if (argc != 3 || std::atol(argv[2]) < 1) {
        std::fprintf(stderr, "usage: soak_editor PLUGIN CYCLES\n");
        return 2;
    }
    const long cycles = std::atol(argv[2]);
    standin::VirtualDisplay xvfb;
    std::string error;
    if (!xvfb.start(error)) {
        std::fprintf(stderr, "soak_editor: %s\n", error.c_str());
        return 1;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "soak_editor: cannot open the Xvfb display\n");
        return 1;
    }
    standin::PluginModule module;
    if (!module.load(argv[1], error)) {
        std::fprintf(stderr, "soak_editor: %s\n", error.c_str());
        return 1;
    }
    AEffect* effect = module.createInstance();
    if (effect == nullptr) {
        std::fprintf(stderr, "soak_editor: VSTPluginMain returned no effect\n");
        return 1;
    }
    const standin::PluginInstance plugin(effect);
    plugin.dispatch(effOpen);
    const Window host =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 300, 742, 0, 0, 0);
    XMapWindow(display, host);
    XSync(display, False);

    long opened = 0, refused = 0;
    for (long i = 0; i < cycles; ++i) {
        if (plugin.dispatch(effEditOpen, 0, 0, reinterpret_cast<void*>(host)) == 1) {
            ++opened;
        } else {
            ++refused;
        }
        plugin.dispatch(effEditIdle);
        plugin.dispatch(effEditIdle);
        plugin.dispatch(effEditClose);
    }
    plugin.dispatch(effClose);
    XDestroyWindow(display, host);
    XCloseDisplay(display);
    std::printf("cycles=%ld\nopened=%ld\nrefused=%ld\n", cycles, opened, refused);
    std::fflush(stdout);
    return refused == 0 ? 0 : 1;
}
