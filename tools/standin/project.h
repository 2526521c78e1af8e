#pragma once
// The stand-in's project: one in-memory list of markers and regions behind
// REAPER's project functions (looked up by name through the stand-in host).
// Each function can be left out to test the plug-in's fallbacks.
//
// Threads: REAPER calls these on its main thread only; the list is guarded
// anyway so tests may look at it from anywhere.

#include <mutex>
#include <string>
#include <vector>

namespace standin {

struct StandInMarker {
    int number = 0;  // as REAPER shows it: markers and regions are numbered apart
    bool isRegion = false;
    double start = 0.0;
    double end = 0.0;
    std::string name;
    int color = 0;
};

class StandInProject {
public:
    static StandInProject& instance();

    struct Offer {
        bool indexed = true;       // GetNumRegionsOrMarkers and its three companions
        bool getSetString = true;  // GetSetRegionOrMarkerInfo_String alone
        bool enumeration = true;   // EnumProjectMarkers3
        bool colors = true;        // ColorToNative, ColorFromNative
        bool editing = true;       // AddProjectMarker2, DeleteProjectMarker, SetProjectMarker4
    };
    // Registers the offered functions with the stand-in host (and removes the others).
    void install(const Offer& offer);
    void install() { install(Offer{}); }

    void clear();
    int addRegion(double start, double end, const std::string& name, int color = 0);
    int addMarker(double position, const std::string& name, int color = 0);
    std::vector<StandInMarker> list() const;
    // Calls of the editing functions, to see whether the plug-in changed anything.
    int edits() const;

    // Assumed: REAPER on Linux packs colours as r | g << 8 | b << 16.
    static int nativeColor(int r, int g, int b) {
        return (r & 0xff) | (g & 0xff) << 8 | (b & 0xff) << 16;
    }

private:
    friend struct ProjectFunctions;
    int addLocked(bool isRegion, double start, double end, const std::string& name, int color,
                  int wantNumber);
    mutable std::mutex mutex_;
    std::vector<StandInMarker> markers_;  // kept in REAPER's order: by position, then as added
    int edits_ = 0;
};

}  // namespace standin
