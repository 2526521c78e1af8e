/*
 * Plays the host's side of the VST interface for a plug-in loaded from disk. A module is opened
 * first and its entry point called with a host callback; the effect that comes back is then driven
 * through its dispatcher and parameter functions. Calls from the plug-in to the callback go to one
 * shared host object, which logs them and answers from a table of functions and a video context
 * that can be changed between calls. One mutex guards the log, the table and the context.
 */
#include "standin/standin_host.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "standin/plugin_bundle.h"

namespace standin {

// The plug-in gets a bare function pointer with no room for a host object, so the callback has to
// find the host through this single instance. It is built on first use.
StandInHost& StandInHost::instance() {
    static StandInHost host;
    return host;
}

VstIntPtr StandInHost::callback(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value,
                                void* ptr, float opt) {
    HostCall call;
    call.effect = effect;
    call.opcode = opcode;
    call.index = index;
    call.value = value;
    call.opt = opt;
    // What ptr points to depends on the opcode; it is read as a C string only for this request,
    // where it carries the name of the function asked for.
    if (opcode == kReaperExtOpcode && index == kReaperGetFuncIndex && ptr != nullptr) {
        call.name = static_cast<const char*>(ptr);
    }
    return instance().answer(call);
}

VstIntPtr StandInHost::answer(const HostCall& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Logged before the switch, so requests that are answered with 0 appear in the log too.
    calls_.push_back(call);
    switch (call.opcode) {
        case audioMasterVersion:
            return kHostVersion;
        case audioMasterAutomate:
            return 0;
        case kReaperExtOpcode:
            if (call.index == kReaperGetFuncIndex) {
                // Per the host's contract: an unknown name answers 0.
                const auto found = functions_.find(call.name);
                return found == functions_.end() ? 0 : reinterpret_cast<VstIntPtr>(found->second);
            }
            if (call.index == kReaperVideoContextIndex && call.value == kReaperVideoContextValue) {
                // Assumed: a context exists only for an effect REAPER created
                // itself; a null effect gets none.
                return call.effect != nullptr ? reinterpret_cast<VstIntPtr>(videoContext_) : 0;
            }
            return 0;
        default:
            return 0;
    }
}

// Replaces an earlier entry of the same name. A null function is stored but looks to the plug-in
// like an unknown name, as both answer 0.
void StandInHost::setFunction(const std::string& name, void* function) {
    std::lock_guard<std::mutex> lock(mutex_);
    functions_[name] = function;
}

void StandInHost::removeFunction(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    functions_.erase(name);
}

void StandInHost::setVideoContext(void* context) {
    std::lock_guard<std::mutex> lock(mutex_);
    videoContext_ = context;
}

// Returns a copy, so the caller can walk it without the lock while the plug-in goes on calling.
std::vector<HostCall> StandInHost::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<HostCall> StandInHost::callsWithOpcode(VstInt32 opcode) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<HostCall> out;
    // Reads calls_ directly instead of through calls(), which would lock the same std::mutex a
    // second time on this thread.
    for (const HostCall& call : calls_) {
        if (call.opcode == opcode) out.push_back(call);
    }
    return out;
}

void StandInHost::clearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

bool PluginModule::load(const std::string& path, std::string& error) {
    std::string file;
    if (!resolvePluginFile(path, file, error)) {
        error = "cannot load plug-in bundle " + error;
        return false;
    }
    // Assumed: REAPER on Linux opens plug-ins with RTLD_NOW | RTLD_LOCAL.
    handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        error = "cannot load plug-in '" + file + "': " + (why ? why : "unknown dlopen error");
        return false;
    }
    // dlsym returns an untyped pointer, so the signature is asserted here and not checked by
    // anything.
    main_ = reinterpret_cast<AEffect* (*)(audioMasterCallback)>(::dlsym(handle_, "VSTPluginMain"));
    if (main_ == nullptr) {
        error = "'" + file + "' is not a VST plug-in: it exports no VSTPluginMain";
        return false;
    }
    // For a bundle this is the executable inside it, not the path that was passed in.
    file_ = file;
    return true;
}

// The entry point may use the callback before it returns, so the host must be set up beforehand.
// Gives null when no entry point was found.
AEffect* PluginModule::createInstance(audioMasterCallback callback) const {
    return main_ != nullptr ? main_(callback) : nullptr;
}

void* PluginModule::symbol(const char* name) const {
    return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

// The other requests below go through here, apart from the parameter functions. effect_ is used
// without a check and must not be null.
VstIntPtr PluginInstance::dispatch(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                                   float opt) const {
    return effect_->dispatcher(effect_, opcode, index, value, ptr, opt);
}

std::string PluginInstance::string64(VstInt32 opcode, VstInt32 index) const {
    char block[64];
    std::memset(block, 0, sizeof block);
    if (dispatch(opcode, index, 0, block) == 0) return {};
    // strnlen stops at 64, so a plug-in that fills the whole block without a terminator still
    // gives a string of 64 characters.
    return std::string(block, strnlen(block, sizeof block));
}

float PluginInstance::getParameter(int index) const {
    return effect_->getParameter(effect_, index);
}

void PluginInstance::setParameter(int index, float value) const {
    effect_->setParameter(effect_, index, value);
}

VstIntPtr PluginInstance::canDo(const char* question) const {
    return dispatch(effCanDo, 0, 0, const_cast<char*>(question));
}

std::vector<std::uint8_t> PluginInstance::getChunk() const {
    void* data = nullptr;
    // The plug-in stores the address of its own buffer in data and returns the size. The bytes are
    // copied out below, so the result does not depend on how long that buffer lives.
    const VstIntPtr size = dispatch(effGetChunk, 0, 0, &data);
    if (size <= 0 || data == nullptr) return {};
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

VstIntPtr PluginInstance::setChunk(const std::vector<std::uint8_t>& frame) const {
    // Assumed: REAPER hands over its own copy of the stored chunk bytes.
    std::vector<std::uint8_t> copy = frame;
    // The copy is gone once this returns, so the plug-in must take what it needs during the call.
    // An empty frame is sent as null with size 0.
    return setChunk(copy.empty() ? nullptr : copy.data(), static_cast<VstIntPtr>(copy.size()));
}

VstIntPtr PluginInstance::setChunk(const void* data, VstIntPtr byteCount) const {
    return dispatch(effSetChunk, 0, byteCount, const_cast<void*>(data));
}

std::string hexOf(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    // Two digits and the terminator fit, since a byte never needs more than two; 10 gives "0a", so
    // each byte keeps its fixed width.
    char buf[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

}  // namespace standin
