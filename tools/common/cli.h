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

// "WxH" with both sides whole numbers in [minSide, maxSide]; false for
// anything else, out-of-range numbers included (no overflow on the way).
inline bool parseSizeArgument(const std::string& text, int minSide, int maxSide, int& w, int& h) {
    const auto side = [&](std::size_t begin, std::size_t end, int& out) {
        if (begin >= end || end - begin > 9) return false;
        long value = 0;
        for (std::size_t i = begin; i < end; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            value = value * 10 + (text[i] - '0');
        }
        if (value < minSide || value > maxSide) return false;
        out = static_cast<int>(value);
        return true;
    };
    const std::size_t x = text.find('x');
    return x != std::string::npos && side(0, x, w) && side(x + 1, text.size(), h);
}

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
