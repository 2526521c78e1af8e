#pragma once
// qm-subs set-text: one cue's text replaced in a subtitle file, never over
// what another program wrote to it after it was read. Runs on the tool's one
// thread.

#include <functional>
#include <string>

namespace qmsubs {

// Replaces the text of cue `indexText` (as 'qm-subs cues' numbers them) in
// the file. Answers 0 when done; otherwise throws cli::ToolError naming the
// file (status 1 for the file, 2 for the arguments), the file unchanged.
int runSetText(const std::string& givenPath, const std::string& indexText,
               const std::string& newText);

// Test seam: runs after the file was read and its new bytes were written
// aside, just before the file is checked and replaced. Empty: nothing.
void setBeforeReplaceForTesting(std::function<void()> hook);

// The text of errno now.
std::string errnoText();
// Refuses a path that names a folder, or nothing.
void refuseFolder(const std::string& path);

}  // namespace qmsubs
