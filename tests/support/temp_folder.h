#pragma once
// A private folder under /tmp for one test, removed with everything in it
// however the test ends (no shell: the path is never a command).

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testtmp {

class TempFolder {
public:
    // /tmp/<prefix>-XXXXXX; made() is false when it could not be made.
    explicit TempFolder(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    bool made() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace testtmp
