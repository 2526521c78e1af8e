// Every fuzzer process gets a hub segment and logs of its own: a fuzz run
// never touches a live session's (the chunk fuzzer's instance opens the hub
// and publishes the paths it is fed).

#include "support/process_isolation.h"

namespace {
const testseam::ProcessIsolation g_isolation("fuzz");
}  // namespace
