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
    const int mainPx = drawnTextPx(baseMain, height);
    const int nextPx = drawnTextPx(baseNext, height);
    const bool showNext = switchOn(*this, kParamNextSub);
    const bool freeze = switchOn(*this, kParamFreezeNext);
    const bool countdown = switchOn(*this, kParamCountdown);
    const bool backdrop = switchOn(*this, kParamBackdrop);
    int w = 0, h = 0, x = 0, y = 0;
    bool built;
    if (switchOn(*this, kParamSubtitleSource)) {
        // Never waits: setting the path gave the parse its time.
        const LoadedCues* loaded = frameLoader.take(0);
        built =
            loaded != nullptr && loaded->path == drawPath && !loaded->cues.empty() &&
            selfDraw.buildFromCues(loaded->cues, loaded->spans, t, mainPx, nextPx, showNext, freeze,
                                   countdown, backdrop, width, height, selfDrawPixels, w, h, x, y);
    } else {
        std::shared_ptr<const IndexedCueList> cues;
        {
            std::lock_guard<std::mutex> lock(regionLock);
            cues = regionCues;
        }
        static const IndexedCueList kNoCues;  // before the first poll
        const IndexedCueList& list = cues ? *cues : kNoCues;
        built =
            selfDraw.buildFromCues(list.cues, list.spans, t, mainPx, nextPx, showNext, freeze,
                                   countdown, backdrop, width, height, selfDrawPixels, w, h, x, y);
    }
    if (built) {
        // The builder may redraw into the same buffer at the same size: its
        // count of paintings names the pixels.
        frameOverlay.prepare(selfDrawPixels.data(), w, h, x, y, 1, width, height,
                             selfDraw.overlaysPainted());
        const std::uint64_t n = selfDrawn.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n <= 3 || n % 200 == 0) {
            capLog("[selfdraw] свой оверлей %dx%d at (%d,%d) t=%.3f main=%d next=%d", w, h, x, y, t,
                   baseMain, baseNext);
        }
        return true;
    }
    selfDrawMisses.fetch_add(1, std::memory_order_relaxed);
    return false;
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
