// One video frame: routing, admission, checks, the hub copy, the companion
// test and the output copy with subtitles. Runs on the host's video thread.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "bridge/frame_limits.h"
#include "bridge/video_bridge_impl.h"
#include "hub/hub_layout.h"
#include "pixels/kernels.h"
#include "plugin/logs.h"

namespace {

constexpr std::uint64_t kCompanionWindowMs = 3000;
constexpr float kPluginWindowOnly = 0.25f;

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
    static constexpr int kBits[] = {kParamSubtitles, kParamBackdrop, kParamNextSub,
                                    kParamFreezeNext, kParamCountdown};
    std::uint32_t flags = 0;
    for (int bit = 0; bit < 5; ++bit) {
        if (impl.params[static_cast<size_t>(kBits[bit])].load(std::memory_order_relaxed) >=
            kSwitchOn) {
            flags |= 1u << bit;
        }
    }
    return flags;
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

IVideoFrame* VideoBridge::Impl::processVideoFrame(IREAPERVideoProcessor* proc, double t) {
    VideoCallbackGate::Lease lease;
    if (!gate.tryAcquire(lease)) return nullptr;
    if (proc == nullptr) return nullptr;
    VideoFrameOwner input;
    IVideoFrame* out = nullptr;  // the new frame, given back to the host on failure
    try {
        std::lock_guard<std::mutex> lock(frameLock);
        framesOut.fetch_add(1, std::memory_order_relaxed);

        IVideoFrame* raw = inputFrame(proc, -1, 0);
        if (raw == nullptr) {
            nullFrames.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        input = VideoFrameOwner(raw, &counters);
        const int width = raw->get_w();
        const int height = raw->get_h();
        if (width < 1 || height < 1 || raw->get_fmt() != kFourccRGBA) {
            invalidFrames.fetch_add(1, std::memory_order_relaxed);
            return nullptr;  // the owner releases the input
        }
        if (width > kMaxFrameWidth || height > kMaxFrameHeight) {
            oversizeFrames.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        const unsigned char* pixels = reinterpret_cast<const unsigned char*>(raw->get_bits());
        const int stride = raw->get_rowspan();
        if (pixels == nullptr || stride < 1 || static_cast<long long>(width) * 4 > stride) {
            invalidFrames.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }

        hub.setFrameParams(
            fontPxFromValue(params[kParamFontSize].load(std::memory_order_relaxed)),
            hubSubFlags(*this),
            fontPxFromValue(params[kParamNextSubSize].load(std::memory_order_relaxed)));
        // Pictures larger than the hub's frame area reach it shrunk by a whole
        // factor; the companion's overlay is then made for the shrunk picture.
        hubScale = hub::frameScaleFor(width, height);
        const int hubWidth = (width + hubScale - 1) / hubScale;
        const int hubHeight = (height + hubScale - 1) / hubScale;
        const std::size_t sumCount = static_cast<std::size_t>(width) * 4;
        if (hubScale > 2 && hubShrinkSums.size() < sumCount) hubShrinkSums.resize(sumCount);
        RowJob job{pixels, stride, width, height, nullptr, 0, hubScale, hubShrinkSums.data()};
        // The swizzled copy for the companion, alone or fused with the output copy.
        auto publish = [&] {
            if (hubOpen && !hub.publishFilled(hubWidth, hubHeight, t, &fillHubAndOutput, &job)) {
                drops.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            return hubOpen;
        };

        const bool companion = extensionPresent(bridgeNowMs(), kCompanionWindowMs);
        if (companion) companionSeenAlive = true;
        if (companion &&
            params[kParamSubtitleScreen].load(std::memory_order_relaxed) < kPluginWindowOnly) {
            publish();
            return input.release();  // subtitles belong to the companion's window alone
        }

        pollOverlay();

        out = proc->newVideoFrame(width, height, kFourccRGBA);
        unsigned char* outPixels =
            out != nullptr ? reinterpret_cast<unsigned char*>(out->get_bits()) : nullptr;
        const int outStride = out != nullptr ? out->get_rowspan() : 0;
        if (out == nullptr || outPixels == nullptr ||
            static_cast<long long>(width) * 4 > outStride || out->get_w() != width ||
            out->get_h() != height) {
            outputFailures.fetch_add(1, std::memory_order_relaxed);
            if (out != nullptr) out->Release();
            out = nullptr;
            publish();
            return input.release();
        }
        job.out = outPixels;
        job.outStride = outStride;
        const Composite drawn = prepareComposite(width, height, t, companion);
        // An overlay enlarged only as it is blended costs too much to do
        // while the hub's frame is half written: it goes over the output after.
        const bool overCopy = frameOverlay.active() && !frameOverlay.enlargesWhileBlending();
        if (overCopy) job.overlay = &frameOverlay;
        // A publish that fails after filling is copied again from the input,
        // subtitles and all: the same bytes.
        if (!publish()) copyRows(job);
        if (frameOverlay.active() && !overCopy)
            frameOverlay.blendRows(outPixels, outStride, 0, height);
        noteComposite(drawn, outPixels, width, height, outStride, pixels, stride, t);
        input.reset();
        IVideoFrame* answer = out;
        out = nullptr;
        return answer;
    } catch (...) {
        if (out != nullptr) {
            try {
                out->Release();
            } catch (...) {
            }
        }
        input.reset();
        exceptions.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
}
