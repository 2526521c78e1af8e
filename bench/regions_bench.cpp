// One full cue-to-region conversion of a 5000-cue file against a project that
// already holds 5000 regions: each pass deletes the previous set, lists the
// project, compares every new region with the list and makes 5000 regions.
// The project here is a minimal one (constant-time calls), so the time is the
// plug-in's own work per pass.

#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/host_api.h"
#include "regions/cue_regions.h"
#include "standin/standin_host.h"

namespace {

// An entry's place in g_entries is its enumeration index and may change when another entry is
// deleted; number stays with it for life.
struct Entry {
    int number;
    bool isRegion;
    double start, end;
    std::string name;
    int color;
};

std::vector<Entry> g_entries;
// Maps each number to its current position in g_entries, so a delete needs no search. Every change
// to the vector must update both.
std::unordered_map<int, std::size_t> g_byNumber;
// Not reset between runs, so a number is never handed out twice.
int g_nextNumber = 1;

// The name handed out points into the entry's own string, so it holds only until that entry is
// moved or removed. Returning index + 1 keeps success at index 0 distinct from the 0 that means
// past the end.
int enumMarkers(ReaProject*, int index, bool* isRegion, double* pos, double* end, const char** name,
                int* number, int* color) {
    if (index < 0 || static_cast<std::size_t>(index) >= g_entries.size()) return 0;
    const Entry& e = g_entries[static_cast<std::size_t>(index)];
    *isRegion = e.isRegion;
    *pos = e.start;
    *end = e.end;
    *name = e.name.c_str();
    *number = e.number;
    *color = e.color;
    return index + 1;
}
int addMarker(ReaProject*, bool isRegion, double pos, double end, const char* name, int,
              int color) {
    // Must come before the push_back: the size before it is the new entry's position.
    g_byNumber[g_nextNumber] = g_entries.size();
    g_entries.push_back({g_nextNumber, isRegion, pos, end, name, color});
    return g_nextNumber++;
}
bool deleteMarker(ReaProject*, int number, bool) {
    const auto found = g_byNumber.find(number);
    if (found == g_byNumber.end()) return false;
    const std::size_t at = found->second;
    g_byNumber.erase(found);
    // The last entry fills the gap, which keeps deletion constant-time but changes the order:
    // deleting 1 from 1, 2, 3 leaves 3, 2. When the deleted entry is itself last, the move is
    // skipped; otherwise its number would be put back into the map just after being erased.
    if (at + 1 != g_entries.size()) {
        g_entries[at] = std::move(g_entries.back());
        g_byNumber[g_entries[at].number] = at;
    }
    g_entries.pop_back();
    return true;
}
int toNative(int r, int g, int b) {
    // Red sits in the lowest byte: (1, 2, 3) gives 1 + 512 + 196608 = 197121. Components must be 0
    // to 255, or they spill into their neighbours.
    return r | g << 8 | b << 16;
}
void fromNative(int c, int* r, int* g, int* b) {
    *r = c & 0xff;
    *g = (c >> 8) & 0xff;
    *b = (c >> 16) & 0xff;
}
bool setMarker(ReaProject*, int, bool, double, double, const char*, int, int) {
    return true;
}
int getNum(ReaProject*) {
    return static_cast<int>(g_entries.size());
}

void BM_ConvertFiveThousandCues(benchmark::State& state) {
    standin::StandInHost& host = standin::StandInHost::instance();
    // The casts drop the signatures, so the compiler cannot check them against the types the
    // caller uses.
    host.setFunction("EnumProjectMarkers3", reinterpret_cast<void*>(&enumMarkers));
    host.setFunction("AddProjectMarker2", reinterpret_cast<void*>(&addMarker));
    host.setFunction("DeleteProjectMarker", reinterpret_cast<void*>(&deleteMarker));
    host.setFunction("SetProjectMarker4", reinterpret_cast<void*>(&setMarker));
    host.setFunction("ColorToNative", reinterpret_cast<void*>(&toNative));
    host.setFunction("ColorFromNative", reinterpret_cast<void*>(&fromNative));
    host.setFunction("GetNumRegionsOrMarkers", reinterpret_cast<void*>(&getNum));
    installHostApi(&standin::StandInHost::callback);

    // The library may call this function several times, and the globals outlive each call.
    g_entries.clear();
    g_byNumber.clear();
    for (int i = 0; i < 5000; ++i)
        addMarker(nullptr, true, i * 2.0, i * 2.0 + 1.5, ("user " + std::to_string(i)).c_str(), -1,
                  0);
    std::vector<SubtitleCue> cues(5000);
    for (int i = 0; i < 5000; ++i) {
        cues[static_cast<std::size_t>(i)].start = i * 2.0 + 0.5;
        cues[static_cast<std::size_t>(i)].end = i * 2.0 + 1.8;
        cues[static_cast<std::size_t>(i)].text =
            "Реплика номер " + std::to_string(i) + ", вторая часть";
        cues[static_cast<std::size_t>(i)].actor = i % 3 ? "Анна" : "Борис";
    }
    const CueTimeMapping identity = [](double in, double& out) {
        out = in;
        return true;
    };
    // Lives outside the loop so that each pass can find the set made by the one before.
    CueRegionLedger ledger;
    long pass = 0;
    for (auto _ : state) {
        // A new path each pass: a new signature, so the whole set is rebuilt.
        syncCueRegionsToProject("/films/ep" + std::to_string(pass++) + ".srt", cues, identity, true,
                                ledger);
    }
    state.counters["regions"] = static_cast<double>(ledger.entries.size());
    state.counters["project"] = static_cast<double>(g_entries.size());
}

BENCHMARK(BM_ConvertFiveThousandCues)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
