/*
 * Turns parameter indices and stored floats into the names and texts the host shows, and passes
 * the host's parameter reads and writes on to the instance's VideoBridge. The display functions
 * are handed the bridge, while the two AEffect entries first look up the Instance behind the
 * effect. Parameter values live in the bridge; the only state that changes here is a counter that
 * limits log lines.
 */
#include "plugin/params.h"

#include <atomic>
#include <cstdio>

#include "base/logs.h"
#include "bridge/video_bridge.h"
#include "host/plugin_params.h"
#include "plugin/instance.h"

namespace {

// The position is the parameter index, so moving an entry renames another parameter in the host.
constexpr const char* kHostNames[] = {
    "Subtitles", "Font size",     "Backdrop",        "Subtitle screen", "Subtitle source",
    "Next sub",  "Next sub size", "Freeze next sub", "Sub countdown",
};

// setParameter calls for indices 3 and 4 that were logged, for the whole process.
std::atomic<int> g_setParamLogCount{0};
constexpr int kSetParamLogLimit = 30;

const char* onOff(float value) {
    return value >= kSwitchOn ? "on" : "off";
}

}  // namespace

const char* paramName(int index) {
    if (index < 0 || index >= static_cast<int>(sizeof kHostNames / sizeof kHostNames[0])) return "";
    return kHostNames[index];
}

std::string paramDisplay(int index, const VideoBridge& bridge) {
    const float value = bridge.getParam(index);
    switch (index) {
        case kParamSubtitleScreen: {
            const int choice = subtitleScreenChoice(value);
            return choice == 0 ? "Plugin window" : (choice == 1 ? "REAPER window" : "Both windows");
        }
        case kParamSubtitleSource:
            return value >= kSwitchOn ? "File" : "Regions";
        case kParamNextSub:
        case kParamFreezeNext:
        case kParamCountdown:
            return onOff(value);
        default:
            return {};
    }
}

std::string paramDisplayForHost(int index, const VideoBridge& bridge) {
    std::string text = paramDisplay(index, bridge);
    // An empty text is how paramDisplay leaves an index to this function, so a case added there
    // must return a non-empty text to win over the fallbacks below.
    if (!text.empty()) return text;
    if (index == kParamFontSize || index == kParamNextSubSize) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%d px", fontPxFromValue(bridge.getParam(index)));
        return buf;
    }
    return onOff(bridge.getParam(index));
}

void setParam(AEffect* effect, VstInt32 index, float value) {
    Instance* instance = instanceOf(effect);
    if (instance == nullptr) return;
    if (index == kParamSubtitleScreen || index == kParamSubtitleSource) {
        // fetch_add returns the count before this call: 0 to 29 log, 30 does not, also when
        // threads race. Relaxed order suffices because the counter guards no other data.
        if (g_setParamLogCount.fetch_add(1, std::memory_order_relaxed) < kSetParamLogLimit) {
            capLog("[host] setParam idx=%d val=%.3f", index, static_cast<double>(value));
        }
    }
    instance->bridge.setParam(index, value);
}

float getParam(AEffect* effect, VstInt32 index) {
    const Instance* instance = instanceOf(effect);
    if (instance == nullptr) return 0.0f;
    return instance->bridge.getParam(index);
}
