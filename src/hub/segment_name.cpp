#include "hub/hub_layout.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>

namespace hub {
namespace {

constexpr std::size_t kMaxNameBytes = 200;

bool validName(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    const std::size_t length = std::strlen(name);
    return length <= kMaxNameBytes && std::strchr(name, '/') == nullptr;
}

// Names set by tests stay alive for the whole process, exit included: a
// reader may still hold one.
const char* keep(const char* name) {
    static std::mutex keptLock;
    static auto* kept = new std::list<std::string>;  // keptLock
    const std::lock_guard<std::mutex> lock(keptLock);
    kept->emplace_back(name);
    return kept->back().c_str();
}

std::atomic<const char*>& current() {
    static std::atomic<const char*> name{[] {
        // Only a test's own name ("qm_…"): a variable left in a user's
        // environment must not cut the plug-in off from the companion.
        const char* fromEnv = std::getenv(kSegmentNameForTestingEnv);
        return validName(fromEnv) && std::strncmp(fromEnv, "qm_", 3) == 0 ? keep(fromEnv)
                                                                          : kSegmentName;
    }()};
    return name;
}

}  // namespace

const char* segmentName() noexcept {
    return current().load(std::memory_order_acquire);
}

bool setSegmentNameForTesting(const char* name) {
    if (!validName(name)) return false;
    current().store(keep(name), std::memory_order_release);
    return true;
}

}  // namespace hub
