/*
 * Paints one preview image on the CPU into a tightly packed RGBA buffer. composeCpuFrame sizes the
 * buffer, blackens only the pixels that no later layer will fill, then lays down the picture, the
 * track panel, the subtitles, the labels and the playhead, each over what is already there.
 * Because the buffer is reused without being cleared, the rectangles left out of a background fill
 * must match exactly what the later steps paint. The panel goes background and ruler first, then
 * rows line by line, with the region and subtitle edges worked out beforehand so that rows can
 * finish their own lines. Rectangles are generally cut to the frame by clip, and per-thread
 * Scratch vectors carry tables between the steps.
 */
#include "trackview/compositor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/logs.h"
#include "pixels/kernels.h"
#include "regions/region_api.h"
#include "render/box_shapes.h"
#include "render/subtitle_self_draw.h"

namespace {

// The rate given to columnIndexForTime. peakAt subtracts a row's first column from that result, so
// the peaks handed in must be numbered at this same rate or the waveform slides against the ruler.
constexpr double kColumnsPerSecond = 30.0;

// Width and height are tested first because a negative value cast to size_t would turn into a huge
// one. A buffer larger than the frame needs still passes.
bool frameOk(const ComposedFrame& f) {
    return f.width >= 1 && f.height >= 1 &&
           f.rgba.size() >= static_cast<std::size_t>(f.width) * f.height * 4;
}

// Also turns away -1, which markerX can answer; drawRuler leans on this for plain markers.
bool insideFrame(const ComposedFrame& f, int x) {
    return x >= 0 && x < f.width;
}

// No bounds check: the caller must have clipped x and y already. The cast comes before the
// multiplication so that large frames do not overflow int. In a frame 10 wide, pixel (3, 2) starts
// at byte (2 * 10 + 3) * 4 = 92.
std::uint8_t* pixelAt(ComposedFrame& f, int x, int y) {
    return f.rgba.data() + (static_cast<std::size_t>(y) * f.width + x) * 4;
}

// Palette colours are red | green << 8 | blue << 16.
struct Pixel {
    // Red, green, blue, alpha in memory order, ready to be copied straight into the frame.
    std::uint8_t bytes[4];
};

// 0x302010 gives the bytes 0x10, 0x20, 0x30, 255; whatever sits in the top byte of the colour is
// dropped.
Pixel opaque(std::uint32_t color) {
    return {{static_cast<std::uint8_t>(color & 0xff), static_cast<std::uint8_t>(color >> 8 & 0xff),
             static_cast<std::uint8_t>(color >> 16 & 0xff), 255}};
}

// A clipped rectangle: columns [x0, x1), rows [y0, y1) inside the frame.
struct Span {
    // A value-initialised Span is all zeros and therefore empty, which callers use to say "nothing
    // here".
    int x0, x1, y0, y1;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// Takes 64-bit values so that sums of int coordinates cannot wrap before they are cut. A negative
// size counts as zero. In a frame 100 wide, x = -5 with w = 20 gives columns [0, 15). The casts
// back to int come after the empty test, when the four values are known to lie within the frame.
Span clip(const ComposedFrame& f, long long x, long long y, long long w, long long h) {
    const long long x0 = std::max(0LL, x);
    const long long y0 = std::max(0LL, y);
    const long long x1 = std::min<long long>(f.width, x + std::max(0LL, w));
    const long long y1 = std::min<long long>(f.height, y + std::max(0LL, h));
    if (x0 >= x1 || y0 >= y1) return {0, 0, 0, 0};
    return {static_cast<int>(x0), static_cast<int>(x1), static_cast<int>(y0), static_cast<int>(y1)};
}

void fillRect(ComposedFrame& f, long long x, long long y, long long w, long long h,
              std::uint32_t color) {
    const Span s = clip(f, x, y, w, h);
    if (s.empty()) return;
    const Pixel px = opaque(color);
    const auto count = static_cast<std::size_t>(s.x1 - s.x0);
    if (count <= 16) {  // lines and small marks: plain stores beat the copies' set-up
        for (int row = s.y0; row < s.y1; ++row) {
            std::uint8_t* p = pixelAt(f, s.x0, row);
            for (std::size_t i = 0; i < count; ++i) std::memcpy(p + i * 4, px.bytes, 4);
        }
        return;
    }
    // Only the top row is filled pixel by pixel; the others are copies of it, which never overlap
    // it because they are different rows.
    fillPixelRun(pixelAt(f, s.x0, s.y0), count, px.bytes);
    for (int row = s.y0 + 1; row < s.y1; ++row)
        std::memcpy(pixelAt(f, s.x0, row), pixelAt(f, s.x0, s.y0), count * 4);
}

// Column x from row y0 to row y1 - 1.
void verticalLine(ComposedFrame& f, int x, long long y0, long long y1, std::uint32_t color) {
    fillRect(f, x, y0, 1, y1 - y0, color);
}

void setPixel(ComposedFrame& f, int x, int y, std::uint32_t color) {
    if (x < 0 || y < 0 || x >= f.width || y >= f.height) return;
    const Pixel px = opaque(color);
    std::memcpy(pixelAt(f, x, y), px.bytes, 4);
}

// Each colour byte moves 46/255 of the way toward the colour, truncated
// toward zero: a table per channel, looked up instead of divided per pixel.
struct TintTable {
    // Indexed by channel (red, green, blue), then by the byte now in the frame. Alpha has no table
    // since tintRun sets it to 255.
    std::uint8_t byChannel[3][256];
    explicit TintTable(std::uint32_t color) {
        const Pixel target = opaque(color);
        for (int c = 0; c < 3; ++c) {
            // With v = 100 and a target of 200 the step is 100 * 46 / 255 = 18, giving 118; from
            // 200 toward 100 it is -18, giving 182. The step never passes the target, so the
            // result fits a byte. Differences of 5 or less give a step of 0 and leave the byte as
            // it is.
            for (int v = 0; v < 256; ++v)
                byChannel[c][v] = static_cast<std::uint8_t>(v + (target.bytes[c] - v) * 46 / 255);
        }
    }
};

// `count` pixels from p on, each tinted; rows under a span are mostly one
// colour, so the last pixel's tint is kept and reused while the pixels repeat.
void tintRun(std::uint8_t* p, std::size_t count, const TintTable& tint) {
    std::uint32_t lastIn = 0;
    std::uint32_t lastOut = 0;
    // Needed because 0 is also a possible pixel value: without the flag a first pixel of all zero
    // bytes would match lastIn and receive the unset lastOut.
    bool known = false;
    for (std::size_t i = 0; i < count; ++i, p += 4) {
        std::uint32_t in;
        std::memcpy(&in, p, 4);
        if (!known || in != lastIn) {
            lastIn = in;
            p[0] = tint.byChannel[0][p[0]];
            p[1] = tint.byChannel[1][p[1]];
            p[2] = tint.byChannel[2][p[2]];
            p[3] = 255;
            // Read back after the three lookups and the alpha, so the stored word is the finished
            // pixel and repeats need only one copy.
            std::memcpy(&lastOut, p, 4);
            known = true;
            continue;
        }
        std::memcpy(p, &lastOut, 4);
    }
}

// Mixes with what is already in the frame, so the background must be painted first, and a second
// pass over the same pixels tints them further. drawRow avoids overlapping passes for this reason.
void tintRect(ComposedFrame& f, long long x, long long y, long long w, long long h,
              const TintTable& tint) {
    const Span s = clip(f, x, y, w, h);
    if (s.empty()) return;
    for (int row = s.y0; row < s.y1; ++row)
        tintRun(pixelAt(f, s.x0, row), static_cast<std::size_t>(s.x1 - s.x0), tint);
}

// A colour of 0 counts as none set. On false the callers ignore r, g and b and take a default
// colour, which also covers a conversion that fails.
bool regionRgb(int color, unsigned char& r, unsigned char& g, unsigned char& b) {
    return color != 0 && hostColorToRgb(color, r, g, b);
}

std::uint32_t regionFill(const trackview::MarkerDot& m) {
    unsigned char r = 0, g = 0, b = 0;
    return regionRgb(m.color, r, g, b) ? trackRegionFillRgb(r, g, b) : trackRegionColor();
}

std::uint32_t regionEdge(const trackview::MarkerDot& m) {
    unsigned char r = 0, g = 0, b = 0;
    return regionRgb(m.color, r, g, b) ? trackRegionEdgeRgb(r, g, b) : trackMarkerColor();
}

// The order decides what shows: ticks go over the ruler colour, region bands then hide the ticks
// beneath them, and plain markers come last so that no band covers them.
void drawRuler(ComposedFrame& f, const TrackViewFrame& view) {
    const trackview::Rect& ruler = view.layout.ruler;
    const double v = view.viewStart;
    const double s = view.viewSpan;
    fillRect(f, ruler.x, ruler.y, ruler.w, ruler.h, trackRulerColor());

    // A ruler 24 high gets ticks of 8 lines, one 9 high gets 3, and 8 or less gets 2. They stand
    // on the ruler's bottom line.
    const int tickH = ruler.h > 8 ? ruler.h / 3 : 2;
    const long long rulerBottom = static_cast<long long>(ruler.y) + ruler.h;
    for (const trackview::RulerTick& tick : trackview::rulerTicks(v, s, ruler.x, ruler.w, 60)) {
        if (insideFrame(f, tick.x))
            verticalLine(f, tick.x, rulerBottom - tickH, rulerBottom, trackTickColor());
    }

    int bands = 0;
    for (const trackview::MarkerDot& m : view.markers) {
        if (!m.isRegion) continue;
        const int x0 = trackview::markerX(m, v, s, ruler.x, ruler.w);
        // Only the band is skipped here. The region's edges are placed separately by findEdges,
        // which uses timeToX.
        if (x0 == -1) continue;
        const int x1 = trackview::timeToX(m.end, v, s, ruler.x, ruler.w);
        if (x1 <= x0) continue;
        fillRect(f, x0, ruler.y, static_cast<long long>(x1) - x0, ruler.h, regionFill(m));
        ++bands;
    }
    // The preview redraws many times a second: the first calls and then one in 60.
    static unsigned long long _rl = 0;
    // `before` is the count ahead of this call and `_rl` the count including it, so calls 1, 2 and
    // 3 are logged, then 60, 120 and so on.
    const unsigned long long before = _rl++;
    if (before < 3 || _rl % 60 == 0) {
        diagLog("[compose] regions drawn=%d of %zu", bands, view.markers.size());
    }
    diagLog("[compose] after regions");

    for (const trackview::MarkerDot& m : view.markers) {
        if (m.isRegion) continue;
        const int x = trackview::markerX(m, v, s, ruler.x, ruler.w);
        if (insideFrame(f, x)) verticalLine(f, x, ruler.y, rulerBottom, trackMarkerColor());
    }
}

// Screen row of a peak value: the centre minus half height * w, halves away from zero.
int peakRow(double w, int centre, int half) {
    // Without this a NaN would leave the max below as -1.0, because comparisons with NaN are
    // false, and the peak would be drawn at the bottom of the swing instead of on the centre line.
    if (std::isnan(w)) w = 0.0;
    w = std::min(1.0, std::max(-1.0, w));
    // Rows grow downward, so a positive value moves up: with centre 20 and half 8, 0.5 lands on
    // row 16 and -1.0 on row 28.
    return centre - static_cast<int>(std::round(half * w));
}

// `first` is the column number of peaks[0], so with first = 90 column 95 reads peaks[5]. Columns
// before or after the stored range and entries marked not valid all answer null, which callers
// treat as no peak.
const trackview::PeakColumn* peakAt(const std::vector<trackview::PeakColumn>& peaks, int first,
                                    int column) {
    const long long index = static_cast<long long>(column) - first;
    if (index < 0 || index >= static_cast<long long>(peaks.size())) return nullptr;
    const trackview::PeakColumn& p = peaks[static_cast<std::size_t>(index)];
    return p.valid ? &p : nullptr;
}

// The row's peak at a column: both takes' extremes, times the gain and
// clamped; false where neither take has a valid peak.
bool columnPeak(const TrackViewFrame& view, const TrackRow& track, int column, double& hi,
                double& lo) {
    // When this returns false, hi and lo are left as the caller set them.
    const trackview::PeakColumn* a = peakAt(track.peaks, track.firstColumn, column);
    const trackview::PeakColumn* b = peakAt(track.secondPeaks, track.secondFirstColumn, column);
    if (a == nullptr && b == nullptr) return false;
    if (a != nullptr && b != nullptr) {
        hi = std::max(a->hi, b->hi);
        lo = std::min(a->lo, b->lo);
    } else {
        const trackview::PeakColumn* only = a != nullptr ? a : b;
        hi = only->hi;
        lo = only->lo;
    }
    // At a gain of exactly 1 the extremes pass through unclamped; peakRow limits them to [-1, 1]
    // in either case.
    if (view.waveGain != 1.0) {
        hi = std::min(hi * view.waveGain, 1.0);
        lo = std::max(lo * view.waveGain, -1.0);
    }
    return true;
}

// `columns` holds the peak column index of each pixel column from
// max(0, row.x) on, the same for every row.
void drawWaveform(ComposedFrame& f, const TrackViewFrame& view, const TrackRow& track,
                  const trackview::Rect& row, int index, const std::vector<int>& columns) {
    // The swing leaves room for the item mark above and the separator below. A row 30 high has
    // half 13 and centre y + 15, so peaks span y + 2 to y + 28, the mark sits on y + 1 and the
    // separator on y + 29.
    const int half = row.h > 7 ? row.h / 2 - 2 : 1;
    const int centre = row.y + row.h / 2;
    const std::uint32_t peakColor =
        trackRowPeakColor(index, track.recArmed, track.accent, track.hasVideo);
    const std::uint32_t itemColor = trackItemColor(track.accent);
    const int top = row.y + 1;
    const int bottom = row.y + row.h - 2;
    const int xEnd = std::min(f.width, row.x + row.w);
    const int xStart = std::max(0, row.x);
    for (int x = xStart; x < xEnd; ++x) {
        // The table starts at max(0, x) of row 0, and xStart is computed the same way; this
        // indexing holds only while all rows share their x and width.
        const int column = columns[static_cast<std::size_t>(x - xStart)];
        double hi = 0.0;
        double lo = 0.0;
        if (!columnPeak(view, track, column, hi, lo)) continue;
        // Laid before the peak line so that a peak reaching the top line covers the mark. Columns
        // without a valid peak get neither.
        setPixel(f, x, top, itemColor);
        const int yHi = std::min(bottom, std::max(top, peakRow(hi, centre, half)));
        const int yLo = std::min(bottom, std::max(top, peakRow(lo, centre, half)));
        if (yHi <= yLo) verticalLine(f, x, yHi, static_cast<long long>(yLo) + 1, peakColor);
    }
}

// Working memory kept from call to call on each thread (the companion
// composes on one), so a preview drawn many times a second allocates only
// when its frame or its view grows.
struct Scratch {
    std::vector<std::pair<int, int>> spanColumns;  // [from, to)
    std::vector<int> peakColumns;                  // per pixel column from max(0, x)
    std::vector<std::uint8_t> inner, bottom;       // a row's lines before its waveform
    std::vector<int> waveFrom, waveTo;             // per column: the peak line's rows
    std::vector<std::uint8_t> waveTop;             // per column: the item mark on the top line
    std::vector<std::uint32_t> edgeWord;           // per frame column: the edge drawn last, or 0
    std::vector<int> edgeColumns;                  // the columns with an edge, left to right
    std::vector<int> videoColumns;                 // per picture column: its source pixel
    std::vector<std::uint8_t> videoShuffles;       // per 4 picture columns: two byte shuffles
    std::vector<std::int32_t> videoPermutes;       // per 16 picture columns: pixel indices
};

// Built on a thread's first call and handed out by reference. RowShared and Edges keep hold of
// vectors inside it while the track view is drawn, so nothing called in that time may refill
// spanColumns, peakColumns, edgeWord or edgeColumns for another purpose.
Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

// The word is the memory image of the four bytes, so copying it into the frame writes R, G, B, A
// on any byte order. Alpha is 255, so the word is never 0; findEdges depends on that to let 0 mean
// "no edge".
std::uint32_t pixelWord(std::uint32_t color) {
    const Pixel px = opaque(color);
    std::uint32_t word;
    std::memcpy(&word, px.bytes, 4);
    return word;
}

// The region and subtitle edges, which run the panel's height and are drawn
// last: per column only the last edge drawn there shows, so they are laid
// down line by line (opaque, so a line laid twice is unchanged).
struct Edges {
    int y0 = 0, y1 = 0;  // frame lines [y0, y1)
    // Both point into Scratch and are null until findEdges sets them.
    const std::vector<std::uint32_t>* word = nullptr;
    const std::vector<int>* columns = nullptr;
    // The line range is tested before the pointer is followed, so a default Edges, whose range is
    // empty, answers false without touching the null columns.
    bool covers(int y) const { return y >= y0 && y < y1 && !columns->empty(); }
    void drawLine(ComposedFrame& f, int y) const {
        std::uint8_t* line = pixelAt(f, 0, y);
        for (int x : *columns) std::memcpy(line + static_cast<std::size_t>(x) * 4, &(*word)[x], 4);
    }
};

// What every row shares: all rows span the same columns, so the grid and the
// subtitle spans' columns are worked out once a frame.
struct RowShared {
    // Refills the borrowed Scratch vectors, so only one RowShared per thread can be in use at a
    // time. Positions come from row 0 and stand for every row.
    RowShared(const TrackViewFrame& view, const ComposedFrame& f, Scratch& scratch)
        : tint(trackSubtitleFillColor()),
          spanColumns(scratch.spanColumns),
          peakColumns(scratch.peakColumns) {
        const trackview::Rect first = view.layout.row(0);
        const double v = view.viewStart;
        const double s = view.viewSpan;
        if (view.layout.rows.h >= 1) grid = trackview::rulerTicks(v, s, first.x, first.w, 60);
        spanColumns.clear();
        for (const trackview::TimeSpan& span : view.subtitleSpans) {
            const int x0 = trackview::timeToX(span.start, v, s, first.x, first.w);
            const int x1 = trackview::timeToX(span.end, v, s, first.x, first.w);
            // A span that began before the view still shows from the left edge.
            if (x1 < 1 || x0 >= f.width || x1 <= x0) continue;
            // Only the left end is cut to the frame: a span from -40 to 30 becomes {0, 30}, while
            // a right end past the frame is kept and cut later by clip or by drawRow's min.
            spanColumns.push_back({std::max(x0, 0), x1});
        }
        peakColumns.clear();
        const int xEnd = std::min(f.width, first.x + first.w);
        for (int x = std::max(0, first.x); x < xEnd; ++x) {
            const double t = trackview::xToTime(x, v, s, first.x, first.w);
            peakColumns.push_back(trackview::columnIndexForTime(t, kColumnsPerSecond));
        }
    }
    TintTable tint;
    std::vector<trackview::RulerTick> grid;
    // References into the thread's Scratch, so their capacity outlives this object and is used
    // again for the next frame.
    std::vector<std::pair<int, int>>& spanColumns;
    std::vector<int>& peakColumns;
};

// The blink colour needs both flags; an armed row that is not recording, or is in the off half of
// the blink, keeps the steady armed colour.
std::uint32_t recStripColor(const TrackViewFrame& view) {
    return view.recActive && view.blinkOn ? trackRecBlinkColor() : trackRecArmColor();
}

// Rows under 20 high get 4 columns; from there on it is a fifth of the height, up to 10. A height
// of 20 gives 4, 35 gives 7, and 50 or more gives 10.
int recStripWidth(const trackview::Rect& row) {
    return row.h < 20 ? 4 : std::min(row.h / 5, 10);
}

// The row one step after another over the whole row: for rows too thin to
// hold their waveform, and rows outside the frame's columns.
void drawRowStepByStep(ComposedFrame& f, const TrackViewFrame& view, const RowShared& shared,
                       const TrackRow& track, const trackview::Rect& row, int index) {
    // These layers and their order must stay in step with drawRow, or rows would change look when
    // they become thin. The separator goes down before the grid and the tint, so both show on it
    // as well. Edges are not drawn here.
    fillRect(f, row.x, row.y, row.w, row.h, trackRowColor(index));
    fillRect(f, row.x, static_cast<long long>(row.y) + row.h - 1, row.w, 1, trackSeparatorColor());
    for (const trackview::RulerTick& tick : shared.grid) {
        if (insideFrame(f, tick.x))
            verticalLine(f, tick.x, row.y, static_cast<long long>(row.y) + row.h, trackGridColor());
    }
    for (const auto& [from, to] : shared.spanColumns)
        tintRect(f, from, row.y, static_cast<long long>(to) - from, row.h, shared.tint);

    if (!track.peaks.empty() || !track.secondPeaks.empty())
        drawWaveform(f, view, track, row, index, shared.peakColumns);

    if (track.recArmed) fillRect(f, row.x, row.y, recStripWidth(row), row.h, recStripColor(view));
}

// Per column of the row, the rows of its peak line (none: from > to) and
// whether it has the item mark; the same rule as drawWaveform.
void measureWaveform(const TrackViewFrame& view, const TrackRow& track, const trackview::Rect& row,
                     int x0, int x1, const std::vector<int>& columns, Scratch& scratch) {
    // These four values must match those in drawWaveform, since both functions describe the same
    // picture.
    const int half = row.h > 7 ? row.h / 2 - 2 : 1;
    const int centre = row.y + row.h / 2;
    const int top = row.y + 1;
    const int bottom = row.y + row.h - 2;
    const auto n = static_cast<std::size_t>(x1 - x0);
    // From 1 to 0 is a range no line can satisfy, so columns skipped below draw nothing without a
    // separate flag.
    scratch.waveFrom.assign(n, 1);
    scratch.waveTo.assign(n, 0);
    scratch.waveTop.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const int column = columns[i];
        // When the view is zoomed in, several neighbouring pixels fall on one peak column. At 300
        // pixels a second, for example, ten pixels share each of the 30 columns, and only the
        // first of them is measured.
        if (i > 0 && column == columns[i - 1]) {  // pixels of one peak column look alike
            scratch.waveTop[i] = scratch.waveTop[i - 1];
            scratch.waveFrom[i] = scratch.waveFrom[i - 1];
            scratch.waveTo[i] = scratch.waveTo[i - 1];
            continue;
        }
        double hi = 0.0;
        double lo = 0.0;
        if (!columnPeak(view, track, column, hi, lo)) continue;
        scratch.waveTop[i] = 1;
        scratch.waveFrom[i] = std::min(bottom, std::max(top, peakRow(hi, centre, half)));
        scratch.waveTo[i] = std::min(bottom, std::max(top, peakRow(lo, centre, half)));
    }
}

// The peak colour over the pixels of line y that the peak lines cross.
void drawWaveLine(std::uint8_t* __restrict line, std::size_t n, int y, const int* __restrict from,
                  const int* __restrict to, std::uint32_t peak) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t px;
        std::memcpy(&px, line + i * 4, 4);
        // A mask, not a branch, so the loop vectorises.
        const std::uint32_t on = 0u - static_cast<std::uint32_t>((from[i] <= y) & (y <= to[i]));
        // `on` is all ones where the peak line crosses this line and 0 elsewhere, so one of the
        // two terms vanishes and the pixel becomes the peak colour or stays as it was.
        px = (px & ~on) | (peak & on);
        std::memcpy(line + i * 4, &px, 4);
    }
}

// A row line by line, each line finished (edges included) while it is in
// the cache: its fill, separator, grid and tints are the same on every line
// but the last, so they are made once and copied. Columns beyond the row's
// get the steps one by one first. Returns the lines [first, second) that
// got their edges.
std::pair<int, int> drawRow(ComposedFrame& f, const TrackViewFrame& view, const RowShared& shared,
                            const TrackRow& track, const trackview::Rect& row, int index,
                            Scratch& scratch, const Edges& edges) {
    const long long rowEnd = static_cast<long long>(row.y) + row.h;
    const int y0 = std::max(0, row.y);
    const int y1 = static_cast<int>(std::min<long long>(f.height, rowEnd));
    const int x0 = std::max(0, row.x);
    const int x1 =
        static_cast<int>(std::min<long long>(f.width, static_cast<long long>(row.x) + row.w));
    // Besides thin rows this takes rows wholly outside the frame, where the clipped fills simply
    // do nothing. The empty range returned tells drawRows that no line here has its edges yet.
    if (row.h < 3 || y0 >= y1 || x0 >= x1) {
        drawRowStepByStep(f, view, shared, track, row, index);
        return {0, 0};
    }

    for (const trackview::RulerTick& tick : shared.grid) {
        if (insideFrame(f, tick.x) && (tick.x < x0 || tick.x >= x1))
            verticalLine(f, tick.x, row.y, rowEnd, trackGridColor());
    }
    // Splits a span into the parts left and right of the row's columns. With the row on [10, 100)
    // and a span of [5, 120), the pieces are [5, 10) and [100, 120); the middle is tinted in the
    // line templates below and must not be tinted here too.
    for (const auto& [from, to] : shared.spanColumns) {
        for (const auto& [a, b] :
             {std::pair{from, std::min(to, x0)}, std::pair{std::max(from, x1), to}})
            if (a < b) tintRect(f, a, row.y, static_cast<long long>(b) - a, row.h, shared.tint);
    }

    // Two template lines are prepared: `inner` for the body of the row and `bottom` for its last
    // line, where the separator colour takes the place of the row colour.
    const auto n = static_cast<std::size_t>(x1 - x0);
    scratch.inner.resize(n * 4);
    scratch.bottom.resize(n * 4);
    fillPixelRun(scratch.inner.data(), n, opaque(trackRowColor(index)).bytes);
    fillPixelRun(scratch.bottom.data(), n, opaque(trackSeparatorColor()).bytes);
    const Pixel grid = opaque(trackGridColor());
    for (const trackview::RulerTick& tick : shared.grid) {
        if (tick.x < x0 || tick.x >= x1) continue;
        const auto at = static_cast<std::size_t>(tick.x - x0) * 4;
        std::memcpy(scratch.inner.data() + at, grid.bytes, 4);
        std::memcpy(scratch.bottom.data() + at, grid.bytes, 4);
    }
    // Runs after the grid so that grid pixels inside a subtitle span are tinted too, as in the
    // step-by-step path.
    for (const auto& [from, to] : shared.spanColumns) {
        const int a = std::max(from, x0);
        const int b = std::min(to, x1);
        if (a >= b) continue;
        const auto at = static_cast<std::size_t>(a - x0) * 4;
        tintRun(scratch.inner.data() + at, static_cast<std::size_t>(b - a), shared.tint);
        tintRun(scratch.bottom.data() + at, static_cast<std::size_t>(b - a), shared.tint);
    }

    const bool wave = !track.peaks.empty() || !track.secondPeaks.empty();
    if (wave) measureWaveform(view, track, row, x0, x1, shared.peakColumns, scratch);
    const int top = row.y + 1;
    const int bottom = row.y + row.h - 2;
    const std::uint32_t peak =
        pixelWord(trackRowPeakColor(index, track.recArmed, track.accent, track.hasVideo));
    const std::uint32_t item = pixelWord(trackItemColor(track.accent));
    // Clipped once for the whole row: a strip 10 wide on a row starting at x = -4 keeps 6 columns.
    // A row that is not armed gets an empty span, which the loop below tests.
    const Span strip = track.recArmed ? clip(f, row.x, row.y, recStripWidth(row), row.h) : Span{};
    const Pixel stripPixel = opaque(recStripColor(view));

    for (int y = y0; y < y1; ++y) {
        std::uint8_t* line = pixelAt(f, x0, y);
        // The copy replaces the line across [x0, x1) completely, so it has to be first; waveform,
        // strip and edges are then laid over it in that order. When the row's last line falls
        // below the frame, the separator template is simply never used.
        std::memcpy(line, y == rowEnd - 1 ? scratch.bottom.data() : scratch.inner.data(), n * 4);
        if (wave && y >= top && y <= bottom) {
            if (y == top) {
                for (std::size_t i = 0; i < n; ++i)
                    if (scratch.waveTop[i]) std::memcpy(line + i * 4, &item, 4);
            }
            drawWaveLine(line, n, y, scratch.waveFrom.data(), scratch.waveTo.data(), peak);
        }
        if (!strip.empty())
            fillPixelRun(pixelAt(f, strip.x0, y), static_cast<std::size_t>(strip.x1 - strip.x0),
                         stripPixel.bytes);
        if (edges.covers(y)) edges.drawLine(f, y);
    }
    return {y0, y1};
}

int usableCount(const std::vector<TextBitmap>& lines) {
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [](const TextBitmap& b) { return b.usable(); }));
}

// `exists` stays false when a block has no usable line. measureBlock leaves y at 0, and
// drawSubtitleLayers sets it once both blocks are measured.
struct BoxPlace {
    bool exists = false;
    int x = 0, y = 0, w = 0, h = 0;
};

BoxPlace measureBlock(const std::vector<TextBitmap>& lines, int outW, const SubtitleBoxMetrics& m) {
    BoxPlace box;
    int textW = 0;
    int textH = 0;
    for (const TextBitmap& b : lines) {
        if (!b.usable()) continue;
        textW = std::max(textW, b.width);
        textH += b.height;
    }
    const int count = usableCount(lines);
    if (count == 0) return box;
    // Gaps go only between usable lines, hence the count less one; the zero case has already
    // returned.
    textH += m.lineGap * (count - 1);
    box.exists = true;
    // Two lines of 200x20 and 150x20 with padX 10, padY 6 and lineGap 4 give a box of 220 by 56,
    // at x = 210 in a frame 640 wide. The box never exceeds the frame, but its text may; blitText
    // cuts that part off.
    box.w = std::min(textW + 2 * m.padX, outW);
    box.h = textH + 2 * m.padY;
    box.x = (outW - box.w) / 2;
    return box;
}

// Each colour byte c becomes c * 205 / 1024, inside the rounded box.
void darkenBox(ComposedFrame& f, const BoxPlace& box, int radius) {
    const Span s = clip(f, box.x, box.y, box.w, box.h);
    if (s.empty()) return;
    // With a symmetric shape one inset per row describes both ends, so the whole run goes to the
    // fast kernel. Otherwise coverage is asked pixel by pixel.
    const bool symmetric = roundedBoxIsSymmetric(box.w, box.h, radius);
    for (int row = s.y0; row < s.y1; ++row) {
        // Counted from the box's own top rather than the clipped one, so a box partly outside the
        // frame keeps its corners in the right place.
        const int i = row - box.y;
        int from = s.x0;
        int to = s.x1;
        if (symmetric) {
            const int inset = roundedBoxRowInset(i, box.w, box.h, radius);
            // A box at x = 100, 200 wide, with an inset of 6 on this row darkens columns [106,
            // 294). Clipping can leave the run empty, so its length is tested before the kernel is
            // called.
            from = std::max(from, box.x + inset);
            to = std::min(to, box.x + box.w - inset);
        }
        std::uint8_t* p = pixelAt(f, from, row);
        if (symmetric) {
            if (to > from) pixels::pixelKernels().darkenRun(p, static_cast<std::size_t>(to - from));
            continue;
        }
        for (int col = from; col < to; ++col, p += 4) {
            if (roundedBoxCovers(i, col - box.x, box.w, box.h, radius)) pixels::darkenPixel(p);
        }
    }
}

void drawBlockLines(ComposedFrame& f, const std::vector<TextBitmap>& lines, const BoxPlace& box,
                    const SubtitleBoxMetrics& m) {
    // Must skip the same lines and add the same gaps as measureBlock, or the text would drift out
    // of the measured box.
    int cursor = box.y + m.padY;
    for (const TextBitmap& b : lines) {
        if (!b.usable()) continue;
        blitText(f, b, box.x + (box.w - b.width) / 2, cursor);
        cursor += b.height + m.lineGap;
    }
}

void drawSubtitleLayers(ComposedFrame& f, const SubtitleLayers& layers, bool backdrop, int videoY,
                        int videoH) {
    // Sizes follow the height of the video area and the stack sits at its bottom, but the boxes
    // are centred across the full frame.
    const SubtitleBoxMetrics m = subtitleBoxMetrics(videoH);
    BoxPlace main = measureBlock(layers.main, f.width, m);
    BoxPlace next = measureBlock(layers.next, f.width, m);
    if (!main.exists && !next.exists) return;
    const int gap = main.exists && next.exists ? m.blockGap : 0;
    const int stack =
        std::min((main.exists ? main.h : 0) + gap + (next.exists ? next.h : 0), f.height);
    const int top = std::max(0, videoY + videoH - m.bottomMargin - stack);
    main.y = top;
    next.y = main.exists ? main.y + main.h + gap : top;
    // Both backdrops are darkened before any text is drawn, so a backdrop can never dim text.
    for (const BoxPlace* box : {&main, &next}) {
        if (backdrop && box->exists) darkenBox(f, *box, m.cornerRadius);
    }
    if (main.exists) drawBlockLines(f, layers.main, main, m);
    if (next.exists) drawBlockLines(f, layers.next, next, m);
}

// Nearest neighbour in 16.16 fixed point; output rows that repeat a source
// row copy the row above.
void drawVideo(ComposedFrame& f, const unsigned char* source, int sourceW, int sourceH,
               const trackview::Rect& area) {
    // Nothing below is clipped, so `area` must lie inside the frame and the letterbox inside
    // `area`. composeCpuFrame uses rectInside before it accepts a layout's video rectangle.
    const LetterboxRect pic = geometry::computeLetterbox(sourceW, sourceH, area.w, area.h);
    if (pic.w < 1 || pic.h < 1) return;
    // Source pixels per output pixel, times 65536. From 1920 to 1280 columns the step is 98304, or
    // 1.5, so output column 3 reads source column 4. The division rounds down, so the last output
    // column still maps below sourceW.
    const long long stepX = static_cast<long long>(sourceW) * 65536 / pic.w;
    const long long stepY = static_cast<long long>(sourceH) * 65536 / pic.h;
    const int left = area.x + pic.x;
    const int topRow = area.y + pic.y;
    // The source column of each picture column, worked out once a call.
    Scratch& work = scratch();
    std::vector<int>& columns = work.videoColumns;
    const pixels::PixelKernels& kernels = pixels::pixelKernels();
    int blocks = 0;
    int wideBlocks = 0;
    if (stepX != 65536) {
        columns.resize(static_cast<std::size_t>(pic.w));
        long long sx = 0;
        for (int j = 0; j < pic.w; ++j, sx += stepX)
            columns[static_cast<std::size_t>(j)] = static_cast<int>(sx >> 16);
        // The planners may be null, and each answers how many blocks its kernel will take. Wide
        // blocks of 16 pixels start at the left edge, blocks of 4 continue from where they end,
        // and the plain loop finishes the rest. The row loop below has to advance by the same
        // amounts.
        if (kernels.planWideBlocks != nullptr)
            wideBlocks = kernels.planWideBlocks(columns, sourceW, work.videoPermutes);
        if (kernels.planBlocks != nullptr)
            blocks = kernels.planBlocks(columns, wideBlocks * 16, sourceW, work.videoShuffles);
    }
    // No source row is -1, so the first output row is always computed and the copy from the row
    // above never reaches before the picture.
    long long previousSource = -1;
    for (int k = 0; k < pic.h; ++k) {
        const long long sy = k * stepY >> 16;
        std::uint8_t* out = pixelAt(f, left, topRow + k);
        if (sy == previousSource) {
            std::memcpy(out, out - static_cast<std::size_t>(f.width) * 4,
                        static_cast<std::size_t>(pic.w) * 4);
            continue;
        }
        previousSource = sy;
        const unsigned char* in = source + static_cast<std::size_t>(sy) * sourceW * 4;
        // Whole pixels, the alpha byte forced opaque (pixel words are
        // little-endian R, G, B, A); at the source's width a plain loop the
        // compiler vectorises.
        if (stepX == 65536) {
            for (int j = 0; j < pic.w; ++j, in += 4, out += 4) {
                std::uint32_t px;
                std::memcpy(&px, in, 4);
                px |= 0xFF000000u;
                std::memcpy(out, &px, 4);
            }
            continue;
        }
        int j = 0;
        if (wideBlocks > 0) {
            kernels.scaleWideBlocks(out, in, columns.data(), work.videoPermutes.data(), wideBlocks);
            j = wideBlocks * 16;
            out += static_cast<std::size_t>(j) * 4;
        }
        if (blocks > 0) {
            kernels.scaleBlocks(out, in, columns.data() + j, work.videoShuffles.data(), blocks);
            j += blocks * 4;
            out += static_cast<std::size_t>(blocks) * 16;
        }
        // Picks up at the column where the block kernels stopped, which is 0 when neither ran.
        for (; j < pic.w; ++j, out += 4) {
            std::uint32_t px;
            std::memcpy(&px, in + static_cast<std::size_t>(columns[j]) * 4, 4);
            px |= 0xFF000000u;
            std::memcpy(out, &px, 4);
        }
    }
}

// `pixel` over every pixel of `area` outside the two rectangles (which later
// steps paint whole), row by row.
void fillAreaExcept(ComposedFrame& f, const Span& area, const Span& a, const Span& b,
                    const std::uint8_t (&pixel)[4]) {
    for (int row = area.y0; row < area.y1; ++row) {
        // Up to two covered column ranges, in order.
        std::pair<int, int> covered[2];
        int count = 0;
        // Empty rectangles are left out, so one with zero size neither splits a row nor counts as
        // covered.
        for (const Span* s : {&a, &b}) {
            if (!s->empty() && row >= s->y0 && row < s->y1) covered[count++] = {s->x0, s->x1};
        }
        if (count == 2) {
            if (covered[1].first < covered[0].first) std::swap(covered[0], covered[1]);
            if (covered[1].first <= covered[0].second) {  // overlapping: one range
                covered[0].second = std::max(covered[0].second, covered[1].second);
                count = 1;
            }
        }
        std::uint8_t* line = pixelAt(f, 0, row);
        int from = area.x0;
        // One pass per gap: before each covered range, then after the last. For an area of [0,
        // 100) with [10, 30) and [50, 60) covered, it fills [0, 10), [30, 50) and [60, 100).
        for (int k = 0; k <= count; ++k) {
            const int to = std::min(area.x1, k < count ? covered[k].first : area.x1);
            if (to > from)
                fillPixelRun(line + static_cast<std::size_t>(from) * 4,
                             static_cast<std::size_t>(to - from), pixel);
            if (k < count) from = std::max(from, covered[k].second);
        }
    }
}

// The sums are made in 64 bits, so a rectangle near the int limit is rejected rather than wrapping
// round to a small value.
bool rectInside(const trackview::Rect& r, int w, int h) {
    return r.x >= 0 && r.y >= 0 && r.w >= 1 && r.h >= 1 && static_cast<long long>(r.x) + r.w <= w &&
           static_cast<long long>(r.y) + r.h <= h;
}

// The rows drawn: those the layout has room for and the view describes.
int drawnRowCount(const TrackViewFrame& view) {
    return static_cast<int>(
        std::min<long long>(view.layout.rowCount, static_cast<long long>(view.rows.size())));
}

void drawPanelBackground(ComposedFrame& frame, const TrackViewFrame& view, int rowCount) {
    const trackview::Layout& layout = view.layout;
    const trackview::Rect& panel = layout.panel;
    const trackview::Rect& ruler = layout.ruler;
    const bool hasRuler = ruler.w >= 1 && ruler.h >= 1;
    // The panel colour only where the ruler and the rows (one band of equal
    // rows) will not be filled over it.
    const Span rulerSpan = hasRuler ? clip(frame, ruler.x, ruler.y, ruler.w, ruler.h) : Span{};
    Span rowsSpan{};
    // These conditions and this rectangle must agree with what drawRows really paints; a pixel
    // claimed here but not painted later would keep the contents of an earlier frame.
    if (rowCount > 0 && layout.rowHeight >= 1 && layout.rows.w >= 1) {
        rowsSpan = clip(frame, 0, layout.rowTop(0), layout.rows.w,
                        static_cast<long long>(layout.rowHeight) * rowCount);
    }
    fillAreaExcept(frame, clip(frame, panel.x, panel.y, panel.w, panel.h), rulerSpan, rowsSpan,
                   opaque(trackPanelColor()).bytes);
    if (hasRuler) drawRuler(frame, view);
    // Comes after the ruler so that the panel's top line survives when the ruler begins on the
    // same line.
    fillRect(frame, panel.x, panel.y, panel.w, 1, trackSeparatorColor());
}

// Every edge's column and colour, so that the rows can lay the edges on
// their lines as they go.
Edges findEdges(const ComposedFrame& frame, const TrackViewFrame& view, Scratch& work) {
    const trackview::Rect& panel = view.layout.panel;
    const trackview::Rect& ruler = view.layout.ruler;
    const double v = view.viewStart;
    const double s = view.viewSpan;
    // Sized to the frame width and set to 0, which marks a column without an edge.
    work.edgeWord.assign(static_cast<std::size_t>(frame.width), 0);
    const long long edgeTop = std::max(0, ruler.y);
    const long long edgeEnd = static_cast<long long>(panel.y) + panel.h;
    // Region edges must fall inside the panel's columns; subtitle edges further down are tested
    // against the frame only.
    const auto inPanel = [&](int x) {
        return x >= panel.x && x < static_cast<long long>(panel.x) + panel.w &&
               insideFrame(frame, x);
    };
    for (const trackview::MarkerDot& m : view.markers) {
        if (!m.isRegion) continue;
        const std::uint32_t word = pixelWord(regionEdge(m));
        for (double t : {m.start, m.end}) {
            const int x = trackview::timeToX(t, v, s, panel.x, panel.w);
            if (inPanel(x)) work.edgeWord[static_cast<std::size_t>(x)] = word;
        }
    }
    const std::uint32_t spanEdge = pixelWord(trackSubtitleEdgeColor());
    // Goes after the regions, so where both fall on one column the subtitle colour replaces the
    // region's.
    for (const trackview::TimeSpan& span : view.subtitleSpans) {
        for (double t : {span.start, span.end}) {
            const int x = trackview::timeToX(t, v, s, panel.x, panel.w);
            if (insideFrame(frame, x)) work.edgeWord[static_cast<std::size_t>(x)] = spanEdge;
        }
    }
    work.edgeColumns.clear();
    for (int x = 0; x < frame.width; ++x) {
        if (work.edgeWord[static_cast<std::size_t>(x)] != 0) work.edgeColumns.push_back(x);
    }
    Edges edges;
    // Both ends are held within the frame and y1 is never less than y0, so drawLine, which does
    // not clip, gets only real lines.
    edges.y0 = static_cast<int>(std::min<long long>(edgeTop, frame.height));
    edges.y1 =
        static_cast<int>(std::max<long long>(edges.y0, std::min<long long>(edgeEnd, frame.height)));
    edges.word = &work.edgeWord;
    edges.columns = &work.edgeColumns;
    return edges;
}

// Draws the rows; answers the lines [from, to) that already have their edges.
std::pair<int, int> drawRows(ComposedFrame& frame, const TrackViewFrame& view, int rowCount,
                             Scratch& work, const Edges& edges) {
    int doneFrom = 0;
    int doneTo = 0;
    if (rowCount > 0) {
        // Built only when there is a row to draw, because its constructor takes its geometry from
        // row 0.
        const RowShared shared(view, frame, work);
        for (int i = 0; i < rowCount; ++i) {
            const trackview::Rect row = view.layout.row(i);
            if (row.w < 1 || row.h < 1) continue;
            const auto [from, to] = drawRow(
                frame, view, shared, view.rows[static_cast<std::size_t>(i)], row, i, work, edges);
            if (from >= to) continue;
            // Keeps a single unbroken range: rows on [40, 60) and [60, 80) join into [40, 80).
            // Lines of a row that does not touch the range are not recorded, and drawTrackView
            // lays their edges again, which changes nothing because edges are opaque.
            if (doneFrom == doneTo) {
                doneFrom = from;
                doneTo = to;
            } else if (from == doneTo) {
                doneTo = to;
            }
        }
    }
    return {doneFrom, doneTo};
}

}  // namespace

void blitText(ComposedFrame& frame, const TextBitmap& bitmap, int x, int y) {
    if (!frameOk(frame) || !bitmap.usable()) return;
    const Span s = clip(frame, x, y, bitmap.width, bitmap.height);
    for (int row = s.y0; row < s.y1; ++row) {
        // Starts as far into the bitmap as the frame cut off: at x = -5 the first column read is
        // 5, and row - y does the same for lines above the frame.
        const std::uint8_t* in =
            bitmap.rgba.data() +
            (static_cast<std::size_t>(row - y) * bitmap.width + (s.x0 - x)) * 4;
        std::uint8_t* out = pixelAt(frame, s.x0, row);
        pixels::pixelKernels().blendTextRow(out, in, static_cast<std::size_t>(s.x1 - s.x0));
    }
}

void drawTrackView(ComposedFrame& frame, const TrackViewFrame& view) {
    if (!frameOk(frame)) return;
    const int rowCount = drawnRowCount(view);
    drawPanelBackground(frame, view, rowCount);
    Scratch& work = scratch();
    // Must come before drawRows, which lays these edges on its own lines while drawing them.
    const Edges edges = findEdges(frame, view, work);
    const auto [doneFrom, doneTo] = drawRows(frame, view, rowCount, work, edges);
    // Finishes the lines no row took care of, such as the ruler, thin rows and any space below the
    // rows.
    for (int y = edges.y0; y < edges.y1; ++y) {
        if (y >= doneFrom && y < doneTo) continue;
        edges.drawLine(frame, y);
    }
}

void drawTrackLabels(ComposedFrame& frame, const TrackViewFrame& view) {
    if (!frameOk(frame)) return;
    const trackview::Rect& ruler = view.layout.ruler;
    for (const TrackLabel& label : view.labels) {
        if (!label.bitmap.usable()) continue;
        int x = label.x;
        // A label with a time follows the view and sits 2 pixels right of that moment; a negative
        // time keeps the fixed x.
        if (label.time >= 0 && ruler.w >= 1) {
            x = trackview::timeToX(label.time, view.viewStart, view.viewSpan, ruler.x, ruler.w) + 2;
        }
        const int y = label.y;
        if (label.backdrop) {
            // The backdrop reaches 3 pixels past the text on either side and 2 above and below: a
            // 40x12 label at (100, 50) gets 46x16 at (97, 48).
            fillRect(frame, static_cast<long long>(x) - 3, static_cast<long long>(y) - 2,
                     static_cast<long long>(label.bitmap.width) + 6,
                     static_cast<long long>(label.bitmap.height) + 4, trackLabelBackdropColor());
        }
        blitText(frame, label.bitmap, x, y);
    }
}

void drawPlayhead(ComposedFrame& frame, const TrackViewFrame& view) {
    if (!frameOk(frame)) return;
    const trackview::Rect& panel = view.layout.panel;
    const trackview::Rect& ruler = view.layout.ruler;
    if (panel.h < 1) return;
    const int x =
        trackview::timeToX(view.playhead, view.viewStart, view.viewSpan, panel.x, panel.w);
    if (!insideFrame(frame, x)) return;
    const std::uint32_t color = trackPlayheadColor();
    verticalLine(frame, x, panel.y, static_cast<long long>(panel.y) + panel.h, color);
    // A small triangle with its tip on the ruler's top line, widening downward over six lines: 1,
    // 3, 5, 7, 9 and 11 pixels.
    for (int k = 0; k <= 5; ++k) {
        fillRect(frame, static_cast<long long>(x) - k, static_cast<long long>(ruler.y) + k,
                 2 * k + 1, 1, color);
    }
}

void composeCpuFrame(ComposedFrame& frame, const unsigned char* source, int sourceW, int sourceH,
                     int outW, int outH, const SubtitleLayers& layers, bool backdrop,
                     const TrackViewFrame* trackView) {
    // Leaves a frame of zero size, which frameOk turns away if it is later passed to the drawing
    // functions.
    if (outW < 1 || outH < 1) {
        frame.width = frame.height = 0;
        frame.rgba.clear();
        return;
    }
    diagLog("[compose] enter outW=%d outH=%d tv=%d markers=%zu", outW, outH,
            trackView != nullptr && trackView->enabled ? 1 : 0,
            trackView != nullptr ? trackView->markers.size() : std::size_t{0});

    frame.width = outW;
    frame.height = outH;
    const std::size_t pixels = static_cast<std::size_t>(outW) * static_cast<std::size_t>(outH);
    // Keeps the old bytes where the size is unchanged, so a frame passed in again costs no
    // allocation but holds the previous image until painted over.
    frame.rgba.resize(pixels * 4);

    const bool viewActive = trackView != nullptr && trackView->enabled;
    // The picture takes the whole output unless the view is enabled and its video rectangle fits
    // inside the frame.
    trackview::Rect videoArea{0, 0, outW, outH};
    if (viewActive && rectInside(trackView->layout.video, outW, outH)) {
        videoArea = trackView->layout.video;
    }
    const bool drawsVideo = source != nullptr && sourceW >= 1 && sourceH >= 1;
    const bool drawsView =
        viewActive && trackView->layout.panel.w >= 1 && trackView->layout.panel.h >= 1;
    // Opaque black wherever neither the picture nor the panel will cover:
    // both write every pixel of their rectangles.
    Span picture{0, 0, 0, 0};
    if (drawsVideo) {
        // The same call with the same sizes as in drawVideo, so the area left unblackened is
        // exactly the picture it will write. Change one and the other has to follow.
        const LetterboxRect pic =
            geometry::computeLetterbox(sourceW, sourceH, videoArea.w, videoArea.h);
        if (pic.w >= 1 && pic.h >= 1)
            picture = clip(frame, static_cast<long long>(videoArea.x) + pic.x,
                           static_cast<long long>(videoArea.y) + pic.y, pic.w, pic.h);
    }
    Span panel{0, 0, 0, 0};
    if (drawsView) {
        const trackview::Rect& p = trackView->layout.panel;
        panel = clip(frame, p.x, p.y, p.w, p.h);
    }
    static const std::uint8_t kOpaqueBlack[4] = {0, 0, 0, 255};
    fillAreaExcept(frame, Span{0, outW, 0, outH}, picture, panel, kOpaqueBlack);

    if (drawsVideo) drawVideo(frame, source, sourceW, sourceH, videoArea);
    if (drawsView) drawTrackView(frame, *trackView);
    // Drawn after the panel so that a subtitle reaching into it stays readable; labels and the
    // playhead then go over both.
    drawSubtitleLayers(frame, layers, backdrop, videoArea.y, videoArea.h);
    // Needs only an enabled view, not a panel with an area: labels can still appear without one,
    // and drawPlayhead returns by itself when the panel has no height.
    if (viewActive) {
        drawTrackLabels(frame, *trackView);
        drawPlayhead(frame, *trackView);
    }
}

ComposedFrame composeCpuFrame(const unsigned char* source, int sourceW, int sourceH, int outW,
                              int outH, const SubtitleLayers& layers, bool backdrop,
                              const TrackViewFrame* trackView) {
    // Starts from an empty frame, so each call allocates its buffer; callers drawing repeatedly
    // avoid that by keeping a frame and using the other overload.
    ComposedFrame frame;
    composeCpuFrame(frame, source, sourceW, sourceH, outW, outH, layers, backdrop, trackView);
    return frame;
}
