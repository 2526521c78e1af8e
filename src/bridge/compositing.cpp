// Subtitles in REAPER's picture: the plug-in's own overlay, or the one the
// companion publishes through the hub. Runs inside a frame, under frameLock.

#include <algorithm>

#include "base/logs.h"
#include "bridge/video_bridge_impl.h"
#include "hub/hub_layout.h"

namespace {

// Process-wide, shared by all instances.
std::atomic<int> g_probeLogged{0};
constexpr int kMaxProbeLines = 4;

bool switchOn(const VideoBridge::Impl& impl, int index) {
    return impl.params[static_cast<size_t>(index)].load(std::memory_order_relaxed) >= kSwitchOn;
}

// Names for cue lists that no later list takes: a file's list by its serial
// (odd), a region list by its address (even, and held while asked about).
std::uint64_t fileListId(const LoadedCues& list) {
    return list.serial * 2 + 1;
}

std::uint64_t regionListId(const IndexedCueList& list) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&list)) & ~std::uint64_t{1};
}

// Everything of a request but its moment.
bool sameShape(const SubtitleOverlayRequest& a, const SubtitleOverlayRequest& b) {
    return a.mainPx == b.mainPx && a.nextPx == b.nextPx && a.frameW == b.frameW &&
           a.frameH == b.frameH && a.switches.showNext == b.switches.showNext &&
           a.switches.freezeNext == b.switches.freezeNext &&
           a.switches.countdown == b.switches.countdown &&
           a.switches.backdrop == b.switches.backdrop;
}

}  // namespace

void resetBackdropProbeLogForTesting() {
    g_probeLogged.store(0, std::memory_order_relaxed);
}

void VideoBridge::Impl::openOverlayReader() {
    if (overlayReader.isOpen()) return;
    // The generation first: the descriptor is then of that object or a later
    // one, and a later one is seen as a move at the next poll.
    const std::uint32_t object = hub.objectGeneration();
    if (!overlayReader.openFrom(hub.duplicateDescriptor())) return;
    overlayObject = object;
    // An object the writer moved to was made after the hub's open: all it
    // holds came after it, left over from before it is nothing.
    overlaySeqAtOpen = object != 0 ? 0 : overlayReader.currentSequence();
}

void VideoBridge::Impl::pollOverlay() {
    std::lock_guard<std::mutex> lock(overlayLock);
    if (overlayReader.isOpen() && overlayObject != hub.objectGeneration()) {
        // The writer moved to a new object under the name: overlays come from
        // there now, and the one read from the old object goes with it.
        overlayReader.close();
        overlay = OverlayRecord{};
        lastOverlaySeq = 0;
    }
    if (hubOpen) openOverlayReader();
    if (!overlayReader.isOpen()) return;
    int w = 0, h = 0, fontPx = 0, x = 0, y = 0;
    double start = 0, end = 0;
    unsigned seq = lastOverlaySeq;
    // Into the spare buffer: a read the companion tears fails, and must leave
    // the pixels of the record in force untouched.
    if (overlayReader.read(seq, overlaySpare.data(), overlaySpare.size(), w, h, start, end, fontPx,
                           x, y)) {
        overlayPixels.swap(overlaySpare);
        ++overlayReads;
        lastOverlaySeq = seq;
        overlay.valid = w > 0 && h > 0;
        overlay.width = w;
        overlay.height = h;
        overlay.fontPx = fontPx;
        overlay.x = x;
        overlay.y = y;
        overlay.start = start;
        overlay.end = end;
        overlay.fromBeforeOpen = seq == overlaySeqAtOpen;
    }
}

VideoBridge::Impl::Composite VideoBridge::Impl::prepareComposite(int width, int height, double t,
                                                                 bool companionPresent) {
    frameOverlay.clear();
    if (!companionPresent && switchOn(*this, kParamSubtitles) &&
        prepareOwnSubtitles(width, height, t))
        return Composite::Own;
    return prepareCompanionOverlay(width, height, t, companionPresent) ? Composite::Companion
                                                                       : Composite::None;
}

bool VideoBridge::Impl::prepareOwnSubtitles(int width, int height, double t) {
    const int baseMain = fontPxFromValue(params[kParamFontSize].load(std::memory_order_relaxed));
    const int baseNext = fontPxFromValue(params[kParamNextSubSize].load(std::memory_order_relaxed));
    SubtitleOverlayRequest request;
    request.t = t;
    request.mainPx = drawnTextPx(baseMain, height);
    request.nextPx = drawnTextPx(baseNext, height);
    request.switches = {switchOn(*this, kParamNextSub), switchOn(*this, kParamFreezeNext),
                        switchOn(*this, kParamCountdown), switchOn(*this, kParamBackdrop)};
    request.frameW = width;
    request.frameH = height;
    lastOwnRequest = request;
    lastOwnRequestValid = true;
    PlacedSubtitleImage image(selfDrawPixels);
    // The drawing thread is done with the list it was asked about, or gone
    // (an ask that came as it ended is never answered).
    if (!ahead.busy() || ahead.gone()) frameLoader.pin(nullptr);
    const auto build = [&](const std::vector<SubtitleCue>& cues, const CueSpanIndex& spans) {
        selfDraw.offerPrepared(ahead.ready());
        const bool drawn = selfDraw.buildFromCues(cues, spans, request, image);
        selfDraw.offerPrepared(nullptr);
        // Its blend was made ready with it; taken before the slot is let go.
        if (drawn && selfDraw.tookPrepared()) {
            drawnAhead.fetch_add(1, std::memory_order_relaxed);
            frameOverlay.takeOver(ahead.readyBlend(), selfDrawPixels.data(), image.width,
                                  image.height, image.x, image.y, width, height,
                                  selfDraw.overlaysPainted());
        }
        return drawn;
    };
    bool built = false;
    if (switchOn(*this, kParamSubtitleSource)) {
        // Never waits: setting the path gave the parse its time.
        const LoadedCues* loaded = frameLoader.take(0);
        if (loaded != nullptr && loaded->path == drawPath && !loaded->cues.empty()) {
            built = build(loaded->cues, loaded->spans);
            followAhead(loaded->cues, loaded->spans, request, fileListId(*loaded), loaded, nullptr);
        }
    } else {
        std::shared_ptr<const IndexedCueList> cues;
        {
            std::lock_guard<std::mutex> lock(regionLock);
            cues = regionCues;
        }
        if (cues) {
            built = build(cues->cues, cues->spans);
            followAhead(cues->cues, cues->spans, request, regionListId(*cues), nullptr, cues);
        }
    }
    if (built) {
        // The builder may redraw into the same buffer at the same size: its
        // count of paintings names the pixels.
        frameOverlay.prepare(selfDrawPixels.data(), image.width, image.height, image.x, image.y, 1,
                             width, height, selfDraw.overlaysPainted());
        const std::uint64_t n = selfDrawn.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n <= 3 || n % 200 == 0) {
            capLog("[selfdraw] свой оверлей %dx%d at (%d,%d) t=%.3f main=%d next=%d", image.width,
                   image.height, image.x, image.y, t, baseMain, baseNext);
        }
        return true;
    }
    selfDrawMisses.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void VideoBridge::Impl::drawNewCuesAhead() {
    std::lock_guard<std::mutex> lock(frameLock);
    if (!lastOwnRequestValid || !switchOn(*this, kParamSubtitles) ||
        !switchOn(*this, kParamSubtitleSource) || ahead.busy())
        return;
    // As the next frame would take them; the frames are kept out meanwhile.
    const LoadedCues* loaded = frameLoader.take(0);
    if (loaded == nullptr || loaded->path != drawPath || loaded->cues.empty()) return;
    if (ahead.ready() != nullptr) ahead.done();
    if (ahead.ask(loaded->cues, loaded->spans, lastOwnRequest, fileListId(*loaded), true))
        frameLoader.pin(loaded);
}

void VideoBridge::Impl::followAhead(const std::vector<SubtitleCue>& cues, const CueSpanIndex& spans,
                                    const SubtitleOverlayRequest& request, std::uint64_t listId,
                                    const LoadedCues* fileCues,
                                    const std::shared_ptr<const IndexedCueList>& regionList) {
    if (const SubtitlePreparedOverlay* answer = ahead.ready()) {
        const OverlayAhead::Ask& asked = ahead.asked();
        // Kept for its moment while it may still come: playing on, with the
        // same cues and settings.
        const bool stillAhead = !selfDraw.tookPrepared() && asked.listId == listId &&
                                sameShape(asked.request, request) && request.t >= asked.request.t &&
                                request.t < answer->from();
        if (stillAhead) return;
        ahead.done();
    }
    if (!(request.t >= 0.0) || !ahead.ask(cues, spans, request, listId)) return;
    if (fileCues != nullptr) frameLoader.pin(fileCues);
    // Replaced, not let go, so a list is seldom freed here.
    if (regionList) aheadRegionCues = regionList;
}

bool VideoBridge::Impl::prepareCompanionOverlay(int width, int height, double t,
                                                bool companionPresent) {
    if (!overlay.valid || overlay.width < 1 || overlay.height < 1) return false;
    std::lock_guard<std::mutex> lock(overlayLock);
    // A companion that beats stands behind its overlay only while it beats:
    // one that quit must not leave its picture behind. One that never beat
    // stands behind what it published since the open; a left-over overlay
    // waits for a new one or for a beat.
    const bool vouchedFor = companionPresent || (!companionSeenAlive && !overlay.fromBeforeOpen);
    if (!vouchedFor) return false;
    // Not-a-number bounds or time count as outside the span.
    if (!(t >= overlay.start && t <= overlay.end)) {
        const std::uint64_t n = gateMisses.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n <= 5 || n % 500 == 0) {
            capLog(
                "[vst] gate miss #%llu frameT=%.3f span=[%.3f..%.3f] (до начала %.3f, за концом "
                "%.3f)",
                static_cast<unsigned long long>(n), t, overlay.start, overlay.end,
                t - overlay.start, t - overlay.end);
        }
        return false;
    }
    // Made for the picture in the hub: enlarged when the frame reached it
    // shrunk. The pixels change only in pollOverlay, under frameLock as the
    // blend is, so the copy may blend them after this lock is let go.
    frameOverlay.prepare(overlayPixels.data(), overlay.width, overlay.height, overlay.x, overlay.y,
                         hubScale, width, height, overlayReads);
    return true;
}

void VideoBridge::Impl::noteComposite(Composite drawn, const unsigned char* out, int width,
                                      int height, int stride, const unsigned char* in, int inStride,
                                      double t) {
    if (drawn != Composite::Companion) return;
    // The record, like the pixels, changes only in pollOverlay, under frameLock.
    // A diagnostic of the blend: one pixel near the overlay's top, before and after.
    if (g_probeLogged.load(std::memory_order_relaxed) < kMaxProbeLines) {
        // 64-bit: x and y are the companion's numbers, any int at all. They
        // count pixels of the hub's picture, which may be the frame shrunk.
        const std::int64_t px = (std::int64_t{overlay.x} + overlay.width / 2) * hubScale;
        const std::int64_t py = (std::int64_t{overlay.y} + 2) * hubScale;
        if (px >= 0 && px < width && py >= 0 && py < height && overlay.height >= 13) {
            const unsigned char* before =
                in + static_cast<std::size_t>(py) * inStride + static_cast<std::size_t>(px) * 4;
            const unsigned char* after =
                out + static_cast<std::size_t>(py) * stride + static_cast<std::size_t>(px) * 4;
            capLog("[vst] backdrop probe: before=B%d,G%d,R%d after=B%d,G%d,R%d", before[0],
                   before[1], before[2], after[0], after[1], after[2]);
            g_probeLogged.fetch_add(1, std::memory_order_relaxed);
        }
    }
    const std::uint64_t n = blended.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= 3 || n % 100 == 0) {
        capLog("[vst] blended #%llu %dx%d subs=%dx%d at (%d,%d) fontPx=%d t=%.3f",
               static_cast<unsigned long long>(n), width, height, overlay.width, overlay.height,
               overlay.x, overlay.y, overlay.fontPx, t);
    }
}
