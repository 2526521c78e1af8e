/*
 * Converts between timeline positions and positions in a source file, finds the span under a
 * position, and decides when playback has drifted far enough to act on. The functions keep no
 * state: clocks, earlier values and limits come in as arguments, so the caller must carry them
 * from one call to the next.
 */
#include "timeline/timeline.h"

#include <climits>
#include <cmath>

// With position 12, itemStart 10, rate 2 and sourceOffset 5 the result is 9. A rate that is not
// positive counts as 1.
double computeFilePts(double position, double itemStart, double sourceOffset, double rate) {
    const double r = rate > 0 ? rate : 1.0;
    const double v = std::fma(position - itemStart, r, sourceOffset);
    return v < 0 ? 0.0 : v;
}

bool timelineToFilePts(double position, double itemStart, double sourceOffset, double rate,
                       double& filePts) {
    // Written as a negated test so that a value that is not a number also fails and position is
    // passed through unchanged.
    if (!(position >= 0 && itemStart >= 0)) {
        filePts = position;
        return false;
    }
    const double r = rate > 0 ? rate : 1.0;
    const double o = sourceOffset >= 0 ? sourceOffset : 0.0;
    const double v = (position - itemStart) * r + o;
    filePts = v >= 0 ? v : 0.0;  // negative or not a number
    return true;
}

bool filePtsToTimeline(double filePts, double itemStart, double sourceOffset, double rate,
                       double& position) {
    // The rate is a divisor here, so one that is not positive is refused instead of being read as
    // 1.
    if (!(itemStart >= 0 && rate > 0)) {
        position = filePts;
        return false;
    }
    const double o = sourceOffset >= 0 ? sourceOffset : 0.0;
    const double v = itemStart + (filePts - o) / rate;
    position = v < 0 ? 0.0 : v;
    return true;
}

int pickSpanAtPosition(const std::vector<std::pair<double, double>>& spans, double position) {
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const double start = spans[i].first;
        const double length = spans[i].second;
        // Spans include their start but not their end: with (0, 5) and (5, 5), position 5 picks
        // the second. Where spans overlap, the first in the list wins.
        if (length > 0 && start <= position && position < start + length)
            return static_cast<int>(i);
    }
    return -1;
}

// A negative current always seeks. A difference exactly equal to a limit does not.
bool shouldSeek(double current, double target, bool twoSided, const SeekPolicy& policy) {
    if (current < 0) return true;
    const double d = target - current;
    if (twoSided) return d > policy.forwardLimit || d < -policy.backwardLimit;
    return d > policy.limit || d < -policy.limit;
}

namespace {

// now - then, held at the ends of the 64-bit range instead of wrapping
// (a clock read as far in the past or the future).
long long elapsedMs(long long nowMs, long long thenMs) {
    long long elapsed = 0;
    if (__builtin_sub_overflow(nowMs, thenMs, &elapsed))
        return nowMs < thenMs ? LLONG_MIN : LLONG_MAX;
    return elapsed;
}

}  // namespace

// With second set, y close to z needs no action; otherwise a thenMs of zero or more must be at
// least minIntervalMs old, and with first set y must also trail x by more than lagLimit. Without
// second, a negative z or a gap beyond driftLimit either way gives true.
bool syncDecision(bool first, double x, double y, bool second, double z, long long nowMs,
                  long long thenMs, const SyncPolicy& policy) {
    if (second) {
        if (z >= 0 && std::fabs(y - z) < policy.matchLimit) return false;
        if (thenMs >= 0) {
            const bool due = elapsedMs(nowMs, thenMs) >= policy.minIntervalMs;
            if (!first) return due;
            if (!due) return false;
        } else if (!first) {
            return true;
        }
        return y < x - policy.lagLimit;
    }
    if (z < 0) return true;
    return (y - z) > policy.driftLimit || (y - z) < -policy.driftLimit;
}

// Two thresholds prevent flicker: with enterLead 0.5 and leaveLead 0.2, a lead of 0.6 starts it,
// 0.3 keeps it going and 0.1 ends it.
bool paceStep(bool active, bool enabled, double x, double y, const PacePolicy& policy) {
    if (!enabled) return false;
    const double d = x - y;
    return active ? d >= policy.leaveLead : d > policy.enterLead;
}

std::string truncateNotes(const std::string& text, unsigned long maxBytes) {
    if (maxBytes >= text.size()) return text;
    if (maxBytes == 0) return {};
    // Steps back over UTF-8 continuation bytes so no character is split: "né!" cut at 2 keeps only
    // "n". The ellipsis comes on top of maxBytes.
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "\u2026";
}

MediaSourceResolution MediaSourceResolver::resolveAtPosition(double) const {
    return MediaSourceResolution{};
}
