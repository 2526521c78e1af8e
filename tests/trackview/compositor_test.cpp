// The preview compositor's pixels at chosen points. The track view fixture is
// a 200-column frame: video rows 0-39, panel from row 40 (ruler 41-52, then
// the track rows), 10 s across the width, so one second is 20 columns and
// ruler ticks and grid lines fall on columns 0, 100 and 200.

#include "trackview/compositor.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/host_api.h"
#include "standin/project.h"
#include "standin/standin_host.h"
#include "support/log_tail.h"
#include "support/pixel_compare.h"
#include "trackview/row_switches.h"

namespace {

using Rgb = std::array<int, 3>;

// Colours are packed with red in the low byte, then green, then blue; bits above 24 are dropped.
Rgb rgbOf(std::uint32_t color) {
    return {static_cast<int>(color & 0xff), static_cast<int>(color >> 8 & 0xff),
            static_cast<int>(color >> 16 & 0xff)};
}

// Also checks that the pixel is opaque, so each colour check in these tests covers alpha too. The
// caller must keep x and y inside the frame, as the index is not checked.
Rgb at(const ComposedFrame& f, int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * f.width + x) * 4;
    EXPECT_EQ(f.rgba[i + 3], 255) << "pixel " << x << "," << y << " is not opaque";
    return {f.rgba[i], f.rgba[i + 1], f.rgba[i + 2]};
}

// The colour bytes are stored as given whatever the alpha, not multiplied by it.
std::vector<unsigned char> solid(int w, int h, Rgb c, unsigned char alpha = 255) {
    std::vector<unsigned char> px(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = static_cast<unsigned char>(c[0]);
        px[i + 1] = static_cast<unsigned char>(c[1]);
        px[i + 2] = static_cast<unsigned char>(c[2]);
        px[i + 3] = alpha;
    }
    return px;
}

TextBitmap bitmap(int w, int h, Rgb c, unsigned char alpha) {
    TextBitmap b;
    b.width = w;
    b.height = h;
    b.rgba = solid(w, h, c, alpha);
    return b;
}

constexpr int kWidth = 200;

// With the defaults the panel is 13 + 22 * 2 + 3 = 60 rows high and the frame 100: separator at
// 40, ruler 41-52, row 0 at 53-74, row 1 at 75-96, and three rows of bare panel at 97-99. The 13
// is the separator plus the 12 ruler rows.
TrackViewFrame trackView(int rowHeight = 22, int rowCount = 2) {
    TrackViewFrame v;
    v.enabled = true;
    trackview::Layout& l = v.layout;
    l.valid = true;
    l.video = {0, 0, kWidth, 40};
    l.panel = {0, 40, kWidth, 13 + rowHeight * rowCount + 3};
    l.ruler = {0, 41, kWidth, 12};
    l.rows = {0, 53, kWidth, rowHeight * rowCount};
    l.rowHeight = rowHeight;
    l.rowCount = rowCount;
    v.viewStart = 0.0;
    v.viewSpan = 10.0;
    v.playhead = -5.0;  // out of view unless a test moves it
    // One default row for each layout row, with no peaks and not armed, so a test sets only what
    // it looks at.
    v.rows.resize(static_cast<std::size_t>(rowCount));
    return v;
}

// The frame ends where the panel does. There is no source picture, and the boxes behind subtitles
// are off.
ComposedFrame compose(const TrackViewFrame& v, const SubtitleLayers& layers = {}) {
    const int h = v.layout.panel.y + v.layout.panel.h;
    return composeCpuFrame(nullptr, 0, 0, kWidth, h, layers, false, &v);
}

// The picture drawn the plain way, pixel by pixel, in the order the steps
// are layered: what the compositor's faster paths must give byte for byte.
namespace reference {

// Clips each pixel by itself, so the callers may pass shapes that lie partly or wholly outside the
// frame. Coordinates are long long so that sums of a position and a size can't overflow an int. A
// written pixel becomes opaque.
void put(ComposedFrame& f, long long x, long long y, std::uint32_t color) {
    if (x < 0 || y < 0 || x >= f.width || y >= f.height) return;
    std::uint8_t* p = f.rgba.data() + (static_cast<std::size_t>(y) * f.width + x) * 4;
    p[0] = color & 0xff;
    p[1] = color >> 8 & 0xff;
    p[2] = color >> 16 & 0xff;
    p[3] = 255;
}

// A width or height of zero or less draws nothing, because the loops never start.
void rect(ComposedFrame& f, long long x, long long y, long long w, long long h,
          std::uint32_t color) {
    for (long long r = y; r < y + h; ++r)
        for (long long c = x; c < x + w; ++c) put(f, c, r, color);
}

// Moves each colour byte 46/255 of the way to the fill colour, rounding the step towards zero. It
// reads what is already there, so two overlapping spans tint a pixel twice and the order of
// drawing matters. It indexes the frame directly, hence its own clipping.
void tint(ComposedFrame& f, long long x, long long y, long long w, long long h) {
    const Rgb to = rgbOf(trackSubtitleFillColor());
    for (long long r = std::max(0LL, y); r < std::min<long long>(f.height, y + h); ++r) {
        for (long long c = std::max(0LL, x); c < std::min<long long>(f.width, x + w); ++c) {
            std::uint8_t* p = f.rgba.data() + (static_cast<std::size_t>(r) * f.width + c) * 4;
            for (int k = 0; k < 3; ++k)
                p[k] = static_cast<std::uint8_t>(p[k] + (to[k] - p[k]) * 46 / 255);
            p[3] = 255;
        }
    }
}

// Turns a level into a frame row; rows count downwards, so a positive level lies above the centre.
// With half 9 and centre 64, 0.7 gives 6.3, rounded to 6, so row 58. std::round takes halves away
// from zero: 0.5 gives 4.5, then 5, so row 59.
int peakRow(double w, int centre, int half) {
    // This has to come before the clamp: std::max(-1.0, NaN) gives -1.0, which would put the peak
    // at the bottom of the swing instead of on the centre line.
    if (std::isnan(w)) w = 0.0;
    w = std::min(1.0, std::max(-1.0, w));
    return centre - static_cast<int>(std::round(half * w));
}

// A column before the first peak, past the last one or marked invalid gives nullptr, so the caller
// treats all three alike as no sound data.
const trackview::PeakColumn* peak(const std::vector<trackview::PeakColumn>& peaks, int first,
                                  int column) {
    const long long i = static_cast<long long>(column) - first;
    if (i < 0 || i >= static_cast<long long>(peaks.size())) return nullptr;
    return peaks[static_cast<std::size_t>(i)].valid ? &peaks[static_cast<std::size_t>(i)] : nullptr;
}

// Region and marker colours here are the defaults (no host colours).
void trackView(ComposedFrame& f, const TrackViewFrame& v) {
    const trackview::Layout& l = v.layout;
    const double s = v.viewStart;
    const double span = v.viewSpan;
    rect(f, l.panel.x, l.panel.y, l.panel.w, l.panel.h, trackPanelColor());
    if (l.ruler.w >= 1 && l.ruler.h >= 1) {
        const trackview::Rect& r = l.ruler;
        rect(f, r.x, r.y, r.w, r.h, trackRulerColor());
        // For the 12-row ruler the ticks are 4 rows high, rows 49-52. A ruler of 8 rows or fewer
        // gets 2-row ticks.
        const int tickH = r.h > 8 ? r.h / 3 : 2;
        for (const auto& t : trackview::rulerTicks(s, span, r.x, r.w, 60))
            rect(f, t.x, static_cast<long long>(r.y) + r.h - tickH, 1, tickH, trackTickColor());
        // Regions are filled in a pass of their own before the markers, so a marker inside a
        // region stays visible whatever their order in the list. The fill covers the ticks.
        for (const auto& m : v.markers) {
            const int x0 = trackview::markerX(m, s, span, r.x, r.w);
            const int x1 = trackview::timeToX(m.end, s, span, r.x, r.w);
            // An x of -1 from markerX means nothing to draw, and a region whose two ends fall on
            // one column has no width to fill.
            if (m.isRegion && x0 != -1 && x1 > x0)
                rect(f, x0, r.y, static_cast<long long>(x1) - x0, r.h, trackRegionColor());
        }
        for (const auto& m : v.markers) {
            const int x = trackview::markerX(m, s, span, r.x, r.w);
            if (!m.isRegion && x >= 0) rect(f, x, r.y, 1, r.h, trackMarkerColor());
        }
    }
    // Row 40 in the fixture, one above the ruler.
    rect(f, l.panel.x, l.panel.y, l.panel.w, 1, trackSeparatorColor());
    // The layout and the row data may disagree on the count; the smaller one keeps both lookups in
    // range.
    const int rowCount = std::min(l.rowCount, static_cast<int>(v.rows.size()));
    for (int i = 0; i < rowCount; ++i) {
        const trackview::Rect row = l.row(i);
        if (row.w < 1 || row.h < 1) continue;
        const TrackRow& track = v.rows[static_cast<std::size_t>(i)];
        rect(f, row.x, row.y, row.w, row.h, trackRowColor(i));
        // The separator is the row's own last line, row 74 for row 0. Grid lines and tints come
        // later and so change it where they cross.
        rect(f, row.x, static_cast<long long>(row.y) + row.h - 1, row.w, 1, trackSeparatorColor());
        for (const auto& t : trackview::rulerTicks(s, span, row.x, row.w, 60))
            rect(f, t.x, row.y, 1, row.h, trackGridColor());
        // Tints go over the grid but under the waveform and the arm strip, which keep their full
        // colours.
        for (const auto& sub : v.subtitleSpans) {
            const int x0 = trackview::timeToX(sub.start, s, span, row.x, row.w);
            const int x1 = trackview::timeToX(sub.end, s, span, row.x, row.w);
            // The left end is cut to column 0 and the width is measured from there; using x0
            // itself would make the tint reach too far right. Spans ending at or before column 0
            // or narrower than one column are skipped.
            if (x1 >= 1 && x0 < f.width && x1 > x0)
                tint(f, std::max(x0, 0), row.y, static_cast<long long>(x1) - std::max(x0, 0),
                     row.h);
        }
        // For a 22-row track at row 53 this gives half 9, centre 64, top 54 and bottom 73. That
        // leaves the item line at 54 clear of the peaks, since the highest peak is 64 - 9 = 55.
        const int half = row.h > 7 ? row.h / 2 - 2 : 1;
        const int centre = row.y + row.h / 2;
        const int top = row.y + 1;
        const int bottom = row.y + row.h - 2;
        // Works from output columns back to peak columns, at 30 peaks a second: x = 30 is 1.5 s,
        // so column 45. At 20 pixels a second some peak columns are passed over.
        for (int x = std::max(0, row.x); x < std::min(f.width, row.x + row.w); ++x) {
            const int column =
                trackview::columnIndexForTime(trackview::xToTime(x, s, span, row.x, row.w), 30.0);
            const auto* a = peak(track.peaks, track.firstColumn, column);
            const auto* b = peak(track.secondPeaks, track.secondFirstColumn, column);
            // Without a valid peak in either take even the item line is left out, so a gap shows
            // the row colour.
            if (a == nullptr && b == nullptr) continue;
            // Two takes are joined into the envelope around both: the larger maximum and the
            // smaller minimum. When only one has a peak here, it is used alone.
            double hi = a && b ? std::max(a->hi, b->hi) : (a ? a : b)->hi;
            double lo = a && b ? std::min(a->lo, b->lo) : (a ? a : b)->lo;
            // Each end is limited only on the side it grows towards; peakRow clamps the other
            // side.
            if (v.waveGain != 1.0) {
                hi = std::min(hi * v.waveGain, 1.0);
                lo = std::max(lo * v.waveGain, -1.0);
            }
            put(f, x, top, trackItemColor(track.accent));
            // The bottom limit is applied last, so in rows too thin to hold both limits it wins
            // for both ends. The two ends then coincide and the peak is one pixel high.
            const int yHi = std::min(bottom, std::max(top, peakRow(hi, centre, half)));
            const int yLo = std::min(bottom, std::max(top, peakRow(lo, centre, half)));
            rect(f, x, yHi, 1, yLo - yHi + 1,
                 trackRowPeakColor(i, track.recArmed, track.accent, track.hasVideo));
        }
        // Drawn after the waveform, so it covers the first columns of it. The width is 4 below 20
        // rows, then a fifth of the height up to 10: 30 rows give 6, 80 rows give 10. The blink
        // colour needs both recActive and blinkOn.
        if (track.recArmed) {
            const int stripW = row.h < 20 ? 4 : std::min(row.h / 5, 10);
            rect(f, row.x, row.y, stripW, row.h,
                 v.recActive && v.blinkOn ? trackRecBlinkColor() : trackRecArmColor());
        }
    }
    // Edge lines start at the ruler and run to the panel's last row: in the fixture 59 rows from
    // 41 to 99, leaving the separator at 40 whole. They come after all the rows, so they cross
    // waveforms and arm strips too.
    const long long edgeTop = std::max(0, l.ruler.y);
    const long long edgeH = static_cast<long long>(l.panel.y) + l.panel.h - edgeTop;
    for (const auto& m : v.markers) {
        for (double t : {m.start, m.end}) {
            const int x = trackview::timeToX(t, s, span, l.panel.x, l.panel.w);
            // A region end outside the panel gets no line. The end column is the first one past
            // the fill: 4 s ends the fill at 79 and puts the line at 80.
            if (m.isRegion && x >= l.panel.x && x < static_cast<long long>(l.panel.x) + l.panel.w)
                rect(f, x, edgeTop, 1, edgeH, trackMarkerColor());
        }
    }
    // Subtitle edges come last and win where they share a column with a region edge. They are
    // placed by the panel's width, even when the rows are narrower or wider.
    for (const auto& sub : v.subtitleSpans) {
        for (double t : {sub.start, sub.end})
            rect(f, trackview::timeToX(t, s, span, l.panel.x, l.panel.w), edgeTop, 1, edgeH,
                 trackSubtitleEdgeColor());
    }
}

// Nearest neighbour in 16.16 fixed point, letterboxed, black around it.
void video(ComposedFrame& f, const std::vector<unsigned char>& source, int sw, int sh) {
    // Paints the whole frame first, which makes the bars black and opaque; the picture then covers
    // its own part.
    rect(f, 0, 0, f.width, f.height, 0);
    const LetterboxRect pic = geometry::computeLetterbox(sw, sh, f.width, f.height);
    // A very long or very thin source can shrink to less than one pixel; the frame then stays
    // black, and the divisions below never see a zero.
    if (pic.w < 1 || pic.h < 1) return;
    for (int k = 0; k < pic.h; ++k) {
        // The step is cut to a whole number of 1/65536ths before it is multiplied, so another
        // order of operations could pick a different source row. Rounding the step down also keeps
        // sy below sh for the last output row.
        const long long sy = k * (static_cast<long long>(sh) * 65536 / pic.h) >> 16;
        for (int j = 0; j < pic.w; ++j) {
            const long long sx = j * (static_cast<long long>(sw) * 65536 / pic.w) >> 16;
            // The fourth source byte is never read; put() makes each pixel opaque.
            const unsigned char* in = &source[(static_cast<std::size_t>(sy) * sw + sx) * 4];
            put(f, pic.x + j, pic.y + k, in[0] | in[1] << 8 | in[2] << 16);
        }
    }
}

}  // namespace reference

// The bytes depend only on the position and the seed, so a failing case gives the same picture on
// each run.
std::vector<std::uint8_t> noise(std::size_t bytes, unsigned seed) {
    std::vector<std::uint8_t> v(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        v[i] = static_cast<std::uint8_t>((i * 2654435761u + seed) >> 13);
    return v;
}

// Peaks that swing through the whole range, with gaps and a NaN.
std::vector<trackview::PeakColumn> swinging(int count, int phase) {
    std::vector<trackview::PeakColumn> peaks;
    for (int c = 0; c < count; ++c) {
        // The level stays between -0.05 and 1.15. Peaks therefore go past full scale and need the
        // clamp, and a slightly negative level would put hi below lo. One column in eleven is
        // marked invalid.
        const float level = static_cast<float>(0.55 + 0.6 * std::sin(c * 0.37 + phase));
        peaks.push_back({level, -level * 0.8f, (c + phase) % 11 != 0});
    }
    if (count > 7) peaks[7].hi = std::numeric_limits<float>::quiet_NaN();
    return peaks;
}

// Draws the same view into two copies of one frame, with drawTrackView and with the reference, and
// compares all bytes. Sizes where the faster paths could go wrong are the point: very thin rows,
// rows of another width than the frame, and a frame that ends inside a row.
TEST(ComposeTrackView, EveryPixelMatchesThePlainDrawing) {
    struct Case {
        const char* what;
        int frameW, frameH;
        int rowHeight, rowCount;
        int rowsW;  // the rows' width; the frame's when 0
        double gain;
        bool overlapping;  // subtitle spans that overlap and reach past both edges
    } cases[] = {
        {"two rows", kWidth, 100, 22, 2, 0, 1.0, false},
        {"eight thin rows, gain", kWidth, 140, 10, 8, 0, 1.7, true},
        {"rows of one and two pixels", kWidth, 70, 1, 2, 0, 1.0, true},
        {"rows of two pixels", kWidth, 70, 2, 3, 0, 2.0, false},
        {"rows of three pixels", kWidth, 70, 3, 3, 0, 1.0, true},
        {"rows narrower than the frame", kWidth, 100, 22, 2, 150, 1.0, true},
        {"rows wider than the frame", kWidth, 100, 22, 2, 260, 0.5, true},
        {"frame ends inside a row", kWidth, 80, 22, 3, 0, 1.0, true},
        {"tall rows", kWidth, 300, 80, 3, 0, 1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrackViewFrame v = trackView(c.rowHeight, c.rowCount);
        // Only the rows change width; panel and ruler keep the frame's 200 columns. Time is mapped
        // to columns by each part's own width, so in these cases the grid no longer lines up with
        // the ruler ticks.
        if (c.rowsW > 0) v.layout.rows.w = c.rowsW;
        v.waveGain = c.gain;
        v.recActive = v.blinkOn = true;
        for (int r = 0; r < c.rowCount; ++r) {
            TrackRow& row = v.rows[static_cast<std::size_t>(r)];
            // Together the rows cover armed, accented, video and plain. The accented row and the
            // video row are separate ones.
            row.recArmed = r % 2 == 0;
            row.accent = r == 1;
            row.hasVideo = r == 2;
            // Row 0 starts at column -3, so its peak for time 0 is at index 3. Rows from the fifth
            // on start after column 0 and leave a gap at the left edge.
            row.firstColumn = -3 + r;
            row.peaks = swinging(320, r);
            // Rows 1, 4 and 7 have a second take over columns 40-129, about 1.3 to 4.3 s, so each
            // of them has stretches with one take and with two.
            if (r % 3 == 1) {
                row.secondFirstColumn = 40;
                row.secondPeaks = swinging(90, r + 5);
            }
        }
        // Every third entry is a marker without length, the others are regions of 0.6 s. The first
        // starts at -0.5 s, before the view, and the last region ends at about 10 s, where the
        // view ends.
        for (int i = 0; i < 12; ++i) {
            const double start = -0.5 + i * 0.9;
            v.markers.push_back({start, start + (i % 3 ? 0.6 : 0.0), i % 3 != 0, i, "", 0});
            v.subtitleSpans.push_back({start + 0.1, start + 0.35});
        }
        // Between 2.6 and 2.9 s all three of these cover the same pixels, so the tint is applied
        // at least three times there and its rounding at each step must agree.
        if (c.overlapping) {
            v.subtitleSpans.push_back({-2.0, 3.0});
            v.subtitleSpans.push_back({2.5, 12.0});
            v.subtitleSpans.push_back({2.6, 2.9});
        }
        // Starting from noise shows two kinds of mistake: a pixel that should have been painted
        // keeps its noise, and one outside the panel that should have been left alone loses it. A
        // black frame could hide both.
        ComposedFrame drawn{c.frameW, c.frameH,
                            noise(static_cast<std::size_t>(c.frameW) * c.frameH * 4, 7)};
        ComposedFrame expected = drawn;
        drawTrackView(drawn, v);
        reference::trackView(expected, v);
        ASSERT_EQ(drawn.rgba.size(), expected.rgba.size());
        for (std::size_t i = 0; i < drawn.rgba.size(); ++i) {
            if (drawn.rgba[i] != expected.rgba[i]) {
                // Stops at the first difference, so one fault doesn't print thousands of lines.
                // Dividing the byte index by 4 gives the pixel, which then splits into column and
                // row.
                ADD_FAILURE() << "first difference at pixel " << i / 4 % c.frameW << ","
                              << i / 4 / c.frameW << " byte " << i % 4;
                break;
            }
        }
    }
}

TEST(ComposeFrame, ScaledVideoMatchesThePlainDrawing) {
    struct Case {
        int sourceW, sourceH, outW, outH;
    } cases[] = {{64, 36, 100, 100},
                 {64, 36, 160, 50},
                 {1920, 1080, 300, 169},
                 {300, 200, 700, 500},
                 {7, 3, 640, 360},
                 {640, 360, 640, 360},
                 {33, 77, 97, 61},
                 {1920, 1080, 1294, 728},
                 // steps near the most that four columns can take from eight pixels
                 {100, 50, 43, 40},
                 {101, 50, 45, 40},
                 {90, 10, 38, 20},
                 // and near the most that sixteen columns can take from 32
                 {130, 20, 64, 20},
                 {140, 20, 67, 20},
                 {220, 20, 100, 20},
                 {1920, 1080, 929, 523}};
    // Covers bars on either side, enlarging, shrinking and the one-to-one size. The source's alpha
    // bytes are noise too, so any that reached the output would show up as a difference.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sourceW) + "x" + std::to_string(c.sourceH) + " into " +
                     std::to_string(c.outW) + "x" + std::to_string(c.outH));
        const auto source = noise(static_cast<std::size_t>(c.sourceW) * c.sourceH * 4, 3);
        ComposedFrame drawn;
        composeCpuFrame(drawn, source.data(), c.sourceW, c.sourceH, c.outW, c.outH, {}, false,
                        nullptr);
        ComposedFrame expected{
            c.outW, c.outH,
            std::vector<std::uint8_t>(static_cast<std::size_t>(c.outW) * c.outH * 4)};
        reference::video(expected, source, c.sourceW, c.sourceH);
        EXPECT_TRUE(testpixels::samePixels(drawn.rgba, expected.rgba, expected.width));
    }
}

TEST(ComposeFrame, SizesBelowOneGiveNothingAndSmallFramesAreOpaqueBlack) {
    // Zero and negative sizes must give an empty frame with width and height 0, not the size that
    // was asked for.
    for (auto [w, h] : {std::pair{0, 0}, {-1, 5}, {5, 0}}) {
        const ComposedFrame f = composeCpuFrame(nullptr, 0, 0, w, h, {}, true, nullptr);
        EXPECT_EQ(f.width, 0);
        EXPECT_EQ(f.height, 0);
        EXPECT_TRUE(f.rgba.empty()) << w << "x" << h;
    }
    const ComposedFrame f = composeCpuFrame(nullptr, 0, 0, 2, 2, {}, true, nullptr);
    ASSERT_EQ(f.rgba.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(f.rgba[i], i % 4 == 3 ? 255 : 0) << i;
}

TEST(ComposeFrame, SourceIsLetterboxedIntoTheFrame) {
    struct Case {
        // The band is the height of each black bar: 1280 columns need 720 rows for a 16:9 picture,
        // so 1024 rows leave (1024 - 720) / 2 = 152 above and below.
        int outW, outH, band;
    } cases[] = {{1280, 720, 0}, {1280, 1024, 152}};
    // The source's own alpha must not reach the output.
    const std::vector<unsigned char> source = solid(1920, 1080, {90, 120, 150}, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.outW) + "x" + std::to_string(c.outH));
        const ComposedFrame f =
            composeCpuFrame(source.data(), 1920, 1080, c.outW, c.outH, {}, false, nullptr);
        const Rgb video{90, 120, 150};
        const Rgb black{0, 0, 0};
        // Looks on both sides of each boundary, at the left, the middle and the right, so a
        // picture off by one row fails.
        for (int x : {0, c.outW / 2, c.outW - 1}) {
            EXPECT_EQ(at(f, x, c.band), video);
            EXPECT_EQ(at(f, x, c.outH - c.band - 1), video);
            if (c.band > 0) {
                EXPECT_EQ(at(f, x, c.band - 1), black);
                EXPECT_EQ(at(f, x, c.outH - c.band), black);
            }
        }
    }
}

TEST(ComposeFrame, AReusedFrameGetsTheSameBytesAsANewOne) {
    // Whatever a reused frame held before (other sizes, stale pixels), the
    // picture composed into it is the by-value one, byte for byte.
    const std::vector<unsigned char> source = solid(64, 36, {10, 200, 30});
    TrackViewFrame view = trackView();
    const int viewH = view.layout.panel.y + view.layout.panel.h;
    TrackViewFrame offFrame = trackView();
    // At 205 columns the video area is wider than the 200-column frame, so it doesn't fit.
    offFrame.layout.video = {0, 0, kWidth + 5, 40};  // past the frame: the whole frame is video
    // One translucent line of text with its box, so blending over leftover bytes would show as
    // well.
    SubtitleLayers layers;
    layers.main.push_back(bitmap(40, 10, {255, 255, 255}, 200));
    const struct {
        const char* what;
        const unsigned char* source;
        int outW, outH;
        const TrackViewFrame* view;
    } cases[] = {
        {"letterbox bands", source.data(), 100, 100, nullptr},
        {"pillar bands", source.data(), 160, 50, nullptr},
        {"no source", nullptr, 50, 40, nullptr},
        {"track view below the video", source.data(), kWidth, viewH, &view},
        {"track view, no source", nullptr, kWidth, viewH, &view},
        {"video rectangle ignored", source.data(), kWidth, viewH, &offFrame},
    };
    ComposedFrame reused;
    reused.width = 300;
    reused.height = 300;
    // Larger than any case below, so each of them shrinks this frame and works in memory that
    // already holds something.
    reused.rgba.assign(300 * 300 * 4, 0xAB);
    for (const auto& c : cases) {
        // The source's size is passed even when its pointer is null, so the null pointer alone
        // must mean there is no picture.
        const ComposedFrame fresh =
            composeCpuFrame(c.source, 64, 36, c.outW, c.outH, layers, true, c.view);
        composeCpuFrame(reused, c.source, 64, 36, c.outW, c.outH, layers, true, c.view);
        EXPECT_EQ(reused.width, fresh.width) << c.what;
        EXPECT_EQ(reused.height, fresh.height) << c.what;
        EXPECT_TRUE(testpixels::samePixels(reused.rgba, fresh.rgba, fresh.width)) << c.what;
        // Overwrites alpha as well, so a pixel the next case fails to write is wrong in all four
        // bytes.
        std::fill(reused.rgba.begin(), reused.rgba.end(), 0xCD);  // stale pixels next time
    }
    // The last case left 200 x 100 pixels, so 50 x 40 fits in the memory already there. An
    // unchanged address shows that no new buffer was made.
    const unsigned char* buffer = reused.rgba.data();
    composeCpuFrame(reused, source.data(), 64, 36, 50, 40, layers, true, nullptr);
    EXPECT_EQ(reused.rgba.data(), buffer) << "the same or a smaller size keeps the buffer";
    composeCpuFrame(reused, source.data(), 64, 36, 0, 40, layers, true, nullptr);
    EXPECT_EQ(reused.width, 0);
    EXPECT_TRUE(reused.rgba.empty()) << "a size below 1 leaves the frame empty";
}

TEST(ComposeFrame, ScalingTakesTheNearestSourceColumnInFixedPoint) {
    // Three columns into seven: steps of 3 * 65536 / 7, so output columns 2
    // and 3 take source columns 0 and 1; two rows land in rows 2-3 of 7.
    std::vector<unsigned char> source(3 * 1 * 4);
    for (int x = 0; x < 3; ++x)
        source[static_cast<std::size_t>(x) * 4] = static_cast<unsigned char>(10 * (x + 1));
    // Each step is 196608 / 7 = 28086. Column 2 is at 56172, still below 65536, so source column
    // 0; column 3 is at 84258, source column 1; column 5 is at 140430, source column 2.
    const ComposedFrame f = composeCpuFrame(source.data(), 3, 1, 7, 7, {}, false, nullptr);
    const int expected[7] = {10, 10, 10, 20, 20, 30, 30};
    for (int x = 0; x < 7; ++x) {
        EXPECT_EQ(at(f, x, 2)[0], expected[x]) << "column " << x;
        EXPECT_EQ(at(f, x, 3)[0], expected[x]) << "column " << x;
        // Rows 1 and 4 lie just outside the two picture rows and must be black.
        EXPECT_EQ(at(f, x, 1)[0], 0);
        EXPECT_EQ(at(f, x, 4)[0], 0);
    }
}

TEST(ComposeFrame, VideoAreaComesFromTheTrackViewOnlyWhenItFits) {
    const std::vector<unsigned char> source = solid(kWidth, 100, {200, 10, 10});
    TrackViewFrame v = trackView();
    const int h = v.layout.panel.y + v.layout.panel.h;

    // Fits: a 2:1 picture in a 200 x 40 area is 80 columns wide, centred.
    ComposedFrame f = composeCpuFrame(source.data(), kWidth, 100, kWidth, h, {}, false, &v);
    // The picture covers columns 60-139, so column 10 is in the black bar.
    EXPECT_EQ(at(f, 10, 20), (Rgb{0, 0, 0}));
    EXPECT_EQ(at(f, 100, 20), (Rgb{200, 10, 10}));

    // Reaches past the bottom: the whole frame is the video, the view still drawn.
    v.layout.video.h = h + 1;
    f = composeCpuFrame(source.data(), kWidth, 100, kWidth, h, {}, false, &v);
    EXPECT_EQ(at(f, 10, 20), (Rgb{200, 10, 10}));
    EXPECT_EQ(at(f, 50, 45), rgbOf(trackRulerColor()));

    // Disabled: video only.
    v.enabled = false;
    // The layout is still filled in; the enabled flag alone must keep the panel from being drawn.
    f = composeCpuFrame(source.data(), kWidth, 100, kWidth, h, {}, false, &v);
    EXPECT_EQ(at(f, 50, 45), (Rgb{200, 10, 10}));
}

// Looks at column 50, which has neither tick nor grid line, for the plain colours and at column
// 100, the 5 s mark, for the lines.
TEST(ComposeTrackView, PanelRulerTicksRowsAndGrid) {
    const ComposedFrame f = compose(trackView());
    EXPECT_EQ(at(f, 50, 40), rgbOf(trackSeparatorColor()));
    EXPECT_EQ(at(f, 50, 45), rgbOf(trackRulerColor()));
    // Ticks are a third of the ruler high, ending on its bottom row.
    EXPECT_EQ(at(f, 100, 48), rgbOf(trackRulerColor()));
    EXPECT_EQ(at(f, 100, 49), rgbOf(trackTickColor()));
    EXPECT_EQ(at(f, 100, 52), rgbOf(trackTickColor()));
    EXPECT_EQ(at(f, 50, 60), rgbOf(trackRowColor(0)));
    EXPECT_EQ(at(f, 50, 74), rgbOf(trackSeparatorColor()));
    EXPECT_EQ(at(f, 50, 80), rgbOf(trackRowColor(1)));
    // Grid lines cross the track rows in their own colour, different from the tick on the ruler
    // above them.
    EXPECT_EQ(at(f, 100, 60), rgbOf(trackGridColor()));
    EXPECT_EQ(at(f, 50, 98), rgbOf(trackPanelColor()));
}

TEST(ComposeTrackView, RegionsAndMarkersWithoutHostColours) {
    TrackViewFrame v = trackView();
    // 2 to 4 s is columns 40 to 80. The marker at 7 s is column 140 and carries a colour of its
    // own, which must have no effect.
    v.markers.push_back({2.0, 4.0, true, 1, "r", 0});
    v.markers.push_back({7.0, 7.0, false, 1, "m", 0x1234567});
    const ComposedFrame f = compose(v);
    // Columns 39 and 81 are just outside the region's edge lines and show that its fill doesn't
    // spill over.
    EXPECT_EQ(at(f, 39, 45), rgbOf(trackRulerColor()));
    EXPECT_EQ(at(f, 60, 45), rgbOf(trackRegionColor()));
    EXPECT_EQ(at(f, 81, 45), rgbOf(trackRulerColor()));
    // Edges run from the ruler's top to the panel's bottom.
    for (int x : {40, 80}) {
        EXPECT_EQ(at(f, x, 40), rgbOf(trackSeparatorColor()));
        EXPECT_EQ(at(f, x, 41), rgbOf(trackMarkerColor()));
        EXPECT_EQ(at(f, x, 60), rgbOf(trackMarkerColor()));
        EXPECT_EQ(at(f, x, 98), rgbOf(trackMarkerColor()));
    }
    // A marker's line keeps to the ruler and ignores its own colour.
    EXPECT_EQ(at(f, 140, 41), rgbOf(trackMarkerColor()));
    EXPECT_EQ(at(f, 140, 52), rgbOf(trackMarkerColor()));
    EXPECT_EQ(at(f, 140, 60), rgbOf(trackRowColor(0)));
}

TEST(ComposeTrackView, RegionColoursComeFromTheHost) {
    standin::StandInProject::instance().clear();
    standin::StandInProject::instance().install();
    installHostApi(&standin::StandInHost::callback);
    TrackViewFrame v = trackView();
    const int color = standin::StandInProject::nativeColor(200, 100, 50) | 0x1000000;
    // 6.0 to 6.5 s is columns 120 to 130: edge lines at both ends and the fill between them. Edge
    // and fill are two different shades made from the one host colour.
    v.markers.push_back({6.0, 6.5, true, 1, "r", color});
    const ComposedFrame f = compose(v);
    EXPECT_EQ(at(f, 125, 45), rgbOf(trackRegionFillRgb(200, 100, 50)));
    EXPECT_EQ(at(f, 120, 60), rgbOf(trackRegionEdgeRgb(200, 100, 50)));
    EXPECT_EQ(at(f, 130, 60), rgbOf(trackRegionEdgeRgb(200, 100, 50)));
    EXPECT_EQ(at(f, 131, 45), rgbOf(trackRulerColor()));
}

TEST(ComposeTrackView, SubtitleSpansTintRowsAndMarkTheirEdges) {
    TrackViewFrame v = trackView();
    // The spans are columns 110-130 and -20 to 20. The last column of each holds the edge line, so
    // tinted columns are checked up to 129 and plain ones from 131 and 21.
    v.subtitleSpans = {{5.5, 6.5}, {-1.0, 1.0}};
    const ComposedFrame f = compose(v);
    EXPECT_EQ(at(f, 120, 60), (Rgb{31, 36, 54}));  // row colour (24, 24, 30) tinted
    EXPECT_EQ(at(f, 129, 60), (Rgb{31, 36, 54}));
    EXPECT_EQ(at(f, 131, 60), rgbOf(trackRowColor(0)));
    EXPECT_EQ(at(f, 120, 45), rgbOf(trackRulerColor())) << "the ruler is not tinted";
    // Column 20 is where the second span ends. Its start, at column -20, is outside the frame and
    // gets no line.
    for (int x : {110, 130, 20}) {
        EXPECT_EQ(at(f, x, 41), rgbOf(trackSubtitleEdgeColor()));
        EXPECT_EQ(at(f, x, 98), rgbOf(trackSubtitleEdgeColor()));
    }
    // A span that began before the view is tinted from the left edge.
    EXPECT_EQ(at(f, 10, 60), (Rgb{31, 36, 54}));
    EXPECT_EQ(at(f, 21, 60), rgbOf(trackRowColor(0)));
}

// Row 0 spans rows 53-74: half height 9 around row 64, peaks drawn in 54-73.
TEST(ComposeTrackView, WaveformColumnHeights) {
    // With half 9 around row 64: 0.7 is 6 rows, so 58-70; gain 2 makes it 1.4, held at 1.0, so
    // 55-73. A second take of 0.9 is 8 rows, so the top moves to 56 while the bottom stays at 70,
    // because that take's minimum is 0.
    struct Case {
        double gain;
        float hi, lo;
        float secondHi;  // 0: no second take
        int top, bottom;
    } cases[] = {
        {1.0, 0.7f, -0.7f, 0.0f, 58, 70},
        {2.0, 0.7f, -0.7f, 0.0f, 55, 73},  // amplified to the full half height
        {1.0, 0.5f, -0.5f, 0.0f, 59, 69},  // 4.5 rounds away from zero
        {1.0, 0.7f, -0.7f, 0.9f, 56, 70},  // the larger maximum of two takes
        {1.0, 3.0f, -3.0f, 0.0f, 55, 73},  // out of range is clamped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("gain " + std::to_string(c.gain) + " hi " + std::to_string(c.hi));
        TrackViewFrame v = trackView();
        v.waveGain = c.gain;
        // Columns 0-300 cover the ten seconds at 30 a second, both ends included.
        v.rows[0].peaks.assign(301, {c.hi, c.lo, true});
        if (c.secondHi != 0.0f) {
            v.rows[0].secondFirstColumn = 40;
            // Columns 40-49, so the second take is present at column 45, the one looked at.
            v.rows[0].secondPeaks.assign(10, {c.secondHi, 0.0f, true});
        }
        const ComposedFrame f = compose(v);
        const int x = 30;  // 1.5 s: column 45
        const Rgb peak = rgbOf(trackRowPeakColor(0, kNotArmed, kNotAccented, kNoVideo));
        EXPECT_EQ(at(f, x, 54), c.top == 54 ? peak : rgbOf(trackItemColor(false)));
        // A peak starting at 55 has the item line directly above it, not the row colour, so there
        // is nothing to check there.
        if (c.top > 55) {
            EXPECT_EQ(at(f, x, c.top - 1), rgbOf(trackRowColor(0)));
        }
        EXPECT_EQ(at(f, x, c.top), peak);
        EXPECT_EQ(at(f, x, c.bottom), peak);
        // A peak that reaches 73 has the separator below it at 74, so only shorter ones have row
        // colour underneath.
        if (c.bottom < 73) {
            EXPECT_EQ(at(f, x, c.bottom + 1), rgbOf(trackRowColor(0)));
        }
    }
}

TEST(ComposeTrackView, ColumnsWithoutValidPeaksStayEmpty) {
    TrackViewFrame v = trackView();
    v.rows[0].firstColumn = 40;
    v.rows[0].peaks.assign(10, {0.5f, -0.5f, true});  // columns 40-49: 1.33-1.63 s
    v.rows[0].peaks[5].valid = false;                 // column 45, x = 30
    const ComposedFrame f = compose(v);
    // x = 29 is 1.45 s, column 43, which has a valid peak. One pixel further on the invalid column
    // must show neither item line nor waveform, while its neighbour is unaffected.
    EXPECT_EQ(at(f, 29, 54), rgbOf(trackItemColor(false)));
    EXPECT_EQ(at(f, 30, 54), rgbOf(trackRowColor(0)));
    EXPECT_EQ(at(f, 30, 64), rgbOf(trackRowColor(0)));
    EXPECT_EQ(at(f, 40, 54), rgbOf(trackRowColor(0))) << "column 60 is beyond the peaks";
}

TEST(ComposeTrackView, RecordArmStripWidthAndBlink) {
    constexpr bool kRecording = true, kNotRecording = false;
    constexpr bool kBlinkOn = true, kBlinkOff = false;
    // The last two cases have the same height and blink phase; only the recording flag differs,
    // which shows that an armed track blinks only while recording.
    struct Case {
        int rowHeight;
        bool active, blink;
        int width;
        std::uint32_t color;
    } cases[] = {
        {15, kNotRecording, kBlinkOff, 4, trackRecArmColor()},
        {30, kRecording, kBlinkOff, 6, trackRecArmColor()},
        {80, kRecording, kBlinkOn, 10, trackRecBlinkColor()},
        {80, kNotRecording, kBlinkOn, 10, trackRecArmColor()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("row height " + std::to_string(c.rowHeight));
        TrackViewFrame v = trackView(c.rowHeight, 1);
        v.recActive = c.active;
        v.blinkOn = c.blink;
        v.rows[0].recArmed = true;
        const ComposedFrame f = compose(v);
        const int y = 53 + c.rowHeight / 2;
        EXPECT_EQ(at(f, 0, y), rgbOf(c.color));
        EXPECT_EQ(at(f, c.width - 1, y), rgbOf(c.color));
        // The column just past the strip must be plain row colour, which pins the width exactly.
        // The row has no peaks that could cover it.
        EXPECT_EQ(at(f, c.width, y), rgbOf(trackRowColor(0)));
    }
}

TEST(ComposeTrackView, PlayheadLineAndTriangle) {
    struct Case {
        // 5.25 s is column 105. Time 0 is the first column and counts as in view, while 10.0 s
        // would be column 200, one past the frame, and must draw nothing.
        double time;
        int x;  // -1: not drawn
    } cases[] = {{5.25, 105}, {0.0, 0}, {10.0, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("playhead at " + std::to_string(c.time));
        TrackViewFrame v = trackView();
        v.playhead = c.time;
        const ComposedFrame f = compose(v);
        const Rgb red = rgbOf(trackPlayheadColor());
        if (c.x < 0) {
            for (int y = 40; y < f.height; ++y) EXPECT_NE(at(f, kWidth - 1, y), red) << y;
            continue;
        }
        EXPECT_EQ(at(f, c.x, 40), red);
        EXPECT_EQ(at(f, c.x, f.height - 1), red);
        // The line starts with the panel at row 40 and must not reach into the video above it.
        EXPECT_NE(at(f, c.x, 39), red);
        // Row 46 is the triangle's widest, 11 columns; at column 0 it is cut.
        EXPECT_EQ(at(f, c.x + 5, 46), red);
        EXPECT_NE(at(f, c.x + 6, 46), red);
        // One row higher the triangle is already narrower, so it points upwards from its widest
        // row.
        EXPECT_NE(at(f, c.x + 5, 45), red);
        // Near the left edge these columns would be outside the frame, where at() must not be
        // called.
        if (c.x >= 5) {
            EXPECT_EQ(at(f, c.x - 5, 46), red);
            EXPECT_NE(at(f, c.x - 6, 46), red);
        }
    }
}

TEST(ComposeTrackView, LabelsFollowTheRulerOrStayPut) {
    TrackViewFrame v = trackView();
    // This label is placed by its time: 2.0 s is column 40, and the text starts at 42, its own x
    // of 0 not being used. The labels with time -1.0 stay at the x they give.
    v.labels.push_back({0, 42, bitmap(5, 4, {250, 0, 0}, 255), true, 2.0});
    v.labels.push_back({150, 60, bitmap(5, 4, {0, 250, 0}, 255), false, -1.0});
    v.labels.push_back({150, 80, TextBitmap{}, true, -1.0});  // unusable: skipped
    const ComposedFrame f = compose(v);
    // Two columns right of 2 s, on a backdrop 3 columns and 2 rows wider.
    EXPECT_EQ(at(f, 42, 42), (Rgb{250, 0, 0}));
    EXPECT_EQ(at(f, 46, 45), (Rgb{250, 0, 0}));
    EXPECT_EQ(at(f, 39, 40), rgbOf(trackLabelBackdropColor()));
    EXPECT_EQ(at(f, 49, 47), rgbOf(trackLabelBackdropColor()));
    EXPECT_NE(at(f, 50, 45), rgbOf(trackLabelBackdropColor()));
    EXPECT_NE(at(f, 45, 48), rgbOf(trackLabelBackdropColor()));
    EXPECT_EQ(at(f, 150, 60), (Rgb{0, 250, 0}));
    EXPECT_EQ(at(f, 149, 60), rgbOf(trackRowColor(0)));
    // Had the unusable label been given a backdrop, two rows of it would lie above row 80 and
    // cover this pixel.
    EXPECT_EQ(at(f, 150, 79), rgbOf(trackRowColor(1)));
}

TEST(ComposeSubtitles, BlocksSitOnDarkenedRoundedBoxes) {
    // Height 200: padding 8 x 6, gap 10, bottom margin 8, corner radius 5.
    const std::vector<unsigned char> source = solid(320, 200, {100, 150, 200});
    SubtitleLayers layers;
    // The text is transparent except for one pixel, so the boxes can be checked without letters in
    // the way and that pixel still shows where the line was placed.
    layers.main.push_back(bitmap(40, 10, {255, 255, 255}, 0));
    layers.main[0].rgba[3] = 255;  // one opaque pixel at the line's top left
    layers.next.push_back(bitmap(20, 10, {255, 255, 255}, 0));
    layers.next[0].rgba[3] = 255;
    layers.next.push_back(TextBitmap{});  // unusable: no room kept for it

    // Worked upwards from the bottom: 200 - 8 = 192 ends the next box, which starts at 192 - 22 =
    // 170; less the gap of 10, the main box ends at 160 and starts at 138. Both are centred: (320
    // - 56) / 2 = 132 and (320 - 36) / 2 = 142.
    const ComposedFrame f =
        composeCpuFrame(source.data(), 320, 200, 320, 200, layers, true, nullptr);
    const Rgb video{100, 150, 200};
    // Each byte is c * 205 >> 10, about a fifth: 100 * 205 = 20500, which gives 20.
    const Rgb dark{20, 30, 40};
    // Main box 56 x 22 at (132, 138); next box 36 x 22 at (142, 170).
    EXPECT_EQ(at(f, 132, 138), video) << "rounded corner";
    EXPECT_EQ(at(f, 137, 138), dark);
    EXPECT_EQ(at(f, 132, 150), dark);
    EXPECT_EQ(at(f, 187, 150), dark);
    EXPECT_EQ(at(f, 131, 150), video);
    EXPECT_EQ(at(f, 188, 150), video);
    EXPECT_EQ(at(f, 160, 137), video);
    EXPECT_EQ(at(f, 160, 159), dark);
    EXPECT_EQ(at(f, 160, 165), video) << "gap between the blocks";
    EXPECT_EQ(at(f, 142, 180), dark);
    EXPECT_EQ(at(f, 141, 180), video);
    EXPECT_EQ(at(f, 160, 191), dark);
    EXPECT_EQ(at(f, 160, 192), video) << "bottom margin";
    // The text starts inside the padding: 132 + 8 = 140 and 138 + 6 = 144 for the main line, 142 +
    // 8 = 150 and 170 + 6 = 176 for the next.
    EXPECT_EQ(at(f, 140, 144), (Rgb{255, 255, 255}));
    EXPECT_EQ(at(f, 150, 176), (Rgb{255, 255, 255}));

    // Without boxes the text keeps the same place and the picture around it is unchanged.
    const ComposedFrame plain =
        composeCpuFrame(source.data(), 320, 200, 320, 200, layers, false, nullptr);
    EXPECT_EQ(at(plain, 160, 150), video);
    EXPECT_EQ(at(plain, 140, 144), (Rgb{255, 255, 255}));
}

TEST(ComposeSubtitles, BoxesDarkenEveryByteValueByTheRule) {
    // Varied picture bytes under the boxes of the test above, the text fully
    // transparent: each pixel is the picture's or its colour bytes c * 205 >> 10.
    const std::vector<unsigned char> source = noise(320 * 200 * 4, 9);
    SubtitleLayers layers;
    layers.main.push_back(bitmap(40, 10, {255, 255, 255}, 0));
    // 21 columns make the box 37 wide, an odd width, unlike the even boxes of the test before.
    layers.next.push_back(bitmap(21, 10, {255, 255, 255}, 0));
    const ComposedFrame plain =
        composeCpuFrame(source.data(), 320, 200, 320, 200, layers, false, nullptr);
    const ComposedFrame boxed =
        composeCpuFrame(source.data(), 320, 200, 320, 200, layers, true, nullptr);
    int darkened = 0;
    for (int y = 0; y < 200; ++y) {
        for (int x = 0; x < 320; ++x) {
            const Rgb p = at(plain, x, y);
            const Rgb d = at(boxed, x, y);
            const Rgb dark{p[0] * 205 >> 10, p[1] * 205 >> 10, p[2] * 205 >> 10};
            // Row 150 is clear of the rounded corners, so all 56 columns must be dark there.
            // Elsewhere a changed pixel must follow the rule, without saying which pixels change.
            const bool inMainRow = y == 150 && x >= 132 && x < 188;
            if (inMainRow) {
                EXPECT_EQ(d, dark) << x << "," << y;
            } else if (d != p) {
                EXPECT_EQ(d, dark) << x << "," << y;
            }
            darkened += d != p;
        }
    }
    // The full boxes would be 56 * 22 + 37 * 22 pixels. The lower bound allows for the corners and
    // for black pixels, which darkening leaves as they are, yet still fails if a box is missing.
    EXPECT_GT(darkened, 56 * 20 + 37 * 18);
}

TEST(ComposeSubtitles, BlocksSitAboveTheBottomOfTheVideoArea) {
    // A 50-row video area reaching into the panel: bottom margin 2, so a
    // 22-row box covers rows 26-47, darkening the ruler it overlaps.
    TrackViewFrame v = trackView();
    // Ten rows taller than usual, so it overlaps the separator and most of the ruler. The box ends
    // at 50 - 2 = 48 and starts 22 rows above that.
    v.layout.video = {0, 0, kWidth, 50};
    SubtitleLayers layers;
    layers.main.push_back(bitmap(40, 10, {255, 255, 255}, 0));
    const int h = v.layout.panel.y + v.layout.panel.h;
    const ComposedFrame f = composeCpuFrame(nullptr, 0, 0, kWidth, h, layers, true, &v);
    const Rgb ruler = rgbOf(trackRulerColor());
    const Rgb darkRuler{ruler[0] * 205 / 1024, ruler[1] * 205 / 1024, ruler[2] * 205 / 1024};
    // The box darkens the ruler's colour, so subtitles are drawn after the track view and not
    // under it.
    EXPECT_EQ(at(f, 90, 47), darkRuler);
    EXPECT_EQ(at(f, 90, 48), ruler);
    EXPECT_EQ(at(f, 71, 42), ruler) << "box is 56 columns centred on the output";
    EXPECT_EQ(at(f, 72, 42), darkRuler);
    // Row 45 is two rows above the box's last one and still inside the bottom corner, while row 42
    // is on the straight side.
    EXPECT_EQ(at(f, 72, 45), ruler) << "rounded corner";
    EXPECT_EQ(at(f, 127, 42), darkRuler);
    EXPECT_EQ(at(f, 128, 42), ruler);
}

TEST(BlitText, BlendsWithExactDivisorsAndClipsToTheFrame) {
    // The blend divides by exactly 255: alpha 128 gives 31950 / 255 = 125 and alpha 1 gives 12900
    // / 255 = 50. Shifting by 8 instead would turn a fully opaque 200 into 199.
    struct Case {
        unsigned char alpha;
        int expected;
    } cases[] = {
        {255, 200}, {0, 50}, {128, (200 * 128 + 50 * 127) / 255}, {1, (200 + 50 * 254) / 255}};
    for (const Case& c : cases) {
        ComposedFrame f{1, 1, {50, 50, 50, 255}};
        blitText(f, bitmap(1, 1, {200, 200, 200}, c.alpha), 0, 0);
        EXPECT_EQ(at(f, 0, 0), (Rgb{c.expected, c.expected, c.expected})) << int(c.alpha);
    }

    // At (-2, -2) only the bitmap's last pixel lands in the frame, at (3, 3) only its first. At
    // (-10, 0) nothing does, and at (1, 2) its third row falls below the frame.
    struct Place {
        int x, y;
        std::vector<std::pair<int, int>> touched;
    } places[] = {{-2, -2, {{0, 0}}},
                  {3, 3, {{3, 3}}},
                  {-10, 0, {}},
                  {1, 2, {{1, 2}, {2, 2}, {3, 2}, {1, 3}, {2, 3}, {3, 3}}}};
    for (const Place& p : places) {
        ComposedFrame f{4, 4, std::vector<std::uint8_t>(64, 0)};
        blitText(f, bitmap(3, 3, {9, 9, 9}, 255), p.x, p.y);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
                const bool hit = std::find(p.touched.begin(), p.touched.end(), std::pair{x, y}) !=
                                 p.touched.end();
                const std::size_t i = (static_cast<std::size_t>(y) * 4 + x) * 4;
                EXPECT_EQ(f.rgba[i], hit ? 9 : 0)
                    << "at " << p.x << "," << p.y << " pixel " << x << "," << y;
                // The frame starts with alpha 0, so a pixel written outside the expected ones
                // shows even if its colour happens to match.
                EXPECT_EQ(f.rgba[i + 3], hit ? 255 : 0);
            }
        }
    }
    ComposedFrame f{1, 1, {50, 50, 50, 255}};
    TextBitmap broken = bitmap(2, 2, {200, 200, 200}, 255);
    // A 2 x 2 bitmap needs 16 bytes. With 8 the data doesn't match the size and nothing may be
    // drawn, not even the pixels that are there.
    broken.rgba.resize(8);
    blitText(f, broken, 0, 0);
    EXPECT_EQ(at(f, 0, 0), (Rgb{50, 50, 50}));
}

TEST(BlitText, EveryAlphaOverVariedPixelsMatchesThePlainBlend) {
    // Every alpha against varied colours on both sides, frame alphas not all
    // opaque, at offsets and widths that leave runs of every length.
    struct Case {
        int width, height, x, y;
    } cases[] = {{256, 3, 0, 0}, {259, 2, 5, 1}, {253, 4, -7, -1}, {3, 2, 1, 1}, {300, 1, 40, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                     std::to_string(c.x) + "," + std::to_string(c.y));
        TextBitmap text;
        text.width = c.width;
        text.height = c.height;
        text.rgba = noise(static_cast<std::size_t>(c.width) * c.height * 4, 11);
        // 7 and 256 have no common factor, so 256 pixels in a row go through each alpha exactly
        // once. Neighbouring pixels always differ in alpha.
        for (std::size_t i = 0; i < text.rgba.size() / 4; ++i)
            text.rgba[i * 4 + 3] = static_cast<std::uint8_t>(i * 7 % 256);
        // The frame is 280 columns wide, so the case that is 300 wide at column 40 is cut on the
        // right, and the one at (-7, -1) on the left and at the top.
        ComposedFrame drawn{280, 6, noise(280 * 6 * 4, 5)};
        ComposedFrame expected = drawn;
        blitText(drawn, text, c.x, c.y);
        for (int r = 0; r < c.height; ++r) {
            for (int col = 0; col < c.width; ++col) {
                const int x = c.x + col;
                const int y = c.y + r;
                if (x < 0 || y < 0 || x >= expected.width || y >= expected.height) continue;
                const std::uint8_t* in =
                    &text.rgba[(static_cast<std::size_t>(r) * c.width + col) * 4];
                std::uint8_t* out =
                    &expected.rgba[(static_cast<std::size_t>(y) * expected.width + x) * 4];
                // A fully transparent pixel leaves the frame's alpha alone as well; any other
                // alpha makes the pixel opaque.
                if (in[3] == 0) continue;
                for (int k = 0; k < 3; ++k)
                    out[k] =
                        static_cast<std::uint8_t>((in[k] * in[3] + out[k] * (255 - in[3])) / 255);
                out[3] = 255;
            }
        }
        EXPECT_TRUE(testpixels::samePixels(drawn.rgba, expected.rgba, expected.width));
    }
}

TEST(ComposeLog, EveryCallAndTheRegionLineAtItsRate) {
    // Marker counts no other process writes mark this test's lines.
    const std::size_t markers = 1000 + static_cast<std::size_t>(::getpid()) % 100000;
    TrackViewFrame v = trackView();
    // All of them are at 50 s, far past the 10 s view, so none is drawn and the log line must say
    // drawn=0.
    v.markers.assign(markers, trackview::MarkerDot{50.0, 50.0, false, 0, "", 0});
    // Made before the first compose, so that the lines written by the loop come after it.
    const LogTail log(qmlog::previewLogPath());
    // 125 calls go past the 120th but stop short of the 180th, so calls 1, 2, 3, 60 and 120 log
    // the region line: five in all.
    for (int i = 0; i < 125; ++i) compose(v);
    const std::string n = std::to_string(markers);
    EXPECT_EQ(log.countStartingWith("[compose] enter outW=200 outH=100 tv=1 markers=" + n), 125);
    // Calls 1-3, then the 60th and 120th.
    EXPECT_EQ(log.countStartingWith("[compose] regions drawn=0 of " + n), 5);
}

}  // namespace
