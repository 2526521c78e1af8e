/*
 * Computes the positions, colours and peak columns that a track view is drawn from; no drawing
 * happens here and nothing is kept between calls. computeLayout splits a frame into video, ruler
 * and rows, and Layout::row then gives each row's rectangle. Times become pixels through one
 * scale, width divided by span, with shared rounding, so ruler ticks, markers and timeToX agree on
 * where a moment lies. Peaks use a separate grid of 30 columns per second: cacheRangeFor picks the
 * range of columns, and foldTakePeaks fills a vector the caller has already sized. Bad input such
 * as NaN or an empty span gives a neutral result or a held limit, not an error.
 */
#include "trackview/geometry.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

namespace {

// Red sits in the lowest byte and the top byte stays 0, so there is no alpha here. Each part must
// be at most 255 or it spills into the next colour.
constexpr std::uint32_t rgb(unsigned r, unsigned g, unsigned b) {
    return r | g << 8 | b << 16;
}

// Halves away from zero, as the ruler and columns round. Times far outside
// the view (or not numbers) saturate far off screen instead of overflowing
// the conversion, leaving room to add a left edge.
int roundHalfAway(double v) {
    constexpr double kFar = 1 << 30;
    if (std::isnan(v)) return -(1 << 30);
    return static_cast<int>(std::round(std::min(kFar, std::max(-kFar, v))));
}

// A pixel position: an edge plus an offset, held at the ends of int when a
// hostile edge (near INT_MAX or INT_MIN) would carry it past them.
int offsetPx(int left, long long offset) {
    const long long x = static_cast<long long>(left) + offset;
    return static_cast<int>(std::min<long long>(INT_MAX, std::max<long long>(INT_MIN, x)));
}

// A double truncated to int, held at the ends of int; NaN gives `nanValue`.
int truncToInt(double v, int nanValue) {
    if (std::isnan(v)) return nanValue;
    // The limits are tested before the cast because converting an out-of-range double to int is
    // undefined behaviour.
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

// Peaks are held to -1..1; NaN becomes -1, so a bad sample still gives a drawable number.
float clampPeak(double v) {
    if (std::isnan(v)) return -1.0f;
    return static_cast<float>(std::min(1.0, std::max(-1.0, v)));
}

}  // namespace

std::uint32_t trackPanelColor() {
    return rgb(20, 20, 24);
}
std::uint32_t trackRulerColor() {
    return rgb(32, 32, 39);
}
std::uint32_t trackRowColor(int row) {
    return row % 2 == 0 ? rgb(24, 24, 30) : rgb(29, 29, 36);
}
std::uint32_t trackSeparatorColor() {
    return rgb(52, 52, 62);
}
std::uint32_t trackItemColor(bool flag) {
    return flag ? rgb(66, 55, 33) : rgb(44, 50, 62);
}
// The order of the tests is the priority: record-armed beats video, and video beats the accent.
// Plain rows cycle through four brightness steps, so row 5 gets lift 8 and the colour (128, 158,
// 208).
std::uint32_t trackRowPeakColor(int row, bool recArmed, bool accent, bool hasVideo) {
    if (recArmed) return rgb(255, 188, 84);
    if (hasVideo) return rgb(126, 235, 160);
    if (accent) return rgb(150, 210, 255);
    const unsigned lift = 8u * static_cast<unsigned>(row & 3);
    return rgb(120 + lift, 150 + lift, 200 + lift);
}
std::uint32_t trackPlayheadColor() {
    return rgb(255, 84, 72);
}
std::uint32_t trackMarkerColor() {
    return rgb(196, 128, 255);
}
std::uint32_t trackRegionColor() {
    return rgb(58, 48, 78);
}
std::uint32_t trackRegionFillRgb(unsigned char r, unsigned char g, unsigned char b) {
    // Mixes about 70% of the region's colour with 30% of a dark tone in integers; multiplying by
    // 0x199A and dividing by 65536 is close to dividing by 10. For c = 255 and k = 32 the sum 1881
    // becomes 188.
    auto mix = [](unsigned c, unsigned k) { return (7 * c + 3 * k) * 0x199Au / 65536u; };
    return rgb(mix(r, 32), mix(g, 32), mix(b, 39));
}
std::uint32_t trackRegionEdgeRgb(unsigned char r, unsigned char g, unsigned char b) {
    auto mix = [](unsigned c) {
        // Fixed-point form of roughly 0.65 * c + 89.25, which lightens the colour. Input 0 gives
        // 89 and 255 gives 255, so the result always fits the byte that rgb needs.
        return static_cast<unsigned>((c * 340795ull + 46793775ull) / 524288ull);
    };
    return rgb(mix(r), mix(g), mix(b));
}
std::uint32_t trackTickColor() {
    return rgb(104, 104, 118);
}
std::uint32_t trackLabelBackdropColor() {
    return rgb(12, 12, 16);
}
std::uint32_t trackSubtitleFillColor() {
    return rgb(64, 92, 168);
}
std::uint32_t trackSubtitleEdgeColor() {
    return rgb(150, 186, 255);
}
std::uint32_t trackGridColor() {
    return rgb(44, 44, 54);
}
std::uint32_t trackRecArmColor() {
    return rgb(118, 30, 26);
}
std::uint32_t trackRecBlinkColor() {
    return rgb(255, 72, 60);
}

namespace geometry {

// The smaller of the two ratios keeps the whole source inside the area, and the remainder is split
// evenly as bars. A 200x100 source in a 100x100 area gets scale 0.5, size 100x50 and y = 25. Sizes
// are truncated, so a very thin source can end up with a width or height of 0.
LetterboxRect computeLetterbox(int sourceW, int sourceH, int areaW, int areaH) {
    LetterboxRect r;
    if (sourceW <= 0 || sourceH <= 0 || areaW <= 0 || areaH <= 0) return r;
    const double scale =
        std::min(static_cast<double>(areaW) / sourceW, static_cast<double>(areaH) / sourceH);
    r.w = static_cast<int>(sourceW * scale);
    r.h = static_cast<int>(sourceH * scale);
    r.x = (areaW - r.w) / 2;
    r.y = (areaH - r.h) / 2;
    return r;
}

}  // namespace geometry

namespace trackview {

// An index outside the rows gives 0, which is also a valid coordinate, so callers should check the
// index and not the result.
int Layout::rowTop(int index) const {
    if (index < 0 || index >= rowCount) return 0;
    return offsetPx(rows.y, static_cast<long long>(index) * rowHeight);
}

Rect Layout::row(int index) const {
    if (index < 0 || index >= rowCount) return {};
    return {0, rowTop(index), rows.w, rowHeight};
}

// Heights are settled first and the video takes what is left, so unused panel space goes back to
// the picture. With H = 720, fraction 0.45 and 3 tracks: p = 324, ruler = 25, a = 299, rows of 40
// px, R = 120 and V = 575. The unnamed fourth parameter has no effect.
Layout computeLayout(int frameW, int frameH, int trackCount, double, double panelFraction) {
    Layout l;
    if (frameW < 1 || frameH < 1) return l;
    const int H = frameH;
    // Fractions far outside 0..1 are held where every result below has long
    // since stopped changing, so nothing overflows; not a number counts as 0.
    constexpr int kFarPx = 1 << 29;
    const int p = std::min(kFarPx, std::max(-kFarPx, truncToInt(panelFraction * H, 0)));
    const int ruler = std::min(32, std::max(16, H / 28));
    l.halfPanelPx = std::min(72, std::max(18, p / 2));
    l.labelFontPx = std::min(std::max(H / 28, 16), 19) - 5;
    const int room = H - static_cast<int>(0.15 * H);
    // The panel may take at most about 85% of the height, however large the fraction is.
    const int q = std::min(p, room > 0 ? room : H);
    const int a = q - ruler;
    if (trackCount >= 1 && a >= 16) {
        const int preferred =
            std::min(400, std::max(40, truncToInt(panelFraction / 0.45 * 40 + 0.5, 0)));
        const int share = a / trackCount;
        // Rows shrink to share the space but not below 16 px; past that, tracks are dropped
        // instead. With a = 100 and 12 tracks the share is 8, so the height becomes 16 and 6 rows
        // fit. At most 8 rows are laid out.
        l.rowHeight = share < 16 ? 16 : std::min({preferred, share, 400});
        l.rowCount = std::min({trackCount, a / l.rowHeight, 8});
    }
    const int R = l.rowHeight * l.rowCount;
    const int V = H - (R + ruler);
    l.video = {0, 0, frameW, V};
    l.panel = {0, V, frameW, R + ruler};
    l.ruler = {0, V, frameW, ruler};
    l.rows = {0, V + ruler, frameW, R};
    l.valid = true;
    return l;
}

double pxPerSecond(int width, double span) {
    return width > 0 && span > 0 ? width / span : 0.0;
}

// Centres the playhead in the view. The start may be negative: playhead 2 with span 10 gives -3.
double viewStartFor(double playhead, double span) {
    return span > 0 ? playhead - span / 2 : playhead;
}

namespace {
double pixelsPerSecond(double span, int width) {
    return span > 0 && width >= 1 ? width / span : 0.0;
}
}  // namespace

int timeToX(double t, double start, double span, int left, int width) {
    const double p = pixelsPerSecond(span, width);
    if (!(p > 0)) return left;
    return offsetPx(left, roundHalfAway((t - start) * p));
}

double xToTime(int x, double start, double span, int left, int width) {
    const double p = pixelsPerSecond(span, width);
    // Written as a negated comparison so that a NaN scale is caught as well as zero.
    if (!(p > 0)) return start;
    // Inverse of timeToX apart from its pixel rounding. x is widened to double before the
    // subtraction, so extreme edges cannot overflow int.
    return start + (static_cast<double>(x) - left) / p;
}

std::vector<RulerTick> rulerTicks(double start, double span, int left, int width,
                                  int minSpacingPx) {
    std::vector<RulerTick> ticks;
    if (!(span > 0) || width < 1) return ticks;
    const double p = width / span;
    if (!(p > 0)) return ticks;
    // Used when no listed step is wide enough; ticks may then stand closer than minSpacingPx.
    double step = 600;
    for (double candidate : {1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0}) {
        // Takes the first step whose ticks are far enough apart. With 20 px per second and a
        // minimum of 90 px, 2 s gives 40 and fails, 5 s gives 100 and wins.
        if (candidate * p >= minSpacingPx) {
            step = candidate;
            break;
        }
    }
    // Ticks sit on multiples of the step, not at the view's edge, so they stay on round times
    // while the view scrolls: start 12.3 with step 5 begins at 15.
    double t = step * std::ceil(start / step);
    if (t < start) t += step;
    // The small allowance keeps a tick that falls exactly on the view's end despite rounding in
    // the repeated additions.
    const double end = start + span + 1e-9;
    if (t > end) return ticks;
    int lastX = offsetPx(left, roundHalfAway(p * (t - start)));
    ticks.push_back({t, lastX});
    // Bounds the list to 4096 ticks, the first included, however long the span is.
    for (int k = 0; k < 4095; ++k) {
        t += step;
        if (t > end) break;
        const int x = offsetPx(left, roundHalfAway(p * (t - start)));
        // Ticks that round to the same pixel as the one before are left out.
        if (x != lastX) ticks.push_back({t, x});
        lastX = x;
    }
    return ticks;
}

std::string formatClock(double seconds) {
    // Negative times and NaN also land here. Fractions are cut, not rounded, so 59.9 reads 0:59
    // and 3725.8 reads 1:02:05.
    if (!(seconds > 0)) return "0:00";
    // Infinity and anything from 2^63 s on read as the largest count.
    constexpr double kPast64Bits = 9223372036854775808.0;
    const long long s = seconds < kPast64Bits ? static_cast<long long>(seconds) : LLONG_MAX;
    char buf[48];
    if (s < 3600) {
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
    }
    return buf;
}

// Returns -1 when the marker is outside the view. A visible one is never left of `left`, so the
// value is unambiguous as long as `left` is not negative.
int markerX(const MarkerDot& marker, double start, double span, int left, int width) {
    const double viewEnd = start + span;
    double at;
    if (marker.isRegion) {
        if (!(marker.start <= viewEnd && std::max(marker.start, marker.end) >= start)) return -1;
        // A region that began before the view is pinned to the left edge, so it keeps a position
        // while part of it is showing.
        at = std::max(marker.start, start);
    } else {
        if (!(marker.start >= start && marker.start <= viewEnd)) return -1;
        at = marker.start;
    }
    const double p = pixelsPerSecond(span, width);
    if (!(p > 0)) return left;
    return offsetPx(left, roundHalfAway((at - start) * p));
}

// Two passes put video tracks ahead of armed ones, each group in its original order. A track with
// both flags is taken once, in the first pass; one with neither is not listed.
std::vector<TrackFlags> pickTrackRows(const std::vector<TrackFlags>& tracks, int maxRows) {
    std::vector<TrackFlags> rows;
    if (maxRows <= 0) return rows;
    for (const TrackFlags& t : tracks) {
        if (static_cast<int>(rows.size()) >= maxRows) return rows;
        if (t.hasVideo) rows.push_back(t);
    }
    for (const TrackFlags& t : tracks) {
        if (static_cast<int>(rows.size()) >= maxRows) return rows;
        if (!t.hasVideo && t.recArmed) rows.push_back(t);
    }
    return rows;
}

// Names the two conditions pickTrackRows selects by, so the text has to change along with them.
const char* emptyStateText() {
    return "нет дорожки с видео и нет дорожки с включенной звукозаписью";
}

int columnIndexForTime(double t, double columnsPerSecond) {
    if (!(columnsPerSecond > 0) || std::isnan(t)) return 0;
    return roundHalfAway(t * columnsPerSecond);
}

CacheRange cacheRangeFor(double start, double span, double margin, double chunk) {
    CacheRange r;
    if (std::isnan(start) || !(span > 0) || !(chunk > 0)) return r;
    const double m = margin > 0 ? margin : 0.0;
    // Snapping down to a whole chunk keeps the first column steady during small scrolls. Start
    // 12.5, span 10, margin 2 and chunk 5 give chunkStart 10, firstColumn 300, a last column of
    // 735 and 436 columns.
    r.chunkStart = chunk * std::floor((start - m) / chunk);
    if (std::isnan(r.chunkStart)) r.chunkStart = 0.0;  // an infinite chunk
    // Columns beyond the int range are held at its ends, and so is the count.
    r.firstColumn = truncToInt(std::round(r.chunkStart * 30), 0);
    const int lastColumn = truncToInt(std::round((start + span + m) * 30), 0);
    const long long count = static_cast<long long>(lastColumn) - r.firstColumn + 1;
    r.columnCount =
        lastColumn < r.firstColumn ? 0 : static_cast<int>(std::min<long long>(count, INT_MAX));
    return r;
}

// Expects one block of maxima per channel, then the minima in the same order. With s = 100 and 2
// channels, value 7 of channel 1 has its maximum at 107 and its minimum at 307. When minima are
// read, the array must hold 2 * channels * s values. Channels merge into one column, which
// replaces what was there; the return value is the number of columns written.
int foldTakePeaks(const double* peaks, int countWord, int samplesPerChannel, int channels,
                  std::vector<PeakColumn>& columns, int firstColumn) {
    const int n = countWord & 0xFFFFF;
    if (peaks == nullptr || samplesPerChannel < 1 || channels < 1 || n == 0) return 0;
    const int s = samplesPerChannel;
    const int m = std::min(s, n);
    // A count too small for both halves means the minima are not read; the low edge is then the
    // mirrored maximum.
    const bool maximaOnly = n < 2LL * s;
    const std::size_t minimaBase = static_cast<std::size_t>(channels) * static_cast<std::size_t>(s);
    int written = 0;
    for (int j = 0; j < m; ++j) {
        const long long target = static_cast<long long>(firstColumn) + j;
        // Values before the first column are skipped because later ones may still land inside;
        // past the end none can, so the loop stops.
        if (target < 0) continue;
        if (target >= static_cast<long long>(columns.size())) break;
        double hi = peaks[j];
        double lo = maximaOnly ? 0.0 : peaks[minimaBase + static_cast<std::size_t>(j)];
        for (int ch = 1; ch < channels; ++ch) {
            const std::size_t at = static_cast<std::size_t>(ch) * static_cast<std::size_t>(s) +
                                   static_cast<std::size_t>(j);
            hi = std::max(hi, peaks[at]);
            if (!maximaOnly) lo = std::min(lo, peaks[minimaBase + at]);
        }
        PeakColumn& column = columns[static_cast<std::size_t>(target)];
        if (maximaOnly) {
            column.hi = clampPeak(hi);
            column.lo = std::isnan(hi) ? -1.0f : clampPeak(-hi);
        } else {
            column.hi = clampPeak(hi);
            column.lo = clampPeak(lo);
        }
        column.valid = true;
        ++written;
    }
    return written;
}

std::vector<TimeSpan> intersectSubtitleSpans(const std::vector<TimeSpan>& spans, double from,
                                             double to) {
    std::vector<TimeSpan> out;
    if (!(to > from)) return out;
    for (const TimeSpan& s : spans) {
        if (s.end <= from) continue;
        // Stopping here relies on spans sorted by start; in an unsorted list, later matches would
        // be lost.
        if (s.start >= to) break;
        const TimeSpan cut{std::max(s.start, from), std::min(s.end, to)};
        // Drops spans that have no length after cutting, including those that were empty or
        // reversed to begin with.
        if (cut.end > cut.start) out.push_back(cut);
    }
    return out;
}

}  // namespace trackview
