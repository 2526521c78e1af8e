/*
 * Converts subtitle cues into project regions and later finds those regions again, by start and
 * name, to replace or delete them. syncCueRegionsToProject compares a hash of the path and cues
 * with the one in the ledger; on a change it deletes the ledgered regions, builds the new set
 * through the time mapping, takes over listed regions that match and adds the rest. The ledger
 * belongs to the caller, while the host's marker functions are kept process-wide in g_markers.
 */
#include "regions/cue_regions.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "base/host_api.h"
#include "base/logs.h"

namespace {

// Shared by the speaker colours and the signatures: another value here changes both.
constexpr std::uint64_t kFnvOffset = 0x14650FB0739D0383ull;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ull;
constexpr double kStartTolerance = 1e-6;

// The functions that write regions. add and remove are required for ready; set may stay null, and
// then existing regions keep their colour.
struct MarkerApi {
    bool tried = false;
    bool ready = false;
    reaper::AddProjectMarker2Fn add = nullptr;
    reaper::DeleteProjectMarkerFn remove = nullptr;
    reaper::SetProjectMarker4Fn set = nullptr;
} g_markers;

void fnvBytes(std::uint64_t& h, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= kFnvPrime;
    }
}

// Mixes in one fixed byte between strings, so that actor "ab" with text "c" does not hash like
// actor "a" with text "bc".
void fnvSeparator(std::uint64_t& h) {
    h ^= 0x1F;
    h *= kFnvPrime;
}

void fnvU64(std::uint64_t& h, std::uint64_t v) {
    unsigned char b[8];
    // Lowest byte first by shifting, so the hash does not depend on the machine's byte order.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    fnvBytes(h, b, 8);
}

std::uint64_t bitsOf(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
}

// The bound is inclusive and absolute: 10.0 and 10.0000005 are the same start, 10.00001 is another
// one. A NaN matches nothing.
bool sameStart(double a, double b) {
    return std::fabs(a - b) <= kStartTolerance;
}

// The listed regions by name, each name's positions in list order, so that
// "the first match in list order" takes one lookup instead of a scan. A
// region handed out once is not handed out again: two cues with the same
// name and start are two regions, and each must find its own.
class RegionIndex {
public:
    explicit RegionIndex(const std::vector<RegionEntry>& listed)
        : listed_(listed), taken_(listed.size(), false) {
        for (std::size_t i = 0; i < listed.size(); ++i) {
            // Markers are left out here, yet the stored positions still count them, because they
            // index the full listing.
            if (listed[i].isRegion) byName_[listed[i].name].push_back(static_cast<int>(i));
        }
    }
    // The first region not taken yet with this name and start, now taken; -1 if none.
    int take(double start, const std::string& name) {
        const auto found = byName_.find(name);
        if (found == byName_.end()) return -1;
        for (int position : found->second) {
            const auto at = static_cast<std::size_t>(position);
            if (!taken_[at] && sameStart(listed_[at].start, start)) {
                taken_[at] = true;
                return position;
            }
        }
        return -1;
    }

private:
    // Held by reference: the listing must outlive the index and keep its size and order, since
    // positions in byName_ and taken_ refer to it.
    const std::vector<RegionEntry>& listed_;
    std::vector<bool> taken_;
    std::unordered_map<std::string, std::vector<int>> byName_;
};

}  // namespace

// Makes one line of a text: each run of blanks, line breaks and the two-character escapes \n and
// \N becomes a single space, with none at either end. "  Hello\N world " gives "Hello world".
static std::string flattenText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool separator = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
            separator = true;
            continue;
        }
        // Setting bit 0x20 turns 'N' into 'n', so one test covers both escapes. Any other
        // backslash, also one at the very end, is kept as text.
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] | 0x20) == 'n') {
            separator = true;
            ++i;
            continue;
        }
        // The space is written only once a further character follows, which drops trailing
        // separators; the test on out drops leading ones.
        if (separator && !out.empty()) out.push_back(' ');
        separator = false;
        out.push_back(c);
    }
    return out;
}

std::string cueRegionName(const SubtitleCue& cue) {
    try {
        const std::string text = flattenText(cue.text);
        // Blank text gives no name even when there is a speaker, and buildCueRegions then leaves
        // the cue out.
        if (text.empty()) return {};
        const std::string actor = flattenText(cue.actor);
        return actor.empty() ? text : "[" + actor + "]" + text;
    } catch (...) {
        return {};
    }
}

int cueActorColor(const std::string& actor) {
    if (actor.empty()) return 0;
    std::uint64_t hash = kFnvOffset;
    fnvBytes(hash, actor.data(), actor.size());
    // Picks one of 24 hues 15 degrees apart from the raw name bytes, so "Ann" and "ann" are hashed
    // as different speakers. With a remainder of 2, h is 30, c is 0.5 and x is 0.23375; the
    // channels become 217, 157 and 98.
    const double h = static_cast<double>(hash % 24) * 15.0;
    const double c = h / 60.0;
    const double chroma = 0.4675;
    // The inner term is c modulo 2, so x rises from 0 to chroma and falls back over every two
    // sectors, which joins neighbouring sectors without a jump.
    const double x = chroma * (1.0 - std::fabs((c - 2.0 * std::trunc(c / 2.0)) - 1.0));
    double rgb[3];
    switch (static_cast<int>(std::trunc(c)) % 6) {
        case 0:
            rgb[0] = chroma, rgb[1] = x, rgb[2] = 0;
            break;
        case 1:
            rgb[0] = x, rgb[1] = chroma, rgb[2] = 0;
            break;
        case 2:
            rgb[0] = 0, rgb[1] = chroma, rgb[2] = x;
            break;
        case 3:
            rgb[0] = 0, rgb[1] = x, rgb[2] = chroma;
            break;
        case 4:
            rgb[0] = x, rgb[1] = 0, rgb[2] = chroma;
            break;
        default:
            rgb[0] = chroma, rgb[1] = 0, rgb[2] = x;
            break;
    }
    int channel[3];
    for (int i = 0; i < 3; ++i) {
        // The offset puts each channel between 98 and 217. No speaker colour can therefore pack to
        // 0, the value that stands for no speaker.
        const double v = (rgb[i] + 0.38249999999999995) * 255.0;
        channel[i] = v < 0 ? 0 : static_cast<int>(std::trunc(std::min(v, 255.0) + 0.5));
    }
    return channel[0] + channel[1] * 256 + channel[2] * 65536;
}

std::string cueRegionSignature(const std::string& path, const std::vector<SubtitleCue>& cues) {
    std::uint64_t hash = kFnvOffset;
    fnvBytes(hash, path.data(), path.size());
    fnvSeparator(hash);
    fnvU64(hash, static_cast<std::uint64_t>(cues.size()));
    for (const SubtitleCue& cue : cues) {
        // Times enter as their exact bits, so even the smallest change of a cue's start or end
        // gives another signature.
        fnvU64(hash, bitsOf(cue.start));
        fnvU64(hash, bitsOf(cue.end));
        fnvBytes(hash, cue.actor.data(), cue.actor.size());
        fnvSeparator(hash);
        fnvBytes(hash, cue.text.data(), cue.text.size());
        fnvSeparator(hash);
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash));
    return buf;
}

// Remembers nothing between calls: for two cues with equal name and start it answers the same
// position twice, where RegionIndex::take hands out two regions.
int findLedgerRegion(const std::vector<RegionEntry>& listed, double start,
                     const std::string& name) {
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (listed[i].isRegion && listed[i].name == name && sameStart(listed[i].start, start)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Only the low 24 bits count as colour, so a value of just the 0x1000000 flag is treated as
// uncoloured too.
bool regionNeedsActorColor(int color, int actorColor) {
    return (color & 0xFFFFFF) == 0 && actorColor != 0;
}

std::vector<CueRegion> buildCueRegions(const std::vector<SubtitleCue>& cues,
                                       const CueTimeMapping& mapping, unsigned long maxCount) {
    std::vector<CueRegion> regions;
    // An empty std::function would throw when called, so it is answered with an empty list before
    // the loop.
    if (maxCount == 0 || !mapping) return regions;
    try {
        regions.reserve(std::min<std::size_t>(cues.size(), maxCount));
        for (const SubtitleCue& cue : cues) {
            // The limit counts regions built, not cues read; skipped cues do not use it up.
            if (regions.size() >= maxCount) break;
            if (!(cue.end > cue.start) || cue.text.empty()) continue;
            double start = 0, end = 0;
            // Order is checked again after mapping, since the mapping may collapse or reverse a
            // cue. Writing it as !(end > start) also refuses NaN.
            if (!mapping(cue.start, start) || !mapping(cue.end, end) || !(end > start)) continue;
            std::string name = cueRegionName(cue);
            if (name.empty()) continue;
            const int color = cueActorColor(cue.actor);
            CueRegion r;
            r.start = start;
            r.end = end;
            r.name = std::move(name);
            // Unpacks the r + g * 256 + b * 65536 layout of cueActorColor; a cue without a speaker
            // gets three zeros.
            r.red = static_cast<unsigned char>(color & 0xFF);
            r.green = static_cast<unsigned char>((color >> 8) & 0xFF);
            r.blue = static_cast<unsigned char>((color >> 16) & 0xFF);
            regions.push_back(std::move(r));
        }
    } catch (...) {
    }
    return regions;
}

static bool ensureMarkerApi() {
    if (g_markers.tried) return g_markers.ready;
    // Set before the lookup, so the first outcome holds for the whole process. A first call
    // without the host's lookup function leaves the conversion off for good.
    g_markers.tried = true;
    try {
        if (g_getFunc == nullptr) return false;
        g_markers.add = hostFunction<reaper::AddProjectMarker2Fn>("AddProjectMarker2");
        g_markers.remove = hostFunction<reaper::DeleteProjectMarkerFn>("DeleteProjectMarker");
        g_markers.set = hostFunction<reaper::SetProjectMarker4Fn>("SetProjectMarker4");
        g_markers.ready = g_markers.add != nullptr && g_markers.remove != nullptr;
        if (!g_markers.ready) {
            diagLog(
                "[cueregions] AddProjectMarker2/DeleteProjectMarker недоступны — конвертация off");
        } else if (g_markers.set == nullptr) {
            diagLog("[cueregions] SetProjectMarker4 нет: цвета существующих регионов не выставить");
        }
        return g_markers.ready;
    } catch (...) {
        g_markers.ready = false;
        return false;
    }
}

// Deletes the project regions the ledger names, empties its entries and returns how many the host
// confirmed. The signature is left to the caller. Callers run ensureMarkerApi first, as remove is
// null until then.
static std::size_t deleteLedgerSet(CueRegionLedger& ledger) {
    if (ledger.entries.empty()) return 0;
    std::size_t count = 0;
    try {
        const std::vector<RegionEntry> listed = regionEntriesUpTo(kMaxConversionListing);
        RegionIndex index(listed);
        for (const auto& entry : ledger.entries) {
            if (g_markers.remove == nullptr) break;
            const int position = index.take(entry.first, entry.second);
            // A region renamed, or moved by more than the tolerance, since it was written is not
            // found and stays in the project.
            if (position < 0) continue;
            // Deletion goes by the region's number, not its place in the listing, so earlier
            // deletions do not invalidate the snapshot.
            if (g_markers.remove(nullptr, listed[static_cast<std::size_t>(position)].number, true))
                ++count;
        }
    } catch (...) {
    }
    ledger.entries.clear();
    return count;
}

void syncCueRegionsToProject(const std::string& path, const std::vector<SubtitleCue>& cues,
                             const CueTimeMapping& mapping, bool convert, CueRegionLedger& ledger) {
    try {
        if (!convert) {
            // With conversion off and nothing recorded, the idle pass ends here without touching
            // the host.
            if (ledger.entries.empty() && ledger.signature.empty()) return;
            const std::size_t count = ensureMarkerApi() ? deleteLedgerSet(ledger) : 0;
            ledger.entries.clear();
            ledger.signature.clear();
            if (count != 0)
                diagLog("[cueregions] галочка снята: удалено своих регионов=%zu", count);
            return;
        }
        // With conversion on, an empty cue list changes nothing: regions and ledger stay as they
        // are.
        if (cues.empty() || !ensureMarkerApi()) return;
        const std::string signature = cueRegionSignature(path, cues);
        // Unchanged cues stop here, so regions the user edits or deletes are not restored until
        // the path or a cue changes.
        if (!signature.empty() && signature == ledger.signature) return;

        const std::size_t deleted = deleteLedgerSet(ledger);
        const std::vector<CueRegion> regions = buildCueRegions(cues, mapping, kMaxCueRegions);
        // Listed anew after the deletion: an older snapshot would still hold the deleted regions,
        // and cues would be matched to regions that are gone.
        const std::vector<RegionEntry> listed = regionEntriesUpTo(kMaxConversionListing);
        RegionIndex index(listed);

        std::vector<std::pair<double, std::string>> entries;
        entries.reserve(regions.size());
        std::size_t takenOver = 0, recoloured = 0, withoutSetter = 0, withoutColour = 0,
                    alreadyColoured = 0;
        for (const CueRegion& region : regions) {
            if (entries.size() > kMaxCueRegions) break;
            // color is the host's form with the flag set, non-zero even for black; actorColor is
            // the plain packing, where 0 means no speaker. The test below needs both.
            const int color = rgbToHostColor(region.red, region.green, region.blue);
            const int actorColor = region.red + region.green * 256 + region.blue * 65536;
            const int position = index.take(region.start, region.name);
            if (position >= 0) {
                const RegionEntry& existing = listed[static_cast<std::size_t>(position)];
                if ((existing.color & 0xFFFFFF) != 0) {
                    ++alreadyColoured;
                } else {
                    ++withoutColour;
                    // A cue without a speaker has no colour to give: the host's
                    // colour for black would paint the user's region black.
                    if (color != 0 && regionNeedsActorColor(existing.color, actorColor) &&
                        existing.end > existing.start) {
                        if (g_markers.set != nullptr) {
                            // Number, bounds and name are passed back as listed, so only the
                            // colour changes.
                            if (g_markers.set(nullptr, existing.number, true, existing.start,
                                              existing.end, existing.name.c_str(), color, 0)) {
                                ++recoloured;
                            }
                        } else {
                            ++withoutSetter;
                        }
                    }
                }
                // A region taken over is recorded like one made here, so a later deletion of the
                // ledger set removes it as well.
                entries.emplace_back(region.start, region.name);
                ++takenOver;
                continue;
            }
            // The -1 asks for no particular number. A negative result means nothing was added, so
            // the cue is not recorded either.
            if (g_markers.add(nullptr, true, region.start, region.end, region.name.c_str(), -1,
                              color) < 0)
                continue;
            entries.emplace_back(region.start, region.name);
        }
        // Computed before the move below empties entries: 12 entries with 3 taken over are 9 made.
        const std::size_t made = entries.size() - takenOver;
        ledger.entries = std::move(entries);
        ledger.signature = signature;
        diagLog(
            "[cueregions] '%s': удалено=%zu своих=%zu новых=%zu докрашено=%zu без-сеттера=%zu "
            "без-цвета=%zu "
            "уже-покрашено=%zu sig=%s",
            path.c_str(), deleted, takenOver, made, recoloured, withoutSetter, withoutColour,
            alreadyColoured, signature.c_str());
    } catch (...) {
    }
}
