/*
 * Checks, through setters and getters, how slider values become a font size and flag bits, and how
 * a long subtitle path is cut.
 */
#include "host/plugin_params.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "bridge/video_bridge.h"

namespace {

// The expected sizes follow 12 + value * 52 rounded half up: 0.288 gives 26.976, so 27, and 0.5 /
// 52 gives 12.5, so 13. Values outside 0 to 1 land on the nearer end, and NaN on 12.
TEST(FontPixels, RuleFromTwelveToSixtyFour) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float value;
        int px;
    } cases[] = {
        {0.0f, 12},  {1.0f, 64}, {15.0f / 52.0f, 27}, {0.288f, 27},       {1.0f / 52.0f, 13},
        {-1.0f, 12}, {nan, 12},  {7.0f, 64},          {0.5f / 52.0f, 13}, {0.49f / 52.0f, 12},
    };
    for (const auto& c : cases) EXPECT_EQ(fontPxFromValue(c.value), c.px) << c.value;
}

TEST(BridgeParameters, SubtitleFlagBits) {
    VideoBridge bridge;
    EXPECT_EQ(bridge.paramSubFlags(), 0b011u);  // subtitles and backdrop on, next off
    bridge.setParam(kParamNextSub, 0.5f);
    EXPECT_EQ(bridge.paramSubFlags(), 0b111u);
    bridge.setParam(kParamSubtitles, 0.2f);
    bridge.setParam(kParamBackdrop, 0.0f);
    EXPECT_EQ(bridge.paramSubFlags(), 0b100u);
    bridge.setParam(kParamFontSize, 2.0f);
    EXPECT_EQ(bridge.paramFontPx(), 64);
}

TEST(BridgeSubtitlePath, KeepsTheFirst1024Bytes) {
    VideoBridge bridge;
    EXPECT_EQ(bridge.subtitlePath(), "");
    std::string path(1500, 'p');
    // Index 1023 is the last byte kept.
    path[1023] = 'L';
    bridge.setSubtitlePath(path);
    EXPECT_EQ(bridge.subtitlePath(), path.substr(0, 1024));
    bridge.setSubtitlePath("/film/ep1.srt");
    EXPECT_EQ(bridge.subtitlePath(), "/film/ep1.srt");
}

}  // namespace
