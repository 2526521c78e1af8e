#pragma once
// OverlayAhead: the frames' next overlay change drawn before its frame comes,
// on a thread of its own with a raster of its own, so that a new cue, a cue
// that ends or a countdown's next second costs the video thread neither
// layout nor painting: the frame swaps the drawn pixels in.
//
// Threads:
// - start, stop, release: the owner's controlling thread (the host's UI
//   thread), with the video thread kept out during release.
// - ask, ready, asked, busy, done: one thread at a time, under the owner's
//   frame lock (the video thread; the UI thread for cues new to the frames).
//   They never block and never allocate; ask only wakes the drawing thread.
// - the drawing thread: makes its raster ready, then draws each ask into the
//   slot. The slot's owner is told by one atomic state: free (the video
//   thread's), asked (the drawing thread's: the cues asked about must stay
//   as they are), ready (the video thread's again, with the overlay).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/overlay_upscale.h"
#include "render/subtitle_self_draw.h"

// Test seam: called on the drawing thread before each draw (null: none), so
// a test can hold a draw or make it fail.
void setOverlayAheadHookForTesting(void (*hook)());

class OverlayAhead {
public:
    OverlayAhead() = default;
    ~OverlayAhead();
    OverlayAhead(const OverlayAhead&) = delete;
    OverlayAhead& operator=(const OverlayAhead&) = delete;

    // Starts the drawing thread, which first makes its raster ready at these
    // pixel sizes and room for roomBytes of pixels (the frames get its
    // buffers in turn); true when it runs (or already ran).
    bool start(const std::vector<int>& sizes, std::size_t roomBytes);
    // Ends the thread, after the draw under way; asks fail from now on.
    void stop();
    // After stop: frees the raster and the buffers, and empties the slot
    // (the video thread kept out).
    void release();

    // What an ask was about: the cues (kept as they are by the caller while
    // busy()) and the request, whose moment is the frame that asked.
    struct Ask {
        const std::vector<SubtitleCue>* cues = nullptr;
        const CueSpanIndex* spans = nullptr;
        SubtitleOverlayRequest request;
        std::uint64_t listId = 0;  // the caller's name for the list, never reused
        bool atMoment = false;     // for request.t itself, not the change after
    };

    // Asks for the overlay of the first change after request.t (atMoment:
    // of request.t); false when the slot is not free or the thread is not
    // ready to draw. Every ask is answered, drawn or not.
    bool ask(const std::vector<SubtitleCue>& cues, const CueSpanIndex& spans,
             const SubtitleOverlayRequest& request, std::uint64_t listId, bool atMoment = false);
    // The overlay drawn for the last ask (maybe none to draw: see its
    // drawn()), or null while there is no answer.
    SubtitlePreparedOverlay* ready();
    // The frame blend made ready for that overlay (FrameOverlay::takeOver),
    // for frames of the asked size; the video thread's while ready().
    FrameOverlay& readyBlend() { return blend_; }
    // The last ask; valid while busy() or ready() is not null.
    const Ask& asked() const { return ask_; }
    // True while the thread draws from the cues of the last ask.
    bool busy() const;
    // True once the thread's raster is ready, until stop.
    bool takesAsks() const { return drawing_.load(std::memory_order_acquire); }
    // True once the thread has ended (it reads no cues any more), until the
    // next start.
    bool gone() const { return exited_.load(std::memory_order_acquire); }
    // The answer is used up or out of date: the slot is free again.
    void done();

    // Answers drawn so far (tests, diagnostics).
    std::uint64_t answers() const { return answers_.load(std::memory_order_relaxed); }

private:
    enum : int { kFree, kAsked, kReady };
    void run(std::vector<int> sizes, std::size_t roomBytes);
    void drawAsked();

    std::atomic<int> state_{kFree};
    std::atomic<bool> drawing_{false};  // the raster is ready: asks are taken
    std::atomic<bool> exited_{false};   // run() has returned, or is about to
    Ask ask_;                           // written when free, read while asked
    SubtitlePreparedOverlay prepared_;  // the thread's while asked
    FrameOverlay blend_;                // the thread's while asked
    SubtitleSelfDraw draw_;             // the thread's alone
    std::atomic<std::uint64_t> answers_{0};

    std::mutex m_;
    std::condition_variable wake_;
    bool stopping_ = false;  // m_
    std::thread thread_;
};
