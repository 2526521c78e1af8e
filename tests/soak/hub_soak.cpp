// Two processes on one segment for as long as it takes: a child publishes
// frames (or overlays) as fast as it can while this process reads them, and
// every copy the reader accepts is checked word by word against the pattern
// its own header names. A torn copy accepted is a failure.
//
//   soak_hub frames|overlay COUNT WIDTH HEIGHT
//
// Prints key=value lines; exits 0 when COUNT copies were accepted and none was torn.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hub/hub_layout.h"
#include "hub/hub_reader.h"
#include "hub/hub_writer.h"
#include "hub/overlay.h"
#include "support/process_isolation.h"

namespace {

// Word i of copy k.
inline std::uint32_t patternWord(std::uint32_t k, std::size_t i) {
    return k * 0x9E3779B1u + static_cast<std::uint32_t>(i);
}

void fillPattern(unsigned char* bytes, std::size_t words, std::uint32_t k) {
    for (std::size_t i = 0; i < words; ++i) {
        const std::uint32_t w = patternWord(k, i);
        std::memcpy(bytes + 4 * i, &w, 4);
    }
}

bool matchesPattern(const unsigned char* bytes, std::size_t words, std::uint32_t k) {
    bool same = true;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t w;
        std::memcpy(&w, bytes + 4 * i, 4);
        same &= w == patternWord(k, i);
    }
    return same;
}

// Every way out of main ends the publishing child and removes the segment.
struct RunCleanup {
    std::string segment;
    pid_t child = -1;
    void now() {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            child = -1;
        }
        if (!segment.empty()) ::shm_unlink(segment.c_str());
        segment.clear();
    }
    ~RunCleanup() { now(); }
};

int usage() {
    std::fprintf(stderr,
                 "usage: soak_hub frames|overlay COUNT WIDTH HEIGHT\n"
                 "  reads COUNT copies published by a second process and checks each one\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything can log or open the segment, and removed when main ends.
    const testseam::ProcessIsolation isolation("soak");
    if (argc != 5) return usage();
    const std::string channel = argv[1];
    const long count = std::atol(argv[2]);
    const int width = std::atoi(argv[3]);
    const int height = std::atoi(argv[4]);
    if ((channel != "frames" && channel != "overlay") || count < 1 || width < 1 || height < 1)
        return usage();
    const std::size_t words = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);

    const std::string name = "qm_soak_hub_" + std::to_string(::getpid());
    ::shm_unlink(("/" + name).c_str());
    hub::HubWriter writer;
    if (!writer.open(name)) {
        std::fprintf(stderr, "soak_hub: cannot create the segment /%s\n", name.c_str());
        return 1;
    }
    RunCleanup cleanup{"/" + name};

    // Pacing through two pipes, so that on a busy machine the two processes
    // hand over to each other instead of spinning through each other's time
    // slices: after each publish the writer nudges the reader, and three times
    // in four waits (at most 100 ms) for the reader's word that it took a
    // copy. The fourth publish follows at once and lands on the reader's copy,
    // as an unpaced writer's would.
    int nudge[2], taken[2];
    if (::pipe(nudge) != 0 || ::pipe(taken) != 0) return 1;
    ::fcntl(nudge[1], F_SETFL, O_NONBLOCK);
    ::fcntl(taken[1], F_SETFL, O_NONBLOCK);
    auto waitOn = [](int fd, int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return;
        char drain[256];
        (void)!::read(fd, drain, sizeof drain);
    };
    auto paced = [&](std::uint32_t k) {
        (void)!::write(nudge[1], "n", 1);
        if (k % 4 != 0) waitOn(taken[0], 100);
    };
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        std::fprintf(stderr, "soak_hub: fork failed\n");
        return 1;
    }
    if (child == 0) {
        // Ends with this process, however it ends (elsewhere, once it sees
        // itself handed to another parent).
#if defined(__linux__)
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        (void)parent;
        auto orphaned = [] { return false; };
#else
        auto orphaned = [parent] { return ::getppid() != parent; };
#endif
        if (orphaned()) ::_exit(1);
        if (channel == "frames") {
            for (std::uint32_t k = 1;; ++k) {
                struct Job {
                    std::size_t words;
                    std::uint32_t k;
                } job{words, k};
                writer.setFrameParams(static_cast<int>(k % 53), k, 0);
                writer.publishFilled(
                    width, height, static_cast<double>(k),
                    [](void* c, unsigned char* area) {
                        const auto* j = static_cast<const Job*>(c);
                        fillPattern(area, j->words, j->k);
                    },
                    &job);
                paced(k);
                if (orphaned()) ::_exit(1);
            }
        }
        hub::OverlayPublisher publisher;
        if (!publisher.open(name)) ::_exit(1);
        std::vector<unsigned char> image(words * 4);
        for (std::uint32_t k = 1;; ++k) {
            fillPattern(image.data(), words, k);
            publisher.publish(image.data(), width, height, static_cast<double>(k), k + 0.5,
                              static_cast<int>(k & 0x7fffffffu), static_cast<int>(k % 1000), 0);
            paced(k);
            if (orphaned()) ::_exit(1);
        }
    }
    cleanup.child = child;

    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    long accepted = 0;
    long torn = 0;
    long attempts = 0;
    unsigned last = 0;
    // A writer that stopped publishing ends the run as a failure, not a hang.
    auto lastAccepted = Clock::now();
    auto stalled = [&] {
        if ((attempts & 0xFF) != 0) return false;
        if (Clock::now() - lastAccepted < std::chrono::seconds(30)) return false;
        std::fprintf(stderr, "soak_hub: nothing new for 30 s after %ld copies\n", accepted);
        return true;
    };
    // A look at the counter first: the readers log their failures, and a
    // reader spinning on "nothing new" would flood the log.
    ::fcntl(nudge[0], F_SETFL, O_NONBLOCK);
    const int peekFd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
    void* peekMap = peekFd < 0
                        ? MAP_FAILED
                        : ::mmap(nullptr, hub::kSegmentSize, PROT_READ, MAP_SHARED, peekFd, 0);
    if (peekMap == MAP_FAILED) return 1;
    const auto* peekBase = static_cast<const unsigned char*>(peekMap);
    auto worthReading = [&](std::size_t offset) {
        const std::uint32_t s = __atomic_load_n(
            reinterpret_cast<const std::uint32_t*>(peekBase + offset), __ATOMIC_ACQUIRE);
        if ((s & 1u) == 0 && s != last) return true;
        ++attempts;
        waitOn(nudge[0], 10);
        return false;
    };
    if (channel == "frames") {
        hub::HubReader reader;
        if (!reader.open(name)) return 1;
        hub::HubFrame frame;
        while (accepted < count) {
            if (!worthReading(hub::kOffSeq)) {
                if (stalled()) break;
                continue;
            }
            if (!reader.readNewest(last, frame)) {
                if (stalled()) break;
                continue;
            }
            ++accepted;
            (void)!::write(taken[1], "t", 1);
            lastAccepted = Clock::now();
            const auto k = static_cast<std::uint32_t>(frame.pts);
            const bool whole = frame.width == width && frame.height == height &&
                               frame.subFlags == k && frame.fontPx == static_cast<int>(k % 53) &&
                               matchesPattern(frame.rgba.data(), words, k);
            if (!whole) ++torn;
        }
    } else {
        hub::OverlayReader reader;
        if (!reader.open(name)) return 1;
        std::vector<unsigned char> dest(words * 4);
        while (accepted < count) {
            if (!worthReading(hub::kOffOverlaySeq)) {
                if (stalled()) break;
                continue;
            }
            int w, h, font, x, y;
            double start, end;
            if (!reader.read(last, dest.data(), dest.size(), w, h, start, end, font, x, y)) {
                if (stalled()) break;
                continue;
            }
            ++accepted;
            (void)!::write(taken[1], "t", 1);
            lastAccepted = Clock::now();
            const auto k = static_cast<std::uint32_t>(font);
            const bool whole = w == width && h == height && start == static_cast<double>(k) &&
                               end == k + 0.5 && x == static_cast<int>(k % 1000) &&
                               matchesPattern(dest.data(), words, k);
            if (!whole) ++torn;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    cleanup.now();
    writer.close();
    std::printf("channel=%s\nsize=%dx%d\naccepted=%ld\ntorn=%ld\nattempts=%ld\nseconds=%.1f\n",
                channel.c_str(), width, height, accepted, torn, attempts, seconds);
    return torn == 0 && accepted >= count ? 0 : 1;
}
