#pragma once
// The fifteen automatable parameters: count, initial values and the rules that
// turn stored values into pixels and flag bits. Values are 32-bit floats in
// 0..1 addressed by index 0..14; a switch counts as on from 0.5.

#include <array>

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

inline bool paramIndexValid(int index) {
    return index >= 0 && index < kParamCount;
}

// 12 + floor(52 * v + 0.5) with v clamped to 0..1 (NaN as 0): 12..64 pixels.
int fontPxFromValue(float value);

// NaN -> 0, clamped to 0..1; indices 0 and 2 snapped to exactly 0 or 1.
float normalizeParamValue(int index, float value);
