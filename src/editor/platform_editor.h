#pragma once
// The platform's editor window (an X11 child window on Linux, an NSView on
// macOS), behind the hooks of editor_hooks.h. UI thread only; none throws.

namespace panel {
class Source;
}  // namespace panel

// False where the build has no window system to draw in: the host then shows
// its own parameter controls instead of an empty editor frame.
bool platformEditorAvailable();
void* platformEditorCreate(void* parentWindow, panel::Source* source);
void platformEditorDestroy(void* handle);
void platformEditorSync(void* handle);
