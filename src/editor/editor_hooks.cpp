/*
 * Forwards the panel calls to whichever hook table g_hooks points at, the platform editor's at
 * start.
 */
#include "editor/editor_hooks.h"

#include "editor/platform_editor.h"

namespace {

constexpr EditorHooks kBuiltinHooks = {&platformEditorCreate, &platformEditorDestroy,
                                       &platformEditorSync};
// Never null, since passing null to the setter restores the built-in table; the calls below
// therefore use it unchecked.
const EditorHooks* g_hooks = &kBuiltinHooks;

}  // namespace

void setEditorHooksForTesting(const EditorHooks* hooks) {
    g_hooks = hooks != nullptr ? hooks : &kBuiltinHooks;
}

bool editorAvailable() {
    return g_hooks != &kBuiltinHooks || platformEditorAvailable();
}

void* editorCreate(void* parentWindow, panel::Source* source) {
    return g_hooks->create(parentWindow, source);
}

void editorDestroy(void* handle) {
    if (handle != nullptr) g_hooks->destroy(handle);
}

void editorSync(void* handle) {
    if (handle != nullptr) g_hooks->sync(handle);
}
