#pragma once
// The plug-in's face that every layer shares: its version, and the fifteen
// automatable parameters (count, indices, initial values and the rules that
// turn stored values into pixels and flag bits). Values are 32-bit floats in
// 0..1 addressed by index 0..14; a switch counts as on from 0.5. The bridge,
// the panel and the host's parameter entries all read them from here.

#include <array>
#include <cmath>
#include <cstdint>

constexpr const char* kBuildVersion = "0.7";
constexpr int kBuildNumber = 73;

constexpr int kParamCount = 15;

enum ParamIndex : int {
    kParamSubtitles = 0,
    kParamFontSize = 1,
    kParamBackdrop = 2,
    kParamSubtitleScreen = 3,
    kParamSubtitleSource = 4,
    kParamNextSub = 5,
    kParamNextSubSize = 6,
    kParamFreezeNext = 7,
    kParamCountdown = 8,
    kParamTrackSpan = 9,
    kParamTrackHeight = 10,
    kParamWaveGain = 11,
    kParamTrackPanel = 12,
    kParamCueBoundaries = 13,
    kParamConvertToRegions = 14,
};

// Values a new bridge starts with.
constexpr std::array<float, kParamCount> kInitialParams = {
    1.0f, 15.0f / 52.0f, 1.0f,         1.0f,         0.0f, 0.0f, 1.0f / 52.0f, 1.0f,
    1.0f, 5.0f / 11.0f,  5.0f / 16.0f, 1.0f / 19.0f, 1.0f, 1.0f, 0.0f,
};

constexpr float kSwitchOn = 0.5f;

inline bool switchOn(float value) {
    return value >= kSwitchOn;
}

inline bool paramIndexValid(int index) {
    return index >= 0 && index < kParamCount;
}

// Where subtitles show, from the subtitle screen value: the plug-in's window
// (below 0.25), REAPER's video window (below 0.75), both. NaN as the first.
constexpr int kScreenPluginWindow = 0;
constexpr int kScreenVideoWindow = 1;
constexpr int kScreenBoth = 2;
inline int subtitleScreenChoice(float value) {
    if (!(value >= 0.25f)) return kScreenPluginWindow;
    return value < 0.75f ? kScreenVideoWindow : kScreenBoth;
}

// The subtitle switches as bits, bit i set when parameter kSubFlagParams[i]
// is on: the hub's header carries all five, paramSubFlags the first three.
constexpr int kSubFlagParams[] = {kParamSubtitles, kParamBackdrop, kParamNextSub, kParamFreezeNext,
                                  kParamCountdown};
constexpr int kHubSubFlagBits = 5;
constexpr int kParamSubFlagBits = 3;
// `value(index)` answers a parameter's value.
template <typename ParamValue>
std::uint32_t subFlagsFrom(ParamValue value, int bits) {
    std::uint32_t flags = 0;
    for (int bit = 0; bit < bits; ++bit) {
        if (switchOn(value(kSubFlagParams[bit]))) flags |= 1u << bit;
    }
    return flags;
}

// Font sizes run from kFontPxMin to kFontPxMin + kFontPxRange pixels.
constexpr int kFontPxMin = 12;
constexpr int kFontPxRange = 52;

// 12 + floor(52 * v + 0.5) with v clamped to 0..1 (NaN as 0): 12..64 pixels.
constexpr int fontPxFromValue(float value) {
    float v = value;
    if (!(v >= 0.0f)) v = 0.0f;  // negative or NaN
    if (v > 1.0f) v = 1.0f;
    return kFontPxMin + static_cast<int>(static_cast<float>(kFontPxRange) * v + 0.5f);
}

// The sizes a new bridge starts with, before scaling to the frame.
constexpr int kInitialFontPx = fontPxFromValue(kInitialParams[kParamFontSize]);
constexpr int kInitialNextFontPx = fontPxFromValue(kInitialParams[kParamNextSubSize]);

// NaN -> 0, clamped to 0..1; indices 0 and 2 snapped to exactly 0 or 1.
inline float normalizeParamValue(int index, float value) {
    float v = std::isnan(value) ? 0.0f : value;
    if (v < 0.0f) v = 0.0f;
    if (v > 1.0f) v = 1.0f;
    if (index == kParamSubtitles || index == kParamBackdrop) v = switchOn(v) ? 1.0f : 0.0f;
    return v;
}
