// The editor back end of a Linux build without X11: there is no window system
// to draw the panel in, so effEditOpen answers 0 and the log says why; the
// parameters stay reachable through the host's own controls.

#include "editor/platform_editor.h"
#include "plugin/logs.h"

void* platformEditorCreate(void* /*parentWindow*/, panel::Source* /*source*/) {
    capLog("[vst] no editor panel: this build has no X11 (QM_WITH_X11=OFF)");
    return nullptr;
}

void platformEditorDestroy(void* /*handle*/) {}

void platformEditorSync(void* /*handle*/) {}
