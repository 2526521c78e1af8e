#pragma once
// hub::HubReader: the companion's side of the frame hub (exported; the
// plug-in never calls it). It copies out the newest frame and the control
// block under their sequence locks, never returning a half-written one, and
// beats the heartbeat the plug-in watches.
//
// Another process (the plug-in's side, or anything of the same user) may
// shrink the object while it is mapped: every read copies through the
// descriptor (macOS, whose shared memory takes no pread and never shrinks,
// reads the mapping), so a shrink makes a read fail, never kill the process;
// the beat, the one write, checks the size and runs under the hub's SIGBUS
// guard (installed by open).
//
// Threads: one thread per process calls readNewest (its failure counter is a
// plain process-wide count). The caller owns every HubFrame it gets; the
// reader keeps none.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "host/export.h"

namespace hub {

struct HubFrame {
    std::int32_t width = 0;
    std::int32_t height = 0;
    double pts = 0.0;
    std::uint32_t seq = 0;
    std::uint32_t reserved = 0;
    std::int32_t fontPx = 0;
    std::uint32_t subFlags = 0;
    std::int32_t nextFontPx = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, RGBA, rows top to bottom
};

class QM_EXPORT HubReader {
public:
    HubReader();
    ~HubReader();
    HubReader(const HubReader&) = delete;
    HubReader& operator=(const HubReader&) = delete;

    // True when mapped, even if the layout does not match (see layoutOk: the
    // version, and a size of at least the layout's, since some systems round
    // the object up to whole pages). Refuses segments of another user.
    bool open(const std::string& name);
    void close();
    bool isOpen() const;
    bool layoutOk() const;
    std::uint32_t peerLayoutVersion() const;
    std::uint64_t peerSegmentSize() const;

    // A new control block since lastSeq: path (at most 1023 bytes) and flags.
    bool readControl(unsigned& lastSeq, std::string& path, unsigned& flags);
    // Adds one to the heartbeat.
    bool beat();
    // A new whole frame since lastSeq. Failures other than a torn copy are
    // logged to the preview log (the first three, then one in 300); "short"
    // names an object cut shorter than the segment.
    bool readNewest(unsigned& lastSeq, HubFrame& frame);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Index of the frame to show at `seconds`: the greatest pts not later than
// seconds + 0.04 among usable frames (the first of equals), or -1.
QM_EXPORT int pickHubIndexForPts(const std::deque<HubFrame>& frames, double seconds);

// The failure count behind readNewest's rate-limited log lines is one per
// process: a test that needs those lines starts it over.
QM_EXPORT void resetReadFailuresForTesting();

}  // namespace hub
