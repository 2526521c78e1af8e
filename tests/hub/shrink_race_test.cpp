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

// Runs work in a child while this process shrinks and regrows the object at
// random moments; the child must end by itself, with code 0.
void survivesShrinks(const std::string& name, Work work) {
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

    const int fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pauseUs(100, 2000);
    const off_t cuts[] = {0, 4096, 1 << 20, 8 << 20, static_cast<off_t>(hub::kOffOverlay) + 4096};
    int shrinks = 0;
    while (Clock::now() < until + std::chrono::milliseconds(200)) {
        ::usleep(static_cast<useconds_t>(pauseUs(random)));
        ASSERT_EQ(::ftruncate(fd, cuts[shrinks % 5]), 0);
        ::usleep(static_cast<useconds_t>(pauseUs(random)));
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(hub::kSegmentSize)), 0);
        ++shrinks;
    }
    ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status))
        << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << " after "
        << shrinks << " shrinks";
    if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST_F(ShrinkDuringCopy, OverlayRead) {
    survivesShrinks(name_, &readOverlays);
}

}  // namespace
