#pragma once
// Signatures of the REAPER project functions the plug-in looks up by name.
// ReaProject and ProjectMarker stay opaque; a null project is the current one.

struct ReaProject;
struct ProjectMarker;

namespace reaper {

using EnumProjectMarkers3Fn = int (*)(ReaProject*, int index, bool* isRegion, double* pos,
                                      double* regionEnd, const char** name, int* number,
                                      int* color);
using GetNumRegionsOrMarkersFn = int (*)(ReaProject*);
using GetRegionOrMarkerFn = ProjectMarker* (*)(ReaProject*, int index, const char* guid);
using GetRegionOrMarkerInfoValueFn = double (*)(ReaProject*, ProjectMarker*, const char* key);
using GetSetRegionOrMarkerInfoStringFn = bool (*)(ReaProject*, ProjectMarker*, const char* key,
                                                  char* buffer, bool set);
using ColorToNativeFn = int (*)(int r, int g, int b);
using ColorFromNativeFn = void (*)(int color, int* r, int* g, int* b);
using AddProjectMarker2Fn = int (*)(ReaProject*, bool isRegion, double pos, double regionEnd,
                                    const char* name, int wantIndex, int color);
using DeleteProjectMarkerFn = bool (*)(ReaProject*, int number, bool isRegion);
using SetProjectMarker4Fn = bool (*)(ReaProject*, int number, bool isRegion, double pos,
                                     double regionEnd, const char* name, int color, int flags);

}  // namespace reaper
