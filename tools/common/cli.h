#pragma once
// What the command-line tools share: errors that carry their exit status, and
// a main() that prints them as one line naming the tool.

#include <cstdio>
#include <exception>
#include <string>

namespace cli {

constexpr int kExitFailure = 1;  // a problem with a file, a segment or the data
constexpr int kExitUsage = 2;    // the command line itself is wrong

struct ToolError {
    int status;
    std::string message;
};

[[noreturn]] inline void usageError(const char* tool, const std::string& message) {
    throw ToolError{kExitUsage, message + "\n  (run '" + tool + " --help' for the commands)"};
}

// Runs `run`, turning every error into "<tool>: <message>" on stderr and its status.
template <typename Run>
int runTool(const char* tool, Run run) {
    try {
        return run();
    } catch (const ToolError& error) {
        std::fprintf(stderr, "%s: %s\n", tool, error.message.c_str());
        return error.status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: unexpected failure: %s\n", tool, error.what());
        return kExitFailure;
    }
}

}  // namespace cli
