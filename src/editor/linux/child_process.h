#pragma once
// Programs of the desktop started from the panel: the file chooser (zenity),
// whose answer the panel reads from a pipe, and the web browser (xdg-open),
// started detached.
//
// What keeps the host safe:
// - no shell: a program is found only in PATH's absolute folders (never the
//   host's working folder) and run with the argument vector as given, so no
//   argument is read by a shell;
// - never blocks the UI thread: starting returns at once, the output pipe is
//   non-blocking, the detached start waits only for a child that exits at
//   once, and endChild gives a child about 100 ms before killing it;
// - children are reaped: a spawnProgram child by its caller (waitpid with
//   WNOHANG on the idle ticks, or endChild), the detached program by init;
// - the host's blocked signals are not passed on (nor its ignored SIGPIPE),
//   and a child's stdin is /dev/null.
// Called on the host's UI thread. The host has other threads, so a forked
// child makes only async-signal-safe calls before exec.

#include <sys/types.h>

#include <string>
#include <vector>

namespace desktop {

// Runs argv[0], found in PATH's absolute folders, with no shell, stdin from
// /dev/null and stdout into `out` (non-blocking) when given; the host's
// blocked and ignored signals are not passed on. Returns the pid, or -1 with
// errno set.
pid_t spawnProgram(const std::vector<std::string>& args, int* out);

// The executable `name` in one of PATH's absolute folders (empty and relative
// entries, which mean the host's working folder, are skipped), or empty.
std::string findOnPath(const std::string& name);

// Starts a program we never wait for, by a double fork: the intermediate
// child exits at once and is reaped here, the program itself is adopted by
// init. No thread of ours waits on it, so none can outlive the module.
bool launchDetached(const std::vector<std::string>& args);

// Ends a child of ours by its pid and reaps it. It is signalled only while
// still our unreaped child, so the pid cannot belong to another process by
// then.
void endChild(pid_t pid) noexcept;

}  // namespace desktop
