#include "bridge/video_bridge.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>

#include "bridge/params.h"
#include "hub/hub_layout.h"
#include "hub/hub_writer.h"
#include "plugin/logs.h"

struct VideoBridge::Impl {
    hub::HubWriter hub;
    bool hubOpen = false;
    std::atomic<std::uint64_t> framesOut{0};
    std::array<std::atomic<float>, kParamCount> params{};

    mutable std::mutex pathLock;
    std::string publishedPath;  // guarded by pathLock
};

int fontPxFromValue(float value) {
    float v = value;
    if (!(v >= 0.0f)) v = 0.0f;  // negative or NaN
    if (v > 1.0f) v = 1.0f;
    return 12 + static_cast<int>(52.0f * v + 0.5f);
}

float normalizeParamValue(int index, float value) {
    float v = std::isnan(value) ? 0.0f : value;
    if (v < 0.0f) v = 0.0f;
    if (v > 1.0f) v = 1.0f;
    if (index == kParamSubtitles || index == kParamBackdrop) v = v >= kSwitchOn ? 1.0f : 0.0f;
    return v;
}

VideoBridge::VideoBridge() : impl_(std::make_shared<Impl>()) {
    for (int i = 0; i < kParamCount; ++i) {
        impl_->params[static_cast<size_t>(i)].store(kInitialParams[static_cast<size_t>(i)],
                                                    std::memory_order_relaxed);
    }
    // The companion sees the (empty) path as soon as the plug-in exists.
    impl_->hubOpen = impl_->hub.open(hub::kSegmentName);
    capLog("[build] vst v%s build %d hubLayout=%u", kBuildVersion, kBuildNumber, kHubLayoutVersion);
}

VideoBridge::~VideoBridge() {
    requestClose();
}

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
    return fontPxFromValue(getParam(kParamFontSize));
}

unsigned int VideoBridge::paramSubFlags() const {
    unsigned int flags = 0;
    if (getParam(kParamSubtitles) >= kSwitchOn) flags |= 1u << 0;
    if (getParam(kParamBackdrop) >= kSwitchOn) flags |= 1u << 1;
    if (getParam(kParamNextSub) >= kSwitchOn) flags |= 1u << 2;
    return flags;
}

void VideoBridge::setSubtitlePath(const std::string& path) {
    if (!impl_) return;
    try {
        std::string published;
        {
            std::lock_guard<std::mutex> lock(impl_->pathLock);
            impl_->publishedPath.assign(path, 0, std::min(path.size(), kMaxPersistedPathBytes));
            published = impl_->publishedPath;
        }
        // A path of 1024 bytes is kept and saved but the control block cannot
        // carry it; the companion keeps the previous one.
        if (impl_->hubOpen)
            impl_->hub.publishControl(published.c_str(), published.empty() ? 0u : 1u);
    } catch (...) {
        // Keeps the previous path; the instance stays usable.
    }
}

std::string VideoBridge::subtitlePath() const {
    if (!impl_) return {};
    try {
        std::lock_guard<std::mutex> lock(impl_->pathLock);
        return impl_->publishedPath;
    } catch (...) {
        return {};
    }
}

bool VideoBridge::ensureVideo(AEffect* effect, audioMasterCallback hostCallback) {
    (void)effect;
    (void)hostCallback;
    return false;
}

void VideoBridge::requestClose() {}

std::uint64_t VideoBridge::framesOut() const {
    return impl_ ? impl_->framesOut.load(std::memory_order_relaxed) : 0;
}

std::uint64_t VideoBridge::activeCallbacks() const {
    return 0;
}
