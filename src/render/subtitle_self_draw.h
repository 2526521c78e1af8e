#pragma once
// SubtitleSelfDraw: the subtitle overlay for one moment of the video. A block
// for every cue on (at most 16, the latest), at the anchor or point its
// script gives, cues at one anchor stacked in start order; below the
// bottom-centre ones, if asked, the next cue with an optional countdown.
// Each block on an optional dark rounded box, all drawn into one
// straight-alpha RGBA image covering them, with its place in the frame: rows
// between blocks at the top and the bottom are left transparent.
//
// Threads: called from the host's video thread; takes no lock and must not be
// used by two threads at once. The raster and the file cache live in a private
// state made on the first build.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "subtitles/subtitle_cue.h"

class CueSpanIndex;
class ISubtitleRaster;

struct SubtitleBoxMetrics {
    std::int32_t padX;
    std::int32_t padY;
    std::int32_t lineGap;
    std::int32_t blockGap;
    std::int32_t bottomMargin;
    std::int32_t cornerRadius;
    std::int32_t backdropAlpha;
};

// Layout constants for a frame height (scaled by round(h / 540), at least 1).
SubtitleBoxMetrics subtitleBoxMetrics(int frameH);

struct SubtitleStackMetrics {
    bool hasMain;
    bool hasNext;
    std::int32_t mainW;
    std::int32_t mainH;
    std::int32_t nextW;
    std::int32_t nextH;
    std::int32_t gap;
    std::int32_t totalW;
    std::int32_t totalH;
};

// Block and overlay sizes from the blocks' text sizes. The main block is as
// wide as the widest line of either block (mainTextW is that width).
SubtitleStackMetrics subtitleStackMetrics(bool hasMain, bool hasNext, int mainTextW, int mainTextH,
                                          int nextTextW, int nextTextH,
                                          const SubtitleBoxMetrics& m);

// The pixel size text is drawn at in a frame of height frameH, from a base
// size of 12..64 (the parameters' "%d px"): base * frameH / 540, at least 12,
// at most 64 up to 649 lines and frameH / 10 (at most 240) above.
int drawnTextPx(int basePx, int frameH);

// Where an overlay goes in a frame: centred, its bottom edge bottomMargin rows
// above the frame's. False, with x and y still written, when any of it would
// lie outside the frame.
bool placeSubtitleOverlay(int frameW, int frameH, int overlayW, int overlayH, int bottomMargin,
                          int& x, int& y);

// The overlay's size cap on the smallest frames; it grows with the frame.
constexpr int kMinOverlayCapWidth = 1920;
constexpr int kMinOverlayCapHeight = 720;

struct SubtitleOverlayCap {
    int width;
    int height;
};

// Largest stack of boxes the builder makes at one place of a frame: the
// frame's width by two thirds of its height, never less than 1920 x 720.
// The overlay holds the stacks of every place the cues on use, so it may
// reach the frame's own size, never more.
SubtitleOverlayCap subtitleOverlayCap(int frameW, int frameH);

// The switches that shape an overlay, as the parameters set them.
struct SubtitleOverlaySwitches {
    bool showNext = false;    // the next cue's block below the current one
    bool freezeNext = false;  // which cue is next, as "Freeze next sub" picks it
    bool countdown = false;   // the time to the next cue before its text
    bool backdrop = false;    // dark rounded boxes behind the text
};

// What one overlay is asked for: the moment, the text sizes (at most 240;
// below 1, the initial size for the current block and half the current
// block's, at least 10, for the next), the switches and the frame it goes on.
struct SubtitleOverlayRequest {
    double t = 0.0;
    int mainPx = 0;
    int nextPx = 0;
    SubtitleOverlaySwitches switches;
    int frameW = 0;
    int frameH = 0;
};

// One image placed in the frame: `pixels` (the caller's vector, written in
// place) holds width x height straight-alpha RGBA pixels whose top-left lands
// at (x, y). Zero sizes when nothing was drawn.
struct PlacedSubtitleImage {
    explicit PlacedSubtitleImage(std::vector<std::uint8_t>& into) : pixels(into) {}
    std::vector<std::uint8_t>& pixels;
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
};

// An overlay one builder drew ahead of its moment (buildAhead), for another
// builder to answer a frame with (offerPrepared), with what it was made from.
// Neither builder keeps it: its owner hands it from one thread to the other.
class SubtitlePreparedOverlay {
public:
    SubtitlePreparedOverlay();
    ~SubtitlePreparedOverlay();
    SubtitlePreparedOverlay(const SubtitlePreparedOverlay&) = delete;
    SubtitlePreparedOverlay& operator=(const SubtitlePreparedOverlay&) = delete;

    // Whether it holds an overlay to answer with.
    bool drawn() const;
    // The moment it was drawn for: the first after the asked one at which
    // the overlay may change; +infinity when nothing changes after that.
    double from() const;
    // The drawn overlay (when drawn()): width x height straight-alpha RGBA
    // pixels whose top-left lands at (x, y) in the frame.
    const std::uint8_t* pixels() const;
    int width() const;
    int height() const;
    int x() const;
    int y() const;
    // Room for `bytes` of pixels, its pages written now, so that the builder
    // drawing into it (and the one it is handed to) does not fault them in.
    void reserve(std::size_t bytes);
    // Holds nothing to answer with from now on, for no moment (from() is
    // -infinity); keeps its buffer.
    void forget();
    // Frees the pixels and what they were made from.
    void release();

    struct State;

private:
    friend class SubtitleSelfDraw;
    std::unique_ptr<State> state_;
};

class SubtitleSelfDraw {
public:
    SubtitleSelfDraw();
    // Draws with the given raster instead of the platform's (tests, tools).
    explicit SubtitleSelfDraw(std::unique_ptr<ISubtitleRaster> raster);
    ~SubtitleSelfDraw();
    SubtitleSelfDraw(const SubtitleSelfDraw&) = delete;
    SubtitleSelfDraw& operator=(const SubtitleSelfDraw&) = delete;

    // Cues of the file at `path` (read through the cache, at most every 2 s
    // unless the file changes), then as buildFromCues.
    bool build(const std::string& path, double t, int mainPx, int nextPx, bool showNext,
               bool freezeNext, bool countdown, bool backdrop, int frameW, int frameH,
               std::vector<std::uint8_t>& out, int& outW, int& outH, int& outX, int& outY);

    // True when an overlay was built and fits the frame: `out` holds outW x
    // outH RGBA pixels whose top-left lands at (outX, outY) in the frame.
    // Stacks taller than the cap (or the frame) are cut rather than dropped
    // whole: first the next block goes, then the stack's earliest cues, then
    // the last lines of the block left (droppedLines says how many). A block
    // shows its text's first lines.
    bool buildFromCues(const std::vector<SubtitleCue>& cues, double t, int mainPx, int nextPx,
                       bool showNext, bool freezeNext, bool countdown, bool backdrop, int frameW,
                       int frameH, std::vector<std::uint8_t>& out, int& outW, int& outH, int& outX,
                       int& outY);
    // The same with the list's span index (cue_lookup.h), for a caller that
    // draws every frame: the cue showing is then found without a walk back.
    bool buildFromCues(const std::vector<SubtitleCue>& cues, const CueSpanIndex& spans, double t,
                       int mainPx, int nextPx, bool showNext, bool freezeNext, bool countdown,
                       bool backdrop, int frameW, int frameH, std::vector<std::uint8_t>& out,
                       int& outW, int& outH, int& outX, int& outY);

    // The same three with the request and the image as records.
    bool build(const std::string& path, const SubtitleOverlayRequest& request,
               PlacedSubtitleImage& image);
    bool buildFromCues(const std::vector<SubtitleCue>& cues, const SubtitleOverlayRequest& request,
                       PlacedSubtitleImage& image);
    bool buildFromCues(const std::vector<SubtitleCue>& cues, const CueSpanIndex& spans,
                       const SubtitleOverlayRequest& request, PlacedSubtitleImage& image);

    // For a caller that draws every video frame: when `out` is the same
    // vector as on the last call, left untouched since, and nothing that
    // shapes the overlay changed (the cues on with their styles and places,
    // the next text after its countdown, sizes, flags, frame size), the last
    // overlay is answered again without rebuilding it: the same pixels, no
    // work. Off by default.
    void setReuseUnchanged(bool reuse);

    // Draws into `into` the overlay of the first moment after request.t at
    // which the cues on, the next cue or its countdown change (a little
    // after it, so that its frame finds the same). False when nothing changes
    // after request.t, or nothing would be drawn then; from() says when.
    // For a builder of its own, on a thread that is not the frames'.
    bool buildAhead(const std::vector<SubtitleCue>& cues, const CueSpanIndex& spans,
                    const SubtitleOverlayRequest& request, SubtitlePreparedOverlay& into);
    // The same for the moment request.t itself (from() is request.t): for
    // cues new to the frames, drawn before their next frame asks.
    bool buildPrepared(const std::vector<SubtitleCue>& cues, const CueSpanIndex& spans,
                       const SubtitleOverlayRequest& request, SubtitlePreparedOverlay& into);
    // The next builds may answer with `prepared` when it was made from what
    // they would draw (the cues on with their styles and places, the next
    // text, sizes, frame size, backdrop): its pixels are swapped into the
    // caller's vector, which leaves it its old ones, and it is used up. No
    // allocation, no painting. Null: none.
    void offerPrepared(SubtitlePreparedOverlay* prepared);
    // Whether the last build answered with the offered overlay.
    bool tookPrepared() const;

    // A platform raster made ready for drawing at these pixel sizes (font
    // library started, fonts matched and loaded), for a caller to make off the
    // drawing thread and hand in with adoptRaster; null when no font can be
    // had.
    static std::unique_ptr<ISubtitleRaster> makeReadyRaster(const std::vector<int>& sizes);
    // Draws with `raster` from now on when no raster is in use yet; false (and
    // `raster` dropped) otherwise.
    bool adoptRaster(std::unique_ptr<ISubtitleRaster> raster);
    bool hasRaster() const;
    // Frees what drawing made (the raster, line storage, the last overlay's
    // record); the next build makes them again.
    void release();

    // Lines the last build left out, to fit the cap or past the 64 lines a
    // block holds; 0 when all were drawn.
    int droppedLines() const;
    // True when more lines than droppedLines counts were left out: a cue too
    // long for a block (over 64 lines) is never wrapped to its end.
    bool moreLinesDropped() const;
    // Overlays painted so far: unchanged while builds answer the last
    // overlay again, so it names the pixels in `out`.
    std::uint64_t overlaysPainted() const;

    std::uint64_t reloads() const;
    const std::string& lastError() const;

    struct Impl;

private:
    bool ensureState();
    bool drawPrepared(const std::vector<SubtitleCue>& cues, const CueSpanIndex& spans,
                      const SubtitleOverlayRequest& request, bool atMoment,
                      SubtitlePreparedOverlay& into);
    bool buildFrom(const std::vector<SubtitleCue>& cues, const CueSpanIndex* spans,
                   const SubtitleOverlayRequest& request, PlacedSubtitleImage& image,
                   SubtitlePreparedOverlay* madeAhead = nullptr);
    bool reuseUnchanged_ = false;
    SubtitlePreparedOverlay* offered_ = nullptr;
    bool tookPrepared_ = false;
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<ISubtitleRaster> injectedRaster_;
    bool rasterInjected_ = false;
};
