// qm-host: loads a built Quillmark module the way REAPER does; the commands
// are listed by printUsage below.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qm-host/panel.h"
#include "qm-host/render.h"
#include "standin/standin_host.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

// The caller picks the stream: standard output when help was asked for, standard error after a
// mistake. The text is one format string joined from adjacent literals, with the #if adding or
// dropping a line, so a literal percent sign in it would have to be doubled. Its four %d take the
// arguments in order: the --size limit twice, then the plug-in's width and height limits.
void printUsage(FILE* to) {
    std::fprintf(
        to,
        "usage: qm-host info PLUGIN\n"
        "       qm-host render PLUGIN --in FRAMES --out FRAMES --size WxH --fps N [--subs FILE]\n"
        "                      [--regions FILE.json] [--param INDEX=VALUE ...]\n"
        "       qm-host panel PLUGIN -o PANEL.png [--param INDEX=VALUE ...] [--companion-alive]\n"
        "                     [--path PATH]\n"
        "       qm-host help\n"
        "PLUGIN is a built module (build/quillmark.so) or a macOS bundle folder\n"
        "(build/quillmark.vst: its Contents/MacOS/<CFBundleExecutable> is loaded).\n"
        "\n"
        "commands:\n"
        "  info     load PLUGIN through VSTPluginMain; print identity, parameters, state chunk\n"
        "  render   pass raw BGRA frames through the plug-in's video callback, frame k at k/N s\n"
        "  panel    paint the plug-in's editor in an X11 window (Xvfb without DISPLAY), save it\n"
#if !QM_WITH_X11
        "           (not in this build: it was configured with QM_WITH_X11=OFF)\n"
#endif
        "  help     this text (also --help, -h)\n"
        "\n"
        "render options:\n"
        "  --in FRAMES          raw BGRA frames, W x H x 4 bytes each; - reads standard input\n"
        "  --out FRAMES         frames after the plug-in, made once inputs check out; - stdout\n"
        "  --size WxH           frame size, 1x1 to %dx%d (the plug-in processes up to %dx%d)\n"
        "  --fps N              frames a second, a positive number\n"
        "  --subs FILE          SubRip or ASS subtitles, the source unless --param 4 is given\n"
        "  --regions FILE.json  project regions: [{\"start\": 0.5, \"end\": 2.8, \"name\": "
        "\"a\"}]\n"
        "  --param INDEX=VALUE  parameter INDEX (0..14) to VALUE (0..1); repeatable; see info\n"
        "\n"
        "panel options:\n"
        "  -o PANEL.png         where the screenshot goes (300 x 742)\n"
        "  --param INDEX=VALUE  as for render\n"
        "  --companion-alive    beat the hub's heartbeat as a running companion does\n"
        "  --path PATH          the subtitle path the project restores\n"
        "\n"
        "Exit status: 0 done, 1 a problem with a file or the plug-in, 2 a usage error.\n",
        kMaxRenderSide, kMaxRenderSide, kPluginFrameLimit.width, kPluginFrameLimit.height);
}

// The four characters of a 32-bit code, either as a multi-character constant
// reads (most significant byte first) or in memory order.
std::string fourChars(VstInt32 value, bool memoryOrder) {
    // Shifts the unsigned value so that a set top bit brings in no sign bits. For 0x56737450 the
    // shifts 24, 16, 8, 0 give 'VstP'; in memory order they run 0, 8, 16, 24 and give 'PtsV', the
    // byte order on a little-endian machine.
    const auto bits = static_cast<std::uint32_t>(value);
    std::string chars;
    for (int i = 0; i < 4; ++i) {
        const int shift = memoryOrder ? 8 * i : 24 - 8 * i;
        const char c = static_cast<char>((bits >> shift) & 0xffu);
        // Bytes outside printable ASCII become '?', so the result has four characters whatever the
        // code holds and no control byte reaches the terminal.
        chars += (c >= 0x20 && c <= 0x7e) ? c : '?';
    }
    return chars;
}

// Prints what a freshly opened instance reports. No project state is restored first, so the
// parameter values and the chunk are the plug-in's own starting ones. The module is declared
// before the instance and so is destroyed after it, which keeps the plug-in's code loaded for as
// long as the instance needs it.
int runInfo(const std::string& path) {
    standin::PluginModule module;
    std::string error;
    if (!module.load(path, error)) {
        std::fprintf(stderr,
                     "qm-host: %s\n  build it first with scripts/main.sh or cmake --build build\n",
                     error.c_str());
        return kExitFailure;
    }
    AEffect* effect = module.createInstance();
    if (effect == nullptr) {
        std::fprintf(stderr, "qm-host: VSTPluginMain in '%s' returned no effect\n", path.c_str());
        return kExitFailure;
    }
    const standin::PluginInstance plugin(effect);
    plugin.dispatch(effOpen);

    std::printf("plug-in        %s\n", path.c_str());
    // The two differ when PLUGIN is a bundle folder: the user then sees which executable inside it
    // was really loaded.
    if (module.file() != path) std::printf("loaded         %s\n", module.file().c_str());
    std::printf("magic          0x%08x '%s'%s\n", static_cast<unsigned>(effect->magic),
                fourChars(effect->magic, false).c_str(),
                effect->magic == kEffectMagic ? "" : "  (NOT a VST effect)");
    std::printf("unique id      0x%08x '%s' (memory order '%s')\n",
                static_cast<unsigned>(effect->uniqueID), fourChars(effect->uniqueID, false).c_str(),
                fourChars(effect->uniqueID, true).c_str());
    std::printf("version        %d\n", effect->version);
    std::printf("flags          0x%02x\n", static_cast<unsigned>(effect->flags));
    std::printf("programs       %d\n", effect->numPrograms);
    std::printf("parameters     %d\n", effect->numParams);
    std::printf("inputs/outputs %d/%d\n", effect->numInputs, effect->numOutputs);
    std::printf("effect name    %s\n", plugin.string64(effGetEffectName).c_str());
    std::printf("vendor         %s\n", plugin.string64(effGetVendorString).c_str());
    std::printf("product        %s\n", plugin.string64(effGetProductString).c_str());
    std::printf("vst version    %ld\n", static_cast<long>(plugin.dispatch(effGetVstVersion)));
    std::printf("category       %ld\n", static_cast<long>(plugin.dispatch(effGetPlugCategory)));
    // The plug-in fills in a pointer to its own rectangle, so nothing is freed here. Both the
    // answer 1 and a non-null pointer are required before it is read.
    ERect* rect = nullptr;
    if (plugin.dispatch(effEditGetRect, 0, 0, &rect) == 1 && rect != nullptr) {
        std::printf("editor         %d x %d\n", rect->right - rect->left, rect->bottom - rect->top);
    } else {
        std::printf("editor         none\n");
    }
    // Printed in hex because REAPER's extension queries are answered with marker values rather
    // than a plain yes or no.
    for (const char* question : {"hasCockosExtensions", "hasCockosViewAsConfig"}) {
        std::printf("canDo          %-22s 0x%lx\n", question,
                    static_cast<unsigned long>(plugin.canDo(question)));
    }
    std::printf("\n  # name                 value     display\n");
    // The index printed in the first column is the INDEX that --param takes.
    for (int i = 0; i < effect->numParams; ++i) {
        std::printf("%3d %-20s %-9.6f %s\n", i, plugin.paramName(i).c_str(),
                    static_cast<double>(plugin.getParameter(i)), plugin.paramDisplay(i).c_str());
    }
    const std::vector<std::uint8_t> chunk = plugin.getChunk();
    std::printf("\nstate chunk    %zu bytes\n%s\n", chunk.size(), standin::hexOf(chunk).c_str());

    // Must stay the last call on the instance: under the VST 2 convention effClose disposes of the
    // effect, so every query has to come before it.
    plugin.dispatch(effClose);
    return 0;
}

}  // namespace

#if !QM_WITH_X11
// Takes the place of the X11 version under the same declaration from panel.h, so main can dispatch
// 'panel' without an #if of its own. It returns the failure status, not the usage one, because the
// command line itself was right.
int runPanel(int /*argc*/, char** /*argv*/) {
    std::fprintf(stderr,
                 "qm-host: 'panel' needs X11, and this build has none (QM_WITH_X11=OFF); on "
                 "Linux configure with -DQM_WITH_X11=ON\n");
    return kExitFailure;
}
#endif

int main(int argc, char** argv) {
    // Has to come first, since the comparisons below read argv[1].
    if (argc < 2) {
        printUsage(stderr);
        return kExitUsage;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
        std::strcmp(argv[1], "help") == 0) {
        printUsage(stdout);
        return 0;
    }
    const std::string command = argv[1];
    if (command == "info") {
        // Three counts the program name, the command and the plug-in path, so extra arguments are
        // refused rather than ignored.
        if (argc != 3) {
            std::fprintf(stderr, "qm-host: 'info' takes exactly one argument, the plug-in file\n");
            printUsage(stderr);
            return kExitUsage;
        }
        return runInfo(argv[2]);
    }
    // The arguments are passed on whole, so in the command argv[2] is still the plug-in and
    // options start at argv[3].
    if (command == "render") return runRender(argc, argv);
    if (command == "panel") return runPanel(argc, argv);
    std::fprintf(stderr, "qm-host: unknown command '%s'\n", command.c_str());
    printUsage(stderr);
    return kExitUsage;
}
