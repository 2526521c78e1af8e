#pragma once
// VideoBridge: the per-instance core behind the plug-in record. It holds its
// private state through a shared pointer so that a frame callback still
// running on the host's video thread can keep that state alive past a close.
//
// Threads: parameter members may be called from any host thread and from the
// video thread (relaxed atomics, no lock). Path members and the lifecycle run
// on the host's UI thread. Nothing here throws towards its caller.

#include <cstdint>
#include <memory>
#include <string>

#include "host/export.h"
#include "host/vst_abi.h"

class VideoBridge {
public:
    struct Impl;

    VideoBridge();
    ~VideoBridge();
    VideoBridge(const VideoBridge&) = delete;
    VideoBridge& operator=(const VideoBridge&) = delete;

    // Parameters: index 0..14; others are ignored (set) or read as 0 (get).
    void setParam(int index, float value);
    float getParam(int index) const;
    int paramFontPx() const;
    QM_EXPORT unsigned int paramSubFlags() const;

    // Subtitle path, at most 1024 bytes (longer paths keep their first 1024).
    void setSubtitlePath(const std::string& path);
    std::string subtitlePath() const;

    // Installs the host function lookup for every instance in the process;
    // called from effOpen.
    static void installReaperApi(audioMasterCallback hostCallback);

    // Video side. Until the frame pipeline exists no processor is ever created:
    // ensureVideo answers false and the counters stay 0.
    bool ensureVideo(AEffect* effect, audioMasterCallback hostCallback);
    void requestClose();
    void teardown() { requestClose(); }
    std::uint64_t framesOut() const;
    std::uint64_t activeCallbacks() const;

private:
    std::shared_ptr<Impl> impl_;
};

constexpr const char* kBuildVersion = "0.7";
constexpr int kBuildNumber = 73;
constexpr unsigned kHubLayoutVersion = 4;
constexpr std::size_t kMaxPersistedPathBytes = 1024;
