#include "standin/video_host.h"

#include <algorithm>
#include <cstring>

#include "standin/standin_host.h"

namespace standin {

std::atomic<std::int64_t> StandInFrame::live_{0};

StandInFrame::StandInFrame(int width, int height, int format, int rowspan)
    : width_(width),
      height_(height),
      format_(format),
      rowspan_(rowspan),
      pixels_(static_cast<std::size_t>(rowspan) * static_cast<std::size_t>(height > 0 ? height : 0),
              0) {
    live_.fetch_add(1);
}

StandInFrame::~StandInFrame() {
    live_.fetch_sub(1);
}

void StandInFrame::Release() {
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // The acquire-release order makes other threads' earlier writes to the frame visible before it
    // is deleted.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void StandInFrame::resize_img(int w, int h, int fmt) {
    width_ = w;
    height_ = h;
    format_ = fmt;
    // Rows are packed here, unlike in newVideoFrame: a width of 100 gives 400 bytes, not 448. The
    // old picture is zeroed, and pointers from get_bits may no longer hold.
    rowspan_ = w * 4;
    pixels_.assign(static_cast<std::size_t>(rowspan_) * static_cast<std::size_t>(h), 0);
}

StandInProcessor::~StandInProcessor() {
    // Assumed: deleting REAPER's processor waits for a frame its video thread
    // is rendering on it, and no frame is rendered on it afterwards.
    StandInVideo& video = StandInVideo::instance();
    std::unique_lock<std::mutex> lock(video.mutex_);
    // Unlisting comes before the wait, so a round starting meanwhile cannot pick this processor
    // up. The wait gives up the mutex, which renderEach needs to lower the count.
    if (video.current_ == this) video.current_ = nullptr;
    video.live_.erase(std::remove(video.live_.begin(), video.live_.end(), this), video.live_.end());
    video.pending_.erase(std::remove(video.pending_.begin(), video.pending_.end(), this),
                         video.pending_.end());
    video.idle_.wait(lock, [&] { return video.rendering_ == 0; });
    video.destroyed_.fetch_add(1);
}

IVideoFrame* StandInProcessor::newVideoFrame(int w, int h, int fmt) {
    if (refuseNewFrames.load() || w < 1 || h < 1) return nullptr;
    if (makeNewFrame) return makeNewFrame(w, h, fmt);
    // Assumed: REAPER's new frames have rows padded to a multiple of 64 bytes;
    // a padded stride keeps the plug-in honest about strides.
    const int rowspan = (w * 4 + 63) / 64 * 64;
    // The stride is rounded up: a width of 100 needs 400 bytes and gets 448, a width of 16 needs
    // 64 and keeps 64.
    return new StandInFrame(w, h, fmt, rowspan);
}

IVideoFrame* StandInProcessor::renderInputVideoFrame(int index, int) {
    return source_ ? source_(index) : nullptr;
}

IVideoFrame* StandInProcessor::renderFrame(double projectTime, double frameRate) {
    ProcessFrameFn callback = process_frame;
    if (callback == nullptr) return nullptr;
    return callback(this, nullptr, 0, projectTime, frameRate, 0);
}

StandInVideo& StandInVideo::instance() {
    static StandInVideo video;
    return video;
}

IREAPERVideoProcessor* StandInVideo::create(void* context, int version) {
    StandInVideo& video = instance();
    if (context != &video.context_ || version != kVideoProcessorVersion) return nullptr;
    std::lock_guard<std::mutex> lock(video.mutex_);
    // The processor gets its own copy of the input source, so a later setInputSource affects only
    // processors made after it.
    auto* processor = new StandInProcessor(video.source_);
    video.current_ = processor;
    video.pending_.push_back(processor);
    video.created_.fetch_add(1);
    return processor;
}

void StandInVideo::install() {
    StandInHost& host = StandInHost::instance();
    host.setFunction("video_CreateVideoProcessor", reinterpret_cast<void*>(&StandInVideo::create));
    host.setVideoContext(&context_);
}

void StandInVideo::setInputSource(StandInProcessor::InputSource source) {
    std::lock_guard<std::mutex> lock(mutex_);
    source_ = std::move(source);
}

void StandInVideo::renderEach(double projectTime, double frameRate,
                              const std::function<void(IVideoFrame*)>& take) {
    std::vector<StandInProcessor*> processors;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Working on a copy lets the callbacks run without the mutex, so they can create
        // processors, which locks it too.
        processors = live_;
        if (processors.empty()) return;
        ++rendering_;  // holds every listed processor alive until done
    }
    for (StandInProcessor* processor : processors) {
        // An exception ends only this processor's turn. If it left the loop, the count below would
        // never drop and a deletion would wait forever.
        try {
            IREAPERVideoProcessor::ProcessFrameFn callback = processor->activeCallback_;
            if (callback == nullptr) continue;
            if (IVideoFrame* frame = callback(processor, nullptr, 0, projectTime, frameRate, 0))
                take(frame);
        } catch (...) {
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (--rendering_ == 0) idle_.notify_all();
}

void StandInVideo::activatePending() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (StandInProcessor* processor : pending_) {
        // The callback is copied before the processor is listed, so renderEach does not see later
        // changes to process_frame.
        processor->activeCallback_ = processor->process_frame;
        live_.push_back(processor);
    }
    pending_.clear();
}

StandInProcessor* StandInVideo::current() {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

IVideoFrame* makeInputFrame(const std::uint8_t* bgra, int width, int height) {
    auto* frame = new StandInFrame(width, height, kFourccRGBA, width * 4);
    // One copy is enough because the frame was made with rows of exactly width * 4 bytes, like the
    // source.
    std::memcpy(frame->pixels().data(), bgra,
                static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    return frame;
}

}  // namespace standin
