// qm-companion: the companion program's side of the frame hub, for users and
// for tests; the commands are listed by printUsage below.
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

// The handler only stores this flag, because printing or allocating is not allowed inside a signal
// handler. The watch loop tests it at the start of a pass, so Ctrl-C still lets the current pass
// finish and the final status line print.
std::atomic<bool> g_stop{false};

void onSignal(int) {
    g_stop = true;
}

// How long without a new frame, or with the frame counter odd, before the
// status line says the writer has stalled.
constexpr double kStallSeconds = 2.0;

void printUsage(FILE* to) {
    std::fprintf(
        to,
        "usage: qm-companion watch [--beat-hz N] [--snapshot FILE.png [--every K]] [--frames N]\n"
        "                          [--seconds S]\n"
        "       qm-companion overlay --png FILE --span START END --at X Y [--font-px N]\n"
        "       qm-companion control\n"
        "       qm-companion preview -o OUT.png [--size WxH] [--from-hub | --frame IN.png]\n"
        "                            [--track-view FILE.json]\n"
        "       qm-companion help\n"
        "\n"
        "commands:\n"
        "  watch    read frames, beat the heartbeat, status each second; tells stalls over %d s\n"
        "  overlay  publish a PNG as the overlay the plug-in blends into frames START..END s\n"
        "  control  print the subtitle path and flags the plug-in published\n"
        "  preview  a preview picture: hub frame or PNG above a JSON track view (see samples/)\n"
        "  help     this text (also --help, -h)\n"
        "\n"
        "watch options:\n"
        "  --beat-hz N          heartbeats a second (default 10; 0 never beats)\n"
        "  --snapshot FILE.png  save the newest frame as a PNG\n"
        "  --every K            ... every K frames read (default 1)\n"
        "  --frames N           stop after N frames\n"
        "  --seconds S          stop after S seconds\n"
        "overlay options:\n"
        "  --png FILE           the overlay picture, RGBA, at most %d x %d\n"
        "  --span START END     the seconds of project time it is shown for\n"
        "  --at X Y             its top-left corner in the frame, in pixels\n"
        "  --font-px N          the font size it was drawn at (published with it)\n"
        "preview options:\n"
        "  -o OUT.png           where the picture goes\n"
        "  --size WxH           its size, 16x16 to 7680x4320 (default 1280x720)\n"
        "  --from-hub           the video is the newest frame in the hub\n"
        "  --frame IN.png       the video is this picture (at most %d x %d)\n"
        "  --track-view FILE    the track view, rows, regions, markers and subtitles, as JSON\n"
        "\n"
        "Exit status: 0 done, 1 no usable segment or a file problem, 2 a usage error.\n",
        static_cast<int>(kStallSeconds), hub::kMaxOverlayWidth, hub::kMaxOverlayHeight,
        pngio::kMaxReadSide, pngio::kMaxReadSide);
}

// A read-only look at header words the reader's interface does not offer:
// the frame counter (odd while the plug-in writes a frame) and the dropped
// count. Mapped once for a whole watch; reads as zeros when it cannot be.
class HeaderPeek {
public:
    // Every failure on the way leaves header_ null, and word() then answers 0. The descriptor can
    // be closed at once because a mapping stays valid without it.
    HeaderPeek() {
        const int fd = ::shm_open((std::string("/") + hub::segmentName()).c_str(), O_RDONLY, 0);
        if (fd < 0) return;
        void* p = ::mmap(nullptr, hub::kHeaderBytes, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p != MAP_FAILED) header_ = static_cast<const unsigned char*>(p);
    }
    ~HeaderPeek() {
        if (header_ != nullptr) ::munmap(const_cast<unsigned char*>(header_), hub::kHeaderBytes);
    }
    // A copy would share the mapping, and the second destructor would unmap it again.
    HeaderPeek(const HeaderPeek&) = delete;
    HeaderPeek& operator=(const HeaderPeek&) = delete;

    std::uint32_t frameSeq() const { return word(hub::kOffSeq); }
    std::uint32_t dropped() const { return word(hub::kOffDropped); }

private:
    // The offset must be a multiple of four inside the first kHeaderBytes bytes, since just that
    // much is mapped. The acquire load makes the compiler fetch the word afresh on each call while
    // another process changes it. The 0 given without a mapping is even, so the watch takes it as
    // "no write in progress".
    std::uint32_t word(std::size_t offset) const {
        if (header_ == nullptr) return 0;
        return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(header_ + offset),
                               __ATOMIC_ACQUIRE);
    }
    const unsigned char* header_ = nullptr;
};

// Runs one polling loop on one thread: beat if due, read the control block, sample the frame
// counter, take a new frame if there is one, then print a status line if due. It ends on a signal,
// on --seconds or on --frames, and in these cases prints a last status line and returns 0. A
// failed snapshot throws instead.
int runWatch(int argc, char** argv) {
    double beatHz = 10.0;
    std::string snapshot;
    // 0 means "not given", which user input cannot produce because values below 1 are refused. The
    // checks after the option loop use it to tell a missing --every from a given one, whatever the
    // order of the options.
    int every = 0;
    long maxFrames = -1;
    double seconds = -1.0;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        // Captures i by reference and moves it onto the value, so the for loop's own ++i then
        // steps to the next option.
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
    // Made after openHub has found the segment with the expected layout, so the header offsets
    // used here fit it.
    const HeaderPeek peek;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    // Due at once, so the first pass already beats.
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
    // Counting from the start of the watch means a hub that delivers no frame at all is also
    // reported as quiet after kStallSeconds.
    auto lastFrameAt = started;
    std::uint32_t oddSeq = 0;  // the odd counter value last seen, 0 when even
    auto oddSince = started;

    // Builds the line from the loop's latest state and resets framesThisSecond, so the "+N/s"
    // figure is the count of frames since the previous line. Size and pts come from the last frame
    // read. The two stall notes are independent and can both appear.
    auto printStatus = [&] {
        const auto now = Clock::now();
        std::string stall;
        const double quiet = std::chrono::duration<double>(now - lastFrameAt).count();
        if (quiet > kStallSeconds) {
            char text[96];
            std::snprintf(text, sizeof text, " | no new frame for %.1f s", quiet);
            stall += text;
        }
        const double odd = std::chrono::duration<double>(now - oddSince).count();
        // oddSince is stale while the counter is even, so oddSeq has to be tested as well.
        if (oddSeq != 0 && odd > kStallSeconds) {
            char text[128];
            std::snprintf(text, sizeof text,
                          " | frame counter odd (%u) for %.1f s: the writer stopped mid-frame",
                          oddSeq, odd);
            stall += text;
        }
        std::printf(
            "frames=%ld (+%ld/s) seq=%u size=%dx%d pts=%.3f font=%d next=%d flags=0x%02x "
            "dropped=%u path='%s'%s\n",
            framesRead, framesThisSecond, frameSeq, frame.width, frame.height, frame.pts,
            frame.fontPx, frame.nextFontPx, frame.subFlags, peek.dropped(), path.c_str(),
            stall.c_str());
        std::fflush(stdout);
        framesThisSecond = 0;
    };

    while (!g_stop) {
        const auto now = Clock::now();
        if (seconds >= 0 && now - started >= std::chrono::duration<double>(seconds)) break;
        if (beatHz > 0 && now >= nextBeat) {
            reader.beat();
            // Stepping from the planned time rather than from now keeps the average rate when a
            // pass runs a little late. After a longer hold-up the plan restarts at now, so missed
            // beats are not sent in a burst: at 10 Hz, a beat planned for 1.00 s but sent at 1.35
            // s would give 1.10 s next, which becomes 1.35 s.
            nextBeat += std::chrono::duration_cast<Clock::duration>(beatPeriod);
            if (nextBeat < now) nextBeat = now;
        }
        reader.readControl(controlSeq, path, flags);
        const std::uint32_t seq = peek.frameSeq();
        // A different odd value restarts the clock, because the writer has moved on to another
        // frame. With 7 seen at 0 s and 9 at 1 s the wait counts from 1 s; the note appears only
        // if 9 is still there more than 2 s later.
        if ((seq & 1u) == 0) {
            oddSeq = 0;
        } else if (seq != oddSeq) {
            oddSeq = seq;
            oddSince = now;
        }
        if (reader.readNewest(frameSeq, frame)) {
            lastFrameAt = Clock::now();
            ++framesRead;
            ++framesThisSecond;
            // framesRead is already counted up, so --every 3 saves frames 3, 6 and 9 of those
            // read. They go to the same path, and the file ends up holding the latest one saved.
            if (!snapshot.empty() && framesRead % every == 0) {
                std::string error;
                if (!pngio::writeRgba(snapshot, frame.width, frame.height, frame.rgba.data(),
                                      error)) {
                    throw ToolError{kExitFailure, error};
                }
            }
            if (maxFrames > 0 && framesRead >= maxFrames) break;
        } else {
            // Sleeps only when nothing new was there, which keeps the loop from spinning. After a
            // frame the next pass starts at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (Clock::now() >= nextStatus) {
            printStatus();
            // Moves by exactly one second so that the lines do not drift. At most one line is
            // printed a pass; after a long hold-up the overdue ones follow on the next passes.
            nextStatus += std::chrono::seconds(1);
        }
    }
    printStatus();
    return 0;
}

// Checks the arguments first, then the picture, then the hub, so a usage error or a bad PNG is
// reported even when no plug-in is loaded. Nothing is written to the segment until the earlier
// steps have succeeded.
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
            // START and END are read in two statements because value() moves i. As two arguments
            // of one call they could be evaluated in either order and come out swapped.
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
    // The two flags are needed because zero is a valid start time and a valid position, so the
    // values cannot show whether the options were given.
    if (png.empty() || !haveSpan || !haveAt)
        usageError("'overlay' needs --png FILE, --span START END and --at X Y");
    // Equal times pass this check.
    if (end < start) usageError("--span END must not be before START");

    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    std::string error;
    // An overlay larger than the channel's image area cannot be published.
    if (!pngio::readRgba(png, width, height, rgba, error, hub::kMaxOverlayWidth,
                         hub::kMaxOverlayHeight)) {
        throw ToolError{kExitFailure, error};
    }
    // This reader is opened for its error messages: openHub tells a missing segment from a wrong
    // layout, while the publisher's open reports just success or failure.
    hub::HubReader check;
    openHub(check);
    hub::OverlayPublisher publisher;
    if (!publisher.open(hub::segmentName()))
        throw ToolError{kExitFailure, "cannot map the hub segment for writing"};
    // fontPx is 0 here when --font-px was not given.
    if (!publisher.publish(rgba.data(), width, height, start, end, fontPx, x, y)) {
        throw ToolError{kExitFailure, "the overlay was refused"};
    }
    std::printf("published overlay %dx%d at (%d,%d) for %.3f..%.3f s\n", width, height, x, y, start,
                end);
    return 0;
}

// A usable segment without a control block is a normal state, for example before the plug-in has
// published one, so it exits with 0 rather than an error.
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
    // Bit 0 of the flags adds the "(path set)" note: flags 0x3 prints it, 0x2 does not. The other
    // bits appear only in the hexadecimal value.
    std::printf("path='%s'\nflags=0x%x%s\nseq=%u\n", path.c_str(), flags,
                (flags & 1u) ? " (path set)" : "", seq);
    return 0;
}

// Help that was asked for goes to standard output with status 0; a call without a command gets the
// same text on standard error with status 2, so scripts can tell them apart.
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
        // Checked here because runControl is not given the arguments.
        if (argc != 2) usageError("'control' takes no arguments");
        return runControl();
    }
    // usageError does not return, so this path needs no return value.
    usageError("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
    return cli::runTool("qm-companion", [&] { return run(argc, argv); });
}
