/*
 * Works out which file to load for a plug-in path. A path that is no folder passes straight
 * through. For a folder, the property list is read up to a size limit, stripped of comments and
 * scanned tag by tag for one key; the string after it is unescaped and checked as a bare file
 * name. The path built from it is then resolved and must end up in the bundle's own folder.
 * Reasons for failure travel up through string arguments, each level adding its context, and the
 * caller's result is written only on success.
 */
#include "standin/plugin_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace standin {

namespace {

// The four characters XML counts as white space; std::isspace would also accept vertical tab and
// form feed, and depends on the locale.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skipSpace(const std::string& s, std::size_t at) {
    while (at < s.size() && isSpace(s[at])) ++at;
    return at;
}

// Needs at <= s.size(), since compare throws std::out_of_range beyond that. At the very end, or
// where s stops partway through what, the answer is just false.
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
    // One pass, so decoded text is never decoded again: "&amp;lt;" becomes "&lt;", not "<",
    // because i moves past the whole entity and "lt;" is then copied as plain characters.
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
    // Looked at before it is opened: opening a device can do things of its own.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    // Non-blocking, and checked again once open: the name may have been
    // swapped for a FIFO or a terminal in between.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    // Refills st from the open descriptor, so the type and size tested below belong to the file
    // that is actually read, whatever the name now points to.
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
        // A signal interrupted the read before any data arrived; that is no error, so it is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            // End of file is the one way out of the loop that leaves ok true.
            break;
        } else if (text.size() + static_cast<std::size_t>(n) > kMaxInfoPlistBytes) {
            // Counted again while reading, since the file can grow after fstat. Exactly 65536
            // bytes still pass; one more is refused before it is appended.
            why = "larger than " + std::to_string(kMaxInfoPlistBytes / 1024) + " KiB";
            ok = false;
        } else {
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return ok;
}

// The text without its comments. CDATA is refused: its content is literal,
// so a comment opener, a key or a string inside it would read as markup.
bool withoutComments(const std::string& plist, std::string& out, std::string& error) {
    out.clear();
    std::size_t at = 0;
    while (at < plist.size()) {
        const std::size_t open = plist.find("<!", at);
        if (open == std::string::npos) break;
        out.append(plist, at, open - at);
        if (startsAt(plist, open, "<![CDATA[")) {
            error = "it holds a CDATA section; only plain strings are read";
            return false;
        }
        if (!startsAt(plist, open, "<!--")) {
            // Some other declaration, such as <!DOCTYPE. Only its "<!" is copied here; the rest
            // follows with the next append, and moving on by two keeps find from stopping at the
            // same place.
            out += "<!";
            at = open + 2;
            continue;
        }
        // The search starts behind the four characters of the opener, so that the dashes of
        // "<!-->" are not taken for the closing "-->" as well.
        const std::size_t close = plist.find("-->", open + 4);
        if (close == std::string::npos) {
            error = "it has a comment that is not closed";
            return false;
        }
        at = close + 3;
    }
    // The tail after the last comment or declaration, or the whole text if it had none.
    if (at < plist.size()) out.append(plist, at, std::string::npos);
    return true;
}

// Where the value of the CFBundleExecutable key of the top-level <dict>
// starts; keys of nested dictionaries are passed over. npos with `error` set
// when there is none or more than one.
std::size_t topLevelExecutableValue(const std::string& doc, std::string& error) {
    static const std::string kKey = "<key>CFBundleExecutable</key>";
    std::vector<std::string> open;  // the <dict> and <array> elements we are in
    std::size_t value = std::string::npos;
    std::size_t at = 0;
    // Each round handles one tag, from '<' to the next '>'. The text between tags is skipped, and
    // a last '<' without a '>' ends the scan.
    while ((at = doc.find('<', at)) != std::string::npos) {
        const std::size_t end = doc.find('>', at);
        if (end == std::string::npos) break;
        const bool closing = doc[at + 1] == '/';
        const bool empty = doc[end - 1] == '/';
        const std::size_t nameAt = at + (closing ? 2 : 1);
        // The name ends at a blank, '/' or '>', so attributes are cut off: <dict id="x"> gives
        // "dict". The '>' found above guarantees a hit.
        const std::size_t nameEnd = doc.find_first_of(" \t\r\n/>", nameAt);
        const std::string name = doc.substr(nameAt, nameEnd - nameAt);
        const bool container = name == "dict" || name == "array";
        if (container && closing) {
            // Elements must close in the reverse order of opening. Without this check the depth,
            // and with it the idea of top level, would be wrong for the keys that follow.
            if (open.empty() || open.back() != name) {
                error = "its </" + name + "> closes nothing that is open";
                return std::string::npos;
            }
            // An empty <dict/> skips this branch, as no closing tag will come to pop it again.
            open.pop_back();
        } else if (container && !empty) {
            open.push_back(name);
        } else if (name == "key" && !closing && open.size() == 1 && open[0] == "dict" &&
                   startsAt(doc, at, kKey.c_str())) {
            if (value != std::string::npos) {
                error = "it names CFBundleExecutable twice";
                return std::string::npos;
            }
            // Just past </key>. The scan goes on to the end instead of returning here, so that a
            // second such key is noticed.
            value = at + kKey.size();
        }
        at = end + 1;
    }
    if (value == std::string::npos) error = "it has no CFBundleExecutable key";
    return value;
}

bool realPathOf(const std::string& path, std::string& real, std::string& why) {
    // With a null buffer realpath allocates the result with malloc, hence the free after the copy.
    // It fails if any part of the path does not exist.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        why = std::strerror(errno);
        return false;
    }
    real = resolved;
    std::free(resolved);
    return true;
}

}  // namespace

bool bundleExecutableOf(const std::string& plist, std::string& name, std::string& error) {
    if (startsAt(plist, 0, "bplist")) {
        error = "it is a binary property list; only the XML form is read";
        return false;
    }
    std::string doc;
    // Comments go first, so that a key that has been commented out cannot be found and a comment
    // between the key and its string does not get in the way.
    if (!withoutComments(plist, doc, error)) return false;
    const std::size_t valueAt = topLevelExecutableValue(doc, error);
    if (valueAt == std::string::npos) return false;
    std::size_t at = skipSpace(doc, valueAt);
    if (startsAt(doc, at, "<string/>")) {
        error = "its CFBundleExecutable is empty";
        return false;
    }
    if (!startsAt(doc, at, "<string>")) {
        error = "its CFBundleExecutable key is not followed by a <string>";
        return false;
    }
    at += std::strlen("<string>");
    const std::size_t close = doc.find("</string>", at);
    if (close == std::string::npos) {
        error = "its CFBundleExecutable <string> is not closed";
        return false;
    }
    const std::string raw = doc.substr(at, close - at);
    // The text runs up to the first </string>, so a '<' in it means a nested tag or a string that
    // was never closed before the next one began.
    if (raw.find('<') != std::string::npos) {
        error = "its CFBundleExecutable <string> holds markup, not plain text";
        return false;
    }
    std::string value;
    if (!unescapeXml(raw, value)) {
        error = "its CFBundleExecutable holds an entity other than &amp; &lt; &gt; &quot; &apos;";
        return false;
    }
    if (value.empty()) {
        error = "its CFBundleExecutable is empty";
        return false;
    }
    // Checked after unescaping, on the characters that would reach the file system. The cast
    // matters where char is signed: bytes of UTF-8 from 0x80 up would be negative and count as
    // control characters.
    for (const char c : value) {
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            error = "its CFBundleExecutable '" + value +
                    "' is not a plain file name (a '/' or a control character)";
            return false;
        }
    }
    // "." and ".." contain no slash and so pass the loop above, yet they name folders. 255 bytes
    // is the usual limit for one file name.
    if (value == "." || value == ".." || value.size() > 255) {
        error = "its CFBundleExecutable '" + value + "' names no file inside Contents/MacOS";
        return false;
    }
    name = value;
    return true;
}

bool resolvePluginFile(const std::string& path, std::string& file, std::string& error) {
    struct stat st {};
    // stat follows symbolic links, so a link to a bundle folder is treated as a bundle.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        // Not a folder: dlopen gives the reason if it is no module either.
        file = path;
        return true;
    }
    // Trailing slashes are dropped so the joined paths hold no double slash: "/p/q.vst/" becomes
    // "/p/q.vst". A lone "/" is kept.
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
    const std::string folder = base + "/Contents/MacOS";
    const std::string executable = folder + "/" + name;
    struct stat exe {};
    if (::stat(executable.c_str(), &exe) != 0) {
        // Saved at once, because building the message allocates memory and may change errno.
        const int code = errno;
        error = "'" + path + "': '" + executable + "', the CFBundleExecutable of '" + plistPath +
                "': " + std::strerror(code);
        return false;
    }
    if (!S_ISREG(exe.st_mode)) {
        error = "'" + path + "': '" + executable + "' is not a regular file";
        return false;
    }
    // A symbolic link, of the executable or of a folder on the way, may lead
    // anywhere: what is loaded must really lie in the bundle's Contents/MacOS.
    std::string realBundle, realFolder, realExecutable;
    // The bundle is resolved too, so a link leading to the bundle itself is fine; only links
    // inside it can make the comparison below fail.
    if (!realPathOf(base, realBundle, why) || !realPathOf(folder, realFolder, why) ||
        !realPathOf(executable, realExecutable, why)) {
        error = "'" + path + "': cannot follow '" + executable + "': " + why;
        return false;
    }
    // For /p/q.vst/Contents/MacOS/q the last slash is at 23, the length of the resolved folder,
    // and the 23 characters before it must equal that folder. A file in a subfolder has its last
    // slash further on and is refused.
    const std::size_t slash = realExecutable.rfind('/');
    if (realFolder != realBundle + "/Contents/MacOS" ||
        realExecutable.compare(0, slash, realFolder) != 0 || slash != realFolder.size()) {
        error = "'" + path + "': '" + executable + "' leads to '" + realExecutable +
                "', which is not in the bundle's Contents/MacOS";
        return false;
    }
    file = executable;
    return true;
}

}  // namespace standin
