// Another process of this user shrinks the segment while the plug-in is in
// the middle of copying into or out of it. The plug-in's process must live on.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub/hub_reader.h"
#include "hub/hub_writer.h"
#include "hub/overlay.h"
#include "hub_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRunFor = std::chrono::milliseconds(1500);

// What a child does with the segment until its time is up; answers its exit
// code (0: every call returned). ready() once it is set up: the shrinking
// starts then, since a peer's own set-up may touch the mapping.
using Work = int (*)(const std::string& name, Clock::time_point until, int readyFd);

void ready(int readyFd) {
    const char byte = 1;
    (void)!::write(readyFd, &byte, 1);
}

int publishFrames(const std::string& name, Clock::time_point until, int readyFd) {
    hub::HubWriter writer;
    if (!writer.open(name)) return 3;
    std::vector<unsigned char> px(1920u * 1080u * 4u, 7);
    ready(readyFd);
    long published = 0;
    long refused = 0;
    while (Clock::now() < until) {
        if (writer.publish(px.data(), 1920, 1080, 0.0))
            ++published;
        else
            ++refused;
    }
    // Both must have happened: frames got through between the shrinks, and
    // some were refused rather than reported as sent.
    return published > 0 && refused > 0 ? 0 : 5;
}

// Opens again and again: the header a new segment gets, and the counters
// of a reused one, are written while a peer may shrink it.
int openRepeatedly(const std::string& name, Clock::time_point until, int readyFd) {
    ready(readyFd);
    long opened = 0;
    while (Clock::now() < until) {
        hub::HubWriter writer;
        if (writer.open(name)) ++opened;
    }
    return opened > 0 ? 0 : 5;
}

int readOverlays(const std::string& name, Clock::time_point until, int readyFd) {
    hub::OverlayPublisher publisher;
    hub::OverlayReader reader;
    std::vector<unsigned char> image(1920u * 720u * 4u, 5);
    std::vector<unsigned char> dest(image.size());
    if (!publisher.open(name) || !publisher.publish(image.data(), 1920, 720, 0, 10, 30, 0, 0) ||
        !reader.open(name)) {
        return 4;
    }
    ready(readyFd);
    while (Clock::now() < until) {
        unsigned seq = 0;  // every read copies the whole image
        int w, h, f, x, y;
        double s, e;
        reader.read(seq, dest.data(), dest.size(), w, h, s, e, f, x, y);
    }
    return 0;
}

// The companion's side: frames, the control block and the beat, with frames
// and control blocks published in between so that every read has something new.
int readFrames(const std::string& name, Clock::time_point until, int readyFd) {
    hub::HubWriter writer;
    hub::HubReader reader;
    if (!writer.open(name) || !reader.open(name) || !reader.layoutOk()) return 3;
    std::vector<unsigned char> px(1920u * 1080u * 4u, 7);
    ready(readyFd);
    long copied = 0;
    // A small frame now and then gets through between the shrinks however
    // slow the copies are.
    for (long k = 0; Clock::now() < until; ++k) {
        const bool whole = k % 2 == 0;
        writer.publish(px.data(), whole ? 1920 : 64, whole ? 1080 : 36, 0.0);
        writer.publishControl("/a.srt", 1);
        unsigned frameSeq = 0;
        unsigned controlSeq = 0;
        hub::HubFrame frame;
        std::string path;
        unsigned flags = 0;
        if (reader.readNewest(frameSeq, frame)) ++copied;
        reader.readControl(controlSeq, path, flags);
        reader.beat();
    }
    return copied > 0 ? 0 : 5;
}

int publishOverlays(const std::string& name, Clock::time_point until, int readyFd) {
    hub::OverlayPublisher publisher;
    if (!publisher.open(name)) return 4;
    std::vector<unsigned char> image(1920u * 720u * 4u, 5);
    ready(readyFd);
    long published = 0;
    long refused = 0;
    // The whole image takes longer to copy than most whole spells last; a
    // small one gets through between the shrinks.
    for (long k = 0; Clock::now() < until; ++k) {
        const bool whole = k % 2 == 0;
        if (publisher.publish(image.data(), whole ? 1920 : 64, whole ? 720 : 16, 0, 10, 30, 0, 0))
            ++published;
        else
            ++refused;
    }
    return published > 0 && refused > 0 ? 0 : 5;
}

class ShrinkDuringCopy : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = hubtest::uniqueName("shrink_race");
        hubtest::unlinkName(name_);
        hub::HubWriter maker;  // the segment stands before the child maps it
        ASSERT_TRUE(maker.open(name_));
    }
    void TearDown() override { hubtest::unlinkName(name_); }
    std::string name_;
};

// Which object the shrinks reach: the one there at the start, or whatever
// stands under the name at each shrink (a writer that opens may replace it).
enum class Target { FirstObject, ByName };

// Runs work in a child while this process shrinks and regrows the object at
// random moments; the child must end by itself, with code 0.
void survivesShrinks(const std::string& name, Work work, Target target = Target::FirstObject) {
    const auto until = Clock::now() + kRunFor;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(work(name, until, pipeFds[1]));
    ::close(pipeFds[1]);
    char byte = 0;
    const bool started = ::read(pipeFds[0], &byte, 1) == 1;
    ::close(pipeFds[0]);
    if (!started) {
        ::waitpid(child, nullptr, 0);
        FAIL() << "the child did not start";
    }

    // By name, the child may be between an unlink and its fresh object.
    int fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
    if (target == Target::FirstObject) {
        ASSERT_GE(fd, 0);
    }
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pauseUs(100, 2000);
    const off_t cuts[] = {0, 4096, 1 << 20, 8 << 20, static_cast<off_t>(hub::kOffOverlay) + 4096};
    int shrinks = 0;
    while (Clock::now() < until + std::chrono::milliseconds(200)) {
        ::usleep(static_cast<useconds_t>(pauseUs(random)));
        if (target == Target::ByName) {
            if (fd >= 0) ::close(fd);
            fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
            if (fd < 0) continue;
        }
        ASSERT_EQ(::ftruncate(fd, cuts[shrinks % 5]), 0);
        ::usleep(static_cast<useconds_t>(pauseUs(random)));
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(hub::kSegmentSize)), 0);
        ++shrinks;
    }
    if (fd >= 0) ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status))
        << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << " after "
        << shrinks << " shrinks";
    if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST_F(ShrinkDuringCopy, FramePublish) {
    survivesShrinks(name_, &publishFrames);
}

TEST_F(ShrinkDuringCopy, OverlayRead) {
    survivesShrinks(name_, &readOverlays);
}

TEST_F(ShrinkDuringCopy, FrameAndControlReadAndBeat) {
    survivesShrinks(name_, &readFrames);
}

TEST_F(ShrinkDuringCopy, OverlayPublish) {
    survivesShrinks(name_, &publishOverlays);
}

TEST_F(ShrinkDuringCopy, WriterOpen) {
    survivesShrinks(name_, &openRepeatedly, Target::ByName);
}

// A bus error of anyone else's memory: a page past the end of an object that
// is not the segment. Never returns.
[[noreturn]] void touchPastTheEnd(const std::string& name) {
    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ::shm_unlink(("/" + name).c_str());
    void* p =
        fd < 0 ? MAP_FAILED : ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) ::_exit(6);
    *static_cast<volatile unsigned char*>(p) = 1;
    ::_exit(0);
}

void exitFromHandler(int, siginfo_t*, void*) {
    ::_exit(42);
}

// The writer's handler only takes faults inside its own copies: every other
// one reaches what was there before, as if it were not installed.
TEST(FaultGuard, OtherFaultsAreLeftAsTheyWere) {
    // A sanitizer's own handler reports such a fault and exits instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool kSanitizerOwnsFaults = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    constexpr bool kSanitizerOwnsFaults = true;
#else
    constexpr bool kSanitizerOwnsFaults = false;
#endif
#else
    constexpr bool kSanitizerOwnsFaults = false;
#endif
    const struct {
        const char* what;
        bool ownHandlerFirst;
    } cases[] = {{"default action", false}, {"a handler installed before", true}};
    for (const auto& c : cases) {
        const std::string name = hubtest::uniqueName("fault_guard");
        hubtest::unlinkName(name);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.ownHandlerFirst) {
                struct sigaction action {};
                action.sa_sigaction = &exitFromHandler;
                action.sa_flags = SA_SIGINFO;
                sigemptyset(&action.sa_mask);
                ::sigaction(SIGBUS, &action, nullptr);
            }
            hub::HubWriter writer;  // installs the handler
            if (!writer.open(name + "_seg")) ::_exit(3);
            std::vector<unsigned char> px(16, 1);
            if (!writer.publish(px.data(), 2, 2, 0.0)) ::_exit(4);
            writer.close();
            hubtest::unlinkName(name + "_seg");
            touchPastTheEnd(name);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        hubtest::unlinkName(name + "_seg");
        if (c.ownHandlerFirst) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << c.what << ": " << status;
        } else if (kSanitizerOwnsFaults) {
            EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS)
                << c.what << ": " << status;
        }
    }
}

int g_resetHandCalls = 0;
void countAndReturn(int) {
    ++g_resetHandCalls;                       // a crash logger that logs and returns
    if (g_resetHandCalls > 100) ::_exit(43);  // called again and again: never reset
}

// What the host set for SIGBUS before the writer came keeps its meaning:
// the kernel's own handling of that action, its flags included.
TEST(FaultGuard, PreviousActionsKeepTheirMeaning) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    constexpr bool kSanitized = true;
#else
    constexpr bool kSanitized = false;
#endif
#else
    constexpr bool kSanitized = false;
#endif
    enum class Before { ResetHandThatReturns, Ignored, IgnoredWithInfoFlag };
    enum class Then { Fault, Kill };
    enum class Ends { KilledByBus, Survives };
    const struct {
        const char* what;
        Before before;
        Then then;
        Ends ends;
    } cases[] = {
        {"a one-shot logger: the fault ends in the default action", Before::ResetHandThatReturns,
         Then::Fault, Ends::KilledByBus},
        {"ignored, and a signal sent", Before::Ignored, Then::Kill, Ends::Survives},
        {"ignored under the info flag, and a signal sent", Before::IgnoredWithInfoFlag, Then::Kill,
         Ends::Survives},
        {"ignored, and a real fault", Before::Ignored, Then::Fault, Ends::KilledByBus},
    };
    for (const auto& c : cases) {
        const std::string name = hubtest::uniqueName("fault_prev");
        hubtest::unlinkName(name);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            struct sigaction action {};
            sigemptyset(&action.sa_mask);
            if (c.before == Before::ResetHandThatReturns) {
                action.sa_handler = &countAndReturn;
                action.sa_flags = SA_RESETHAND;
            } else {
                action.sa_handler = SIG_IGN;
                action.sa_flags = c.before == Before::IgnoredWithInfoFlag ? SA_SIGINFO : 0;
            }
            ::sigaction(SIGBUS, &action, nullptr);
            hub::HubWriter writer;  // installs the handler
            if (!writer.open(name + "_seg")) ::_exit(3);
            writer.close();
            hubtest::unlinkName(name + "_seg");
            if (c.then == Then::Kill) {
                ::kill(::getpid(), SIGBUS);
                ::_exit(0);
            }
            touchPastTheEnd(name);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        hubtest::unlinkName(name + "_seg");
        if (c.ends == Ends::Survives) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": " << status;
        } else if (kSanitized) {
            EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS)
                << c.what << ": " << status;
        }
    }
}

}  // namespace
