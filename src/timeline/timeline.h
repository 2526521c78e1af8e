#pragma once
// Relating the project's time line to a media file's own times, and seek,
// sync and pacing decisions for a player, plus a text shortener. Pure
// functions for the companion program; the plug-in does not call them.
// Times are seconds unless named otherwise.

#include <string>
#include <utility>
#include <vector>

#include "host/export.h"

struct SeekPolicy {
    double forwardLimit;
    double backwardLimit;
    double limit;
};

struct SyncPolicy {
    double lagLimit;
    double driftLimit;
    double matchLimit;
    long long minIntervalMs;
};

struct PacePolicy {
    double enterLead;
    double leaveLead;
};

// (position - itemStart) * rate + sourceOffset, rate 1 when not positive; 0 when negative.
QM_EXPORT double computeFilePts(double position, double itemStart, double sourceOffset,
                                double rate);
// False (output = position) unless position and itemStart are not negative.
QM_EXPORT bool timelineToFilePts(double position, double itemStart, double sourceOffset,
                                 double rate, double& filePts);
// False (output = filePts) unless itemStart is not negative and rate positive.
QM_EXPORT bool filePtsToTimeline(double filePts, double itemStart, double sourceOffset, double rate,
                                 double& position);
// First (start, length) span with length > 0 holding the position, or -1.
QM_EXPORT int pickSpanAtPosition(const std::vector<std::pair<double, double>>& spans,
                                 double position);
QM_EXPORT bool shouldSeek(double current, double target, bool twoSided, const SeekPolicy& policy);
// nowMs - thenMs is held at the 64-bit range rather than wrapping.
QM_EXPORT bool syncDecision(bool first, double x, double y, bool second, double z, long long nowMs,
                            long long thenMs, const SyncPolicy& policy);
// Hysteresis: enter above enterLead, stay until the lead drops below leaveLead.
QM_EXPORT bool paceStep(bool active, bool enabled, double x, double y, const PacePolicy& policy);
// At most maxBytes of text, never splitting a UTF-8 character, with "…" after a cut.
QM_EXPORT std::string truncateNotes(const std::string& text, unsigned long maxBytes);

// What a media source resolves to at a position; nothing is resolved here.
struct MediaSourceResolution {
    bool found = false;
    std::string path;
    double itemStart = 0.0;
    double sourceOffset = 0.0;
    double rate = 1.0;
};

class QM_EXPORT MediaSourceResolver {
public:
    MediaSourceResolution resolveAtPosition(double position) const;
};
