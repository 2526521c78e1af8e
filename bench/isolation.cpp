// Every benchmark process gets a hub segment and logs of its own: a benchmark
// run never touches a live session's.

#include "support/process_isolation.h"

namespace {
const testseam::ProcessIsolation g_isolation("bench");
}  // namespace
