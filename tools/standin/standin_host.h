#pragma once
// A stand-in for REAPER as a VST host, for tests and tools. It loads a built
// plug-in module with dlopen, creates instances through VSTPluginMain and
// answers the host callback: version, automation, REAPER's function lookup by
// name (from a table the caller fills) and the video context request. Every
// callback it receives is recorded.
//
// The host callback is a plain function with no user pointer, so one StandInHost
// serves the whole process, as one REAPER does. Its members may be called from
// any thread; the record is guarded by a mutex.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/vst_abi.h"

namespace standin {

struct HostCall {
    AEffect* effect = nullptr;
    VstInt32 opcode = 0;
    VstInt32 index = 0;
    VstIntPtr value = 0;
    std::string name;  // the looked-up name for function requests
    float opt = 0.0f;
};

class StandInHost {
public:
    static StandInHost& instance();

    // Assumed: REAPER answers audioMasterVersion with the VST 2.4 version, 2400.
    static constexpr VstIntPtr kHostVersion = 2400;

    static VstIntPtr callback(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value,
                              void* ptr, float opt);

    void setFunction(const std::string& name, void* function);
    void removeFunction(const std::string& name);
    void setVideoContext(void* context);

    std::vector<HostCall> calls() const;
    std::vector<HostCall> callsWithOpcode(VstInt32 opcode) const;
    void clearCalls();

private:
    StandInHost() = default;
    VstIntPtr answer(const HostCall& call);

    mutable std::mutex mutex_;
    std::vector<HostCall> calls_;
    std::map<std::string, void*> functions_;
    void* videoContext_ = nullptr;
};

// One loaded plug-in module. The module is never unloaded: like REAPER, and
// because instances are never freed, its code must stay mapped.
class PluginModule {
public:
    // A module file or a bundle folder (see plugin_bundle.h). False with a
    // message naming the file and the reason.
    bool load(const std::string& path, std::string& error);
    // The file dlopen loaded: `path` itself, or the bundle's executable.
    const std::string& file() const { return file_; }
    // A new instance through VSTPluginMain with the stand-in's callback.
    AEffect* createInstance(audioMasterCallback callback = &StandInHost::callback) const;
    void* symbol(const char* name) const;

private:
    void* handle_ = nullptr;
    AEffect* (*main_)(audioMasterCallback) = nullptr;
    std::string file_;
};

// Dispatcher conveniences over one instance.
class PluginInstance {
public:
    explicit PluginInstance(AEffect* effect) : effect_(effect) {}
    AEffect* effect() const { return effect_; }

    VstIntPtr dispatch(VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0,
                       void* ptr = nullptr, float opt = 0.0f) const;
    // A 64-byte host string request (names, vendor, display texts).
    std::string string64(VstInt32 opcode, VstInt32 index = 0) const;
    std::string paramName(int index) const { return string64(effGetParamName, index); }
    std::string paramDisplay(int index) const { return string64(effGetParamDisplay, index); }
    float getParameter(int index) const;
    void setParameter(int index, float value) const;
    VstIntPtr canDo(const char* question) const;
    // The framed chunk as the host would copy it; empty when none was given.
    std::vector<std::uint8_t> getChunk() const;
    VstIntPtr setChunk(const std::vector<std::uint8_t>& frame) const;
    VstIntPtr setChunk(const void* data, VstIntPtr byteCount) const;

private:
    AEffect* effect_;
};

std::string hexOf(const std::vector<std::uint8_t>& bytes);

}  // namespace standin
