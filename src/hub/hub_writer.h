#pragma once
// hub::HubWriter: the plug-in's side of the frame hub. It creates or reuses
// the shared segment and publishes frames and the control block under their
// sequence locks: the counter goes odd, the data is written, the counter goes
// even again (release), so a reader that sees the same even value before and
// after its copy holds a whole frame.
//
// Threads: publish and setFrameParams run on the host's video thread,
// publishControl on the UI thread; open and close on the UI thread while no
// frame is published. Writers of several instances in one process are
// serialised per data area by process-wide locks. readerBeat and dropped may
// be read from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/export.h"

namespace hub {

class HubWriter {
public:
    HubWriter();
    ~HubWriter();
    HubWriter(const HubWriter&) = delete;
    HubWriter& operator=(const HubWriter&) = delete;

    // Maps "/" + name, creating it (mode 0600) or reusing a valid one of this
    // user's with mode 0600; one of any other mode is replaced by a fresh one. A
    // reused segment's frame and control counters are made even first: a
    // writer killed mid-write leaves one odd (see
    // detail::settleAbandonedWrite), which may hold open up to a quarter of a
    // second. False leaves the writer closed; the capture log says why when
    // the name is there but cannot be used.
    //
    // Another process of this user may shrink the object while it is mapped.
    // Every call below first checks its size (fstat) and, while it is short,
    // touches nothing: publishing answers false, readerBeat 0xFFFFFFFF,
    // dropped 0. Once whole again the writer carries on.
    bool open(const std::string& name);
    // Unmaps; the segment and its last frame stay for readers.
    void close();
    bool isOpen() const;

    // RGBA pixels, rows of width * 4 bytes. False when closed, for sizes
    // below 1, null pixels, or more than 1920 * 1080 pixels (counted in dropped).
    bool publish(const unsigned char* rgba, int width, int height, double pts);
    // As publish, but the caller writes the pixels straight into the frame
    // area (width * height * 4 bytes, RGBA rows without padding) inside the
    // sequence lock: fill(context, area). Saves a copy when the caller makes
    // the picture anyway, or a picture scaled down to fit (frameScaleFor):
    // width and height are then the scaled size the header carries. fill must
    // not throw.
    using FillFn = void (*)(void* context, unsigned char* frameArea);
    bool publishFilled(int width, int height, double pts, FillFn fill, void* context);
    // Values the next publish writes into the header.
    void setFrameParams(int fontPx, std::uint32_t subFlags, int nextFontPx);
    // Subtitle path (null = empty) and flags; false when closed or the path is
    // 1024 bytes or longer (the previous block stays).
    bool publishControl(const char* path, std::uint32_t flags);

    // Whether a peer has put another object under the name (unlinked the
    // segment and made it again): the old one is then written for nobody.
    // Looks at most once a second by nowMs (wall-clock milliseconds; a clock
    // set back looks at once): on Linux one lstat of the name's entry in
    // /dev/shm, which opens nothing and never blocks; elsewhere the system
    // numbers no objects, so a replacement goes unseen and nothing is looked
    // at. A new object that meets the rules of reuse at open (this user's,
    // mode 0600, the whole size, checked again once opened) is mapped at the
    // same address in place of the old, and the next call writes it the
    // header and the last control block; one that does not is logged once
    // and not used. The new object is opened without waiting: one another
    // process holds a lease on is left for the next look. A name that stands
    // for nothing leaves the old object in use. True when the writer moved.
    // Any thread; a call while another looks returns at once.
    bool followReplacement(std::uint64_t nowMs);
    // Counts the moves of followReplacement, two a move: odd while one is
    // under way. Whoever reads the segment beside the writer (the overlay
    // reader, heartbeat watches) starts over when it changes, and takes a
    // read made while it was odd or that it changed across as no reading.
    // Any thread.
    std::uint32_t objectGeneration() const;
    // A descriptor (close-on-exec, the caller's to close) of the object the
    // writer publishes into now, or -1: the overlay reader follows the
    // writer's object this way, never what the name stands for. Read
    // objectGeneration first: the copy is then of that object or a later one.
    int duplicateDescriptor() const;

    // The companion's heartbeat, or 0xFFFFFFFF when closed.
    std::uint32_t readerBeat() const;
    std::uint32_t dropped() const;

private:
    std::uint32_t readWord(std::size_t offset, std::uint32_t fallback) const;

    struct State;
    std::unique_ptr<State> state_;
};

// Points inside the writer's steps where a test may act, as a racing peer
// would: AfterOpen between open finding its object and its first writes,
// BeforeTakeUpOpen between a look at the name and the open of what it found.
enum class WriterStep { AfterOpen, BeforeTakeUpOpen };
using WriterStepHook = void (*)(WriterStep step, void* context);
// Null removes the hook. Not for concurrent use.
void setWriterStepHookForTesting(WriterStepHook hook, void* context);

// The smallest whole k for which a width x height picture shrunk to
// ceil(width / k) x ceil(height / k) fits the frame area: 1 when it fits as
// it is (any shape of up to 1920 * 1080 pixels); 0 for sizes below 1. Readers
// see only the shrunk size, so they need no change.
int frameScaleFor(int width, int height);

}  // namespace hub
