#pragma once
// The private state of a VideoBridge and the process-wide callback registry.
// Internal to the bridge.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/callback_gate.h"
#include "bridge/frame_owner.h"
#include "bridge/overlay_ahead.h"
#include "bridge/overlay_upscale.h"
#include "bridge/video_bridge.h"
#include "host/plugin_params.h"
#include "hub/heartbeat.h"
#include "hub/hub_writer.h"
#include "hub/overlay.h"
#include "regions/cue_regions.h"
#include "render/subtitle_self_draw.h"
#include "subtitles/cue_loader.h"
#include "subtitles/cue_lookup.h"

using Counter = std::atomic<std::uint64_t>;

struct VideoBridge::Impl {
    std::atomic<IREAPERVideoProcessor*> processor{nullptr};
    void* videoContext = nullptr;
    // Re-opened by ensureVideo under frameLock while late callbacks may read them.
    hub::HubWriter hub;
    bool hubOpen = false;
    Counter framesOut{0};
    std::mutex frameLock;
    VideoCallbackGate gate;
    std::atomic<std::uint64_t> generation{1};
    std::mutex lifecycleLock;
    VideoFrameCounters counters;
    Counter nullFrames{0}, invalidFrames{0}, oversizeFrames{0}, drops{0}, exceptions{0}, late{0},
        passthrough{0}, lateFailures{0};
    std::array<std::atomic<float>, kParamCount> params{};

    // The companion's overlay, read from the hub: written under frameLock and
    // overlayLock, read under either.
    hub::OverlayReader overlayReader;
    std::vector<std::uint8_t> overlayPixels;  // 1920 x 720 x 4 from the start
    // A read lands here and is swapped into overlayPixels only when whole.
    std::vector<std::uint8_t> overlaySpare;  // 1920 x 720 x 4 from the start
    std::mutex overlayLock;
    struct OverlayRecord {
        bool valid = false;
        std::int32_t width = 0, height = 0, fontPx = 0, x = 0, y = 0;
        double start = 0.0, end = 0.0;
        // Already in the segment when this instance opened it: possibly left
        // by a companion long gone, so not blended on its own word.
        bool fromBeforeOpen = false;
    } overlay;
    std::uint32_t overlaySeqAtOpen = 0;  // the overlay counter when the hub was opened
    // The hub writer's object generation the overlay reader was opened at: it
    // follows the writer to a new object under the name.
    std::uint32_t overlayObject = 0;
    // A live heartbeat was seen on the video thread: from then on only a live
    // one lets the companion's overlay into the picture.
    bool companionSeenAlive = false;
    Counter blended{0}, outputFailures{0}, gateMisses{0};

    // Frames larger than the hub's frame area (frameLock): the factor the
    // last one was shrunk by for the hub, and the column sums that shrink it
    // (grown once to the widest such frame).
    int hubScale = 1;
    std::vector<std::uint16_t> hubShrinkSums;
    // The subtitles of the frame in hand, made ready before its output copy
    // blends them (frameLock); the companion's overlay is enlarged back when
    // the frame reached the hub shrunk, and kept so while it stands.
    FrameOverlay frameOverlay;
    // Overlays read from the hub so far: names the pixels in overlayPixels.
    std::uint64_t overlayReads = 0;

    SubtitleSelfDraw selfDraw;
    // The subtitle file's cues for the frames: read and parsed on its own
    // thread; the video thread only takes what it handed over (frameLock).
    CueLoader frameLoader;
    std::vector<std::uint8_t> selfDrawPixels;  // the overlay selfDraw builds, reused as a buffer
    Counter selfDrawn{0}, selfDrawMisses{0};
    // The next change of that overlay, drawn before its frame (frameLock for
    // the slot). The cues it was asked about stay while it draws: a file's
    // list pinned in frameLoader, the regions' held here.
    OverlayAhead ahead;
    Counter drawnAhead{0};
    // What the last frame asked of its own overlay (frameLock).
    SubtitleOverlayRequest lastOwnRequest;
    bool lastOwnRequestValid = false;
    std::shared_ptr<const IndexedCueList> aheadRegionCues;

    // The companion's heartbeat as the video thread sees it (frameLock) and
    // as the UI thread does (editor, region conversion).
    hub::HeartbeatWatch frameBeat;
    hub::HeartbeatWatch uiBeat;
    // The hub writer's object generation each watch last read its beat from.
    std::uint32_t frameBeatObject = 0;
    std::uint32_t uiBeatObject = 0;

    mutable std::mutex regionLock;
    // Replaced whole by the poll, never changed in place: a frame takes the
    // pointer under the lock and reads the cues without copying them.
    std::shared_ptr<const IndexedCueList> regionCues;  // regionLock
    std::int64_t lastRegionPollMs = 0;

    // The cue-to-region conversion (UI thread only), with a loader of its own.
    CueRegionLedger ledger;
    CueLoader conversionLoader;
    std::uint64_t lastConvertMs = 0;
    bool lastConvertFlag = false;

    std::string drawPath;  // the video thread's copy of the path (frameLock)
    std::uint32_t lastOverlaySeq = 0;
    mutable std::mutex pathLock;
    std::string publishedPath;  // pathLock

    Impl();
    // Ends the drawing thread before anything it may read goes.
    ~Impl();

    IVideoFrame* processVideoFrame(IREAPERVideoProcessor* processor, double projectTime);
    // Whether the companion's heartbeat is live now, for the video thread
    // (frameLock) and for the UI thread (editor, region conversion). Either
    // also has the hub writer follow a segment made again under its name,
    // looking at most once a second.
    bool companionPresent();
    bool companionAliveForUi();

    // Makes the text raster ready for the frames, off the video thread, when
    // none is in use yet (UI thread; frameLock only to hand it in).
    void prepareTextRaster();
    void adoptReadyRaster(const std::vector<int>& sizes);
    // After a close: frees the pixel buffers, overlay copies, cue lists and
    // loaders, the raster and the hub mappings; a later ensureVideo makes
    // what frames need again (UI thread).
    void releaseForClose();

    // The two stages of subtitle compositing inside a frame (frameLock held).
    void pollOverlay();
    // Opens the overlay reader once the hub is open, noting the overlay then
    // in the segment as left from before (overlayLock held).
    void openOverlayReader();
    // Before the output copy: own subtitles when they are on and no
    // companion shows them; otherwise, or when none could be drawn, the
    // companion's overlay. frameOverlay is made ready for the copy to blend
    // (or left inactive).
    enum class Composite { None, Own, Companion };
    Composite prepareComposite(int width, int height, double t, bool companionPresent);
    // True when an overlay of our own was built and made ready.
    bool prepareOwnSubtitles(int width, int height, double t);
    // A new path's cues, parsed: their overlay at the frames' last moment is
    // drawn ahead, so the next frame need not draw it (UI thread).
    void drawNewCuesAhead();
    // After the own overlay's build: lets go of an answer drawn ahead that
    // was used or is out of date, and asks for the next change.
    void followAhead(const std::vector<SubtitleCue>& cues, const CueSpanIndex& spans,
                     const SubtitleOverlayRequest& request, std::uint64_t listId,
                     const LoadedCues* fileCues,
                     const std::shared_ptr<const IndexedCueList>& regionList);
    bool prepareCompanionOverlay(int width, int height, double t, bool companionPresent);
    // After the copy blended the overlay: its counters and log lines.
    void noteComposite(Composite drawn, const unsigned char* out, int width, int height, int stride,
                       const unsigned char* in, int inStride, double t);
};

class VideoBridge::CallbackRegistry {
public:
    struct ProcessorEntry {
        std::weak_ptr<VideoBridge::Impl> state;
        std::uint64_t generation = 0;
    };
    // One callback in flight for as long as it lives.
    class Entry {
    public:
        explicit Entry(CallbackRegistry* registry);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        CallbackRegistry* registry_;
    };

    std::mutex mutex;
    std::unordered_map<IREAPERVideoProcessor*, ProcessorEntry> entries;  // mutex
    std::atomic<std::uint64_t> inFlight{0};
    std::mutex inFlightMutex;
    std::condition_variable inFlightIdle;
};

// Wall-clock milliseconds: seconds * 1000 + microseconds / 1000.
std::uint64_t bridgeNowMs();
// How long setSubtitlePath and a conversion pass wait for a parse.
long long bridgeParseWaitMs();
