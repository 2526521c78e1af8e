#include "bridge/overlay_ahead.h"

#include <chrono>
#include <utility>

#include "render/text_raster.h"

namespace {

// The video thread wakes the drawing thread without waiting for its mutex,
// so a wake can, rarely, fall between the thread's look and its wait: it then
// looks again this much later, and a change due sooner is drawn by its frame.
constexpr auto kLookAgain = std::chrono::milliseconds(100);

std::atomic<void (*)()> g_drawHook{nullptr};

}  // namespace

void setOverlayAheadHookForTesting(void (*hook)()) {
    g_drawHook.store(hook, std::memory_order_release);
}

OverlayAhead::~OverlayAhead() {
    stop();
    release();
}

bool OverlayAhead::start(const std::vector<int>& sizes, std::size_t roomBytes) {
    try {
        if (thread_.joinable()) return true;
        {
            std::lock_guard<std::mutex> lock(m_);
            stopping_ = false;
        }
        state_.store(kFree, std::memory_order_relaxed);
        exited_.store(false, std::memory_order_release);
        thread_ = std::thread(&OverlayAhead::run, this, sizes, roomBytes);
        return true;
    } catch (...) {
        return false;
    }
}

void OverlayAhead::stop() {
    drawing_.store(false, std::memory_order_release);
    if (!thread_.joinable()) return;
    try {
        {
            std::lock_guard<std::mutex> lock(m_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    } catch (...) {
        // join fails only for a thread that is not there to wait for.
    }
    drawing_.store(false, std::memory_order_release);
}

void OverlayAhead::release() {
    if (thread_.joinable()) return;  // still the thread's
    drawing_.store(false, std::memory_order_release);
    state_.store(kFree, std::memory_order_relaxed);
    ask_ = Ask{};
    draw_.release();
    prepared_.release();
    blend_ = FrameOverlay();
}

void OverlayAhead::run(std::vector<int> sizes, std::size_t roomBytes) {
    try {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (stopping_) return;
        }
        if (!draw_.adoptRaster(SubtitleSelfDraw::makeReadyRaster(sizes))) return;
        prepared_.reserve(roomBytes);
        std::unique_lock<std::mutex> lock(m_);
        // Under the mutex, so a stop that came meanwhile is seen first.
        if (stopping_) return;
        drawing_.store(true, std::memory_order_release);
        for (;;) {
            wake_.wait_for(lock, kLookAgain, [&] {
                return stopping_ || state_.load(std::memory_order_acquire) == kAsked;
            });
            if (stopping_) break;
            if (state_.load(std::memory_order_acquire) != kAsked) continue;
            lock.unlock();
            drawAsked();
            answers_.fetch_add(1, std::memory_order_relaxed);
            // Always answered, drawn or not: the slot and the cues asked
            // about go back to the frames.
            state_.store(kReady, std::memory_order_release);
            lock.lock();
        }
    } catch (...) {
        // A thread that cannot wait any more draws nothing ahead: the frames
        // draw for themselves.
    }
    drawing_.store(false, std::memory_order_release);
    // An ask left unanswered must not hold its cues for ever.
    int asked = kAsked;
    state_.compare_exchange_strong(asked, kFree, std::memory_order_acq_rel);
    exited_.store(true, std::memory_order_release);
}

void OverlayAhead::drawAsked() {
    try {
        if (const auto hook = g_drawHook.load(std::memory_order_acquire)) hook();
        const bool drawn =
            ask_.atMoment ? draw_.buildPrepared(*ask_.cues, *ask_.spans, ask_.request, prepared_)
                          : draw_.buildAhead(*ask_.cues, *ask_.spans, ask_.request, prepared_);
        if (!drawn) return;
        // A fresh one: what the frames handed back may name these pixels
        // with a version of its own.
        blend_ = FrameOverlay();
        blend_.prepare(prepared_.pixels(), prepared_.width(), prepared_.height(), prepared_.x(),
                       prepared_.y(), 1, ask_.request.frameW, ask_.request.frameH, 1);
    } catch (...) {
        // Out of memory: no answer to offer, the frame draws its own.
        prepared_.forget();
    }
}

bool OverlayAhead::ask(const std::vector<SubtitleCue>& cues, const CueSpanIndex& spans,
                       const SubtitleOverlayRequest& request, std::uint64_t listId, bool atMoment) {
    if (!drawing_.load(std::memory_order_acquire) ||
        state_.load(std::memory_order_acquire) != kFree)
        return false;
    ask_.cues = &cues;
    ask_.spans = &spans;
    ask_.request = request;
    ask_.listId = listId;
    ask_.atMoment = atMoment;
    state_.store(kAsked, std::memory_order_release);
    // Taken only when free, never waited for: then the thread is either
    // waiting or yet to look, and sees the ask either way.
    if (m_.try_lock()) m_.unlock();
    wake_.notify_one();
    return true;
}

SubtitlePreparedOverlay* OverlayAhead::ready() {
    return state_.load(std::memory_order_acquire) == kReady ? &prepared_ : nullptr;
}

bool OverlayAhead::busy() const {
    return state_.load(std::memory_order_acquire) == kAsked;
}

void OverlayAhead::done() {
    if (state_.load(std::memory_order_acquire) == kReady)
        state_.store(kFree, std::memory_order_release);
}
