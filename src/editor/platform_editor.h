#pragma once
// The platform's editor window (an X11 child window on Linux, an NSView on
// macOS), behind the hooks of editor_hooks.h. UI thread only; none throws.

class VideoBridge;

void* platformEditorCreate(void* parentWindow, VideoBridge* bridge);
void platformEditorDestroy(void* handle);
void platformEditorSync(void* handle);
