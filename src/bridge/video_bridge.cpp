#include "bridge/video_bridge.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "base/host_api.h"
#include "base/logs.h"
#include "bridge/video_bridge_impl.h"
#include "hub/hub_layout.h"
#include "render/text_raster.h"

namespace {

constexpr std::size_t kOverlayBytes = 1920u * 720u * 4u;
// Own overlay pixels mapped at set-up: a 1080p frame's width by half the
// overlay's cap there, some five lines of the usual sizes.
constexpr std::size_t kFirstOverlayRoom = 1920u * 360u * 4u;
// Small files then show on the very first frame, as when the frame read them.

// The processor's parameter-value callback: parameter 0 reads 1.0.
bool parameterValue(IREAPERVideoProcessor*, int index, double* valueOut) {
    // A null valueOut is answered with false, like an unknown index.
    if (index == 0 && valueOut != nullptr) {
        *valueOut = 1.0;
        return true;
    }
    return false;
}

void publishPath(VideoBridge::Impl& impl, const std::string& path) {
    // An empty path is published as well, with 0 as the second argument.
    impl.hub.publishControl(path.c_str(), path.empty() ? 0u : 1u);
}

// The format must hold fourteen %llu in the order of the arguments below; the casts make each
// argument the type that conversion expects.
void logCounters(const char* format, VideoBridge::Impl& impl) {
    // The counters are read one after another while callbacks may be running, so the numbers need
    // not belong to one instant.
    const VideoFrameStats s = impl.counters.snapshot();
    capLog(format, static_cast<unsigned long long>(impl.framesOut.load()),
           static_cast<unsigned long long>(s.acquired), static_cast<unsigned long long>(s.released),
           static_cast<unsigned long long>(s.returned),
           static_cast<unsigned long long>(s.outstanding),
           static_cast<unsigned long long>(impl.gate.activeCallbacks()),
           static_cast<unsigned long long>(impl.nullFrames.load()),
           static_cast<unsigned long long>(impl.invalidFrames.load()),
           static_cast<unsigned long long>(impl.oversizeFrames.load()),
           static_cast<unsigned long long>(impl.exceptions.load()),
           static_cast<unsigned long long>(impl.drops.load()),
           static_cast<unsigned long long>(impl.late.load()),
           static_cast<unsigned long long>(impl.passthrough.load()),
           static_cast<unsigned long long>(impl.lateFailures.load()));
}

}  // namespace

namespace {
// A file of ordinary size is parsed within this, so it shows on the first
// frame; a longer parse never holds the UI thread longer.
constexpr long long kParseWaitMs = 30;
std::atomic<long long> g_parseWaitForTesting{0};
}  // namespace

void setParseWaitForTesting(long long ms) {
    g_parseWaitForTesting.store(ms > 0 ? ms : 0, std::memory_order_relaxed);
}

long long bridgeParseWaitMs() {
    const long long testing = g_parseWaitForTesting.load(std::memory_order_relaxed);
    return testing > 0 ? testing : kParseWaitMs;
}

// Wall-clock time can be set back. Users subtract unsigned values, so a backward step looks like a
// very long time and not a short one.
std::uint64_t bridgeNowMs() {
    return qmlog::wallClockMs();
}

// The hub copy is written straight into the segment, in the same pass as the
// output copy, so no frame-sized buffer of our own is needed.
VideoBridge::Impl::Impl() : overlayPixels(kOverlayBytes, 0), overlaySpare(kOverlayBytes, 0) {
    // Frames that show the same cue blend the overlay already drawn.
    selfDraw.setReuseUnchanged(true);
    const auto logRecord = std::make_shared<LoaderLogRecord>();
    frameLoader.shareLogRecord(logRecord);
    conversionLoader.shareLogRecord(logRecord);
}

VideoBridge::Impl::~Impl() {
    ahead.stop();
}

// Counts entries for the whole process, not for one instance; waitForCallbacks waits for this
// count to reach zero.
VideoBridge::CallbackRegistry::Entry::Entry(CallbackRegistry* registry) : registry_(registry) {
    registry_->inFlight.fetch_add(1, std::memory_order_acq_rel);
}

VideoBridge::CallbackRegistry::Entry::~Entry() {
    // fetch_sub returns the value before the subtraction, so 1 means the last entry is leaving.
    if (registry_->inFlight.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        try {
            // Taking the mutex before notifying closes the gap in which a waiter has tested the
            // count but is not yet asleep and would miss the wake-up. An exception must not leave
            // a destructor, hence the catch.
            std::lock_guard<std::mutex> lock(registry_->inFlightMutex);
            registry_->inFlightIdle.notify_all();
        } catch (...) {
        }
    }
}

VideoBridge::CallbackRegistry& VideoBridge::callbackRegistry() {
    // Never destroyed: a late callback during process exit still finds it.
    static CallbackRegistry* registry = new CallbackRegistry();
    return *registry;
}

VideoBridge::VideoBridge() : impl_(std::make_shared<Impl>()) {
    // Here, with no lock held: later the loaders start under the frame lock.
    keepModuleMapped();
    for (int i = 0; i < kParamCount; ++i) {
        impl_->params[static_cast<size_t>(i)].store(kInitialParams[static_cast<size_t>(i)],
                                                    std::memory_order_relaxed);
    }
    // No control block yet: the companion sees a path once one is set, or
    // when the video processor is set up after a hub that failed to open here.
    impl_->hubOpen = impl_->hub.open(hub::segmentName());
    if (impl_->hubOpen) {
        std::lock_guard<std::mutex> lock(impl_->overlayLock);
        impl_->openOverlayReader();
    }
    impl_->gate.reopen();
    capLog("[build] vst v%s build %d hubLayout=%u", kBuildVersion, kBuildNumber, kHubLayoutVersion);
}

VideoBridge::~VideoBridge() {
    // The gate has to close first, or new callbacks could keep the wait below from ending.
    requestClose();
    waitForCallbacks();
}

// Values are normalized before they are stored, so readers need no range checks. An invalid index
// is ignored here and reads as 0 in getParam.
void VideoBridge::setParam(int index, float value) {
    if (!impl_ || !paramIndexValid(index)) return;
    impl_->params[static_cast<size_t>(index)].store(normalizeParamValue(index, value),
                                                    std::memory_order_relaxed);
}

float VideoBridge::getParam(int index) const {
    if (!impl_ || !paramIndexValid(index)) return 0.0f;
    return impl_->params[static_cast<size_t>(index)].load(std::memory_order_relaxed);
}

int VideoBridge::paramFontPx() const {
    // The initial value 15/52 gives 12 + 15 = 27 pixels.
    return fontPxFromValue(getParam(kParamFontSize));
}

unsigned int VideoBridge::paramSubFlags() const {
    return subFlagsFrom([this](int index) { return getParam(index); }, kParamSubFlagBits);
}

void VideoBridge::setSubtitlePath(const std::string& path) {
    if (!impl_) return;
    try {
        std::string published;
        bool newPath = false;
        {
            std::lock_guard<std::mutex> lock(impl_->pathLock);
            impl_->publishedPath.assign(path, 0, std::min(path.size(), kMaxPersistedPathBytes));
            published = impl_->publishedPath;
        }
        {
            // The video thread reads drawPath and takes the loader's cues
            // only under frameLock.
            std::lock_guard<std::mutex> lock(impl_->frameLock);
            impl_->frameLoader.request(published);
            newPath = impl_->drawPath != published;
            impl_->drawPath = published;
        }
        impl_->frameLoader.writeDeferredLog();
        // Here and not in a frame: small files are parsed before the first
        // frame asks, and no frame ever waits. No lock a frame takes is held.
        if (impl_->frameLoader.waitAnswered(bridgeParseWaitMs()) && newPath)
            impl_->drawNewCuesAhead();
        // A path of 1024 bytes is kept and saved but the control block cannot
        // carry it; the companion keeps the previous one.
        if (impl_->hubOpen) publishPath(*impl_, published);
    } catch (...) {
        // Keeps the previous path; the instance stays usable.
    }
}

std::string VideoBridge::subtitlePath() const {
    if (!impl_) return {};
    try {
        std::lock_guard<std::mutex> lock(impl_->pathLock);
        // Returns a copy made under the lock, so the caller may keep it while the path changes.
        return impl_->publishedPath;
    } catch (...) {
        return {};
    }
}

namespace {

// Takes a processor back out of the plug-in's hands: no callback, no registry
// entry, destroyed through its virtual destructor.
void destroyProcessor(IREAPERVideoProcessor* processor) {
    // The callback pointers go first, so the host finds none to call while the rest is taken down.
    processor->process_frame = nullptr;
    processor->get_parameter_value = nullptr;
    processor->userdata = nullptr;
    {
        VideoBridge::CallbackRegistry& registry = VideoBridge::callbackRegistry();
        // The lock ends with this block, so the host's destructor does not run under the registry
        // mutex. The entry goes before the delete because a later processor may be given the same
        // address.
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.entries.erase(processor);
    }
    delete processor;  // ends the host's processor through its virtual destructor
}

// The hub and the overlay buffers for a processor set up when the hub is
// not open (at first, or again after a close), and the control block's path
// published again for a companion that is waiting.
void openHubForVideo(VideoBridge::Impl& impl) {
    // Callbacks of an earlier processor may still be inside a frame,
    // reading hubOpen and the writer: both change only under frameLock.
    bool opened;
    {
        std::lock_guard<std::mutex> frame(impl.frameLock);
        {
            std::lock_guard<std::mutex> lock(impl.overlayLock);
            // Let go at a close: a reopened instance needs them again.
            if (impl.overlayPixels.size() != kOverlayBytes) {
                impl.overlayPixels.assign(kOverlayBytes, 0);
                impl.overlaySpare.assign(kOverlayBytes, 0);
            }
        }
        impl.hubOpen = impl.hub.open(hub::segmentName());
        opened = impl.hubOpen;
        if (opened) {
            std::lock_guard<std::mutex> lock(impl.overlayLock);
            impl.openOverlayReader();
        }
    }
    capLog("[vst] hub=%d", opened ? 1 : 0);
    if (opened) {
        std::string path;
        {
            std::lock_guard<std::mutex> lock(impl.pathLock);
            path = impl.publishedPath;
        }
        if (impl.hub.publishControl(path.c_str(), path.empty() ? 0u : 1u)) {
            capLog("[vst] control republished path='%s'", path.c_str());
        }
    }
}

}  // namespace

bool VideoBridge::ensureVideo(AEffect* effect, audioMasterCallback hostCallback) {
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl) return false;
    IREAPERVideoProcessor* processor = nullptr;  // ours until stored
    try {
        std::lock_guard<std::mutex> lifecycle(impl->lifecycleLock);
        if (impl->processor.load(std::memory_order_acquire) != nullptr && impl->gate.isAccepting())
            return true;
        if (effect == nullptr || hostCallback == nullptr) return false;

        void* context =
            reinterpret_cast<void*>(hostCallback(effect, kReaperExtOpcode, kReaperVideoContextIndex,
                                                 kReaperVideoContextValue, nullptr, 0.0f));
        if (context == nullptr) return false;
        auto create = reinterpret_cast<VideoCreateProcessorFn>(
            hostCallback(nullptr, kReaperExtOpcode, kReaperGetFuncIndex, 0,
                         const_cast<char*>("video_CreateVideoProcessor"), 0.0f));
        if (create == nullptr) return false;
        // Before the processor exists, so no frame meets a raster half made.
        impl->prepareTextRaster();
        processor = create(context, kVideoProcessorVersion);
        if (processor == nullptr) return false;

        if (!impl->hubOpen) openHubForVideo(*impl);
        {
            // The path's loader was let go if the instance was closed before.
            std::lock_guard<std::mutex> frame(impl->frameLock);
            if (!impl->drawPath.empty()) impl->frameLoader.request(impl->drawPath);
        }
        impl->frameLoader.writeDeferredLog();
        impl->videoContext = context;
        {
            CallbackRegistry& registry = callbackRegistry();
            std::lock_guard<std::mutex> lock(registry.mutex);
            registry.entries[processor] = {impl, impl->generation.load(std::memory_order_acquire)};
        }
        impl->gate.reopen();
        processor->process_frame = &VideoBridge::staticVideoFrame;
        processor->get_parameter_value = &parameterValue;
        processor->userdata = this;
        impl->processor.store(processor, std::memory_order_release);
        capLog("[vst] videoCtx=%p proc=%p", context, static_cast<void*>(processor));
        return true;
    } catch (...) {
        // Created but never stored: nobody else would ever destroy it.
        if (processor != nullptr && impl->processor.load(std::memory_order_acquire) != processor) {
            try {
                destroyProcessor(processor);
            } catch (...) {
            }
        }
        return false;
    }
}

// Stops new work but does not wait: callbacks that are already inside may still be running when it
// returns, so Impl and its resources stay.
void VideoBridge::requestClose() {
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl) return;
    try {
        // Only the answer 2 leads to the teardown; any other leaves the generation and the
        // processor as they are.
        if (impl->gate.requestClose() != 2) return;
        impl->generation.fetch_add(1, std::memory_order_acq_rel);
        // The exchange hands the pointer to a single caller, so the processor cannot be deleted
        // twice.
        IREAPERVideoProcessor* processor =
            impl->processor.exchange(nullptr, std::memory_order_acq_rel);
        if (processor != nullptr) {
            destroyProcessor(processor);
            capLog("[vst] processor destroyed vp=%p", static_cast<void*>(processor));
        }
        logCounters(
            "[vst] teardown-request frames=%llu acquired=%llu released=%llu returned=%llu "
            "outstanding=%llu "
            "active=%llu null=%llu invalid=%llu oversize=%llu exceptions=%llu drops=%llu late=%llu "
            "passthrough=%llu lateFailures=%llu resources=retained",
            *impl);
    } catch (...) {
    }
}

void VideoBridge::Impl::prepareTextRaster() {
    try {
        // The sizes frames of the usual heights draw at now.
        std::vector<int> sizes;
        for (const int height : {1080, 720}) {
            for (const int index : {kParamFontSize, kParamNextSubSize}) {
                sizes.push_back(drawnTextPx(fontPxFromValue(params[static_cast<size_t>(index)].load(
                                                std::memory_order_relaxed)),
                                            height));
            }
        }
        adoptReadyRaster(sizes);
        // Then the drawing thread makes its own (rasters are made one at a
        // time), while set-up goes on.
        ahead.start(sizes, kFirstOverlayRoom);
    } catch (...) {
        // The first frame with text makes the raster itself; nothing is
        // drawn ahead.
    }
}

void VideoBridge::Impl::adoptReadyRaster(const std::vector<int>& sizes) {
    {
        std::lock_guard<std::mutex> frame(frameLock);
        if (selfDraw.hasRaster()) return;
    }
    std::unique_ptr<ISubtitleRaster> raster = SubtitleSelfDraw::makeReadyRaster(sizes);
    if (!raster) return;
    // Written here so its pages are mapped: faulting in a fresh buffer made
    // the first text frame cost twice a later cue's.
    std::vector<std::uint8_t> room(kFirstOverlayRoom, 0);
    room.clear();
    std::lock_guard<std::mutex> frame(frameLock);
    selfDraw.adoptRaster(std::move(raster));
    if (selfDrawPixels.empty() && selfDrawPixels.capacity() < room.capacity())
        selfDrawPixels.swap(room);
}

void VideoBridge::Impl::releaseForClose() {
    frameLoader.stopSoon();
    conversionLoader.stopSoon();
    // Ends after the overlay it may be drawing: it never reads a file.
    ahead.stop();
    // One bound for both: the second wait gets only the time the first left.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(CueLoader::kStopWaitMs);
    const auto leftMs = [&] {
        return std::max<long long>(
            0,
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    };
    const bool frameEnded = frameLoader.waitStopped(leftMs());
    const bool conversionEnded = conversionLoader.waitStopped(leftMs());
    const bool ended = frameEnded && conversionEnded;
    {
        std::lock_guard<std::mutex> frame(frameLock);
        ahead.release();
        aheadRegionCues.reset();
        lastOwnRequestValid = false;
        frameLoader.release();
        selfDraw.release();
        std::vector<std::uint8_t>().swap(selfDrawPixels);
        frameOverlay = FrameOverlay();
        std::vector<std::uint16_t>().swap(hubShrinkSums);
        {
            std::lock_guard<std::mutex> lock(overlayLock);
            overlayReader.close();
            overlay = OverlayRecord{};
            lastOverlaySeq = 0;
            std::vector<std::uint8_t>().swap(overlayPixels);
            std::vector<std::uint8_t>().swap(overlaySpare);
        }
        hub.close();
        hubOpen = false;
    }
    conversionLoader.release();
    // A closed instance never converts again (effClose is final), so what
    // it made stays the user's.
    ledger = CueRegionLedger{};
    {
        std::lock_guard<std::mutex> lock(regionLock);
        regionCues.reset();
    }
    if (!ended) capLog("[vst] close: a subtitle loader is still inside a read; left to end alone");
}

void VideoBridge::releaseResources() {
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl) return;
    try {
        impl->releaseForClose();
    } catch (...) {
    }
}

std::uint64_t VideoBridge::subtitleReadsForTesting() const {
    return impl_ ? impl_->frameLoader.reads() : 0;
}

std::uint64_t VideoBridge::subtitleWaitsForTesting() const {
    return impl_ ? impl_->frameLoader.waits() : 0;
}

const void* VideoBridge::ownOverlayPixelsForTesting() const {
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl) return nullptr;
    std::lock_guard<std::mutex> frame(impl->frameLock);
    return impl->selfDrawPixels.data();
}

bool VideoBridge::waitDrawnAheadForTesting(long long maxWaitMs) const {
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl) return false;
    for (long long waited = 0;; ++waited) {
        if (impl->ahead.takesAsks() && !impl->ahead.busy()) return true;
        if (waited >= maxWaitMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Meant to follow requestClose. True means that the callbacks have left and the frame counts add
// up; false covers a failed wait, counts that do not match and an exception.
bool VideoBridge::waitForCallbacks() {
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl) return true;
    try {
        if (!impl->gate.waitForIdle()) return false;
        CallbackRegistry& registry = callbackRegistry();
        {
            std::unique_lock<std::mutex> lock(registry.inFlightMutex);
            // The gate covers this instance, but inFlight counts callbacks of every instance in
            // the process, so a busy neighbour can prolong this wait. The predicate is tested
            // under the mutex that Entry takes to notify.
            registry.inFlightIdle.wait(
                lock, [&] { return registry.inFlight.load(std::memory_order_acquire) == 0; });
        }
        logCounters(
            "[vst] teardown-drained frames=%llu acquired=%llu released=%llu returned=%llu "
            "outstanding=%llu "
            "active=%llu null=%llu invalid=%llu oversize=%llu exceptions=%llu drops=%llu late=%llu "
            "passthrough=%llu lateFailures=%llu",
            *impl);
        // Checked only after the drain, because a frame in progress is acquired but not yet given
        // up. Acquired 100 with released 60, returned 40 and outstanding 0 adds up.
        if (!impl->counters.ownershipInvariantHolds()) {
            capLog(
                "[vst] ownership invariant violation: acquired != released + returned or "
                "outstanding != 0");
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

// Both tests are needed: during requestClose the gate is already shut while the pointer is still
// set.
bool VideoBridge::videoActive() const {
    return impl_ && impl_->processor.load(std::memory_order_acquire) != nullptr &&
           impl_->gate.isAccepting();
}

bool VideoBridge::callbacksAccepting() const {
    return impl_ && impl_->gate.isAccepting();
}

std::uint64_t VideoBridge::activeCallbacks() const {
    return impl_ ? impl_->gate.activeCallbacks() : 0;
}

std::uint64_t VideoBridge::framesOut() const {
    return impl_ ? impl_->framesOut.load(std::memory_order_relaxed) : 0;
}

VideoFrameStats VideoBridge::frameStats() const {
    return impl_ ? impl_->counters.snapshot() : VideoFrameStats{};
}

VideoBridge::FrameOutcomes VideoBridge::frameOutcomes() const {
    FrameOutcomes o{};
    if (!impl_) return o;
    const Impl& i = *impl_;
    o = {i.nullFrames.load(),     i.invalidFrames.load(), i.oversizeFrames.load(),
         i.drops.load(),          i.exceptions.load(),    i.late.load(),
         i.passthrough.load(),    i.lateFailures.load(),  i.outputFailures.load(),
         i.blended.load(),        i.gateMisses.load(),    i.selfDrawn.load(),
         i.selfDrawMisses.load(), i.drawnAhead.load()};
    return o;
}

std::int32_t VideoBridge::companionBeat() const {
    if (!impl_) return -1;
    return static_cast<std::int32_t>(impl_->hub.readerBeat());
}

namespace {

// The companion's beat as one watch sees it. A hub that is not open reads
// its beat as 0xFFFFFFFF: negative, never live. The beat of an object the
// writer moved to is a new baseline for the watch.
bool beatLive(hub::HubWriter& hub, hub::HeartbeatWatch& watch, std::uint32_t& object) {
    const std::uint64_t now = bridgeNowMs();
    hub.followReplacement(now);
    // The other thread's look may move the writer during the read: a beat
    // read while a move was under way (odd) or across one may be of either
    // object, so it is no reading; else the old object's counter would be
    // the baseline for the new one's, or the other way round.
    const std::uint32_t before = hub.objectGeneration();
    const std::uint32_t beat = hub.readerBeat();
    std::atomic_thread_fence(std::memory_order_acquire);
    const std::uint32_t after = hub.objectGeneration();
    if (after != object) {
        watch.rebase();
        object = after;
    }
    if ((before & 1u) != 0 || after != before) return watch.liveWithoutReading(now);
    return watch.live(static_cast<std::int32_t>(beat), now);
}

}  // namespace

bool VideoBridge::Impl::companionPresent() {
    return beatLive(hub, frameBeat, frameBeatObject);
}

bool VideoBridge::Impl::companionAliveForUi() {
    return beatLive(hub, uiBeat, uiBeatObject);
}

bool VideoBridge::companionAliveForUi() {
    return impl_ && impl_->companionAliveForUi();
}

VideoBridge::VisibleSignature VideoBridge::visibleSignature() {
    VisibleSignature v;
    if (!impl_) {
        v.alive = false;
        return v;
    }
    for (int i = 0; i < kParamCount; ++i) {
        const float value = getParam(i);
        std::uint64_t q = 0;
        if (value >= 0.0f) q = static_cast<std::uint64_t>(std::min(value, 1.0f) * 63.0f + 0.5f);
        v.signature = v.signature * 131 + q;
    }
    v.alive = companionAliveForUi();
    v.frames = framesOut() / 10 * 10;
    return v;
}

void VideoBridge::installReaperApi(audioMasterCallback hostCallback) {
    installHostApi(hostCallback);
}
