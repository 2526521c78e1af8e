#pragma once
// Gives this process (and whatever it starts: the loaded plug-in module,
// forked children, the tools) a hub segment name and a log directory of its
// own, so a test or benchmark run never touches the segment or the logs of a
// live session. Both go when the object does. Make one before anything opens
// the segment or logs a line.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/logs.h"
#include "hub/hub_layout.h"

namespace testseam {

class ProcessIsolation {
public:
    explicit ProcessIsolation(const char* what) {
        segment_ = std::string("qm_") + what + "_" + std::to_string(::getpid());
        // scripts/check-test-isolation.sh knows a program that isolates
        // itself by the "-logs-XXXXXX" of this pattern.
        std::string pattern = std::string("/tmp/qm-") + what + "-logs-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr) {
            std::perror("cannot make a log directory under /tmp");
            std::exit(2);
        }
        logDir_ = pattern;
        // The environment reaches the dlopen'd module and child processes.
        ::setenv(hub::kSegmentNameForTestingEnv, segment_.c_str(), 1);
        ::setenv(qmlog::kLogDirectoryForTestingEnv, logDir_.c_str(), 1);
        if (!hub::setSegmentNameForTesting(segment_.c_str()) ||
            !qmlog::setLogDirectoryForTesting(logDir_.c_str())) {
            std::fprintf(stderr, "test seams refused '%s' / '%s'\n", segment_.c_str(),
                         logDir_.c_str());
            std::exit(2);
        }
        captureLog_ = qmlog::captureLogPath();
        previewLog_ = qmlog::previewLogPath();
    }

    ~ProcessIsolation() {
        ::shm_unlink(("/" + segment_).c_str());
        ::unlink(captureLog_.c_str());
        ::unlink(previewLog_.c_str());
        ::rmdir(logDir_.c_str());
    }

    ProcessIsolation(const ProcessIsolation&) = delete;
    ProcessIsolation& operator=(const ProcessIsolation&) = delete;

private:
    std::string segment_;
    std::string logDir_;
    std::string captureLog_, previewLog_;
};

}  // namespace testseam
