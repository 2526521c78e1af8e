/*
 * Builds one plug-in instance for the host: it asks the host's version, creates the Instance and
 * then the AEffect that points to it and carries the callbacks. The host reaches everything else
 * through those pointers. Any failure on the way gives a null answer.
 */
#include <new>

#include "base/logs.h"
#include "editor/editor_hooks.h"
#include "plugin/dispatcher.h"
#include "plugin/instance.h"
#include "plugin/params.h"

// The effect declares no inputs and no outputs, so there are no samples to produce and the buffers
// are left alone.
void audioProcess(AEffect*, float**, float**, VstInt32) {}
void audioProcessDouble(AEffect*, double**, double**, VstInt32) {}

AEffect* VSTPluginMain(audioMasterCallback hostCallback) {
    try {
        capLog("[vst] VSTPluginMain capbuild=%d hostcb=%p", kBuildNumber,
               reinterpret_cast<void*>(hostCallback));
        if (hostCallback == nullptr) return nullptr;

        // The effect argument is null because no AEffect exists yet.
        const VstIntPtr hostVersion =
            hostCallback(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f);
        capLog("[vst] hostVersion=%lld", static_cast<long long>(hostVersion));

        // nothrow new still lets a constructor's exception through; the
        // enclosing catch turns it into a null answer after new freed the memory.
        Instance* instance = new (std::nothrow) Instance(hostCallback);
        if (instance == nullptr) return nullptr;

        AEffect* effect = new (std::nothrow) AEffect{};
        if (effect == nullptr) {
            // Nothing refers to the instance yet, so it can still be freed here; once
            // effect->object holds it, it stays.
            delete instance;
            return nullptr;
        }
        effect->magic = kEffectMagic;
        effect->dispatcher = &dispatcher;
        effect->process = &audioProcess;
        effect->setParameter = &setParam;
        effect->getParameter = &getParam;
        effect->numPrograms = 1;
        effect->numParams = kParamCount;
        effect->numInputs = 0;
        effect->numOutputs = 0;
        // The editor flag is set only where an editor can be created, while chunk support is
        // always announced, so state goes through effGetChunk and effSetChunk.
        effect->flags = (editorAvailable() ? effFlagsHasEditor : 0) | effFlagsCanReplacing |
                        effFlagsProgramChunks;
        effect->object = instance;
        effect->uniqueID = kUniqueId;
        effect->version = kPluginVersion;
        effect->processReplacing = &audioProcess;
        effect->processDoubleReplacing = &audioProcessDouble;
        return effect;
    } catch (...) {
        return nullptr;
    }
}
