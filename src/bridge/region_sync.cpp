// The project's regions on the bridge's side (UI thread): the region cues a
// frame may draw, polled from the project, and the conversion of the subtitle
// file's cues into regions, fed by the conversion's own loader.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logs.h"
#include "bridge/video_bridge.h"
#include "bridge/video_bridge_impl.h"
#include "regions/cue_regions.h"
#include "regions/region_cues.h"

void VideoBridge::pollRegions() {
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl) return;
    try {
        const auto now = static_cast<std::int64_t>(bridgeNowMs());
        {
            std::lock_guard<std::mutex> lock(impl->regionLock);
            // Unsigned: a clock that went backwards counts as long ago.
            if (impl->lastRegionPollMs != 0 &&
                static_cast<std::uint64_t>(now - impl->lastRegionPollMs) <
                    static_cast<std::uint64_t>(kRegionPollIntervalMs)) {
                return;
            }
            impl->lastRegionPollMs = now;
        }
        // Indexed here, on the UI thread, so that frames only look it up.
        auto cues = std::make_shared<const IndexedCueList>(subtitleRegionCues());
        std::lock_guard<std::mutex> lock(impl->regionLock);
        impl->regionCues = std::move(cues);
    } catch (...) {
    }
}

void VideoBridge::syncCueRegions() {
    const std::shared_ptr<Impl> impl = impl_;
    if (!impl) return;
    try {
        static const std::vector<SubtitleCue> kNoCues;
        static bool companionLogged = false;
        const bool convert = getParam(kParamConvertToRegions) >= kSwitchOn;
        if (!convert && impl->ledger.entries.empty() && impl->ledger.signature.empty()) return;
        if (convert != impl->lastConvertFlag) {
            impl->lastConvertFlag = convert;
            impl->lastConvertMs = 0;  // a change of the setting acts at once
        }
        const std::uint64_t now = bridgeNowMs();
        if (impl->lastConvertMs != 0 &&
            now - impl->lastConvertMs < static_cast<std::uint64_t>(kRegionPollIntervalMs)) {
            return;
        }
        impl->lastConvertMs = now;

        std::string path;
        const std::vector<SubtitleCue>* cues = nullptr;
        if (convert) {
            if (impl->companionAliveForUi()) {
                if (!companionLogged) {
                    companionLogged = true;
                    capLog("[cueregions] расширение живо — конвертацию делает оно");
                }
                return;
            }
            {
                std::lock_guard<std::mutex> lock(impl->pathLock);
                path = impl->publishedPath;
            }
            if (path.empty()) {
                std::lock_guard<std::mutex> lock(impl->frameLock);
                path = impl->drawPath;
            }
            if (!path.empty()) {
                // A bounded wait for the loader's look, never for a read as such.
                impl->conversionLoader.request(path);
                impl->conversionLoader.writeDeferredLog();
                impl->conversionLoader.checkNow(bridgeParseWaitMs());
                const LoadedCues* loaded = impl->conversionLoader.take(0);
                // Not read yet: an empty list would remove the regions made.
                if (loaded == nullptr || loaded->path != path) return;
                if (!loaded->cues.empty()) cues = &loaded->cues;
            }
        }
        const CueTimeMapping identity = [](double in, double& out) {
            out = in;
            return true;
        };
        syncCueRegionsToProject(path, cues != nullptr ? *cues : kNoCues, identity, convert,
                                impl->ledger);
    } catch (...) {
    }
}

std::vector<SubtitleCue> VideoBridge::regionCuesSnapshot() const {
    if (!impl_) return {};
    try {
        std::lock_guard<std::mutex> lock(impl_->regionLock);
        return impl_->regionCues ? impl_->regionCues->cues : std::vector<SubtitleCue>{};
    } catch (...) {
        return {};
    }
}
