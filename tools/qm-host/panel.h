#pragma once
// qm-host panel: the plug-in's editor in a real X11 window, saved as a PNG.

#include <cstdint>
#include <string>
#include <vector>

int runPanel(int argc, char** argv);

// The framed state chunk REAPER would restore: parameters, then the subtitle path.
std::vector<std::uint8_t> stateFrame(const std::vector<float>& values, const std::string& path);
