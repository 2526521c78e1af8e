#pragma once
// The subtitle file as project regions: one region per cue, named after the
// cue's text with the speaker in brackets and coloured by speaker, kept in
// step with the file through a ledger of what was written. Runs on REAPER's
// main thread from the idle pass; user regions are never touched, except that
// one with exactly a cue's name and start is taken over instead of duplicated.
// Outside REAPER (no host lookup installed, see base/host_api.h) or without
// the marker functions, the conversion changes nothing and the ledger stays.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/export.h"
#include "regions/region_api.h"
#include "subtitles/subtitle_cue.h"

struct CueRegion {
    double start = 0.0;
    double end = 0.0;
    std::string name;
    unsigned char red = 0, green = 0, blue = 0;
};

struct CueRegionLedger {
    std::string signature;  // of the cue set last converted; empty when none
    std::vector<std::pair<double, std::string>>
        entries;  // start and exact name of each region made or taken over
};

constexpr unsigned long kMaxCueRegions = 5000;

// Takes a time on the file's time line, writes the project time; false leaves the cue out.
using CueTimeMapping = std::function<bool(double, double&)>;

QM_EXPORT void syncCueRegionsToProject(const std::string& path,
                                       const std::vector<SubtitleCue>& cues,
                                       const CueTimeMapping& mapping, bool convert,
                                       CueRegionLedger& ledger);
QM_EXPORT std::vector<CueRegion> buildCueRegions(const std::vector<SubtitleCue>& cues,
                                                 const CueTimeMapping& mapping,
                                                 unsigned long maxCount);
// "[actor]text" with both flattened, or the flattened text; empty when the text is blank.
QM_EXPORT std::string cueRegionName(const SubtitleCue& cue);
// One of 24 speaker colours packed as r + g * 256 + b * 65536; 0 for no speaker.
QM_EXPORT int cueActorColor(const std::string& actor);
// 16 lower-case hex digits over the path and everything regions are built from.
QM_EXPORT std::string cueRegionSignature(const std::string& path,
                                         const std::vector<SubtitleCue>& cues);
// First listed region with exactly this name and a start within 1e-6 s, or -1.
QM_EXPORT int findLedgerRegion(const std::vector<RegionEntry>& listed, double start,
                               const std::string& name);
QM_EXPORT bool regionNeedsActorColor(int color, int actorColor);
