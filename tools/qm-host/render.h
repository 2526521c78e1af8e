#pragma once
// qm-host render: raw BGRA frames through the plug-in's video callback on a
// video thread, as REAPER plays a project, with every input checked before
// the output is created and every frame the plug-in left alone accounted for.

#include "bridge/frame_limits.h"

struct FrameSize {
    int width;
    int height;
};

// The largest frame the plug-in's video callback processes; a larger one
// comes back untouched. The render report derives "too large" from it.
constexpr FrameSize kPluginFrameLimit{kMaxPluginFrameWidth, kMaxPluginFrameHeight};

// The largest frame side `--size` accepts: above the plug-in's limit, so that
// what it does with larger frames can be seen.
constexpr int kMaxRenderSide = 16384;

// Parses `qm-host render PLUGIN ...` (argv[2] is the plug-in) and runs it.
int runRender(int argc, char** argv);
