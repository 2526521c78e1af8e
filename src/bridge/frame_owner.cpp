/*
 * Keeps the tally of host frames in step with who holds them. Wrapping a frame adds one to
 * acquired and outstanding; reset or release takes it off outstanding, books it as released or
 * returned, and leaves the owner empty, so a second call does nothing.
 */
#include "bridge/frame_owner.h"

#include "host/video_abi.h"

VideoFrameStats VideoFrameCounters::snapshot() const {
    VideoFrameStats s;
    s.acquired = acquired.load(std::memory_order_relaxed);
    s.released = released.load(std::memory_order_relaxed);
    s.returned = returned.load(std::memory_order_relaxed);
    s.outstanding = outstanding.load(std::memory_order_relaxed);
    return s;
}

bool VideoFrameCounters::ownershipInvariantHolds() const {
    const VideoFrameStats s = snapshot();
    // Three taken, two released and one returned balance as 3 == 2 + 1. The counters are loaded
    // one by one, so the sum can be off while a callback runs.
    return s.outstanding == 0 && s.acquired == s.released + s.returned;
}

VideoFrameOwner::VideoFrameOwner(IVideoFrame* frame, VideoFrameCounters* counters)
    : frame_(frame), counters_(counters) {
    if (frame_ != nullptr && counters_ != nullptr) {
        counters_->acquired.fetch_add(1, std::memory_order_relaxed);
        counters_->outstanding.fetch_add(1, std::memory_order_relaxed);
    }
}

VideoFrameOwner::VideoFrameOwner(VideoFrameOwner&& other) noexcept
    : frame_(other.frame_), counters_(other.counters_) {
    // No counter changes: the frame has a new owner but is still outstanding.
    other.frame_ = nullptr;
}

VideoFrameOwner& VideoFrameOwner::operator=(VideoFrameOwner&& other) noexcept {
    if (this != &other) {
        reset();
        frame_ = other.frame_;
        counters_ = other.counters_;
        other.frame_ = nullptr;
    }
    return *this;
}

void VideoFrameOwner::reset() {
    if (frame_ == nullptr) return;
    IVideoFrame* frame = frame_;
    // Cleared and counted before the host call, so a Release that throws leaves the books
    // balanced.
    frame_ = nullptr;
    if (counters_ != nullptr) {
        counters_->released.fetch_add(1, std::memory_order_relaxed);
        counters_->outstanding.fetch_sub(1, std::memory_order_relaxed);
    }
    try {
        frame->Release();
    } catch (...) {
    }
}

IVideoFrame* VideoFrameOwner::release() {
    IVideoFrame* frame = frame_;
    if (frame == nullptr) return nullptr;
    frame_ = nullptr;
    if (counters_ != nullptr) {
        counters_->returned.fetch_add(1, std::memory_order_relaxed);
        counters_->outstanding.fetch_sub(1, std::memory_order_relaxed);
    }
    return frame;
}
