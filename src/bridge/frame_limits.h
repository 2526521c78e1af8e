#pragma once
// The largest frame the video callback processes; a larger one goes back to
// the host untouched. The stand-in host's render report reads it too.

constexpr int kMaxFrameWidth = 8192;
constexpr int kMaxFrameHeight = 8192;
