#include "base/host_api.h"

#include <atomic>

void* (*g_getFunc)(const char* name) = nullptr;

namespace {
// All instances in one host process receive the same callback; the latest wins.
std::atomic<audioMasterCallback> g_hostcbForApi{nullptr};
}  // namespace

audioMasterCallback installedHostCallbackForApi() {
    return g_hostcbForApi.load(std::memory_order_acquire);
}

void* hostcbApiResolver(const char* name) {
    if (name == nullptr) return nullptr;
    const audioMasterCallback callback = installedHostCallbackForApi();
    if (callback == nullptr) return nullptr;
    try {
        const VstIntPtr answer = callback(nullptr, kReaperExtOpcode, kReaperGetFuncIndex, 0,
                                          const_cast<char*>(name), 0.0f);
        return reinterpret_cast<void*>(answer);
    } catch (...) {
        return nullptr;
    }
}

void installHostApi(audioMasterCallback hostCallback) {
    if (hostCallback == nullptr) return;
    g_hostcbForApi.store(hostCallback, std::memory_order_release);
    // g_getFunc only ever points at the resolver; writing it once keeps later
    // installs from racing with lookups on the video thread.
    if (g_getFunc != &hostcbApiResolver) g_getFunc = &hostcbApiResolver;
}
