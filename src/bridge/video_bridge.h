#pragma once
// VideoBridge: the per-instance core behind the plug-in record. It owns the
// video processor REAPER hands out, the settings the video thread reads, the
// hub writer, the overlay reader and the subtitle drawer. Its private state is
// shared-owned: a frame callback still running on the video thread keeps it
// alive past a close, and the plug-in records (with this bridge) are never
// freed, so a late callback never meets freed memory.
//
// Threads: parameters may be set and read from any thread (relaxed atomics).
// Lifecycle, path, editor and region members run on the host's UI thread.
// staticVideoFrame runs on the host's video thread, one frame at a time per
// instance (frameLock). Lock order: lifecycleLock before pathLock and the
// registry mutex; frameLock before overlayLock and regionLock; the gate's
// mutex alone. Nothing here throws towards its caller.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/frame_owner.h"
#include "host/export.h"
#include "host/plugin_params.h"
#include "host/video_abi.h"
#include "host/vst_abi.h"
#include "hub/hub_layout.h"
#include "subtitles/subtitle_cue.h"

class VideoBridge {
public:
    struct Impl;
    class CallbackRegistry;

    VideoBridge();
    ~VideoBridge();
    VideoBridge(const VideoBridge&) = delete;
    VideoBridge& operator=(const VideoBridge&) = delete;

    // The process-wide map from video processors to instances, made on first use.
    static CallbackRegistry& callbackRegistry();

    // Parameters: index 0..14; others are ignored (set) or read as 0 (get).
    void setParam(int index, float value);
    float getParam(int index) const;
    // Subtitle files read so far by the frames' loader (tests, diagnostics).
    std::uint64_t subtitleReadsForTesting() const;
    // Times anything waited on the frames' loader (setting a path may, once).
    std::uint64_t subtitleWaitsForTesting() const;
    // Where the own overlay's pixels are drawn (null before any room for them).
    const void* ownOverlayPixelsForTesting() const;
    // Waits up to maxWaitMs for the thread that draws the own overlay ahead
    // to answer what it was asked; true when it is not drawing.
    bool waitDrawnAheadForTesting(long long maxWaitMs) const;
    int paramFontPx() const;
    QM_EXPORT unsigned int paramSubFlags() const;

    // Subtitle path, at most 1024 bytes (longer paths keep their first 1024);
    // published to the companion through the hub's control block. Waits up
    // to 30 ms for the first parse of a new path, so frames never wait.
    void setSubtitlePath(const std::string& path);
    std::string subtitlePath() const;

    // Installs the host function lookup for every instance in the process;
    // called from effOpen.
    static void installReaperApi(audioMasterCallback hostCallback);

    // Makes sure a video processor exists; true when one does afterwards.
    bool ensureVideo(AEffect* effect, audioMasterCallback hostCallback);
    // Closes the video side without waiting for running callbacks.
    void requestClose();
    void teardown() { requestClose(); }
    // After requestClose (effClose): lets go of the memory frames used (pixel
    // buffers, overlay copies, cue lists and their loader threads, the text
    // raster, the hub mappings), waiting a bounded time for a loader stuck in
    // a read; the record stays usable and late callbacks still answer null.
    void releaseResources();
    // Waits until no frame callback runs (in any instance) and answers whether
    // every host frame taken was released or handed back.
    bool waitForCallbacks();

    bool videoActive() const;
    bool callbacksAccepting() const;
    std::uint64_t activeCallbacks() const;
    std::uint64_t framesOut() const;
    VideoFrameStats frameStats() const;

    // Companion liveness for the editor and the region conversion: alive while
    // its heartbeat keeps changing (within hub::kCompanionAliveWindowMs); the
    // first value seen is only a baseline.
    bool companionAliveForUi();
    std::int32_t companionBeat() const;
    struct VisibleSignature {
        std::uint64_t signature = 0;
        bool alive = false;
        std::uint64_t frames = 0;
    };
    // What an editor shows, for redrawing only on change.
    VisibleSignature visibleSignature();

    // The frame callback REAPER calls on its video thread, one frame at a time
    // per processor; it may still run after effClose (it then finds no
    // instance and answers null). Finds the instance through the registry and
    // runs onVideoFrame. Returns a frame that belongs to the host from then on
    // (one made by the processor's newVideoFrame, or the unchanged input frame
    // handed back), or null for no frame; every input frame taken is either
    // released here or is the answer, exactly once. Never throws.
    static IVideoFrame* staticVideoFrame(IREAPERVideoProcessor* processor, const double* params,
                                         int paramCount, double projectTime, double frameRate,
                                         int forceFormat);
    // One frame for this instance, without the registry (for callers that hold
    // the bridge, such as a host stand-in). The video thread only, never two
    // at once for one instance (frameLock serialises them); the caller must
    // keep the bridge alive for the call. Ownership of the result as for
    // staticVideoFrame: the host's, valid until the host releases it.
    QM_EXPORT IVideoFrame* onVideoFrame(IREAPERVideoProcessor* processor, double projectTime);

    // Counters of frame outcomes, for diagnostics and tests.
    struct FrameOutcomes {
        std::uint64_t nullFrames, invalidFrames, oversizeFrames, drops, exceptions, late,
            passthrough, lateFailures, outputFailures, blended, gateMisses, selfDrawn,
            selfDrawMisses;
        // Own overlays answered with pixels drawn ahead of their frame.
        std::uint64_t drawnAhead;
    };
    FrameOutcomes frameOutcomes() const;

    // Refreshes the cues taken from the project's regions, at most every
    // 501 ms (UI thread; the slow reading runs outside the region lock).
    void pollRegions();
    // Cues taken from the project's regions, as the video thread sees them.
    std::vector<SubtitleCue> regionCuesSnapshot() const;
    // One pass of the cue-to-region conversion ("Convert subs to regions"),
    // at most every 501 ms; left to the companion while it is alive (UI thread).
    void syncCueRegions();

private:
    std::shared_ptr<Impl> impl_;
};

// Test seam: the backdrop probe writes its few log lines once per process;
// after this call it writes them again.
void resetBackdropProbeLogForTesting();

// Test seam: the longest setSubtitlePath and a conversion pass wait for a
// file's parse (30 ms; 0 brings that back), for tests whose files must be
// parsed in time on a machine that sanitizers and load make slow.
void setParseWaitForTesting(long long ms);

constexpr unsigned kHubLayoutVersion = hub::kLayoutVersion;
constexpr std::size_t kMaxPersistedPathBytes = 1024;
