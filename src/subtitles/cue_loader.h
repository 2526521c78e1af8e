#pragma once
// CueLoader: one subtitle file kept parsed by a thread of its own, so that the
// thread that uses the cues never touches the file system.
//
// Threads:
// - request, waitAnswered, checkNow, stopSoon, waitStopped, release: one
//   controlling thread (the host's UI thread); each takes the loader's mutex
//   only for a moment (it is never held across a stat, read or parse).
// - take: one consuming thread at a time (the video thread
//   for the overlay, the UI thread for the region conversion). take never
//   allocates, frees or blocks unless asked to wait (a bounded time, once per
//   request).
// - the loader thread, started by the first request: stats the file every
//   kPollMs, reads and parses it again when its stamp changes or kMaxAgeMs
//   have passed since the last read (nowMs(), the steady clock seam), and
//   hands a new list over only when the bytes or the outcome changed. Lists
//   the consumer let go are freed here, not on the consuming thread.
//
// The loader's state is shared with its thread: stop waits a bounded time
// for a thread stuck in a read (a hung mount) and then leaves it to end on
// its own; nothing it touches goes away before it does.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "subtitles/cue_lookup.h"
#include "subtitles/subtitle_cue.h"

// One answer of the loader: the cues of `path` (empty when it has none) and
// why, when there are none. Immutable once handed over.
struct LoadedCues {
    std::string path;
    std::vector<SubtitleCue> cues;
    CueSpanIndex spans;         // of cues, built on the loader thread
    std::string error;          // "" when read; else as SubtitleRead::error()
    std::uint64_t request = 0;  // the request this answers
    std::uint64_t serial = 0;   // this list's number in the process, never reused
};

// Test seam: called on the loader thread before each read of a file (null:
// none), so a test can hold a read as a hung mount would.
void setCueLoaderReadHookForTesting(void (*hook)(const std::string& path));

// What the loaders of one owner last said of each path, so that a path that
// is no regular file gives one log line however many loaders look at it.
class LoaderLogRecord {
public:
    // Records `outcome` for `path`; true when it differs from the last one.
    bool changed(const std::string& path, const std::string& outcome);

private:
    std::mutex m_;
    std::map<std::string, std::string> last_;
};

// Pins the module that holds this code in memory for the rest of the process
// (no effect in a program linked with it). A loader thread calls it before
// it starts; a plug-in instance calls it early, with no lock held, since it
// takes the dynamic loader's lock.
void keepModuleMapped();

class CueLoader {
public:
    static constexpr long long kPollMs = 250;
    static constexpr long long kMaxAgeMs = 2000;

    CueLoader();
    // stopSoon, waitStopped(kStopWaitMs), release.
    ~CueLoader();
    CueLoader(const CueLoader&) = delete;
    CueLoader& operator=(const CueLoader&) = delete;

    // The file to keep parsed from now on ("" for none). The same path as
    // the last request is no new request. Starts the thread on first need;
    // false when it could not be started (then nothing is loaded). A look
    // busy for longer than kStopWaitMs (a hung read) is left to end alone
    // and a new thread serves the new path, up to kMaxAbandoned at a time.
    // May replace the state take uses: the consumer must be kept out.
    static constexpr int kMaxAbandoned = 4;
    bool request(const std::string& path);
    // Waits up to maxWaitMs for an answer to the latest request (the
    // controlling thread); true when one is there.
    bool waitAnswered(long long maxWaitMs);
    // Writes the log line request left (a look left behind), if any: call it
    // once no lock a frame takes is held.
    void writeDeferredLog();
    // Log lines about paths go through `record`, shared with other loaders.
    void shareLogRecord(std::shared_ptr<LoaderLogRecord> record);
    // Asks for a look at the file now, instead of at the next poll, and
    // waits up to maxWaitMs for it (and so for the answer it gave); true when
    // it was done in time. While an earlier look asked for is unfinished (a
    // read that hangs), answers false at once: a caller never waits twice on
    // one stuck read.
    bool checkNow(long long maxWaitMs);

    // The newest answer handed over, or null before the first. When it does
    // not answer the latest request yet and the consumer has not waited for
    // that request, waits up to firstWaitMs for it (0: never waits). Valid
    // until the next take or close on the consuming thread.
    const LoadedCues* take(long long firstWaitMs);
    // Keeps `list` (one take answered) from being freed while another thread
    // of the consumer's still reads it: take may move on to a newer list,
    // but keeps this one until it is unpinned (null). Consuming thread only;
    // while one list is kept so, at most one newer is taken.
    void pin(const LoadedCues* list);

    // Ending, in three steps so a caller can bound its wait and keep the
    // consumer out only for the last one. stopSoon asks the thread to end;
    // waitStopped waits up to maxWaitMs for it (true when it ended; else it
    // finishes alone later, on its own copy of the state); release frees
    // every list and forgets the request (the consumer must be kept out).
    // A request afterwards starts a new thread.
    static constexpr long long kStopWaitMs = 200;
    void stopSoon();
    bool waitStopped(long long maxWaitMs);
    void release();

    // Files read so far by this loader's threads (tests, diagnostics).
    std::uint64_t reads() const;
    // Times a caller of take, checkNow or waitAnswered was made to wait.
    std::uint64_t waits() const;

    struct Shared;

private:
    void adopt();
    // Leaves a look busy past the bound to end alone (see request).
    bool abandonHungLook(const std::string& path);

    std::shared_ptr<Shared> shared_;
    // The consumer's side.
    LoadedCues* current_ = nullptr;
    LoadedCues* retiring_ = nullptr;  // let go, waiting for the loader to free it
    const LoadedCues* pinned_ = nullptr;
    std::uint64_t waitedFor_ = 0;
    std::uint64_t readsBefore_ = 0;  // by threads already stopped
    std::uint64_t waitsBefore_ = 0;
    std::shared_ptr<LoaderLogRecord> logRecord_;
    std::vector<std::weak_ptr<Shared>> abandoned_;  // threads left inside a look
    std::string deferredLog_;                       // a line for writeDeferredLog
};
