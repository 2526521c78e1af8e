/*
 * Turns --param texts into index and value pairs and builds the byte chunk that puts an instance
 * into a chosen state. The instance is opened first and its own values are read, so parameters
 * nobody set keep what the plug-in started with.
 */
#include "qm-host/project_state.h"

#include <cstdio>
#include <cstring>

std::string addParamSetting(const std::string& text, std::vector<ParamSetting>& settings) {
    int index = -1;
    float value = 0;
    char rest = 0;
    // The extra %c catches trailing text: "4=1x" converts three items and is refused. The negated
    // range test also refuses NaN.
    if (std::sscanf(text.c_str(), "%d=%f%c", &index, &value, &rest) != 2 || index < 0 ||
        index > 14 || !(value >= 0.0f && value <= 1.0f)) {
        return "--param takes INDEX=VALUE with INDEX 0..14 and VALUE 0..1, not '" + text + "'";
    }
    settings.emplace_back(index, value);
    return {};
}

// The framed state chunk REAPER would restore: parameters, then the subtitle path.
std::vector<std::uint8_t> stateFrame(const std::vector<float>& values, const std::string& path) {
    std::vector<std::uint8_t> record = {'Q', 'E', 'Z', 1, static_cast<std::uint8_t>(values.size()),
                                        0};
    for (float v : values) {
        std::uint8_t b[4];
        std::memcpy(b, &v, 4);
        record.insert(record.end(), b, b + 4);
    }
    // Path length, low byte first: 300 is stored as 0x2c, 0x01.
    record.push_back(static_cast<std::uint8_t>(path.size() & 0xff));
    record.push_back(static_cast<std::uint8_t>(path.size() >> 8));
    record.insert(record.end(), path.begin(), path.end());
    const std::uint32_t one = 1;
    // The total counts the 8 header bytes: 15 values and an empty path make a record of 6 + 60 + 2
    // = 68 bytes and a total of 76.
    const auto total = static_cast<std::uint32_t>(record.size() + 8);
    std::uint8_t header[8];
    std::memcpy(header, &one, 4);
    std::memcpy(header + 4, &total, 4);
    std::vector<std::uint8_t> frame(8 + record.size());
    std::memcpy(frame.data(), header, 8);
    std::memcpy(frame.data() + 8, record.data(), record.size());
    return frame;
}

void openWithProjectState(const standin::PluginInstance& plugin, int paramCount,
                          const std::vector<ParamSetting>& settings, const std::string& path) {
    plugin.dispatch(effOpen);
    std::vector<float> values;
    for (int i = 0; i < paramCount; ++i) values.push_back(plugin.getParameter(i));
    for (const auto& s : settings) {
        // An index the plug-in lacks is skipped; a repeated one takes the last value.
        if (s.first < paramCount) values[static_cast<std::size_t>(s.first)] = s.second;
    }
    plugin.setChunk(stateFrame(values, path));
}
