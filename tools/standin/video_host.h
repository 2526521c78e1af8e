#pragma once
// The stand-in's video engine: a video processor and frames with exactly the
// host's layouts (our declarations in src/host/video_abi.h), created through
// "video_CreateVideoProcessor" the way REAPER creates them. The caller decides
// what the input frame is; frames count themselves so tests can see leaks.
//
// Threads: the processor is driven from whichever thread calls renderFrame
// (the stand-in's video thread); frames are reference counted with atomics.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "host/video_abi.h"

namespace standin {

class StandInFrame final : public IVideoFrame {
public:
    StandInFrame(int width, int height, int format, int rowspan);

    void AddRef() override { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release() override;
    char* get_bits() override { return reinterpret_cast<char*>(pixels_.data()); }
    int get_w() override { return width_; }
    int get_h() override { return height_; }
    int get_fmt() override { return format_; }
    int get_rowspan() override { return rowspan_; }
    void resize_img(int w, int h, int fmt) override;

    std::vector<std::uint8_t>& pixels() { return pixels_; }
    static std::int64_t liveFrames() { return live_.load(); }

private:
    ~StandInFrame() override;
    std::atomic<int> refs_{1};
    int width_;
    int height_;
    int format_;
    int rowspan_;
    std::vector<std::uint8_t> pixels_;
    static std::atomic<std::int64_t> live_;
};

class StandInProcessor final : public IREAPERVideoProcessor {
public:
    // Makes the input frame for an index (-1 current, 0 first input); null for none.
    using InputSource = std::function<IVideoFrame*(int index)>;

    explicit StandInProcessor(InputSource source) : source_(std::move(source)) {}
    ~StandInProcessor() override;

    IVideoFrame* newVideoFrame(int w, int h, int fmt) override;
    int getNumInputs() override { return 1; }
    int getInputInfo(int, void**) override { return 0; }
    IVideoFrame* renderInputVideoFrame(int index, int wantFormat) override;

    // One frame through the plug-in's callback, read from the processor now;
    // null when the plug-in has cleared it (closed). For a caller on the
    // thread that set the processor up; a separate video thread goes through
    // StandInVideo::renderEach.
    IVideoFrame* renderFrame(double projectTime, double frameRate);

    // Test switches: no output frames (the host out of memory, say), or
    // output frames made by the test itself.
    std::atomic<bool> refuseNewFrames{false};
    std::function<IVideoFrame*(int w, int h, int fmt)> makeNewFrame;

private:
    friend class StandInVideo;
    InputSource source_;
    ProcessFrameFn activeCallback_ = nullptr;  // taken at activation (StandInVideo's mutex)
};

// The process's video engine: the context pointer the host answers for the
// video-context request, and the processors it has made.
class StandInVideo {
public:
    static StandInVideo& instance();
    // Registers "video_CreateVideoProcessor" with the stand-in host and answers
    // the video-context request from now on.
    void install();
    void setInputSource(StandInProcessor::InputSource source);
    // The processor made last, or null (after the plug-in deleted it).
    StandInProcessor* current();
    // What REAPER's video thread does: one frame on every active processor
    // (several plug-in instances); each answer goes to `take`, which must
    // Release it. Safe against the plug-in deleting a processor meanwhile: the
    // deletion waits for renders under way, and none starts on it afterwards.
    void renderEach(double projectTime, double frameRate,
                    const std::function<void(IVideoFrame*)>& take);
    // Hands processors made since the last call to the video thread, with the
    // frame callback the plug-in set. Assumed: REAPER starts calling a new
    // processor once the plug-in's call that created it (effMainsChanged)
    // has returned; call this from the thread that made that call.
    void activatePending();
    int created() const { return created_.load(); }
    int destroyed() const { return destroyed_.load(); }

private:
    friend class StandInProcessor;
    static IREAPERVideoProcessor* create(void* context, int version);
    std::mutex mutex_;
    std::condition_variable idle_;
    int rendering_ = 0;  // renders under way on current_ (mutex_)
    StandInProcessor::InputSource source_;
    StandInProcessor* current_ = nullptr;
    std::vector<StandInProcessor*> pending_;  // made, not yet active (mutex_)
    std::vector<StandInProcessor*> live_;     // active (mutex_)
    std::atomic<int> created_{0};
    std::atomic<int> destroyed_{0};
    int context_ = 0;  // its address is the opaque context
};

// A BGRA input frame of the given picture (rows of width * 4 bytes).
IVideoFrame* makeInputFrame(const std::uint8_t* bgra, int width, int height);

}  // namespace standin
