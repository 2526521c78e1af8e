#pragma once
// Our own declarations of REAPER's video frame and video processor classes.
// Both are C++ polymorphic classes the host implements; the plug-in only calls
// through them, so virtual slot order and data member placement must match the
// host exactly (Itanium C++ ABI). tests/host checks both against hand-built
// vtables laid out slot by slot.

#include <cstdint>

// Four-character codes as the host spells them.
constexpr int kFourccRGBA = 0x52474241;  // 'RGBA': bytes blue, green, red, alpha
constexpr int kFourccYV12 = 0x59563132;
constexpr int kFourccYUY2 = 0x59555932;

constexpr int kVideoProcessorVersion = 0x100;

class IVideoFrame {
public:
    double time_start = 0.0;
    double time_end = 0.0;

    virtual void AddRef() = 0;
    virtual void Release() = 0;  // gives the frame back; the plug-in never deletes a frame
    virtual char* get_bits() = 0;
    virtual int get_w() = 0;
    virtual int get_h() = 0;
    virtual int get_fmt() = 0;
    virtual int get_rowspan() = 0;  // bytes from one row to the next
    virtual void resize_img(int w, int h, int fmt) = 0;
    virtual std::intptr_t Extended(int code, std::intptr_t parm1, std::intptr_t parm2,
                                   void* parm3) {
        (void)code;
        (void)parm1;
        (void)parm2;
        (void)parm3;
        return 0;
    }

protected:
    virtual ~IVideoFrame() {}
};

class IREAPERVideoProcessor {
public:
    using ProcessFrameFn = IVideoFrame* (*)(IREAPERVideoProcessor* proc, const double* params,
                                            int paramCount, double projectTime, double frameRate,
                                            int forceFormat);
    using GetParameterValueFn = bool (*)(IREAPERVideoProcessor* proc, int index, double* valueOut);

    // Set by the plug-in; called by the host from its video thread.
    ProcessFrameFn process_frame = nullptr;
    GetParameterValueFn get_parameter_value = nullptr;
    void* userdata = nullptr;

    // Deleting the processor through this destructor ends it.
    virtual ~IREAPERVideoProcessor() {}
    virtual IVideoFrame* newVideoFrame(int w, int h, int fmt) = 0;
    virtual int getNumInputs() = 0;
    virtual int getInputInfo(int index, void** itemOut) = 0;
    // Input frames are immutable: hand them back unchanged or Release() them.
    // Index -1 is the current context.
    virtual IVideoFrame* renderInputVideoFrame(int index, int wantFormat) = 0;
};

// video_CreateVideoProcessor, found through the host's name lookup.
using VideoCreateProcessorFn = IREAPERVideoProcessor* (*)(void* context, int version);
