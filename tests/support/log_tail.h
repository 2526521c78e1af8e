#pragma once
// Reads what a log gained since the tail was made. Each test process has logs
// of its own (qmlog::captureLogPath(), qmlog::previewLogPath(); see
// test_main.cpp), but tests still look for lines that only they can have
// written, never for an exact file content.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/logs.h"

class LogTail {
public:
    explicit LogTail(std::string path) : path_(std::move(path)) { start_ = sizeNow(); }

    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        if (!in) return {};
        in.seekg(static_cast<std::streamoff>(start_));
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // Message parts of the new lines (the "[<ms>] " prefix removed).
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        std::istringstream in(text());
        std::string line;
        while (std::getline(in, line)) {
            const auto close = line.find("] ");
            out.push_back(close == std::string::npos ? line : line.substr(close + 2));
        }
        return out;
    }

    bool has(const std::string& message) const {
        for (const auto& m : messages()) {
            if (m == message) return true;
        }
        return false;
    }

    int countStartingWith(const std::string& prefix) const {
        int n = 0;
        for (const auto& m : messages()) {
            if (m.compare(0, prefix.size(), prefix) == 0) ++n;
        }
        return n;
    }

private:
    std::streamoff sizeNow() const {
        std::ifstream in(path_, std::ios::binary | std::ios::ate);
        return in ? static_cast<std::streamoff>(in.tellg()) : 0;
    }

    std::string path_;
    std::streamoff start_ = 0;
};
