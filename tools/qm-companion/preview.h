#pragma once
// qm-companion preview: one preview picture composed on the CPU from a video
// frame (the hub's newest, a PNG, or none), a track view described in JSON
// and the subtitle text it names, saved as a PNG.

#include <string>

#include <nlohmann/json.hpp>

#include "trackview/compositor.h"

namespace companion {

// Everything a preview shows besides the video, read from the JSON file.
struct PreviewScene {
    TrackViewFrame view;
    SubtitleLayers layers;
    bool backdrop = true;
};

// Builds the scene for an output size; `fallbackPlayhead` is used when the
// file names none (the hub frame's time). Text is rasterised with the
// platform raster. Throws cli::ToolError naming `source` on bad content.
PreviewScene buildPreviewScene(const nlohmann::json& doc, const std::string& source, int outW,
                               int outH, double fallbackPlayhead);

int runPreview(int argc, char** argv);

}  // namespace companion
