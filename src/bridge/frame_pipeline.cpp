// One video frame: routing, admission, checks, the hub copy, the companion
// test and the output copy with subtitles. Runs on the host's video thread.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/logs.h"
#include "bridge/frame_limits.h"
#include "bridge/video_bridge_impl.h"
#include "hub/hub_layout.h"
#include "pixels/kernels.h"

namespace {

// Host 'RGBA' rows (B, G, R, A) to the hub's R, G, B, A rows without padding,
// optionally copying the host rows to an output frame in the same pass, so the
// picture is read once. Pictures larger than the hub's frame area go to it
// shrunk by a whole factor (hub::frameScaleFor), each hub pixel the rounded
// mean of its block; blocks cut by the right or bottom edge average the
// pixels they have.
struct RowJob {
    const unsigned char* src;
    int srcStride;
    int width;
    int height;
    unsigned char* out;  // null: no output copy
    int outStride;
    int scale;            // the hub picture is 1/scale of this one each way
    std::uint16_t* sums;  // scale > 2: width * 4 column sums of one band of rows
    // Subtitles blended into the output rows as soon as they are copied,
    // while the rows are still in the cache; null: none.
    FrameOverlay* overlay = nullptr;
};

// Output rows [from, to) are copied: the subtitles go over them.
inline void overlayRows(const RowJob& job, int from, int to) {
    if (job.overlay != nullptr && job.out != nullptr)
        job.overlay->blendRows(job.out, job.outStride, from, to);
}

void fillFullSize(const RowJob& job, unsigned char* hubArea) {
    const std::size_t rowBytes = static_cast<std::size_t>(job.width) * 4;
    const pixels::PixelKernels& kernels = pixels::pixelKernels();
    FrameOverlay* const fused =
        job.out != nullptr && kernels.swizzleCopyBlend != nullptr ? job.overlay : nullptr;
    for (int y = 0; y < job.height; ++y) {
        const unsigned char* src =
            job.src + static_cast<std::size_t>(y) * static_cast<std::size_t>(job.srcStride);
        unsigned char* hubRow = hubArea + static_cast<std::size_t>(y) * rowBytes;
        unsigned char* out =
            job.out != nullptr
                ? job.out + static_cast<std::size_t>(y) * static_cast<std::size_t>(job.outStride)
                : nullptr;
        const unsigned char* line = nullptr;
        int x0 = 0, x1 = 0;
        if (job.overlay != nullptr && out != nullptr) job.overlay->prefetchRows(y, y + 1);
        if (fused != nullptr && fused->rowSpan(y, line, x0, x1)) {
            kernels.swizzleCopyBlend(src, hubRow, out, rowBytes, line,
                                     static_cast<std::size_t>(x0) * 4,
                                     static_cast<std::size_t>(x1) * 4);
            continue;
        }
        kernels.swizzleCopy(src, hubRow, out, rowBytes);
        overlayRows(job, y, y + 1);
    }
}

void fillHalved(const RowJob& job, unsigned char* hubArea) {
    const std::size_t hubRowBytes = static_cast<std::size_t>((job.width + 1) / 2) * 4;
    const pixels::HalveRowsFn halveRows = pixels::pixelKernels().halveRows;
    for (int y = 0; y < job.height; y += 2) {
        const bool pair = y + 1 < job.height;
        const unsigned char* s0 =
            job.src + static_cast<std::size_t>(y) * static_cast<std::size_t>(job.srcStride);
        const unsigned char* s1 = pair ? s0 + job.srcStride : s0;
        unsigned char* o0 =
            job.out != nullptr
                ? job.out + static_cast<std::size_t>(y) * static_cast<std::size_t>(job.outStride)
                : nullptr;
        unsigned char* o1 = o0 != nullptr && pair ? o0 + job.outStride : nullptr;
        if (job.overlay != nullptr && o0 != nullptr)
            job.overlay->prefetchRows(y, pair ? y + 2 : y + 1);
        halveRows(s0, s1, o0, o1, hubArea + static_cast<std::size_t>(y / 2) * hubRowBytes,
                  job.width);
        overlayRows(job, y, pair ? y + 2 : y + 1);
    }
}

// Any factor: column sums of k rows (at most 8192 / 1440 + 1 = 6 rows of
// 255, well inside 16 bits), then one hub row of block means.
void fillShrunk(const RowJob& job, unsigned char* hubArea) {
    const int k = job.scale;
    const std::size_t rowBytes = static_cast<std::size_t>(job.width) * 4;
    const std::size_t hubRowBytes = static_cast<std::size_t>((job.width + k - 1) / k) * 4;
    const pixels::PixelKernels& kernels = pixels::pixelKernels();
    for (int y0 = 0; y0 < job.height; y0 += k) {
        const int rows = std::min(k, job.height - y0);
        for (int r = 0; r < rows; ++r) {
            const std::size_t y = static_cast<std::size_t>(y0 + r);
            unsigned char* o = job.out != nullptr
                                   ? job.out + y * static_cast<std::size_t>(job.outStride)
                                   : nullptr;
            if (job.overlay != nullptr && o != nullptr)
                job.overlay->prefetchRows(y0 + r, y0 + r + 1);
            kernels.addRowToSums(job.src + y * static_cast<std::size_t>(job.srcStride), o, job.sums,
                                 rowBytes, r == 0);
            overlayRows(job, y0 + r, y0 + r + 1);
        }
        kernels.reduceBand(job.sums, job.width, k, rows,
                           hubArea + static_cast<std::size_t>(y0 / k) * hubRowBytes);
    }
}

void fillHubAndOutput(void* context, unsigned char* hubArea) {
    const auto* job = static_cast<const RowJob*>(context);
    if (job->scale == 1) {
        fillFullSize(*job, hubArea);
    } else if (job->scale == 2) {
        fillHalved(*job, hubArea);
    } else {
        fillShrunk(*job, hubArea);
    }
    pixels::pixelKernels().fenceStreamingStores();
}

void copyRows(const RowJob& job) {
    const std::size_t rowBytes = static_cast<std::size_t>(job.width) * 4;
    for (int y = 0; y < job.height; ++y) {
        std::memcpy(job.out + static_cast<std::size_t>(y) * static_cast<std::size_t>(job.outStride),
                    job.src + static_cast<std::size_t>(y) * static_cast<std::size_t>(job.srcStride),
                    rowBytes);
        overlayRows(job, y, y + 1);
    }
}

std::uint32_t hubSubFlags(const VideoBridge::Impl& impl) {
    return subFlagsFrom(
        [&](int index) {
            return impl.params[static_cast<size_t>(index)].load(std::memory_order_relaxed);
        },
        kHubSubFlagBits);
}

IVideoFrame* inputFrame(IREAPERVideoProcessor* processor, int first, int second) {
    IVideoFrame* frame = processor->renderInputVideoFrame(first, kFourccRGBA);
    if (frame == nullptr) frame = processor->renderInputVideoFrame(second, kFourccRGBA);
    return frame;
}

}  // namespace

IVideoFrame* VideoBridge::staticVideoFrame(IREAPERVideoProcessor* processor, const double*, int,
                                           double projectTime, double, int) {
    CallbackRegistry& registry = callbackRegistry();
    CallbackRegistry::Entry inFlight(&registry);
    if (processor == nullptr) return nullptr;
    std::shared_ptr<Impl> impl;
    std::uint64_t generation = 0;
    try {
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto found = registry.entries.find(processor);
        if (found == registry.entries.end()) return nullptr;
        impl = found->second.state.lock();
        generation = found->second.generation;
    } catch (...) {
        return nullptr;
    }
    if (!impl) return nullptr;
    if (generation == impl->generation.load(std::memory_order_acquire)) {
        return impl->processVideoFrame(processor, projectTime);
    }
    // A close came in between: hand back the picture untouched if there is one.
    impl->late.fetch_add(1, std::memory_order_relaxed);
    try {
        if (IVideoFrame* frame = inputFrame(processor, 0, -1)) {
            impl->passthrough.fetch_add(1, std::memory_order_relaxed);
            return frame;
        }
    } catch (...) {
    }
    impl->lateFailures.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

IVideoFrame* VideoBridge::onVideoFrame(IREAPERVideoProcessor* processor, double projectTime) {
    const std::shared_ptr<Impl> impl = impl_;
    return impl ? impl->processVideoFrame(processor, projectTime) : nullptr;
}

namespace {

// Why a frame went back before its output copy (counted in countFrame).
enum class FrameStop { None, NoInput, Invalid, Oversize, NoOutput };

// One frame on its way through the stages (video thread, frameLock held).
struct FrameRun {
    IREAPERVideoProcessor* proc = nullptr;
    double t = 0.0;
    VideoFrameOwner input;
    int width = 0;
    int height = 0;
    int hubWidth = 0;
    int hubHeight = 0;
    RowJob job{};
    IVideoFrame* out = nullptr;  // the new frame, given back to the host on failure
    // What the frame came to, counted once when it ends (countFrame).
    FrameStop stop = FrameStop::None;
    bool hubDropped = false;
    bool threw = false;

    void giveBackOutput() {
        if (out == nullptr) return;
        try {
            out->Release();
        } catch (...) {
        }
        out = nullptr;
    }
};

// Every counter of a frame's outcome, in one place: a frame taken in, why it
// went back early, a hub copy that was dropped, an exception.
void countFrame(VideoBridge::Impl& impl, const FrameRun& run) noexcept {
    impl.framesOut.fetch_add(1, std::memory_order_relaxed);
    Counter* stopped = nullptr;
    switch (run.stop) {
        case FrameStop::None:
            break;
        case FrameStop::NoInput:
            stopped = &impl.nullFrames;
            break;
        case FrameStop::Invalid:
            stopped = &impl.invalidFrames;
            break;
        case FrameStop::Oversize:
            stopped = &impl.oversizeFrames;
            break;
        case FrameStop::NoOutput:
            stopped = &impl.outputFailures;
            break;
    }
    if (stopped != nullptr) stopped->fetch_add(1, std::memory_order_relaxed);
    if (run.hubDropped) impl.drops.fetch_add(1, std::memory_order_relaxed);
    if (run.threw) impl.exceptions.fetch_add(1, std::memory_order_relaxed);
}

// The host's picture, checked: 'RGBA', within the plug-in's limits, rows that
// hold the width.
FrameStop takeInput(VideoBridge::Impl& impl, FrameRun& run) {
    IVideoFrame* raw = inputFrame(run.proc, -1, 0);
    if (raw == nullptr) return FrameStop::NoInput;
    run.input = VideoFrameOwner(raw, &impl.counters);
    run.width = raw->get_w();
    run.height = raw->get_h();
    if (run.width < 1 || run.height < 1 || raw->get_fmt() != kFourccRGBA) {
        return FrameStop::Invalid;  // the owner releases the input
    }
    if (run.width > kMaxPluginFrameWidth || run.height > kMaxPluginFrameHeight) {
        return FrameStop::Oversize;
    }
    const unsigned char* pixels = reinterpret_cast<const unsigned char*>(raw->get_bits());
    const int stride = raw->get_rowspan();
    if (pixels == nullptr || stride < 1 || static_cast<long long>(run.width) * 4 > stride) {
        return FrameStop::Invalid;
    }
    run.job = RowJob{pixels, stride, run.width, run.height, nullptr, 0, 1, nullptr};
    return FrameStop::None;
}

// The hub's settings for this frame, and the shrink that fits a large
// picture into the hub's frame area (the companion's overlay is then made
// for the shrunk picture).
void prepareHub(VideoBridge::Impl& impl, FrameRun& run) {
    impl.hub.setFrameParams(
        fontPxFromValue(impl.params[kParamFontSize].load(std::memory_order_relaxed)),
        hubSubFlags(impl),
        fontPxFromValue(impl.params[kParamNextSubSize].load(std::memory_order_relaxed)));
    impl.hubScale = hub::frameScaleFor(run.width, run.height);
    run.hubWidth = (run.width + impl.hubScale - 1) / impl.hubScale;
    run.hubHeight = (run.height + impl.hubScale - 1) / impl.hubScale;
    const std::size_t sumCount = static_cast<std::size_t>(run.width) * 4;
    if (impl.hubScale > 2 && impl.hubShrinkSums.size() < sumCount) {
        impl.hubShrinkSums.resize(sumCount);
    }
    run.job.scale = impl.hubScale;
    run.job.sums = impl.hubShrinkSums.data();
}

// The swizzled copy for the companion, alone or fused with the output copy
// when run.job has an output.
bool publishHub(VideoBridge::Impl& impl, FrameRun& run) {
    if (impl.hubOpen &&
        !impl.hub.publishFilled(run.hubWidth, run.hubHeight, run.t, &fillHubAndOutput, &run.job)) {
        run.hubDropped = true;
        return false;
    }
    return impl.hubOpen;
}

// A live companion with "Subtitle screen" on the plug-in's window: subtitles
// belong to the companion's window alone.
bool companionShowsSubtitles(VideoBridge::Impl& impl, bool companion) {
    return companion && subtitleScreenChoice(impl.params[kParamSubtitleScreen].load(
                            std::memory_order_relaxed)) == kScreenPluginWindow;
}

FrameStop takeOutput(FrameRun& run) {
    run.out = run.proc->newVideoFrame(run.width, run.height, kFourccRGBA);
    unsigned char* outPixels =
        run.out != nullptr ? reinterpret_cast<unsigned char*>(run.out->get_bits()) : nullptr;
    const int outStride = run.out != nullptr ? run.out->get_rowspan() : 0;
    if (run.out == nullptr || outPixels == nullptr ||
        static_cast<long long>(run.width) * 4 > outStride || run.out->get_w() != run.width ||
        run.out->get_h() != run.height) {
        run.giveBackOutput();
        return FrameStop::NoOutput;
    }
    run.job.out = outPixels;
    run.job.outStride = outStride;
    return FrameStop::None;
}

// The output copy with this frame's subtitles, fused with the hub's copy
// where the overlay allows it; the input goes back to the host.
IVideoFrame* copyAndBlend(VideoBridge::Impl& impl, FrameRun& run, bool companion) {
    using Composite = VideoBridge::Impl::Composite;
    const Composite drawn = impl.prepareComposite(run.width, run.height, run.t, companion);
    // An overlay enlarged only as it is blended costs too much to do while
    // the hub's frame is half written: it goes over the output after.
    const bool overCopy = impl.frameOverlay.active() && !impl.frameOverlay.enlargesWhileBlending();
    if (overCopy) run.job.overlay = &impl.frameOverlay;
    // A publish that fails after filling is copied again from the input,
    // subtitles and all: the same bytes.
    if (!publishHub(impl, run)) copyRows(run.job);
    unsigned char* outPixels = run.job.out;
    if (impl.frameOverlay.active() && !overCopy) {
        impl.frameOverlay.blendRows(outPixels, run.job.outStride, 0, run.height);
    }
    impl.noteComposite(drawn, outPixels, run.width, run.height, run.job.outStride, run.job.src,
                       run.job.srcStride, run.t);
    run.input.reset();
    IVideoFrame* answer = run.out;
    run.out = nullptr;
    return answer;
}

}  // namespace

IVideoFrame* VideoBridge::Impl::processVideoFrame(IREAPERVideoProcessor* proc, double t) {
    VideoCallbackGate::Lease lease;
    if (!gate.tryAcquire(lease)) return nullptr;
    if (proc == nullptr) return nullptr;
    FrameRun run;
    run.proc = proc;
    run.t = t;
    struct Tally {
        VideoBridge::Impl& impl;
        const FrameRun& run;
        ~Tally() { countFrame(impl, run); }
    } tally{*this, run};
    try {
        std::lock_guard<std::mutex> lock(frameLock);
        if ((run.stop = takeInput(*this, run)) != FrameStop::None) return nullptr;
        prepareHub(*this, run);
        const bool companion = companionPresent();
        if (companion) companionSeenAlive = true;
        if (companionShowsSubtitles(*this, companion)) {
            publishHub(*this, run);
            return run.input.release();
        }
        pollOverlay();
        if ((run.stop = takeOutput(run)) != FrameStop::None) {
            publishHub(*this, run);
            return run.input.release();
        }
        return copyAndBlend(*this, run, companion);
    } catch (...) {
        run.giveBackOutput();
        run.input.reset();
        run.threw = true;
        return nullptr;
    }
}
