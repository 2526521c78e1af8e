/*
 * Looks up REAPER's region and colour functions by name, lists the project's markers and regions,
 * and converts colours between RGB and the host's form. Region readers go through ensureRegionApi,
 * which settles once on the indexed functions or on EnumProjectMarkers3, while colour lookups are
 * repeated until both functions are found. Results are kept in the unlocked globals below.
 */
#include "regions/region_api.h"

#include <algorithm>

#include "base/host_api.h"
#include "base/logs.h"

namespace {

RegionReadApi g_read;
// Separate from g_read.enumMarkers, which stays null when the indexed set is complete; listing
// needs this function in either case.
reaper::EnumProjectMarkers3Fn g_listEnum = nullptr;
reaper::ColorToNativeFn g_toNative = nullptr;
reaper::ColorFromNativeFn g_fromNative = nullptr;
bool g_colorWarned = false;

}  // namespace

// Does no lookup itself: the pointers are null until ensureRegionApi has run.
const RegionReadApi& regionReadApi() {
    return g_read;
}

bool ensureRegionApi() {
    if (g_read.tried) return g_read.ready;
    g_read.tried = true;
    try {
        if (g_getFunc == nullptr) return false;
        g_read.getNum = hostFunction<reaper::GetNumRegionsOrMarkersFn>("GetNumRegionsOrMarkers");
        g_read.getRegion = hostFunction<reaper::GetRegionOrMarkerFn>("GetRegionOrMarker");
        g_read.getValue =
            hostFunction<reaper::GetRegionOrMarkerInfoValueFn>("GetRegionOrMarkerInfo_Value");
        g_read.getString = hostFunction<reaper::GetSetRegionOrMarkerInfoStringFn>(
            "GetSetRegionOrMarkerInfo_String");
        // The indexed set counts only when all four are present. Otherwise useEnum decides, and
        // some of these pointers may be set all the same, so readers must go by useEnum and not by
        // a single pointer.
        if (g_read.getNum && g_read.getRegion && g_read.getValue && g_read.getString) {
            g_read.ready = true;
            diagLog("[regions] api ok=%d newset=%d enum3=%d", 1, 1, 0);
            return true;
        }
        g_read.enumMarkers = hostFunction<reaper::EnumProjectMarkers3Fn>("EnumProjectMarkers3");
        g_read.useEnum = g_read.enumMarkers != nullptr;
        g_read.ready = g_read.useEnum;
        diagLog("[regions] api ok=%d newset=%d enum3=%d", g_read.ready ? 1 : 0,
                g_read.getNum && g_read.getRegion ? 1 : 0, g_read.useEnum ? 1 : 0);
        return g_read.ready;
    } catch (...) {
        g_read.ready = false;
        return false;
    }
}

std::vector<RegionEntry> regionEntries() {
    return regionEntriesUpTo(kMaxListedRegions);
}

std::vector<RegionEntry> regionEntriesUpTo(int maxEntries) {
    std::vector<RegionEntry> list;
    if (!ensureRegionApi()) return list;
    try {
        // Tried again on each call while still null, unlike the readiness decision.
        if (g_listEnum == nullptr && g_getFunc != nullptr) {
            g_listEnum = hostFunction<reaper::EnumProjectMarkers3Fn>("EnumProjectMarkers3");
        }
        if (g_listEnum == nullptr) {
            diagLog("[regions] EnumProjectMarkers3 недоступен: удаление регионов невозможно");
            return list;
        }
        // The bound counts markers and regions together, so many markers leave less room for
        // regions. Zero or less gives an empty list.
        for (int index = 0; index < maxEntries; ++index) {
            bool isRegion = false;
            double pos = 0, end = 0;
            const char* name = nullptr;
            int number = 0, color = 0;
            if (g_listEnum(nullptr, index, &isRegion, &pos, &end, &name, &number, &color) <= 0)
                break;
            RegionEntry e;
            e.number = number;
            e.isRegion = isRegion;
            e.start = pos;
            e.end = end;
            // Copied at once into the entry, so the list does not depend on the host's string; a
            // null name stays empty.
            if (name != nullptr) e.name = name;
            e.color = color;
            list.push_back(std::move(e));
        }
    } catch (...) {
        // A failure gives no entries rather than a partial list.
        list.clear();
    }
    return list;
}

void ensureColorApi() {
    // Returns without a warning while the host lookup is missing, so a later call can still
    // succeed.
    if ((g_toNative != nullptr && g_fromNative != nullptr) || g_getFunc == nullptr) return;
    try {
        if (g_toNative == nullptr)
            g_toNative = hostFunction<reaper::ColorToNativeFn>("ColorToNative");
        if (g_fromNative == nullptr)
            g_fromNative = hostFunction<reaper::ColorFromNativeFn>("ColorFromNative");
        if ((g_toNative == nullptr || g_fromNative == nullptr) && !g_colorWarned) {
            g_colorWarned = true;
            diagLog("[regcolors] ColorToNative=%d ColorFromNative=%d — цвета регионов недоступны",
                    g_toNative ? 1 : 0, g_fromNative ? 1 : 0);
        }
    } catch (...) {
    }
}

int rgbToHostColor(unsigned char r, unsigned char g, unsigned char b) {
    ensureColorApi();
    if (g_toNative == nullptr) return 0;
    try {
        // The flag keeps even black apart from 0, the answer for unavailable colours.
        return g_toNative(r, g, b) | kHostColorFlag;
    } catch (...) {
        return 0;
    }
}

bool hostColorToRgb(int color, unsigned char& r, unsigned char& g, unsigned char& b) {
    const int native = color & 0xFFFFFF;
    // The flag is masked off first, so 0x1000000 counts as no colour, just like 0.
    if (native == 0) return false;
    ensureColorApi();
    if (g_fromNative == nullptr) return false;
    try {
        int rr = 0, gg = 0, bb = 0;
        g_fromNative(native, &rr, &gg, &bb);
        // Clamped before narrowing: 256 would otherwise wrap to 0.
        r = static_cast<unsigned char>(std::clamp(rr, 0, 255));
        g = static_cast<unsigned char>(std::clamp(gg, 0, 255));
        b = static_cast<unsigned char>(std::clamp(bb, 0, 255));
        return true;
    } catch (...) {
        return false;
    }
}
