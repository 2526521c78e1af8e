// One video frame: routing, admission, checks, the hub copy, the companion
// test and the output copy with subtitles. Runs on the host's video thread.

#include <cstring>

#include "bridge/video_bridge_impl.h"
#include "hub/hub_layout.h"
#include "plugin/logs.h"

namespace {

constexpr int kMaxWidth = 1920;
constexpr int kMaxHeight = 1080;
constexpr std::uint64_t kCompanionWindowMs = 3000;
constexpr float kPluginWindowOnly = 0.25f;

// Host 'RGBA' rows (B, G, R, A) to the hub's R, G, B, A without padding. One
// pass over whole rows; the byte shuffle vectorises.
void swizzleRows(const unsigned char* src, int srcStride, int width, int height,
                 unsigned char* dst) {
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    for (int y = 0; y < height; ++y) {
        const unsigned char* s =
            src + static_cast<std::size_t>(y) * static_cast<std::size_t>(srcStride);
        unsigned char* d = dst + static_cast<std::size_t>(y) * rowBytes;
        for (std::size_t i = 0; i < rowBytes; i += 4) {
            d[i] = s[i + 2];
            d[i + 1] = s[i + 1];
            d[i + 2] = s[i];
            d[i + 3] = s[i + 3];
        }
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
        if (width > kMaxWidth || height > kMaxHeight) {
            oversizeFrames.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }
        const unsigned char* pixels = reinterpret_cast<const unsigned char*>(raw->get_bits());
        const int stride = raw->get_rowspan();
        if (pixels == nullptr || stride < 1 || static_cast<long long>(width) * 4 > stride) {
            invalidFrames.fetch_add(1, std::memory_order_relaxed);
            return nullptr;
        }

        const std::size_t copyBytes =
            static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
        if (frameCopy.size() < copyBytes) frameCopy.resize(copyBytes);
        swizzleRows(pixels, stride, width, height, frameCopy.data());
        if (hubOpen) {
            hub.setFrameParams(
                fontPxFromValue(params[kParamFontSize].load(std::memory_order_relaxed)),
                hubSubFlags(*this),
                fontPxFromValue(params[kParamNextSubSize].load(std::memory_order_relaxed)));
            if (!hub.publish(frameCopy.data(), width, height, t))
                drops.fetch_add(1, std::memory_order_relaxed);
        }

        const bool companion = extensionPresent(bridgeNowMs(), kCompanionWindowMs);
        if (companion &&
            params[kParamSubtitleScreen].load(std::memory_order_relaxed) < kPluginWindowOnly) {
            return input.release();  // subtitles belong to the companion's window alone
        }

        pollOverlay();

        IVideoFrame* out = proc->newVideoFrame(width, height, kFourccRGBA);
        unsigned char* outPixels =
            out != nullptr ? reinterpret_cast<unsigned char*>(out->get_bits()) : nullptr;
        const int outStride = out != nullptr ? out->get_rowspan() : 0;
        if (out == nullptr || outPixels == nullptr ||
            static_cast<long long>(width) * 4 > outStride || out->get_w() != width ||
            out->get_h() != height) {
            outputFailures.fetch_add(1, std::memory_order_relaxed);
            if (out != nullptr) out->Release();
            return input.release();
        }
        const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
        for (int y = 0; y < height; ++y) {
            std::memcpy(
                outPixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(outStride),
                pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride), rowBytes);
        }
        composite(outPixels, width, height, outStride, pixels, stride, t, companion);
        input.reset();
        return out;
    } catch (...) {
        input.reset();
        exceptions.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
}
