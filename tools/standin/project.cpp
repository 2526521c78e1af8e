/*
 * Plays the host's side of the project marker API on one list in memory. install registers the
 * functions of ProjectFunctions under REAPER's names, and calls through them read or change the
 * list that the single StandInProject holds. The list is kept sorted by start: addLocked inserts
 * at the right place and setMarker4 sorts again after a change. Functions that use the list lock
 * mutex_ themselves, except addLocked and byHandle, which need the caller to hold it already.
 */
#include "standin/project.h"

#include <algorithm>
#include <cstring>

#include "host/reaper_api.h"
#include "standin/standin_host.h"

namespace standin {

// The members are static so that their addresses are plain function pointers, which install can
// register. The ReaProject argument is ignored throughout, as there is only one project.
struct ProjectFunctions {
    static StandInProject& p() { return StandInProject::instance(); }

    // Returns the index to ask for next, or 0 past the end, so a caller can feed the result back
    // in: with two entries the results are 1, 2, 0. Any output pointer may be null.
    static int enumMarkers(ReaProject*, int index, bool* isRegion, double* pos, double* regionEnd,
                           const char** name, int* number, int* color) {
        std::lock_guard<std::mutex> lock(p().mutex_);
        if (index < 0 || index >= static_cast<int>(p().markers_.size())) return 0;
        const StandInMarker& m = p().markers_[static_cast<std::size_t>(index)];
        if (isRegion) *isRegion = m.isRegion;
        if (pos) *pos = m.start;
        if (regionEnd) *regionEnd = m.end;
        // Per the host's contract: the name stays readable right after the call.
        if (name) *name = m.name.c_str();
        if (number) *number = m.number;
        if (color) *color = m.color;
        return index + 1;
    }
    static int getNum(ReaProject*) {
        std::lock_guard<std::mutex> lock(p().mutex_);
        return static_cast<int>(p().markers_.size());
    }
    // Handles are index + 1; assumed valid until the list changes, as REAPER's are.
    static ProjectMarker* getRegion(ReaProject*, int index, const char*) {
        std::lock_guard<std::mutex> lock(p().mutex_);
        if (index < 0 || index >= static_cast<int>(p().markers_.size())) return nullptr;
        // Adding 1 keeps the first entry's handle from being null, which means that there is no
        // such entry.
        return reinterpret_cast<ProjectMarker*>(static_cast<std::intptr_t>(index) + 1);
    }
    // Undoes the shift: handle 3 is index 2, and a null handle becomes -1 and is refused. The
    // handle is a position, so after an insertion or removal it can name another entry. The
    // returned pointer may be used only while the lock is held.
    static const StandInMarker* byHandle(ProjectMarker* handle) {
        const auto index = reinterpret_cast<std::intptr_t>(handle) - 1;
        if (index < 0 || index >= static_cast<std::intptr_t>(p().markers_.size())) return nullptr;
        return &p().markers_[static_cast<std::size_t>(index)];
    }
    // An unknown key or a bad handle gives 0.0, which a caller cannot tell from a real value of 0.
    static double getValue(ReaProject*, ProjectMarker* handle, const char* key) {
        std::lock_guard<std::mutex> lock(p().mutex_);
        const StandInMarker* m = byHandle(handle);
        if (m == nullptr || key == nullptr) return 0.0;
        if (std::strcmp(key, "B_ISREGION") == 0) return m->isRegion ? 1.0 : 0.0;
        if (std::strcmp(key, "D_STARTPOS") == 0) return m->start;
        if (std::strcmp(key, "D_ENDPOS") == 0) return m->end;
        return 0.0;
    }
    // Only reading P_NAME works; a request to set a string returns false and changes nothing.
    static bool getSetString(ReaProject*, ProjectMarker* handle, const char* key, char* buffer,
                             bool set) {
        std::lock_guard<std::mutex> lock(p().mutex_);
        const StandInMarker* m = byHandle(handle);
        if (m == nullptr || key == nullptr || buffer == nullptr || set ||
            std::strcmp(key, "P_NAME") != 0)
            return false;
        // Assumed: REAPER writes at most 4096 bytes and a terminator.
        const std::size_t n = std::min<std::size_t>(m->name.size(), 4096);
        std::memcpy(buffer, m->name.data(), n);
        buffer[n] = '\0';
        return true;
    }
    static int toNative(int r, int g, int b) { return StandInProject::nativeColor(r, g, b); }
    // Red is the lowest byte: 0x030201 gives red 1, green 2, blue 3. Bits above the low 24 are
    // ignored.
    static void fromNative(int color, int* r, int* g, int* b) {
        if (r) *r = color & 0xff;
        if (g) *g = (color >> 8) & 0xff;
        if (b) *b = (color >> 16) & 0xff;
    }
    // Returns the number given to the entry, which can differ from wantIndex if that one is taken.
    // A plain marker ignores the end argument and stores its position as both start and end.
    static int addMarker2(ReaProject*, bool isRegion, double pos, double end, const char* name,
                          int wantIndex, int color) {
        std::lock_guard<std::mutex> lock(p().mutex_);
        ++p().edits_;
        return p().addLocked(isRegion, pos, isRegion ? end : pos, name ? name : "", color,
                             wantIndex);
    }
    // Matches the kind as well as the number, because marker 1 and region 1 can exist side by
    // side. The edit is counted even if nothing matches.
    static bool deleteMarker(ReaProject*, int number, bool isRegion) {
        std::lock_guard<std::mutex> lock(p().mutex_);
        ++p().edits_;
        auto& ms = p().markers_;
        const auto it = std::find_if(ms.begin(), ms.end(), [&](const StandInMarker& m) {
            return m.number == number && m.isRegion == isRegion;
        });
        if (it == ms.end()) return false;
        ms.erase(it);
        return true;
    }
    static bool setMarker4(ReaProject*, int number, bool isRegion, double pos, double end,
                           const char* name, int color, int) {
        std::lock_guard<std::mutex> lock(p().mutex_);
        ++p().edits_;
        for (StandInMarker& m : p().markers_) {
            if (m.number != number || m.isRegion != isRegion) continue;
            m.start = pos;
            m.end = isRegion ? end : pos;
            // A null name keeps the old one, while an empty string clears it.
            if (name != nullptr) m.name = name;
            m.color = color;
            // The sort moves elements, so m may refer to another entry afterwards; the function
            // returns at once and uses neither m nor the loop again. Being stable, it keeps
            // entries with equal starts in their order.
            std::stable_sort(
                p().markers_.begin(), p().markers_.end(),
                [](const StandInMarker& a, const StandInMarker& b) { return a.start < b.start; });
            return true;
        }
        return false;
    }
};

StandInProject& StandInProject::instance() {
    static StandInProject project;
    return project;
}

// May be called again with another offer: a function that is not offered is removed, so nothing
// stays registered from an earlier call. This lets the plug-in be run against hosts that lack
// parts of the API.
void StandInProject::install(const Offer& offer) {
    StandInHost& host = StandInHost::instance();
    auto offerIf = [&host](bool on, const char* name, void* fn) {
        if (on) {
            host.setFunction(name, fn);
        } else {
            host.removeFunction(name);
        }
    };
    offerIf(offer.indexed, "GetNumRegionsOrMarkers",
            reinterpret_cast<void*>(&ProjectFunctions::getNum));
    offerIf(offer.indexed, "GetRegionOrMarker",
            reinterpret_cast<void*>(&ProjectFunctions::getRegion));
    offerIf(offer.indexed, "GetRegionOrMarkerInfo_Value",
            reinterpret_cast<void*>(&ProjectFunctions::getValue));
    offerIf(offer.indexed && offer.getSetString, "GetSetRegionOrMarkerInfo_String",
            reinterpret_cast<void*>(&ProjectFunctions::getSetString));
    offerIf(offer.enumeration, "EnumProjectMarkers3",
            reinterpret_cast<void*>(&ProjectFunctions::enumMarkers));
    offerIf(offer.colors, "ColorToNative", reinterpret_cast<void*>(&ProjectFunctions::toNative));
    offerIf(offer.colors, "ColorFromNative",
            reinterpret_cast<void*>(&ProjectFunctions::fromNative));
    offerIf(offer.editing, "AddProjectMarker2",
            reinterpret_cast<void*>(&ProjectFunctions::addMarker2));
    offerIf(offer.editing, "DeleteProjectMarker",
            reinterpret_cast<void*>(&ProjectFunctions::deleteMarker));
    offerIf(offer.editing, "SetProjectMarker4",
            reinterpret_cast<void*>(&ProjectFunctions::setMarker4));
}

// Also resets the edit count, but leaves the registered functions in place.
void StandInProject::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    markers_.clear();
    edits_ = 0;
}

int StandInProject::addLocked(bool isRegion, double start, double end, const std::string& name,
                              int color, int wantNumber) {
    // Assumed: REAPER takes the wanted number when it is free, else the lowest free one.
    auto taken = [&](int n) {
        return std::any_of(markers_.begin(), markers_.end(), [&](const StandInMarker& m) {
            return m.isRegion == isRegion && m.number == n;
        });
    };
    // Numbers are unique per kind. With regions 1, 2 and 4 present, a wish for 7 gives 7, while a
    // wish for 4, or -1 for no wish, starts at 1 and ends at 3.
    int number = wantNumber > 0 && !taken(wantNumber) ? wantNumber : 1;
    while (taken(number)) ++number;
    StandInMarker m{number, isRegion, start, end, name, color};
    // upper_bound puts a new entry behind those with the same start, so ties stay in the order
    // they were added.
    const auto at = std::upper_bound(markers_.begin(), markers_.end(), start,
                                     [](double s, const StandInMarker& x) { return s < x.start; });
    markers_.insert(at, m);
    return number;
}

// Fills the list directly and leaves edits_ alone, so that count covers only calls made through
// the API functions.
int StandInProject::addRegion(double start, double end, const std::string& name, int color) {
    std::lock_guard<std::mutex> lock(mutex_);
    return addLocked(true, start, end, name, color, -1);
}

int StandInProject::addMarker(double position, const std::string& name, int color) {
    std::lock_guard<std::mutex> lock(mutex_);
    return addLocked(false, position, position, name, color, -1);
}

// Returns a copy made under the lock, which later edits do not affect.
std::vector<StandInMarker> StandInProject::list() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return markers_;
}

int StandInProject::edits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return edits_;
}

}  // namespace standin
