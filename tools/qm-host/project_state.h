#pragma once
// What qm-host's commands share in setting an instance up as REAPER restores
// a project: the --param option and the saved state chunk.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "standin/standin_host.h"

using ParamSetting = std::pair<int, float>;

// Reads "INDEX=VALUE" into `settings`; on a bad value returns the message to show.
std::string addParamSetting(const std::string& text, std::vector<ParamSetting>& settings);

// The framed state chunk REAPER would restore: parameters, then the subtitle path.
std::vector<std::uint8_t> stateFrame(const std::vector<float>& values, const std::string& path);

// effOpen, then the chunk with the instance's values, `settings` applied, and `path`.
void openWithProjectState(const standin::PluginInstance& plugin, int paramCount,
                          const std::vector<ParamSetting>& settings, const std::string& path);
