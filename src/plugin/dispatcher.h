#pragma once
// The VST entry point and the dispatcher. The host calls the dispatcher on its
// UI thread only; VSTPluginMain once per instance. Neither lets an exception
// out: failures answer 0 (or null) and leave the instance usable.

#include "host/export.h"
#include "host/vst_abi.h"

extern "C" QM_EXPORT AEffect* VSTPluginMain(audioMasterCallback hostCallback);

VstIntPtr dispatcher(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                     float opt);
void audioProcess(AEffect* effect, float** inputs, float** outputs, VstInt32 sampleFrames);
void audioProcessDouble(AEffect* effect, double** inputs, double** outputs, VstInt32 sampleFrames);

// Plug-in identity.
constexpr VstInt32 kUniqueId = 0x72567063;  // reads "cpVr" in memory order
constexpr VstInt32 kPluginVersion = 100;
constexpr const char* kEffectName = "Velkor Online Quillmark";
constexpr const char* kVendorName = "Velkor";
constexpr int kEditorWidth = 300;
constexpr int kEditorHeight = 742;
