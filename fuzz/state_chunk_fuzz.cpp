// Untrusted chunk bytes from a project file: the host frame, the record, and
// applying it to an instance. Invariants: a refused frame or record changes
// nothing; an accepted one leaves every value in 0..1 and writes back to a
// record that reads as the same state.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plugin/instance.h"
#include "plugin/state_chunk.h"

namespace {

VstIntPtr silentHost(AEffect*, VstInt32, VstInt32, VstIntPtr, void*, float) {
    return 0;
}

void require(bool condition) {
    if (!condition) std::abort();
}

bool sameState(const vststate::BridgeState& a, const vststate::BridgeState& b) {
    return std::memcmp(a.values.data(), b.values.data(), sizeof(float) * a.values.size()) == 0 &&
           a.path == b.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Instance* instance = new Instance(&silentHost);

    // The record on its own.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    vststate::BridgeState parsed;
    parsed.path = "untouched";
    const vststate::BridgeState before = parsed;
    if (vststate::parse(bytes, parsed)) {
        for (float v : parsed.values) require(v >= 0.0f && v <= 1.0f);
        require(parsed.path.size() <= 1024);
        vststate::BridgeState again;
        require(vststate::parse(vststate::serialize(parsed), again));
        require(sameState(parsed, again));
    } else {
        require(sameState(parsed, before));
    }

    // The same bytes as a host frame, applied the way effSetChunk does.
    const std::string chunkBefore = chunkOf(instance);
    std::string record;
    vststate::BridgeState state;
    if (vststate::unframe(data, static_cast<std::int64_t>(size), record) &&
        vststate::parse(record, state)) {
        applyState(instance, state);
        vststate::BridgeState now;
        require(vststate::parse(chunkOf(instance), now));
        require(now.path == state.path);
    } else {
        require(chunkOf(instance) == chunkBefore);
    }
    return 0;
}
