/*
 * Answers the host's opcodes: dispatcher stops null effects and exceptions, and dispatch finds the
 * Instance behind the effect and either answers in place or calls a helper. Parameters, video and
 * saved state live in the instance's bridge; the record here keeps what the host was last told or
 * handed, such as announced values, the editor rectangle and the chunk. effClose sets the closed
 * flag for good, and from then on the requests that would start video, open an editor, poll or
 * load state leave the instance alone.
 */
#include "plugin/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

#include "base/logs.h"
#include "editor/editor_hooks.h"
#include "plugin/instance.h"
#include "plugin/params.h"
#include "plugin/state_chunk.h"

namespace {

// Shared by all instances; an occasional extra or missing line under
// concurrent use is acceptable.
std::atomic<int> g_canDoLogCount{0};
std::atomic<int> g_unhandledLogCount{0};
// Applies to each counter separately, so a host that keeps asking canDo does not use up the lines
// for unhandled opcodes.
constexpr int kRequestLogLimit = 40;

constexpr std::size_t kHostStringMaxChars = 63;

// The text and its terminating zero, nothing after: hosts that size their
// buffers as the SDK does (8 bytes for parameter strings, 32 for the effect
// name) keep whatever lies beyond.
void writeHostString(void* ptr, const std::string& text) {
    // Longer text is cut: of 70 characters the first 63 are copied and the zero goes to out[63],
    // 64 bytes written in all.
    const std::size_t length = std::min(text.size(), kHostStringMaxChars);
    char* out = static_cast<char*>(ptr);
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

// Indexes come from the host unchecked, and a negative one is possible because VstInt32 is signed.
bool isParamIndex(VstInt32 index) {
    return index >= 0 && index < kParamCount;
}

// Only the two REAPER extension questions get a yes; any other gets 0, which in VST 2 means "don't
// know" rather than "no".
VstIntPtr canDo(const char* question) {
    if (g_canDoLogCount.load(std::memory_order_relaxed) < kRequestLogLimit) {
        g_canDoLogCount.fetch_add(1, std::memory_order_relaxed);
        capLog("[vst] canDo? %s", question);
    }
    if (std::strcmp(question, "hasCockosExtensions") == 0) return kCockosCanDoYes;
    if (std::strcmp(question, "hasCockosViewAsConfig") == 0) return kCockosCanDoYes;
    return 0;
}

// The field is cleared before the editor is destroyed, so a request that comes back in during
// editorDestroy finds no editor and cannot destroy it twice. Calling it with no editor open does
// nothing, which lets both effEditClose and effClose use it.
void closeEditor(Instance* instance) {
    if (instance->editorHandle == nullptr) return;
    void* handle = instance->editorHandle;
    instance->editorHandle = nullptr;
    editorDestroy(handle);
}

// Runs on each effEditIdle until the instance is closed. Changes made behind the host's back, such
// as from the panel, reach its automation through the comparison below.
void idlePass(AEffect* effect, Instance* instance) {
    if (instance->editorHandle != nullptr) editorSync(instance->editorHandle);
    instance->bridge.pollRegions();
    instance->bridge.syncCueRegions();

    for (int i = 0; i < kParamCount; ++i) {
        const float value = instance->bridge.getParam(i);
        float& announced = instance->announcedValues[static_cast<size_t>(i)];
        // The first pass announces every parameter, later ones only those that differ from the
        // last value sent: 0.5 after 0.5 is silent, 0.6 after 0.5 goes out. NaN is never equal to
        // anything, itself included, so it is sent on every pass.
        if (!instance->announced || std::isnan(value) || value != announced) {
            announced = value;
            instance->hostCallback(effect, audioMasterAutomate, i, 0, nullptr, value);
        }
    }
    instance->announced = true;
}

// Copes with a null instance by logging zero counts and returning. The order matters: mark closed,
// stop the bridge, remove the editor, then release what the frames used.
void closeSequence(Instance* instance) {
    const unsigned long long frames = instance ? instance->bridge.framesOut() : 0;
    capLog("[vst] effClose frames=%llu", frames);
    const unsigned long long active = instance ? instance->bridge.activeCallbacks() : 0;
    capLog("[vst] close-request begin frames=%llu active=%llu", frames, active);
    if (instance == nullptr) return;
    // Set before requestClose, so that a request arriving while the bridge is closing already sees
    // it and does not start video again.
    instance->closed = true;
    instance->bridge.requestClose();
    capLog("[vst] close-request returned frames=%llu active=%llu",
           static_cast<unsigned long long>(instance->bridge.framesOut()),
           static_cast<unsigned long long>(instance->bridge.activeCallbacks()));
    // The editor reads the bridge through panelSource, so it has to go before the bridge's
    // resources do.
    closeEditor(instance);
    // The records stay for late callbacks; what frames used goes.
    instance->bridge.releaseResources();
}

// Returns the size in bytes and points the host at the data. An empty record or frame gives 0 and
// leaves both *ptr and the previously handed out frame as they were.
VstIntPtr getChunk(Instance* instance, void* ptr) {
    const std::string record = chunkOf(instance);
    if (record.empty()) return 0;
    std::string framed = vststate::frame(record);
    if (framed.empty()) return 0;
    // The host gets a bare pointer, so the bytes must outlive this call; a local string would be
    // gone on return. The next successful request replaces them.
    instance->chunkFrame = std::move(framed);
    *static_cast<void**>(ptr) = instance->chunkFrame.data();
    capLog("[vst] getChunk %zu bytes", record.size());
    return static_cast<VstIntPtr>(instance->chunkFrame.size());
}

// Works in stages on locals: unwrap the frame, parse the record, and only then apply it. Data that
// fails either stage leaves the current settings untouched.
void setChunk(Instance* instance, const void* ptr, VstIntPtr byteCount) {
    std::string record;
    if (!vststate::unframe(ptr, static_cast<std::int64_t>(byteCount), record)) return;
    vststate::BridgeState parsed;
    if (!vststate::parse(record, parsed)) {
        capLog("[vst] setChunk: данные не наши (%zu bytes), оставляю текущие", record.size());
        return;
    }
    applyState(instance, parsed);
    capLog("[vst] setChunk ok: path='%s' p=[%.2f %.2f %.2f %.2f %.2f]", parsed.path.c_str(),
           static_cast<double>(parsed.values[0]), static_cast<double>(parsed.values[1]),
           static_cast<double>(parsed.values[2]), static_cast<double>(parsed.values[3]),
           static_cast<double>(parsed.values[4]));
}

// Instance may be null here even though the effect is not, so each case that needs it checks
// first. The meaning of index, value, ptr and opt depends on the opcode.
VstIntPtr dispatch(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                   float opt) {
    Instance* instance = instanceOf(effect);
    switch (opcode) {
        case effOpen:
            if (instance != nullptr) VideoBridge::installReaperApi(instance->hostCallback);
            capLog("[vst] effOpen");
            return 0;

        case effClose:
            closeSequence(instance);
            return 0;

        case effGetParamLabel:
            // No instance is needed, since the label is an empty string for every valid index.
            if (ptr == nullptr || !isParamIndex(index)) return 0;
            *static_cast<char*>(ptr) = '\0';
            return 1;

        case effGetParamDisplay:
            if (ptr == nullptr || instance == nullptr || !isParamIndex(index)) return 0;
            writeHostString(ptr, paramDisplayForHost(index, instance->bridge));
            return 1;

        case effGetParamName:
            if (ptr == nullptr || !isParamIndex(index)) return 0;
            writeHostString(ptr, paramName(index));
            return 1;

        case effCanBeAutomated:
            return isParamIndex(index) ? 1 : 0;

        case effSetSampleRate:
            // The rate arrives in opt, the only float argument.
            if (instance != nullptr) instance->sampleRate = static_cast<double>(opt);
            return 0;

        case effSetBlockSize:
            return 0;

        case effMainsChanged:
            capLog("[vst] mainsChanged=%d", static_cast<int>(value));
            // A nonzero value means the plug-in is being switched on. Switching off is only
            // logged; video is not stopped here.
            if (value != 0 && instance != nullptr && !instance->closed) {
                const bool video = instance->bridge.ensureVideo(effect, instance->hostCallback);
                capLog("[vst] ensureVideo=%d", video ? 1 : 0);
            }
            return 0;

        case effEditGetRect:
            if (ptr == nullptr || instance == nullptr) return 0;
            if (!editorAvailable()) {
                *static_cast<ERect**>(ptr) = nullptr;
                return 0;
            }
            // The host receives a pointer to this rectangle, so it lives in the instance and not
            // on the stack. ERect runs top, left, bottom, right, hence height before width.
            instance->editorRect = ERect{0, 0, kEditorHeight, kEditorWidth};
            *static_cast<ERect**>(ptr) = &instance->editorRect;
            capLog("[vst] effEditGetRect %dx%d", kEditorWidth, kEditorHeight);
            return 1;

        case effEditOpen:
            if (instance == nullptr || instance->closed) return 0;
            // A repeated open keeps the existing editor and answers 1 without using the new parent
            // window in ptr.
            if (instance->editorHandle == nullptr) {
                instance->editorHandle = editorCreate(ptr, &instance->panelSource);
                capLog("[vst] editor=%d", instance->editorHandle != nullptr ? 1 : 0);
            }
            return instance->editorHandle != nullptr ? 1 : 0;

        case effEditClose:
            if (instance != nullptr) closeEditor(instance);
            return 0;

        case effEditIdle:
            if (instance != nullptr && !instance->closed) idlePass(effect, instance);
            return 0;

        case effGetChunk:
            if (ptr == nullptr || instance == nullptr) return 0;
            return getChunk(instance, ptr);

        case effSetChunk:
            if (instance == nullptr || instance->closed) return 0;
            setChunk(instance, ptr, value);
            return 1;

        // Does the same region polling as idlePass, without the editor sync and the parameter
        // announcements, so regions are also followed when no idle calls come.
        case effConnectInput:
            if (instance != nullptr && !instance->closed) {
                instance->bridge.pollRegions();
                instance->bridge.syncCueRegions();
            }
            return 0;

        case effGetPlugCategory:
            return kPlugCategEffect;

        case effGetEffectName:
            if (ptr == nullptr) return 0;
            writeHostString(ptr, kEffectName);
            return 1;

        case effGetVendorString:
        case effGetProductString:
            if (ptr == nullptr) return 0;
            writeHostString(ptr, kVendorName);
            return 1;

        case effGetVendorVersion:
            capLog("[vst] vendor idx=%d val=%lld", index, static_cast<long long>(value));
            return 0;

        case effCanDo:
            if (ptr == nullptr) return 0;
            return canDo(static_cast<const char*>(ptr));

        case effGetVstVersion:
            // The VST 2.4 interface version.
            return 2400;

        default:
            if (g_unhandledLogCount.load(std::memory_order_relaxed) < kRequestLogLimit) {
                g_unhandledLogCount.fetch_add(1, std::memory_order_relaxed);
                capLog("[vst] opcode=%d index=%d value=%lld", opcode, index,
                       static_cast<long long>(value));
            }
            return 0;
    }
}

}  // namespace

// An exception must not unwind into the host's code, so anything thrown below becomes the answer
// 0.
VstIntPtr dispatcher(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                     float opt) {
    if (effect == nullptr) return 0;
    try {
        return dispatch(effect, opcode, index, value, ptr, opt);
    } catch (...) {
        return 0;
    }
}
