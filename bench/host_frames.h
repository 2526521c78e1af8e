#pragma once
// The host's frames for the callback benchmarks, made once: input frames from
// a ring (new pictures every frame, as video is) and output frames from a
// small pool, as a host that keeps its frames hands them out.

#include <cstddef>
#include <vector>

#include "host/video_abi.h"
#include "standin/video_host.h"

namespace benchsupport {

class HostFrames {
public:
    // `inputs` frames of width x height with varied bytes.
    HostFrames(int width, int height, std::size_t inputs) {
        const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
        for (std::size_t i = 0; i < inputs; ++i) {
            auto* f = new standin::StandInFrame(width, height, kFourccRGBA, width * 4);
            for (std::size_t b = 0; b < bytes; ++b)
                f->pixels()[b] = static_cast<unsigned char>(b * 7 + (b >> 12) + i);
            inputs_.push_back(f);
        }
        for (int i = 0; i < 2; ++i)
            outputs_.push_back(new standin::StandInFrame(width, height, kFourccRGBA, width * 4));
    }
    ~HostFrames() {
        for (IVideoFrame* f : inputs_) f->Release();
        for (IVideoFrame* f : outputs_) f->Release();
    }
    HostFrames(const HostFrames&) = delete;
    HostFrames& operator=(const HostFrames&) = delete;

    // The current input, a reference for the caller to release.
    IVideoFrame* input() {
        IVideoFrame* f = inputs_[frame_ % inputs_.size()];
        f->AddRef();
        last_ = f;
        return f;
    }
    IVideoFrame* lastInput() const { return last_; }
    // The next output of the pool, a reference for the caller to release.
    IVideoFrame* output() {
        IVideoFrame* f = outputs_[next_++ % outputs_.size()];
        f->AddRef();
        return f;
    }
    // The next frame of video.
    void advance() { ++frame_; }

private:
    std::vector<IVideoFrame*> inputs_;
    std::vector<IVideoFrame*> outputs_;
    std::size_t frame_ = 0;
    std::size_t next_ = 0;
    IVideoFrame* last_ = nullptr;
};

}  // namespace benchsupport
