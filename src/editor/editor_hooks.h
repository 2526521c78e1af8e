#pragma once
// The three hooks through which the dispatcher runs the editor panel, all on
// the host's UI thread. editorCreate answers an opaque handle, or null when no
// panel could be made; editorDestroy and editorSync accept only such handles.

namespace panel {
class Source;
}  // namespace panel

// Whether there is an editor to offer the host at all. Hooks set for testing
// stand for a window system, so with them there is.
bool editorAvailable();
void* editorCreate(void* parentWindow, panel::Source* source);
void editorDestroy(void* handle);
void editorSync(void* handle);

// Test seam: replaces the three hooks (null restores the built-in ones), so the
// dispatcher's editor rows can be checked without a window system.
struct EditorHooks {
    void* (*create)(void* parentWindow, panel::Source* source);
    void (*destroy)(void* handle);
    void (*sync)(void* handle);
};
void setEditorHooksForTesting(const EditorHooks* hooks);
