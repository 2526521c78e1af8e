#pragma once
// Geometry and colours of the track view the companion draws under its video
// preview: palette, layout, time and pixel mappings, ruler ticks, clock text,
// marker placement, row choice, peak columns and subtitle spans. Pure helpers
// for the companion program; the plug-in's frame pipeline does not use them.
// Colours are red | green << 8 | blue << 16. Extreme inputs (times far off,
// edges near the ends of int, fractions of 1e300, infinities) give values held
// at the ends of the int range; nothing overflows.

#include <cstdint>
#include <string>
#include <vector>

#include "host/export.h"

QM_EXPORT std::uint32_t trackPanelColor();
QM_EXPORT std::uint32_t trackRulerColor();
QM_EXPORT std::uint32_t trackRowColor(int row);
QM_EXPORT std::uint32_t trackSeparatorColor();
QM_EXPORT std::uint32_t trackItemColor(bool flag);
QM_EXPORT std::uint32_t trackRowPeakColor(int row, bool recArmed, bool accent, bool hasVideo);
QM_EXPORT std::uint32_t trackPlayheadColor();
QM_EXPORT std::uint32_t trackMarkerColor();
QM_EXPORT std::uint32_t trackRegionColor();
QM_EXPORT std::uint32_t trackRegionFillRgb(unsigned char r, unsigned char g, unsigned char b);
QM_EXPORT std::uint32_t trackRegionEdgeRgb(unsigned char r, unsigned char g, unsigned char b);
QM_EXPORT std::uint32_t trackTickColor();
QM_EXPORT std::uint32_t trackLabelBackdropColor();
QM_EXPORT std::uint32_t trackSubtitleFillColor();
QM_EXPORT std::uint32_t trackSubtitleEdgeColor();
QM_EXPORT std::uint32_t trackGridColor();
QM_EXPORT std::uint32_t trackRecArmColor();
QM_EXPORT std::uint32_t trackRecBlinkColor();

struct LetterboxRect {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
};

namespace geometry {
// The picture scaled to fit the area, centred.
QM_EXPORT LetterboxRect computeLetterbox(int sourceW, int sourceH, int areaW, int areaH);
}  // namespace geometry

struct CacheRange {
    std::int32_t firstColumn = 0;
    std::int32_t columnCount = 0;
    double chunkStart = 0.0;
};

namespace trackview {

struct Rect {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
};

struct Layout {
    bool valid = false;
    Rect video, panel, ruler, rows;
    std::int32_t rowHeight = 0;
    std::int32_t rowCount = 0;
    std::int32_t labelFontPx = 0;
    std::int32_t halfPanelPx = 0;

    QM_EXPORT int rowTop(int index) const;
    QM_EXPORT Rect row(int index) const;
};

struct TrackFlags {
    std::string name;
    bool recArmed = false;
    bool hasVideo = false;
};

struct TrackSet {
    std::vector<TrackFlags> tracks;
};

struct MarkerDot {
    double start = 0.0;
    double end = 0.0;
    bool isRegion = false;
    int number = 0;
    std::string name;
    int color = 0;  // the host's native colour, 0 for none
};

struct RulerTick {
    double time = 0.0;
    std::int32_t x = 0;
};

struct TimeSpan {
    double start = 0.0;
    double end = 0.0;
};

struct PeakColumn {
    float hi = 0.0f;
    float lo = 0.0f;
    bool valid = false;
};

// The frame split into video, ruler and up to eight rows; the fourth argument is unused.
QM_EXPORT Layout computeLayout(int frameW, int frameH, int trackCount, double unused,
                               double panelFraction);
QM_EXPORT double pxPerSecond(int width, double span);
QM_EXPORT double viewStartFor(double playhead, double span);
QM_EXPORT int timeToX(double t, double start, double span, int left, int width);
QM_EXPORT double xToTime(int x, double start, double span, int left, int width);
QM_EXPORT std::vector<RulerTick> rulerTicks(double start, double span, int left, int width,
                                            int minSpacingPx);
// "m:ss", or "h:mm:ss" from an hour on; "0:00" for anything not above 0;
// from 2^63 s (and infinity) on, the largest 64-bit count of seconds.
QM_EXPORT std::string formatClock(double seconds);
// The x of a marker or region in view, or -1.
QM_EXPORT int markerX(const MarkerDot& marker, double start, double span, int left, int width);
// Video tracks first, then record-armed ones, at most maxRows.
QM_EXPORT std::vector<TrackFlags> pickTrackRows(const std::vector<TrackFlags>& tracks, int maxRows);
QM_EXPORT const char* emptyStateText();
QM_EXPORT int columnIndexForTime(double t, double columnsPerSecond);
// 30 columns a second; columns past the int range and the count are held at INT_MAX/INT_MIN.
QM_EXPORT CacheRange cacheRangeFor(double start, double span, double margin, double chunk);
// Folds a take's peaks (maxima block, then minima block) into columns from firstColumn on.
QM_EXPORT int foldTakePeaks(const double* peaks, int countWord, int samplesPerChannel, int channels,
                            std::vector<PeakColumn>& columns, int firstColumn);
QM_EXPORT std::vector<TimeSpan> intersectSubtitleSpans(const std::vector<TimeSpan>& spans,
                                                       double from, double to);

}  // namespace trackview
