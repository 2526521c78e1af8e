#pragma once
// Bookkeeping of host video frames: every frame taken from the host is either
// released back to it or handed to it as a callback's answer, exactly once.
//
// Threads: owners live on the video thread inside one callback; the counters
// are atomics that any thread may read.

#include <atomic>
#include <cstdint>

class IVideoFrame;

struct VideoFrameStats {
    std::uint64_t acquired = 0;
    std::uint64_t released = 0;
    std::uint64_t returned = 0;
    std::uint64_t outstanding = 0;
};

class VideoFrameCounters {
public:
    std::atomic<std::uint64_t> acquired{0};
    std::atomic<std::uint64_t> released{0};
    std::atomic<std::uint64_t> returned{0};
    std::atomic<std::uint64_t> outstanding{0};

    VideoFrameStats snapshot() const;
    // Nothing held now, and every frame taken went back one way or the other.
    bool ownershipInvariantHolds() const;
};

class VideoFrameOwner {
public:
    VideoFrameOwner() = default;
    VideoFrameOwner(IVideoFrame* frame, VideoFrameCounters* counters);
    ~VideoFrameOwner() { reset(); }
    VideoFrameOwner(VideoFrameOwner&& other) noexcept;
    VideoFrameOwner& operator=(VideoFrameOwner&& other) noexcept;
    VideoFrameOwner(const VideoFrameOwner&) = delete;
    VideoFrameOwner& operator=(const VideoFrameOwner&) = delete;

    IVideoFrame* get() const { return frame_; }
    // Gives the frame back to the host (its Release); an exception from the
    // host is swallowed. The owner is empty afterwards.
    void reset();
    // Hands the frame out as the callback's answer; it is not released.
    IVideoFrame* release();

private:
    IVideoFrame* frame_ = nullptr;
    VideoFrameCounters* counters_ = nullptr;
};
