// Our video class declarations against vtables built slot by slot in the order
// the host's binary uses. A call through a declaration that lists its virtual
// functions in another order lands in the wrong slot and fails here.

#include "host/video_abi.h"

#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

struct FakeObject {
    void** vtable;
    double a;
    double b;
    void* c;
};

int g_lastSlot = -1;
int g_lastArg = 0;

template <int Slot>
std::intptr_t slot(void*, std::intptr_t arg, std::intptr_t, std::intptr_t) {
    g_lastSlot = Slot;
    g_lastArg = static_cast<int>(arg);
    return 1000 + Slot;
}

template <int... Slots>
struct Table {
    void* entries[sizeof...(Slots)] = {reinterpret_cast<void*>(&slot<Slots>)...};
};

// Calls through a vtable we made ourselves: the sanitizer's dynamic type check
// has no type information to compare with, so it is off here.
__attribute__((no_sanitize("vptr"))) void callFrameSlots(IVideoFrame* frame) {
    frame->AddRef();
    EXPECT_EQ(g_lastSlot, 0);
    frame->Release();
    EXPECT_EQ(g_lastSlot, 1);
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(frame->get_bits()), 1002);
    EXPECT_EQ(frame->get_w(), 1003);
    EXPECT_EQ(frame->get_h(), 1004);
    EXPECT_EQ(frame->get_fmt(), 1005);
    EXPECT_EQ(frame->get_rowspan(), 1006);
    frame->resize_img(640, 480, kFourccRGBA);
    EXPECT_EQ(g_lastSlot, 7);
    EXPECT_EQ(g_lastArg, 640);
    EXPECT_EQ(frame->Extended(3, 4, 5, nullptr), 1008);
    EXPECT_EQ(frame->time_start, 1.5);
    EXPECT_EQ(frame->time_end, 2.5);
}

TEST(VideoAbi, FrameSlotsAndFields) {
    // AddRef, Release, get_bits, get_w, get_h, get_fmt, get_rowspan,
    // resize_img, Extended, then the two destructor slots.
    static Table<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10> table;
    FakeObject object{table.entries, 1.5, 2.5, nullptr};
    callFrameSlots(reinterpret_cast<IVideoFrame*>(&object));
}

__attribute__((no_sanitize("vptr"))) void callProcessorSlots(IREAPERVideoProcessor* proc) {
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(proc->newVideoFrame(1920, 1080, kFourccRGBA)), 1002);
    EXPECT_EQ(g_lastArg, 1920);
    EXPECT_EQ(proc->getNumInputs(), 1003);
    EXPECT_EQ(proc->getInputInfo(0, nullptr), 1004);
    EXPECT_EQ(reinterpret_cast<std::intptr_t>(proc->renderInputVideoFrame(-1, kFourccRGBA)), 1005);
    EXPECT_EQ(g_lastArg, -1);
}

TEST(VideoAbi, ProcessorSlotsAndSettableMembers) {
    // Two destructor slots first, then newVideoFrame, getNumInputs,
    // getInputInfo, renderInputVideoFrame.
    static Table<0, 1, 2, 3, 4, 5> table;
    FakeObject object{table.entries, 0.0, 0.0, nullptr};
    auto* proc = reinterpret_cast<IREAPERVideoProcessor*>(&object);
    callProcessorSlots(proc);

    // The three members the plug-in sets follow the vtable pointer in order.
    auto* raw = reinterpret_cast<unsigned char*>(&object);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&proc->process_frame), raw + 8);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&proc->get_parameter_value), raw + 16);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&proc->userdata), raw + 24);
}

TEST(VideoAbi, FourCharacterCodes) {
    EXPECT_EQ(kFourccRGBA, ('R' << 24) | ('G' << 16) | ('B' << 8) | 'A');
    EXPECT_EQ(kFourccYV12, ('Y' << 24) | ('V' << 16) | ('1' << 8) | '2');
    EXPECT_EQ(kFourccYUY2, ('Y' << 24) | ('U' << 16) | ('Y' << 8) | '2');
}

}  // namespace
