// qm-companion: the companion program's side of the frame hub, for users and
// for tests.
//
//   qm-companion watch [--beat-hz N] [--snapshot FILE.png --every K] [--frames N] [--seconds S]
//   qm-companion overlay --png FILE --span START END --at X Y [--font-px N]
//   qm-companion control
//   qm-companion preview -o OUT.png [--size WxH] [--from-hub | --frame IN.png] [--track-view
//   FILE.json]
//
// Exit status: 0 done, 1 no usable segment or a file problem, 2 a usage error.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/cli.h"
#include "common/png_io.h"
#include "hub/hub_layout.h"
#include "hub/hub_reader.h"
#include "hub/overlay.h"
#include "qm-companion/companion_cli.h"
#include "qm-companion/preview.h"

namespace {

using cli::ToolError;
using companion::integer;
using companion::number;
using companion::openHub;
using companion::usageError;
constexpr int kExitFailure = cli::kExitFailure;
constexpr int kExitUsage = cli::kExitUsage;

std::atomic<bool> g_stop{false};

void onSignal(int) {
    g_stop = true;
}

void printUsage(FILE* to) {
    std::fprintf(
        to,
        "usage: qm-companion watch [--beat-hz N] [--snapshot FILE.png --every K] [--frames N] "
        "[--seconds S]\n"
        "       qm-companion overlay --png FILE --span START END --at X Y [--font-px N]\n"
        "       qm-companion control\n"
        "       qm-companion preview -o OUT.png [--size WxH] [--from-hub | --frame IN.png]\n"
        "                            [--track-view FILE.json]\n"
        "  watch    read the plug-in's frames, beat the heartbeat (default 10 Hz) and print one\n"
        "           status line a second; optionally save the newest frame as a PNG every K "
        "frames\n"
        "  overlay  publish a PNG (at most 1920 x 720) as the overlay for frames from START to END "
        "s\n"
        "  control  print the subtitle path and flags the plug-in published\n"
        "  preview  compose a preview picture (default 1280x720): the newest hub frame or a PNG,\n"
        "           letterboxed, under the track view and subtitles a JSON file describes\n"
        "           (see samples/track_view.json)\n");
}

// The dropped-frame count is not part of the reader's interface; a read-only
// look at the header word is enough for a status line.
std::uint32_t droppedFrames() {
    const int fd = ::shm_open((std::string("/") + hub::segmentName()).c_str(), O_RDONLY, 0);
    if (fd < 0) return 0;
    void* p = ::mmap(nullptr, hub::kHeaderBytes, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return 0;
    std::uint32_t value;
    std::memcpy(&value, static_cast<const unsigned char*>(p) + hub::kOffDropped, 4);
    ::munmap(p, hub::kHeaderBytes);
    return value;
}

int runWatch(int argc, char** argv) {
    double beatHz = 10.0;
    std::string snapshot;
    int every = 0;
    long maxFrames = -1;
    double seconds = -1.0;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usageError(option + " needs a value");
            return argv[++i];
        };
        if (option == "--beat-hz") {
            beatHz = number(option, value());
            if (beatHz < 0) usageError("--beat-hz must not be negative");
        } else if (option == "--snapshot") {
            snapshot = value();
        } else if (option == "--every") {
            every = integer(option, value());
            if (every < 1) usageError("--every must be 1 or more");
        } else if (option == "--frames") {
            maxFrames = integer(option, value());
            if (maxFrames < 1) usageError("--frames must be 1 or more");
        } else if (option == "--seconds") {
            seconds = number(option, value());
        } else {
            usageError("unknown option '" + option + "' for 'watch'");
        }
    }
    if (!snapshot.empty() && every == 0) every = 1;
    if (snapshot.empty() && every != 0) usageError("--every goes with --snapshot FILE.png");

    hub::HubReader reader;
    openHub(reader);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto nextBeat = started;
    auto nextStatus = started + std::chrono::seconds(1);
    const auto beatPeriod =
        beatHz > 0 ? std::chrono::duration<double>(1.0 / beatHz) : std::chrono::duration<double>(0);
    unsigned frameSeq = 0;
    unsigned controlSeq = 0;
    std::string path;
    unsigned flags = 0;
    hub::HubFrame frame;
    long framesRead = 0;
    long framesThisSecond = 0;

    auto printStatus = [&] {
        std::printf(
            "frames=%ld (+%ld/s) seq=%u size=%dx%d pts=%.3f font=%d next=%d flags=0x%02x "
            "dropped=%u path='%s'\n",
            framesRead, framesThisSecond, frameSeq, frame.width, frame.height, frame.pts,
            frame.fontPx, frame.nextFontPx, frame.subFlags, droppedFrames(), path.c_str());
        std::fflush(stdout);
        framesThisSecond = 0;
    };

    while (!g_stop) {
        const auto now = Clock::now();
        if (seconds >= 0 && now - started >= std::chrono::duration<double>(seconds)) break;
        if (beatHz > 0 && now >= nextBeat) {
            reader.beat();
            nextBeat += std::chrono::duration_cast<Clock::duration>(beatPeriod);
            if (nextBeat < now) nextBeat = now;
        }
        reader.readControl(controlSeq, path, flags);
        if (reader.readNewest(frameSeq, frame)) {
            ++framesRead;
            ++framesThisSecond;
            if (!snapshot.empty() && framesRead % every == 0) {
                std::string error;
                if (!pngio::writeRgba(snapshot, frame.width, frame.height, frame.rgba.data(),
                                      error)) {
                    throw ToolError{kExitFailure, error};
                }
            }
            if (maxFrames > 0 && framesRead >= maxFrames) break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (Clock::now() >= nextStatus) {
            printStatus();
            nextStatus += std::chrono::seconds(1);
        }
    }
    printStatus();
    return 0;
}

int runOverlay(int argc, char** argv) {
    std::string png;
    bool haveSpan = false;
    bool haveAt = false;
    double start = 0, end = 0;
    int x = 0, y = 0, fontPx = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usageError(option + " needs a value");
            return argv[++i];
        };
        if (option == "--png") {
            png = value();
        } else if (option == "--span") {
            start = number(option, value());
            end = number(option, value());
            haveSpan = true;
        } else if (option == "--at") {
            x = integer(option, value());
            y = integer(option, value());
            haveAt = true;
        } else if (option == "--font-px") {
            fontPx = integer(option, value());
        } else {
            usageError("unknown option '" + option + "' for 'overlay'");
        }
    }
    if (png.empty() || !haveSpan || !haveAt)
        usageError("'overlay' needs --png FILE, --span START END and --at X Y");
    if (end < start) usageError("--span END must not be before START");

    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    std::string error;
    if (!pngio::readRgba(png, width, height, rgba, error)) throw ToolError{kExitFailure, error};
    if (width > hub::kMaxOverlayWidth || height > hub::kMaxOverlayHeight) {
        throw ToolError{kExitFailure, "'" + png + "' is " + std::to_string(width) + " x " +
                                          std::to_string(height) +
                                          "; an overlay may be at most 1920 x 720"};
    }
    hub::HubReader check;
    openHub(check);
    hub::OverlayPublisher publisher;
    if (!publisher.open(hub::segmentName()))
        throw ToolError{kExitFailure, "cannot map the hub segment for writing"};
    if (!publisher.publish(rgba.data(), width, height, start, end, fontPx, x, y)) {
        throw ToolError{kExitFailure, "the overlay was refused"};
    }
    std::printf("published overlay %dx%d at (%d,%d) for %.3f..%.3f s\n", width, height, x, y, start,
                end);
    return 0;
}

int runControl() {
    hub::HubReader reader;
    openHub(reader);
    unsigned seq = 0;
    std::string path;
    unsigned flags = 0;
    if (!reader.readControl(seq, path, flags)) {
        std::printf("no control block published yet\n");
        return 0;
    }
    std::printf("path='%s'\nflags=0x%x%s\nseq=%u\n", path.c_str(), flags,
                (flags & 1u) ? " (path set)" : "", seq);
    return 0;
}

int run(int argc, char** argv) {
    if (argc < 2) {
        printUsage(stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        printUsage(stdout);
        return 0;
    }
    if (command == "watch") return runWatch(argc, argv);
    if (command == "overlay") return runOverlay(argc, argv);
    if (command == "preview") return companion::runPreview(argc, argv);
    if (command == "control") {
        if (argc != 2) usageError("'control' takes no arguments");
        return runControl();
    }
    usageError("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
    return cli::runTool("qm-companion", [&] { return run(argc, argv); });
}
