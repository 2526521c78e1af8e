#pragma once
// Process-wide lookup of REAPER functions by name. Installed on the host's UI
// thread at effOpen; read afterwards from any thread. Callers check both
// g_getFunc and its answer for null: before the first effOpen, and for names
// the host does not know, there is no function.

#include "host/export.h"
#include "host/vst_abi.h"

extern "C" QM_EXPORT void* (*g_getFunc)(const char* name);

// Asks the most recently installed host callback for the named function:
// callback(null, 0xdeadbeef, 0xdeadf00d, 0, name, 0). Null for a null name or
// when no callback is installed.
void* hostcbApiResolver(const char* name);

// The callback hostcbApiResolver uses, or null.
audioMasterCallback installedHostCallbackForApi();
