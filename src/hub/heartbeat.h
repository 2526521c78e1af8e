#pragma once
// The companion's heartbeat as one thread sees it: the companion counts the
// segment's reader beat up while it runs, so it is alive while that value
// keeps changing. Each watching thread keeps its own watch (the video
// thread's and the UI thread's differ in when they look).

#include <cstdint>

namespace hub {

// How long after its last change a heartbeat still counts as live.
constexpr std::uint64_t kCompanionAliveWindowMs = 3000;

class HeartbeatWatch {
public:
    // Whether `beat`, read at nowMs, changed within the window. The first
    // value seen is a baseline, not a change: a segment always holds some
    // beat, whether or not a companion runs. A negative beat (no segment, or
    // one too short to read) is no reading at all: the watch starts over, so
    // the stale beat seen again afterwards is a new baseline, not a sign of
    // life.
    bool live(std::int32_t beat, std::uint64_t nowMs) {
        if (beat < 0) {
            *this = HeartbeatWatch();
            return false;
        }
        if (!started_) {
            started_ = true;
            last_ = beat;
        } else if (beat != last_) {
            last_ = beat;
            changedAtMs_ = nowMs;
            changed_ = true;
        }
        return changed_ && nowMs - changedAtMs_ <= kCompanionAliveWindowMs;
    }

    // The beat comes from another object from now on (the segment was made
    // again under its name): its first value is a new baseline, not a
    // change, while a liveness already seen lasts out its window.
    void rebase() { started_ = false; }
    // Whether the beat counts as live at nowMs without a new reading (one
    // that could not be trusted).
    bool liveWithoutReading(std::uint64_t nowMs) const {
        return changed_ && nowMs - changedAtMs_ <= kCompanionAliveWindowMs;
    }

private:
    bool started_ = false;
    bool changed_ = false;
    std::int32_t last_ = 0;
    std::uint64_t changedAtMs_ = 0;
};

}  // namespace hub
