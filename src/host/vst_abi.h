/*
 * Gives plug-in and host one binary view of the effect record, the editor rectangle and the
 * numbers they exchange. Calls run both ways through function pointers: the host enters through
 * those stored in AEffect, and the plug-in calls back through an audioMasterCallback. Control
 * requests in both directions share one generic signature, so the opcode decides what index,
 * value, ptr and opt mean. Audio and parameter values have their own typed entries. A moved or
 * resized field would make one side read the wrong bytes, so the layout is checked at compile
 * time.
 */
#pragma once
// Our own declarations of the VST 2.4 plug-in record and host callback, as the
// host lays them out in memory. Field order, widths and alignment are fixed by
// the host's binary; the static_asserts below pin them for 64-bit builds.

#include <cstddef>
#include <cstdint>

// Declared ahead because the function types below take an AEffect* and the record itself stores
// those types.
struct AEffect;

using VstIntPtr = std::intptr_t;
using VstInt32 = std::int32_t;

using audioMasterCallback = VstIntPtr (*)(AEffect* effect, VstInt32 opcode, VstInt32 index,
                                          VstIntPtr value, void* ptr, float opt);
using AEffectDispatcherProc = VstIntPtr (*)(AEffect* effect, VstInt32 opcode, VstInt32 index,
                                            VstIntPtr value, void* ptr, float opt);
using AEffectProcessProc = void (*)(AEffect* effect, float** inputs, float** outputs,
                                    VstInt32 sampleFrames);
using AEffectProcessDoubleProc = void (*)(AEffect* effect, double** inputs, double** outputs,
                                          VstInt32 sampleFrames);
using AEffectSetParameterProc = void (*)(AEffect* effect, VstInt32 index, float value);
using AEffectGetParameterProc = float (*)(AEffect* effect, VstInt32 index);

// 'VstP' as a multi-character constant.
constexpr VstInt32 kEffectMagic = 0x56737450;

// No member has an initializer, so a plain local or new AEffect holds garbage; value-initialize it
// (AEffect{}) before filling it in.
struct AEffect {
    VstInt32 magic;
    AEffectDispatcherProc dispatcher;
    AEffectProcessProc process;
    AEffectSetParameterProc setParameter;
    AEffectGetParameterProc getParameter;
    VstInt32 numPrograms;
    VstInt32 numParams;
    VstInt32 numInputs;
    VstInt32 numOutputs;
    VstInt32 flags;
    // Pointer-sized, so on 64-bit builds four bytes of padding follow flags: it ends at 60 and
    // this starts at 64.
    VstIntPtr resvd1;
    VstIntPtr resvd2;
    VstInt32 initialDelay;
    VstInt32 realQualities;
    VstInt32 offQualities;
    float ioRatio;
    void* object;
    void* user;
    VstInt32 uniqueID;
    VstInt32 version;
    AEffectProcessProc processReplacing;
    AEffectProcessDoubleProc processDoubleReplacing;
    // Fills bytes 136 to 191, giving 136 + 56 = 192 in 64-bit builds.
    char future[56];
};

// Edges, not origin and size, with top before left: a 300 x 742 view at the origin is {0, 0, 742,
// 300}.
struct ERect {
    std::int16_t top;
    std::int16_t left;
    std::int16_t bottom;
    std::int16_t right;
};

// Single bits to be OR-ed into AEffect::flags; all three together give 1 + 16 + 32 = 49.
constexpr VstInt32 effFlagsHasEditor = 1 << 0;
constexpr VstInt32 effFlagsCanReplacing = 1 << 4;
constexpr VstInt32 effFlagsProgramChunks = 1 << 5;

// Plug-in opcodes (dispatcher).
constexpr VstInt32 effOpen = 0;
constexpr VstInt32 effClose = 1;
constexpr VstInt32 effGetParamLabel = 6;
constexpr VstInt32 effGetParamDisplay = 7;
constexpr VstInt32 effGetParamName = 8;
// The rate arrives in opt as a float, whereas the block size below arrives in value.
constexpr VstInt32 effSetSampleRate = 10;
constexpr VstInt32 effSetBlockSize = 11;
constexpr VstInt32 effMainsChanged = 12;
// The host passes the address of an ERect pointer in ptr, so the rectangle must outlive the call.
constexpr VstInt32 effEditGetRect = 13;
constexpr VstInt32 effEditOpen = 14;
constexpr VstInt32 effEditClose = 15;
constexpr VstInt32 effEditIdle = 19;
// Hands out a data pointer through ptr and returns the byte count; effSetChunk receives the data
// in ptr and its size in value.
constexpr VstInt32 effGetChunk = 23;
constexpr VstInt32 effSetChunk = 24;
constexpr VstInt32 effCanBeAutomated = 26;
constexpr VstInt32 effConnectInput = 31;
constexpr VstInt32 effGetPlugCategory = 35;
constexpr VstInt32 effGetEffectName = 45;
constexpr VstInt32 effGetVendorString = 47;
constexpr VstInt32 effGetProductString = 48;
constexpr VstInt32 effGetVendorVersion = 49;
constexpr VstInt32 effCanDo = 51;
constexpr VstInt32 effGetVstVersion = 58;

// Host opcodes (audioMaster callback).
constexpr VstInt32 audioMasterAutomate = 0;
// Callback opcodes are numbered separately from dispatcher ones: 1 here asks for the version,
// while 1 sent to the dispatcher is effClose.
constexpr VstInt32 audioMasterVersion = 1;

constexpr VstInt32 kPlugCategEffect = 1;

// REAPER's extensions to the callback: function lookup by name and the video
// context request share one opcode and differ in the index.
constexpr VstInt32 kReaperExtOpcode = static_cast<VstInt32>(0xdeadbeef);
// Above the signed 32-bit maximum, so the cast makes it negative; compare it as a VstInt32, not
// with the unsigned literal.
constexpr VstInt32 kReaperGetFuncIndex = static_cast<VstInt32>(0xdeadf00d);
constexpr VstInt32 kReaperVideoContextIndex = static_cast<VstInt32>(0xdeadf00e);
constexpr VstIntPtr kReaperVideoContextValue = 4;
// Cast to pointer width, so it stays positive in 64-bit builds; passing it through a VstInt32
// would sign-extend it into a different value.
constexpr VstIntPtr kCockosCanDoYes = static_cast<VstIntPtr>(0xbeef0000);

#if UINTPTR_MAX == 0xffffffffffffffffu
// Checking each offset catches swapped neighbours of equal width, which the size alone would miss.
// A type change of the same width, such as float for VstInt32, still passes.
static_assert(offsetof(AEffect, magic) == 0, "AEffect layout");
static_assert(offsetof(AEffect, dispatcher) == 8, "AEffect layout");
static_assert(offsetof(AEffect, process) == 16, "AEffect layout");
static_assert(offsetof(AEffect, setParameter) == 24, "AEffect layout");
static_assert(offsetof(AEffect, getParameter) == 32, "AEffect layout");
static_assert(offsetof(AEffect, numPrograms) == 40, "AEffect layout");
static_assert(offsetof(AEffect, numParams) == 44, "AEffect layout");
static_assert(offsetof(AEffect, numInputs) == 48, "AEffect layout");
static_assert(offsetof(AEffect, numOutputs) == 52, "AEffect layout");
static_assert(offsetof(AEffect, flags) == 56, "AEffect layout");
static_assert(offsetof(AEffect, resvd1) == 64, "AEffect layout");
static_assert(offsetof(AEffect, resvd2) == 72, "AEffect layout");
static_assert(offsetof(AEffect, initialDelay) == 80, "AEffect layout");
static_assert(offsetof(AEffect, realQualities) == 84, "AEffect layout");
static_assert(offsetof(AEffect, offQualities) == 88, "AEffect layout");
static_assert(offsetof(AEffect, ioRatio) == 92, "AEffect layout");
static_assert(offsetof(AEffect, object) == 96, "AEffect layout");
static_assert(offsetof(AEffect, user) == 104, "AEffect layout");
static_assert(offsetof(AEffect, uniqueID) == 112, "AEffect layout");
static_assert(offsetof(AEffect, version) == 116, "AEffect layout");
static_assert(offsetof(AEffect, processReplacing) == 120, "AEffect layout");
static_assert(offsetof(AEffect, processDoubleReplacing) == 128, "AEffect layout");
static_assert(offsetof(AEffect, future) == 136, "AEffect layout");
static_assert(sizeof(AEffect) == 192, "AEffect layout");
#endif
// Outside the 64-bit condition because four 16-bit fields have the same layout at either pointer
// width.
static_assert(sizeof(ERect) == 8 && offsetof(ERect, left) == 2 && offsetof(ERect, bottom) == 4 &&
                  offsetof(ERect, right) == 6,
              "ERect layout");
