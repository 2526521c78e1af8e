#include "standin/plugin_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace standin {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skipSpace(const std::string& s, std::size_t at) {
    while (at < s.size() && isSpace(s[at])) ++at;
    return at;
}

bool startsAt(const std::string& s, std::size_t at, const char* what) {
    return s.compare(at, std::strlen(what), what) == 0;
}

// The five predefined XML entities; anything else after '&' is refused
// rather than guessed at.
bool unescapeXml(const std::string& raw, std::string& out) {
    static const struct {
        const char* entity;
        char c;
    } kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    out.clear();
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '&') {
            out += raw[i++];
            continue;
        }
        bool known = false;
        for (const auto& e : kEntities) {
            if (startsAt(raw, i, e.entity)) {
                out += e.c;
                i += std::strlen(e.entity);
                known = true;
                break;
            }
        }
        if (!known) return false;
    }
    return true;
}

// False with errno's text, or a reason of ours, in `why`.
bool readSmallRegularFile(const std::string& path, std::string& text, std::string& why) {
    // Non-blocking open: a FIFO in the plist's place must not stall the host.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        ok = false;
    } else if (static_cast<unsigned long long>(st.st_size) > kMaxInfoPlistBytes) {
        why = "larger than " + std::to_string(kMaxInfoPlistBytes / 1024) + " KiB";
        ok = false;
    }
    text.clear();
    char buf[4096];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (text.size() + static_cast<std::size_t>(n) > kMaxInfoPlistBytes) {
            why = "larger than " + std::to_string(kMaxInfoPlistBytes / 1024) + " KiB";
            ok = false;
        } else {
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool bundleExecutableOf(const std::string& plist, std::string& name, std::string& error) {
    if (startsAt(plist, 0, "bplist")) {
        error = "it is a binary property list; only the XML form is read";
        return false;
    }
    const std::string key = "<key>CFBundleExecutable</key>";
    const std::size_t found = plist.find(key);
    if (found == std::string::npos) {
        error = "it has no CFBundleExecutable key";
        return false;
    }
    std::size_t at = skipSpace(plist, found + key.size());
    if (startsAt(plist, at, "<string/>")) {
        error = "its CFBundleExecutable is empty";
        return false;
    }
    if (!startsAt(plist, at, "<string>")) {
        error = "its CFBundleExecutable key is not followed by a <string>";
        return false;
    }
    at += std::strlen("<string>");
    const std::size_t close = plist.find("</string>", at);
    if (close == std::string::npos) {
        error = "its CFBundleExecutable <string> is not closed";
        return false;
    }
    std::string value;
    if (!unescapeXml(plist.substr(at, close - at), value)) {
        error = "its CFBundleExecutable holds an entity other than &amp; &lt; &gt; &quot; &apos;";
        return false;
    }
    if (value.empty()) {
        error = "its CFBundleExecutable is empty";
        return false;
    }
    for (const char c : value) {
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            error = "its CFBundleExecutable '" + value +
                    "' is not a plain file name (a '/' or a control character)";
            return false;
        }
    }
    if (value == "." || value == ".." || value.size() > 255) {
        error = "its CFBundleExecutable '" + value + "' names no file inside Contents/MacOS";
        return false;
    }
    name = value;
    return true;
}

bool resolvePluginFile(const std::string& path, std::string& file, std::string& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        // Not a folder: dlopen gives the reason if it is no module either.
        file = path;
        return true;
    }
    std::string base = path;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::string plistPath = base + "/Contents/Info.plist";
    std::string plist, why;
    if (!readSmallRegularFile(plistPath, plist, why)) {
        error = "'" + path + "': cannot read '" + plistPath + "': " + why;
        return false;
    }
    std::string name;
    if (!bundleExecutableOf(plist, name, why)) {
        error = "'" + path + "': '" + plistPath + "' does not say what to load: " + why;
        return false;
    }
    const std::string executable = base + "/Contents/MacOS/" + name;
    struct stat exe {};
    if (::stat(executable.c_str(), &exe) != 0) {
        const int code = errno;
        error = "'" + path + "': '" + executable + "', the CFBundleExecutable of '" + plistPath +
                "': " + std::strerror(code);
        return false;
    }
    if (!S_ISREG(exe.st_mode)) {
        error = "'" + path + "': '" + executable + "' is not a regular file";
        return false;
    }
    file = executable;
    return true;
}

}  // namespace standin
