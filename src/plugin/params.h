#pragma once
// The parameters' face towards the host: names, display texts and the
// AEffect setParameter/getParameter entries. Any host thread may call these.

#include <string>

#include "host/vst_abi.h"

class VideoBridge;

// Host name for indices 0..8; empty for every other index.
const char* paramName(int index);
// Display text for indices 3, 4, 5, 7 and 8; empty for the others, which the
// dispatcher completes (see paramDisplayForHost).
std::string paramDisplay(int index, const VideoBridge& bridge);
// The full text the host shows: paramDisplay, then "%d px" for indices 1 and
// 6 and "on"/"off" for the remaining indices.
std::string paramDisplayForHost(int index, const VideoBridge& bridge);

void setParam(AEffect* effect, VstInt32 index, float value);
float getParam(AEffect* effect, VstInt32 index);
