// qm-host: loads a built Quillmark module the way REAPER does.
//
//   qm-host info PLUGIN    identity, parameters with names and display texts,
//                          canDo answers, editor size and the state chunk in hex
//   qm-host render PLUGIN --in FRAMES --size WxH --fps N [--subs FILE]
//                  [--regions FILE.json] [--param INDEX=VALUE ...] --out FRAMES
//                          raw BGRA frames through the plug-in's video callback

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <fstream>
#include <nlohmann/json.hpp>

#include "qm-host/panel.h"
#include "qm-host/project_state.h"
#include "standin/project.h"
#include "standin/standin_host.h"
#include "standin/video_host.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

void printUsage(FILE* to) {
    std::fprintf(
        to,
        "usage: qm-host info PLUGIN\n"
        "       qm-host render PLUGIN --in FRAMES --size WxH --fps N [--subs FILE]\n"
        "                      [--param INDEX=VALUE ...] --out FRAMES\n"
        "       qm-host panel PLUGIN -o PANEL.png [--param INDEX=VALUE ...] [--companion-alive]\n"
        "                     [--path PATH]\n"
        "  info    load PLUGIN (a built quillmark.so) through VSTPluginMain and print its\n"
        "          identity, parameters and state chunk\n"
        "  render  set the plug-in up as REAPER does and pass raw BGRA frames (WxH, 4 bytes a\n"
        "          pixel) through its video callback on a video thread, frame k at time k / N s;\n"
        "          '-' reads stdin or writes stdout (to sit between two ffmpeg processes)\n"
        "  panel   open the plug-in's editor in an X11 window (a private Xvfb display when\n"
        "          DISPLAY is not set), let it paint and save a screenshot\n");
}

// The four characters of a 32-bit code, either as a multi-character constant
// reads (most significant byte first) or in memory order.
std::string fourChars(VstInt32 value, bool memoryOrder) {
    const auto bits = static_cast<std::uint32_t>(value);
    std::string chars;
    for (int i = 0; i < 4; ++i) {
        const int shift = memoryOrder ? 8 * i : 24 - 8 * i;
        const char c = static_cast<char>((bits >> shift) & 0xffu);
        chars += (c >= 0x20 && c <= 0x7e) ? c : '?';
    }
    return chars;
}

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
    ERect* rect = nullptr;
    if (plugin.dispatch(effEditGetRect, 0, 0, &rect) == 1 && rect != nullptr) {
        std::printf("editor         %d x %d\n", rect->right - rect->left, rect->bottom - rect->top);
    }
    for (const char* question : {"hasCockosExtensions", "hasCockosViewAsConfig"}) {
        std::printf("canDo          %-22s 0x%lx\n", question,
                    static_cast<unsigned long>(plugin.canDo(question)));
    }
    std::printf("\n  # name                 value     display\n");
    for (int i = 0; i < effect->numParams; ++i) {
        std::printf("%3d %-20s %-9.6f %s\n", i, plugin.paramName(i).c_str(),
                    static_cast<double>(plugin.getParameter(i)), plugin.paramDisplay(i).c_str());
    }
    const std::vector<std::uint8_t> chunk = plugin.getChunk();
    std::printf("\nstate chunk    %zu bytes\n%s\n", chunk.size(), standin::hexOf(chunk).c_str());

    plugin.dispatch(effClose);
    return 0;
}

// A state record (the plug-in's chunk format) with these values and path.
struct RenderOptions {
    std::string plugin, in, out, subs, regions;
    int width = 0, height = 0;
    double fps = 0;
    std::vector<ParamSetting> params;
};

int usage(const std::string& message) {
    std::fprintf(stderr, "qm-host: %s\n", message.c_str());
    printUsage(stderr);
    return kExitUsage;
}

bool readExactly(FILE* in, std::uint8_t* buffer, std::size_t bytes, bool& clean) {
    const std::size_t got = std::fread(buffer, 1, bytes, in);
    clean = got == 0;
    return got == bytes;
}

// Fills the stand-in project from a JSON array of {"start", "end", "name"}.
bool loadRegions(const std::string& path, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read regions from '" + path + "': " + std::strerror(errno);
        return false;
    }
    try {
        const nlohmann::json regions = nlohmann::json::parse(file);
        if (!regions.is_array()) throw std::runtime_error("the top level must be an array");
        standin::StandInProject& project = standin::StandInProject::instance();
        project.clear();
        for (const auto& r : regions) {
            project.addRegion(r.at("start").get<double>(), r.at("end").get<double>(),
                              r.at("name").get<std::string>());
        }
        project.install();
        return true;
    } catch (const std::exception& e) {
        error = "'" + path + "' is not a regions file (" + e.what() +
                "); expected [{\"start\": 1.0, \"end\": 2.5, \"name\": \"text\"}, ...]";
        return false;
    }
}

int runRender(const RenderOptions& o) {
    if (!o.regions.empty()) {
        std::string error;
        if (!loadRegions(o.regions, error)) {
            std::fprintf(stderr, "qm-host: %s\n", error.c_str());
            return kExitFailure;
        }
    }
    FILE* in = o.in == "-" ? stdin : std::fopen(o.in.c_str(), "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "qm-host: cannot read frames from '%s': %s\n", o.in.c_str(),
                     std::strerror(errno));
        return kExitFailure;
    }
    FILE* out = o.out == "-" ? stdout : std::fopen(o.out.c_str(), "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "qm-host: cannot write frames to '%s': %s\n", o.out.c_str(),
                     std::strerror(errno));
        return kExitFailure;
    }
    standin::PluginModule module;
    std::string error;
    if (!module.load(o.plugin, error)) {
        std::fprintf(stderr, "qm-host: %s\n", error.c_str());
        return kExitFailure;
    }

    // The input picture the processor hands out; replaced before each frame.
    const std::size_t frameBytes =
        static_cast<std::size_t>(o.width) * static_cast<std::size_t>(o.height) * 4;
    std::vector<std::uint8_t> current(frameBytes);
    standin::StandInVideo& video = standin::StandInVideo::instance();
    video.install();
    video.setInputSource([&](int index) -> IVideoFrame* {
        if (index != -1 && index != 0) return nullptr;
        return standin::makeInputFrame(current.data(), o.width, o.height);
    });

    AEffect* effect = module.createInstance();
    if (effect == nullptr) {
        std::fprintf(stderr, "qm-host: VSTPluginMain in '%s' returned no effect\n",
                     o.plugin.c_str());
        return kExitFailure;
    }
    const standin::PluginInstance plugin(effect);
    // As REAPER restores a project: the saved chunk, then any parameter changes.
    openWithProjectState(plugin, effect->numParams, o.params, o.subs);
    plugin.dispatch(effMainsChanged, 0, 1);
    // Assumed: REAPER sends idle calls while a project is open; they bring the
    // project's regions to the plug-in before the first frame.
    plugin.dispatch(effEditIdle);
    standin::StandInProcessor* processor = video.current();
    if (processor == nullptr) {
        std::fprintf(stderr, "qm-host: the plug-in did not create a video processor\n");
        return kExitFailure;
    }

    // REAPER calls the frame callback from its own video thread.
    std::atomic<bool> failed{false};
    long frames = 0;
    std::thread videoThread([&] {
        bool clean = false;
        auto lastReport = std::chrono::steady_clock::now();
        while (readExactly(in, current.data(), frameBytes, clean)) {
            const double t = static_cast<double>(frames) / o.fps;
            IVideoFrame* result = processor->renderFrame(t, o.fps);
            const std::uint8_t* rows = current.data();
            int stride = o.width * 4;
            if (result != nullptr) {
                rows = reinterpret_cast<const std::uint8_t*>(result->get_bits());
                stride = result->get_rowspan();
            }
            for (int y = 0; y < o.height; ++y) {
                if (std::fwrite(rows + static_cast<std::size_t>(y) * stride, 1,
                                static_cast<std::size_t>(o.width) * 4,
                                out) != static_cast<std::size_t>(o.width) * 4) {
                    failed = true;
                }
            }
            if (result != nullptr) result->Release();
            if (failed) break;
            ++frames;
            const auto now = std::chrono::steady_clock::now();
            if (now - lastReport > std::chrono::seconds(1)) {
                std::fprintf(stderr, "qm-host: %ld frames (t=%.2f s)\n", frames, t);
                lastReport = now;
            }
        }
        if (!clean && !failed) {
            std::fprintf(stderr, "qm-host: the input ended inside a frame; is --size right?\n");
            failed = true;
        }
    });
    videoThread.join();
    std::fflush(out);
    plugin.dispatch(effMainsChanged, 0, 0);
    plugin.dispatch(effClose);
    if (in != stdin) std::fclose(in);
    if (out != stdout && std::fclose(out) != 0) failed = true;
    std::fprintf(stderr, "qm-host: %ld frames of %dx%d rendered\n", frames, o.width, o.height);
    return failed ? kExitFailure : 0;
}

int parseRender(int argc, char** argv) {
    RenderOptions o;
    if (argc < 3) return usage("'render' needs the plug-in file");
    o.plugin = argv[2];
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return usage(option + " needs a value");
        const std::string value = argv[++i];
        if (option == "--in") {
            o.in = value;
        } else if (option == "--out") {
            o.out = value;
        } else if (option == "--subs") {
            o.subs = value;
        } else if (option == "--regions") {
            o.regions = value;
        } else if (option == "--size") {
            char rest = 0;
            if (std::sscanf(value.c_str(), "%dx%d%c", &o.width, &o.height, &rest) != 2 ||
                o.width < 1 || o.height < 1 || o.width > 8192 || o.height > 8192) {
                return usage("--size takes WxH such as 1280x720, not '" + value + "'");
            }
        } else if (option == "--fps") {
            char* end = nullptr;
            o.fps = std::strtod(value.c_str(), &end);
            if (*end != '\0' || !(o.fps > 0) || !std::isfinite(o.fps)) {
                return usage("--fps takes a positive number, not '" + value + "'");
            }
        } else if (option == "--param") {
            const std::string bad = addParamSetting(value, o.params);
            if (!bad.empty()) return usage(bad);
        } else {
            return usage("unknown option '" + option + "' for 'render'");
        }
    }
    if (o.in.empty() || o.out.empty() || o.width == 0 || o.fps == 0) {
        return usage("'render' needs --in, --out, --size and --fps");
    }
    return runRender(o);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        printUsage(argc < 2 ? stderr : stdout);
        return argc < 2 ? kExitUsage : 0;
    }
    const std::string command = argv[1];
    if (command == "info") {
        if (argc != 3) {
            std::fprintf(stderr, "qm-host: 'info' takes exactly one argument, the plug-in file\n");
            printUsage(stderr);
            return kExitUsage;
        }
        return runInfo(argv[2]);
    }
    if (command == "render") return parseRender(argc, argv);
    if (command == "panel") return runPanel(argc, argv);
    std::fprintf(stderr, "qm-host: unknown command '%s'\n", command.c_str());
    printUsage(stderr);
    return kExitUsage;
}
