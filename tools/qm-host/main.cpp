// qm-host: loads a built Quillmark module the way REAPER does and reports on it.
//
//   qm-host info PLUGIN    identity, parameters with names and display texts,
//                          canDo answers, editor size and the state chunk in hex

#include <cstdio>
#include <cstring>
#include <string>

#include "standin/standin_host.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

void printUsage(FILE* to) {
    std::fprintf(to,
                 "usage: qm-host info PLUGIN\n"
                 "  info   load PLUGIN (a built quillmark.so) through VSTPluginMain and print its\n"
                 "         identity, parameters and state chunk\n");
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
    std::fprintf(stderr, "qm-host: unknown command '%s'\n", command.c_str());
    printUsage(stderr);
    return kExitUsage;
}
