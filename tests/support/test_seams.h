#pragma once
// The hub segment of this test process (see test_main.cpp), never the one a
// live session uses.

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hub/hub_layout.h"

// A wait for a subtitle file's parse long enough for any machine the suite
// runs on (sanitizers, load), for tests that need the file parsed in time
// rather than the product's bound on the wait.
constexpr long long kSlowMachineParseWaitMs = 10000;

namespace testseam {

// "/" + the segment name, as shm_open takes it.
inline std::string segmentObject() {
    return std::string("/") + hub::segmentName();
}

// Removes this process's segment; stops the run rather than touch the real one.
inline void unlinkSegment() {
    if (std::strcmp(hub::segmentName(), hub::kSegmentName) == 0) std::abort();
    ::shm_unlink(segmentObject().c_str());
}

}  // namespace testseam
