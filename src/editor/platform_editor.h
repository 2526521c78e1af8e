#pragma once
// The platform's editor window (an X11 child window on Linux, an NSView on
// macOS), behind the hooks of editor_hooks.h. UI thread only; none throws.

namespace panel {
class Source;
}  // namespace panel

void* platformEditorCreate(void* parentWindow, panel::Source* source);
void platformEditorDestroy(void* handle);
void platformEditorSync(void* handle);
