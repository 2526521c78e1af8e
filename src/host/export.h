#pragma once

// Everything in the module is hidden unless marked: the host sees only
// VSTPluginMain and the helper interface offered to the companion program.
#if defined(_WIN32)
#define QM_EXPORT __declspec(dllexport)
#else
#define QM_EXPORT __attribute__((visibility("default")))
#endif
