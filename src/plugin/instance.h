#pragma once
// The plug-in's own per-instance record behind AEffect::object. Created by
// VSTPluginMain and never freed, so that a video callback arriving after
// effClose never meets freed memory. Its fields are touched only from
// dispatcher calls on the host's UI thread; what the video thread reaches
// lives behind the VideoBridge.

#include <array>
#include <atomic>
#include <string>

#include "bridge/video_bridge.h"
#include "host/plugin_params.h"
#include "host/vst_abi.h"
#include "plugin/bridge_source.h"

struct Instance {
    explicit Instance(audioMasterCallback callback) : hostCallback(callback) {}

    audioMasterCallback hostCallback;
    VideoBridge bridge;
    BridgeSource panelSource{bridge};  // what the editor panel reads and writes
    double sampleRate = 44100.0;
    void* editorHandle = nullptr;
    ERect editorRect{};
    std::array<float, kParamCount> announcedValues{};
    bool announced = false;
    // Set by effClose for good: late requests find nothing to bring back.
    // Atomic: a host may send a request from another thread during the close.
    std::atomic<bool> closed{false};

    // The last frame handed out by effGetChunk; the host copies it before its
    // next request.
    std::string chunkFrame;
};

inline Instance* instanceOf(AEffect* effect) {
    return effect != nullptr ? static_cast<Instance*>(effect->object) : nullptr;
}
