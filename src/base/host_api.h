#pragma once
// Process-wide lookup of REAPER functions by name, one of the two modules
// every layer may use. Installed on the host's UI thread at effOpen (or by a
// tool or test standing in for the host); read afterwards from any thread.
// Callers check both g_getFunc and its answer for null: before the first
// install, and for names the host does not know, there is no function.
// Nothing but installHostApi writes g_getFunc.

#include "host/export.h"
#include "host/vst_abi.h"

extern "C" QM_EXPORT void* (*g_getFunc)(const char* name);

// Makes g_getFunc ask hostCallback from now on, for every instance in the
// process (all receive the same callback; the latest wins). A null callback
// changes nothing. UI thread.
void installHostApi(audioMasterCallback hostCallback);

// The named host function as the function pointer type Fn; null before any
// install and for names the host does not know. Any thread.
template <typename Fn>
Fn hostFunction(const char* name) {
    return g_getFunc != nullptr ? reinterpret_cast<Fn>(g_getFunc(name)) : nullptr;
}

// Asks the most recently installed host callback for the named function:
// callback(null, 0xdeadbeef, 0xdeadf00d, 0, name, 0). Null for a null name or
// when no callback is installed.
void* hostcbApiResolver(const char* name);

// The callback hostcbApiResolver uses, or null.
audioMasterCallback installedHostCallbackForApi();
