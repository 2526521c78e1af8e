// Close and reopen the video side over and over while the host's video thread
// keeps calling the frame callback, for the ThreadSanitizer build. After every
// drained close the frame-ownership invariant must hold; after every reopen
// frames must be processed again.
//
//   soak_bridge CYCLES MIN_CALLBACKS
//
// Prints key=value lines; exits 0 when every check held.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bridge/video_bridge.h"
#include "host/plugin_params.h"
#include "standin/standin_host.h"
#include "standin/video_host.h"
#include "support/process_isolation.h"

int main(int argc, char** argv) {
    // Before anything can log or open the segment, and removed when main ends.
    const testseam::ProcessIsolation isolation("soak");
    // atol gives 0 for text that is no number, so such a CYCLES is refused here, which also keeps
    // the division below from dividing by zero.
    if (argc != 3 || std::atol(argv[1]) < 1 || std::atol(argv[2]) < 0) {
        std::fprintf(stderr,
                     "usage: soak_bridge CYCLES MIN_CALLBACKS\n"
                     "  CYCLES close/reopen cycles with at least MIN_CALLBACKS callbacks in all\n");
        return 2;
    }
    const long cycles = std::atol(argv[1]);
    const long minCallbacks = std::atol(argv[2]);
    // Rounds up so that the cycles together reach the minimum: 1000 callbacks over 300 cycles give
    // 1299 / 300 = 4 each, 1200 in all. A minimum of 0 gives 0, and the wait below ends at once.
    const auto perCycle = static_cast<std::uint64_t>((minCallbacks + cycles - 1) / cycles);

    constexpr int kW = 32, kH = 18;
    std::vector<std::uint8_t> pixels(kW * kH * 4, 128);
    standin::StandInVideo& video = standin::StandInVideo::instance();
    video.install();
    // The source captures pixels by reference, so the buffer must stay in place while frames can
    // still be requested.
    video.setInputSource([&](int index) -> IVideoFrame* {
        if (index != -1 && index != 0) return nullptr;
        return standin::makeInputFrame(pixels.data(), kW, kH);
    });

    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::thread host([&] {
        double t = 0;
        while (!stop.load()) {
            video.renderEach(t, 25.0, [&](IVideoFrame* f) {
                answered.fetch_add(1);
                f->Release();
            });
            // Steps by one frame at 25 fps and starts again at 0 once past 100 seconds.
            t = t > 100 ? 0 : t + 0.04;
        }
    });

    long violations = 0, stalls = 0, refusedOpens = 0, done = 0;
    {
        VideoBridge bridge;
        bridge.setParam(kParamSubtitles, 0.0f);
        AEffect effect{};
        for (long cycle = 0; cycle < cycles; ++cycle) {
            const std::uint64_t before = bridge.framesOut();
            if (!bridge.ensureVideo(&effect, &standin::StandInHost::callback)) {
                ++refusedOpens;
                continue;
            }
            video.activatePending();
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // The time limit turns a reopen that yields too few frames into a counted stall
            // instead of a hang.
            while (bridge.framesOut() < before + perCycle &&
                   std::chrono::steady_clock::now() < until) {
                std::this_thread::yield();
            }
            if (bridge.framesOut() < before + perCycle) ++stalls;
            bridge.requestClose();  // while callbacks are still coming
            if (!bridge.waitForCallbacks()) ++violations;
            ++done;
        }
        stop = true;
        host.join();
        const VideoBridge::FrameOutcomes o = bridge.frameOutcomes();
        const std::uint64_t callbacks = bridge.framesOut() + o.late;
        std::printf("cycles=%ld\ncallbacks=%llu\nanswered=%ld\nlate=%llu\n", done,
                    static_cast<unsigned long long>(callbacks), answered.load(),
                    static_cast<unsigned long long>(o.late));
        std::printf("invariant_violations=%ld\nstalls=%ld\nrefused_opens=%ld\n", violations, stalls,
                    refusedOpens);
        std::printf("processors_created=%d\nprocessors_destroyed=%d\n", video.created(),
                    video.destroyed());
        // The bridge is still alive here, so equal counts mean the closes themselves destroyed the
        // processors, not the bridge's destructor.
        const bool ok = violations == 0 && stalls == 0 && refusedOpens == 0 &&
                        static_cast<long>(callbacks) >= minCallbacks &&
                        video.created() == video.destroyed();
        std::printf("live_frames=%lld\n",
                    static_cast<long long>(standin::StandInFrame::liveFrames()));
        return ok && standin::StandInFrame::liveFrames() == 0 ? 0 : 1;
    }
}
