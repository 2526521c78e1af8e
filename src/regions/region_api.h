#pragma once
// The project's markers and regions and their colours, through REAPER's
// functions looked up by name. Everything here runs on REAPER's main thread
// (the dispatcher's idle calls); the resolved functions are process-wide and
// unlocked. Outside REAPER (no host lookup installed, see base/host_api.h)
// the listings are empty, the readiness tests false and colours 0. Region
// readiness is decided once per process, so install the lookup first.

#include <string>
#include <vector>

#include "host/export.h"
#include "host/reaper_api.h"

struct RegionEntry {
    int number = 0;  // as REAPER shows it; what DeleteProjectMarker takes
    bool isRegion = false;
    double start = 0.0;  // seconds, project time
    double end = 0.0;
    std::string name;
    int color = 0;  // 0: default; else a native colour with 0x1000000 set
};

constexpr int kMaxListedRegions = 4096;
constexpr int kHostColorFlag = 0x1000000;

// Every marker and region of the current project, at most 4096, in REAPER's order.
std::vector<RegionEntry> regionEntries();
// The same listing with another bound, for the cue-to-region conversion: it
// makes up to 5000 regions of its own and must find all of them again to
// replace or delete them, whatever else the project holds.
std::vector<RegionEntry> regionEntriesUpTo(int maxEntries);
constexpr int kMaxConversionListing = 65536;
// Whether regions can be read: decided once per process.
bool ensureRegionApi();
void ensureColorApi();
// REAPER's colour for 8-bit components (flag set), or 0 when colours are unavailable.
int rgbToHostColor(unsigned char r, unsigned char g, unsigned char b);
// Components of a REAPER colour; false (nothing written) for the default colour
// or when colours are unavailable.
QM_EXPORT bool hostColorToRgb(int color, unsigned char& r, unsigned char& g, unsigned char& b);

// The functions the readiness test resolved, for reading regions as cues.
struct RegionReadApi {
    bool tried = false;
    bool ready = false;
    bool useEnum = false;  // read with EnumProjectMarkers3 rather than the indexed interface
    reaper::GetNumRegionsOrMarkersFn getNum = nullptr;
    reaper::GetRegionOrMarkerFn getRegion = nullptr;
    reaper::GetRegionOrMarkerInfoValueFn getValue = nullptr;
    reaper::GetSetRegionOrMarkerInfoStringFn getString = nullptr;
    reaper::EnumProjectMarkers3Fn enumMarkers = nullptr;
};
const RegionReadApi& regionReadApi();
