// The editor back end of a Linux build without X11: there is no window system
// to draw the panel in, so the module reports no editor and the host offers
// its own parameter controls. A host that opens one anyway gets 0, and the
// log says why.

#include "base/logs.h"
#include "editor/platform_editor.h"

bool platformEditorAvailable() {
    return false;
}

void* platformEditorCreate(void* /*parentWindow*/, panel::Source* /*source*/) {
    capLog("[vst] no editor panel: this build has no X11 (QM_WITH_X11=OFF)");
    return nullptr;
}

void platformEditorDestroy(void* /*handle*/) {}

void platformEditorSync(void* /*handle*/) {}
