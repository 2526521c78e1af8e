/*
 * Starts desktop programs in two ways and ends those that stay our children. Both starts resolve
 * args[0] through findOnPath and build an argv that borrows the strings of args, so args must not
 * be empty (at(0) throws). spawnProgram leaves a pid for its caller to reap, by endChild or its
 * own waitpid, while launchDetached reaps its intermediate child itself and answers only whether
 * the start worked.
 */
#include "editor/linux/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace desktop {

pid_t spawnProgram(const std::vector<std::string>& args, int* out) {
    const std::string program = findOnPath(args.at(0));
    if (program.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (out != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out != nullptr) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so these are put back to their defaults
    // explicitly.
    for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // While our copy of the write end stayed open, the reader would never see end of file.
    if (out != nullptr) ::close(pipeFds[1]);
    if (rc != 0) {
        if (out != nullptr) ::close(pipeFds[0]);
        // posix_spawn returns its error instead of setting errno; it is stored after the close,
        // which may change errno.
        errno = rc;
        return -1;
    }
    if (out != nullptr) {
        ::fcntl(pipeFds[0], F_SETFL, ::fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
        *out = pipeFds[0];
    }
    return pid;
}

std::string findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        // For "/usr/bin:" the second pass has start = end = 9, the string's size, so the empty
        // entry is skipped.
        if (end > start && dirs[start] == '/') {
            const std::string full = dirs.substr(start, end - start) + "/" + name;
            struct stat st;
            if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(full.c_str(), X_OK) == 0)
                return full;
        }
        start = end + 1;
    }
    return {};
}

bool launchDetached(const std::vector<std::string>& args) {
    const std::string program = findOnPath(args.at(0));
    if (program.empty()) return false;
    // Everything that allocates happens before the fork: another thread may hold the heap's lock
    // at that moment, and the child's copy would stay locked.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        // The host has other threads: only async-signal-safe calls from here.
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::setsid();
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::signal(SIGPIPE, SIG_DFL);
            if (::dup2(devNull, 0) == 0) ::execve(program.c_str(), argv.data(), environ);
            ::_exit(127);
        }
        ::_exit(grandchild > 0 ? 0 : 1);
    }
    ::close(devNull);
    if (child < 0) return false;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // Exit code 0 means the second fork worked; a failed execve ends the grandchild with 127,
    // which is not seen here.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void endChild(pid_t pid) noexcept {
    int status = 0;
    // 0 means still running; a pid just reaped, or a negative answer, skips the signals.
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGTERM);
        bool gone = false;
        // 20 rounds of 5 ms give SIGTERM about 100 ms to work.
        for (int i = 0; i < 20 && !gone; ++i) {
            ::usleep(5000);
            gone = ::waitpid(pid, &status, WNOHANG) != 0;
        }
        if (!gone) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

}  // namespace desktop
