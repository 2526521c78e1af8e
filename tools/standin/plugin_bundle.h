#pragma once
// Where a plug-in path leads: a module file is loaded as it is; a bundle
// folder (quillmark.vst, as the macOS build makes it) is loaded through the
// executable its Contents/Info.plist names, in Contents/MacOS.

#include <cstddef>
#include <string>

namespace standin {

// Info.plist files are a few hundred bytes; a larger one is refused unread.
constexpr std::size_t kMaxInfoPlistBytes = 64 * 1024;

// The file to load for `path`. False with a message that starts with the
// quoted path and says what is wrong with the bundle.
bool resolvePluginFile(const std::string& path, std::string& file, std::string& error);

// The CFBundleExecutable string of an XML property list. False with the
// reason when the key or its string is missing, malformed, or names anything
// but a file directly inside Contents/MacOS.
bool bundleExecutableOf(const std::string& plist, std::string& name, std::string& error);

}  // namespace standin
