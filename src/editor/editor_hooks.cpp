#include "editor/editor_hooks.h"

namespace {

// No panel is built into this module yet: the host gets no editor window and
// the dispatcher reports "editor=0".
void* builtinCreate(void*, VideoBridge*) {
    return nullptr;
}
void builtinDestroy(void*) {}
void builtinSync(void*) {}

constexpr EditorHooks kBuiltinHooks = {&builtinCreate, &builtinDestroy, &builtinSync};
const EditorHooks* g_hooks = &kBuiltinHooks;

}  // namespace

void setEditorHooksForTesting(const EditorHooks* hooks) {
    g_hooks = hooks != nullptr ? hooks : &kBuiltinHooks;
}

void* editorCreate(void* parentWindow, VideoBridge* bridge) {
    return g_hooks->create(parentWindow, bridge);
}

void editorDestroy(void* handle) {
    if (handle != nullptr) g_hooks->destroy(handle);
}

void editorSync(void* handle) {
    if (handle != nullptr) g_hooks->sync(handle);
}
