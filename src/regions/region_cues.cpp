/*
 * Presents the project's regions as subtitle cues, sorted by start time. subtitleRegionCues reads
 * the host at most once per poll interval and otherwise builds its result from a process-wide
 * cache of usable regions. The cache holds plain copies, so callers get their own cue list and no
 * host pointers. clampRegionSpans is independent of the cache and only cuts given spans to a time
 * window.
 */
#include "regions/region_cues.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "regions/region_api.h"
#include "subtitles/file_cache.h"

namespace {

struct RegionItem {
    double start;
    double end;
    std::string name;
};

struct ItemCache {
    std::vector<RegionItem> items;
    // Far enough below zero that, even with a clock starting at 0, the first difference is 1000000
    // ms.
    long long lastMs = -1000000;
};

ItemCache& itemCache() {
    static ItemCache cache;
    return cache;
}

constexpr std::size_t kNameBuffer = 4096;

// Must run only after ensureRegionApi has returned true, because the function pointers are called
// without a null test. The time is stored first, so a read that throws is not repeated before the
// next interval.
void refresh(ItemCache& cache, long long now) {
    cache.lastMs = now;
    cache.items.clear();
    const RegionReadApi& api = regionReadApi();
    if (api.useEnum) {
        for (int index = 0; index < kMaxListedRegions; ++index) {
            bool isRegion = false;
            double pos = 0, end = 0;
            const char* name = nullptr;
            int number = 0, color = 0;
            if (api.enumMarkers(nullptr, index, &isRegion, &pos, &end, &name, &number, &color) < 1)
                break;
            // Cues need a text and a positive length, so plain markers, unnamed regions and empty
            // spans are left out.
            if (isRegion && name != nullptr && name[0] != '\0' && end > pos)
                cache.items.push_back({pos, end, name});
        }
        return;
    }
    const int count = api.getNum(nullptr);
    // The extra byte stays zero behind a name that fills all 4096.
    std::vector<char> buffer(kNameBuffer + 1);
    for (int index = 0; index < count; ++index) {
        ProjectMarker* marker = api.getRegion(nullptr, index, nullptr);
        if (marker == nullptr) continue;
        // The host returns this flag as a double, hence the threshold; the negated test also skips
        // NaN.
        if (!(api.getValue(nullptr, marker, "B_ISREGION") >= 0.5)) continue;
        const double start = api.getValue(nullptr, marker, "D_STARTPOS");
        const double end = api.getValue(nullptr, marker, "D_ENDPOS");
        if (!(end > start)) continue;
        // Cleared for each region, so the remains of a longer earlier name cannot end up in this
        // one.
        std::fill(buffer.begin(), buffer.end(), '\0');
        if (!api.getString(nullptr, marker, "P_NAME", buffer.data(), false)) continue;
        const std::string name(buffer.data(), strnlen(buffer.data(), kNameBuffer));
        if (name.empty()) continue;
        cache.items.push_back({start, end, name});
    }
}

}  // namespace

std::vector<SubtitleCue> subtitleRegionCues() {
    std::vector<SubtitleCue> cues;
    try {
        ItemCache& cache = itemCache();
        if (ensureRegionApi()) {
            const long long now = nowMs();
            if (now - cache.lastMs >= kRegionPollIntervalMs) refresh(cache, now);
        }
        cues.reserve(cache.items.size());
        for (std::size_t i = 0; i < cache.items.size(); ++i) {
            const RegionItem& item = cache.items[i];
            if (!(item.end > item.start) || item.name.empty()) continue;
            SubtitleCue cue;
            cue.start = item.start;
            cue.end = item.end;
            cue.text = item.name;
            // The index is the position in host order, assigned before sorting, so it can differ
            // from the cue's place in the result.
            cue.index = i;
            cues.push_back(std::move(cue));
        }
        // A stable sort keeps regions with equal starts in host order, so the result does not
        // change between calls on the same cache.
        std::stable_sort(cues.begin(), cues.end(), [](const SubtitleCue& a, const SubtitleCue& b) {
            return a.start < b.start;
        });
    } catch (...) {
        cues.clear();
    }
    return cues;
}

// Returns the parts of the spans inside the window, in input order. For the window 4..10 a span
// 2..5 becomes 4..5, while 1..4 only touches the edge and is dropped. An empty, reversed or NaN
// window gives no spans.
std::vector<SubtitleRegionSpan> clampRegionSpans(const std::vector<SubtitleRegionSpan>& spans,
                                                 double from, double to) {
    std::vector<SubtitleRegionSpan> out;
    if (!(to > from)) return out;
    try {
        for (const SubtitleRegionSpan& s : spans) {
            if (s.end <= from || s.start >= to) continue;
            SubtitleRegionSpan cut{std::max(s.start, from), std::min(s.end, to)};
            // Catches what the overlap test lets through: a reversed span such as 8..6, or one
            // with a NaN end.
            if (cut.end > cut.start) out.push_back(cut);
        }
    } catch (...) {
        out.clear();
    }
    return out;
}

std::vector<SubtitleRegionSpan> subtitleRegionSpans(double, double) {
    return {};
}

std::vector<SubtitleRegionSpan> subtitleRegionsAt(double) {
    return {};
}

std::vector<SubtitleRegionSpan> subtitleRegionsAfter(double, double* nextStart) {
    // Written although the list is empty, so a caller that passes a pointer does not read an old
    // value; null is allowed.
    if (nextStart != nullptr) *nextStart = -1.0;
    return {};
}
