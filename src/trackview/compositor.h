#pragma once
// The companion's preview picture composed in memory, without graphics
// hardware: the video letterboxed into its area, the track view below it,
// subtitle lines on dark boxes, labels and the playhead. Text arrives already
// rasterised. Exported for the companion; the plug-in's frame pipeline does
// not call it.
//
// Threads: one call at a time (a process-wide log counter is kept without
// locking). Every drawing step is clipped to the frame.

#include <cstdint>
#include <string>
#include <vector>

#include "host/export.h"
#include "render/text_raster.h"
#include "trackview/geometry.h"

// Rows top to bottom without padding, bytes R, G, B, A; every pixel opaque.
struct ComposedFrame {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// Lines of the current subtitle and of the next-subtitle preview, top first.
struct SubtitleLayers {
    std::vector<TextBitmap> main;
    std::vector<TextBitmap> next;
};

// Each peak vector holds 30 columns per second of the time line; element 0
// is column index firstColumn (secondFirstColumn), index = round(time * 30).
struct TrackRow {
    std::string name;
    bool recArmed = false;
    bool hasVideo = false;
    bool accent = false;  // the selected track: warmer item and peak colours
    std::int32_t firstColumn = 0;
    std::vector<trackview::PeakColumn> peaks;
    std::int32_t secondFirstColumn = 0;
    std::vector<trackview::PeakColumn> secondPeaks;
};

struct TrackLabel {
    std::int32_t x = 0;
    std::int32_t y = 0;
    TextBitmap bitmap;
    bool backdrop = false;
    double time = -1.0;  // seconds; a label at a time follows the ruler, negative: at x
};

// Times in seconds on the project's time line.
struct TrackViewFrame {
    bool enabled = false;
    trackview::Layout layout;
    double playhead = 0.0;
    double viewStart = 0.0;
    double viewSpan = 0.0;
    double waveGain = 1.0;
    bool recActive = false;
    bool blinkOn = false;
    std::vector<TrackRow> rows;
    std::vector<trackview::TimeSpan> subtitleSpans;
    std::vector<trackview::MarkerDot> markers;
    std::vector<TrackLabel> labels;
};

// Source pixels: sourceW * 4 bytes a row, R, G, B first (alpha ignored); may
// be null. A null or disabled track view gives video and subtitles only. An
// output size below 1 gives an empty frame. Throws only std::bad_alloc.
QM_EXPORT ComposedFrame composeCpuFrame(const unsigned char* source, int sourceW, int sourceH,
                                        int outW, int outH, const SubtitleLayers& layers,
                                        bool backdrop, const TrackViewFrame* trackView);

// The same picture composed into a frame the caller keeps and passes again:
// its buffer is reused whenever it has the room, so a preview drawn many
// times a second allocates and clears nothing. An output size below 1
// leaves `frame` empty (size 0). Throws only std::bad_alloc.
QM_EXPORT void composeCpuFrame(ComposedFrame& frame, const unsigned char* source, int sourceW,
                               int sourceH, int outW, int outH, const SubtitleLayers& layers,
                               bool backdrop, const TrackViewFrame* trackView);

// The steps of composeCpuFrame, for callers that draw in stages. `frame`
// must hold width * height * 4 bytes.
QM_EXPORT void drawTrackView(ComposedFrame& frame, const TrackViewFrame& view);
QM_EXPORT void drawTrackLabels(ComposedFrame& frame, const TrackViewFrame& view);
QM_EXPORT void drawPlayhead(ComposedFrame& frame, const TrackViewFrame& view);
// Blends a straight-alpha line over the frame at (x, y); nothing outside is touched.
QM_EXPORT void blitText(ComposedFrame& frame, const TextBitmap& bitmap, int x, int y);
