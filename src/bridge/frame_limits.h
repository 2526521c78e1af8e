#pragma once
// The largest frame the video callback processes; a larger one goes back to
// the host untouched. The stand-in host's render report reads it too.

constexpr int kMaxPluginFrameWidth = 8192;
constexpr int kMaxPluginFrameHeight = 8192;
