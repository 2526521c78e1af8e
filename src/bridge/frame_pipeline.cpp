// One video frame: routing, admission, checks, the hub copy, the companion
// test and the output copy with subtitles. Runs on the host's video thread.

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "bridge/video_bridge_impl.h"
#include "hub/hub_layout.h"
#include "hub/neon_rows.h"
#include "plugin/logs.h"

namespace {

constexpr int kMaxWidth = 1920;
constexpr int kMaxHeight = 1080;
constexpr std::uint64_t kCompanionWindowMs = 3000;
constexpr float kPluginWindowOnly = 0.25f;

// Host 'RGBA' rows (B, G, R, A) to the hub's R, G, B, A rows without padding,
// optionally copying the host rows to an output frame in the same pass, so the
// picture is read once. The byte shuffle vectorises.
struct RowJob {
    const unsigned char* src;
    int srcStride;
    int width;
    int height;
    unsigned char* out;  // null: no output copy
    int outStride;
};

void swizzleRowScalar(const unsigned char* s, unsigned char* d, std::size_t rowBytes) {
    for (std::size_t i = 0; i < rowBytes; i += 4) {
        d[i] = s[i + 2];
        d[i + 1] = s[i + 1];
        d[i + 2] = s[i];
        d[i + 3] = s[i + 3];
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The hub copy is for another process and is not read back here: streaming
// stores skip reading its lines into the cache first, which a frame-sized
// copy otherwise pays for. Unaligned heads go the scalar way.
__attribute__((target("ssse3"))) void swizzleRowStreaming(const unsigned char* s, unsigned char* d,
                                                          std::size_t rowBytes) {
    std::size_t i = 0;
    while (i < rowBytes && (reinterpret_cast<std::uintptr_t>(d + i) & 15u) != 0) {
        swizzleRowScalar(s + i, d + i, 4);
        i += 4;
    }
    const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    for (; i + 16 <= rowBytes; i += 16) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + i), _mm_shuffle_epi8(px, order));
    }
    if (i < rowBytes) swizzleRowScalar(s + i, d + i, rowBytes - i);
}

bool cpuHasSsse3() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

void swizzleRow(const unsigned char* s, unsigned char* d, std::size_t rowBytes) {
#if defined(__x86_64__) || defined(__i386__)
    if (cpuHasSsse3()) return swizzleRowStreaming(s, d, rowBytes);
#elif defined(__aarch64__)
    if (rowBytes >= 64) return hub::detail::swizzleRowNeon(s, d, rowBytes);
#endif
    swizzleRowScalar(s, d, rowBytes);
}

// Streaming stores are weakly ordered: fence them before the sequence counter
// publishes the frame.
void fenceStreamingStores() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_sfence();
#endif
}

void fillHubAndOutput(void* context, unsigned char* hubArea) {
    const auto* job = static_cast<const RowJob*>(context);
    const std::size_t rowBytes = static_cast<std::size_t>(job->width) * 4;
    for (int y = 0; y < job->height; ++y) {
        const unsigned char* s =
            job->src + static_cast<std::size_t>(y) * static_cast<std::size_t>(job->srcStride);
        swizzleRow(s, hubArea + static_cast<std::size_t>(y) * rowBytes, rowBytes);
        if (job->out != nullptr) {
            // Plain stores: the subtitles are blended into this frame next.
            std::memcpy(
                job->out + static_cast<std::size_t>(y) * static_cast<std::size_t>(job->outStride),
                s, rowBytes);
        }
    }
    fenceStreamingStores();
}

void copyRows(const RowJob& job) {
    const std::size_t rowBytes = static_cast<std::size_t>(job.width) * 4;
    for (int y = 0; y < job.height; ++y) {
        std::memcpy(job.out + static_cast<std::size_t>(y) * static_cast<std::size_t>(job.outStride),
                    job.src + static_cast<std::size_t>(y) * static_cast<std::size_t>(job.srcStride),
                    rowBytes);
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

        hub.setFrameParams(
            fontPxFromValue(params[kParamFontSize].load(std::memory_order_relaxed)),
            hubSubFlags(*this),
            fontPxFromValue(params[kParamNextSubSize].load(std::memory_order_relaxed)));
        RowJob job{pixels, stride, width, height, nullptr, 0};
        // The swizzled copy for the companion, alone or fused with the output copy.
        auto publish = [&] {
            if (hubOpen && !hub.publishFilled(width, height, t, &fillHubAndOutput, &job)) {
                drops.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            return hubOpen;
        };

        const bool companion = extensionPresent(bridgeNowMs(), kCompanionWindowMs);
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
        if (!publish()) copyRows(job);
        composite(outPixels, width, height, outStride, pixels, stride, t, companion);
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
