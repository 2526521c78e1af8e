/*
 * Blends a straight-alpha overlay into a video frame, enlarging it by a whole factor with bilinear
 * filtering when the scale is above one. blendOverlayUpscaled does this in one call, a row at a
 * time. FrameOverlay splits the work: prepare clips the overlay to the frame, keeps its pixels,
 * enlarged if need be, and finds what each row has to blend; blendRows then applies a range of
 * rows from that. takeOver moves a preparation from one FrameOverlay to another. At scale 1 the
 * prepared state points into the caller's pixels, so these must stay in place for as long as rows
 * are blended from it.
 */
#include "bridge/overlay_upscale.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "hub/overlay_blend.h"

namespace {

// Source position of enlarged pixel u: pixel centres line up, edges clamp.
struct Tap {
    // The two neighbouring source pixels; at a clamped edge both name the same one, so neither is
    // read outside the source.
    int i0, i1;
    // Weight of i1, from 0 up to but not including 1.
    float f;
};

// At scale 2, u = 1 gives s = 1.5 / 2 - 0.5 = 0.25, so pixels 0 and 1 with weight 0.25 on the
// second; u = 2 gives 0.75 between the same two. u = 0 gives -0.25 and clamps to pixel 0.
Tap tapFor(std::int64_t u, int scale, int size) {
    const float s = (static_cast<float>(u) + 0.5f) / static_cast<float>(scale) - 0.5f;
    if (!(s > 0.0f)) return {0, 0, 0.0f};
    const int i0 = static_cast<int>(s);
    // A source one pixel wide or high ends here too, since size - 1 is 0; without this, i0 + 1
    // would be past the last pixel.
    if (i0 >= size - 1) return {size - 1, size - 1, 0.0f};
    return {i0, i0 + 1, s - static_cast<float>(i0)};
}

// Columns [u0, u0 + count) of the enlarged row, from source row `src`, as
// premultiplied floats (colour * alpha / 255, alpha), 4 a pixel.
void spreadRow(const unsigned char* src, int width, std::int64_t u0, int count, int scale,
               float* dst) {
    for (int i = 0; i < count; ++i) {
        const Tap t = tapFor(u0 + i, scale, width);
        const unsigned char* p0 = src + static_cast<std::size_t>(t.i0) * 4;
        const unsigned char* p1 = src + static_cast<std::size_t>(t.i1) * 4;
        const float a0 = p0[3], a1 = p1[3];
        float* d = dst + static_cast<std::size_t>(i) * 4;
        for (int c = 0; c < 3; ++c) {
            // Weighted by alpha before mixing, so the colour stored in a clear pixel does not
            // bleed into its neighbours. Red 255 at alpha 255 halfway to a clear pixel becomes
            // 127.5 with alpha 127.5, which mixRows turns back into full red at half alpha.
            const float v0 = p0[c] * a0 / 255.0f;
            const float v1 = p1[c] * a1 / 255.0f;
            d[c] = v0 + (v1 - v0) * t.f;
        }
        d[3] = a0 + (a1 - a0) * t.f;
    }
}

// Two spread rows mixed with weight f of the second, back to straight alpha.
void mixRows(const float* r0, const float* r1, float f, int count, unsigned char* line) {
    for (int i = 0; i < count * 4; i += 4) {
        const float a = r0[i + 3] + (r1[i + 3] - r0[i + 3]) * f;
        const float alpha = std::min(255.0f, std::round(a));
        // A mixed alpha below 0.5 rounds to 0 and the pixel is written as clear, which also keeps
        // the division below away from zero.
        if (alpha < 1.0f) {
            line[i] = line[i + 1] = line[i + 2] = line[i + 3] = 0;
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            const float v = r0[i + c] + (r1[i + c] - r0[i + c]) * f;
            // Divided by the unrounded alpha, the one the colour was mixed with; the rounded one
            // would shift faint colours. The min holds back a float result just above 255, which
            // would not fit the byte.
            line[i + c] = static_cast<unsigned char>(std::min(255.0f, std::round(v * 255.0f / a)));
        }
        line[i + 3] = static_cast<unsigned char>(alpha);
    }
}

// Columns [begin, end) of a row of straight-alpha pixels that hold any alpha.
void opaqueSpan(const unsigned char* row, int count, int& begin, int& end) {
    // Eight pixels a step: a narrow box leaves long clear ends on the rows
    // of a wide one, and this scan runs on the frame a new overlay first shows.
    const auto clear8 = [row](int at) {
        // Reads 32 bytes, so the caller must have eight whole pixels left from `at`. The mask
        // picks the top byte of each 32-bit half, which is the alpha byte on a little-endian
        // processor.
        std::uint64_t w[4];
        std::memcpy(w, row + static_cast<std::size_t>(at) * 4, sizeof w);
        return ((w[0] | w[1] | w[2] | w[3]) & 0xFF000000FF000000ull) == 0;
    };
    // A row that is clear throughout ends with begin == end == count, an empty span. Clear pixels
    // between opaque ones stay inside. With 20 pixels and alpha only in 9 to 11, begin steps to 8
    // and then 9, end steps from 20 to 12 and stays.
    begin = 0;
    end = count;
    while (begin + 8 <= end && clear8(begin)) begin += 8;
    while (begin < end && row[static_cast<std::size_t>(begin) * 4 + 3] == 0) ++begin;
    while (end - 8 >= begin && clear8(end - 8)) end -= 8;
    while (end > begin && row[static_cast<std::size_t>(end - 1) * 4 + 3] == 0) --end;
}

// Where an overlay made `scale` times smaller lands in the frame once
// enlarged; 64-bit: the position and size come from the peer.
struct OverlayArea {
    std::int64_t left, top;               // the enlarged overlay's origin
    std::int64_t col0, col1, row0, row1;  // what of it the frame holds
    bool empty() const { return col0 >= col1 || row0 >= row1; }
};

// With x = -3, scale 2 and an overlay 10 wide, left is -6 and the frame holds columns 0 to 14, so
// drawing begins at enlarged column 6. An overlay wholly outside the frame gives col0 >= col1 or
// row0 >= row1. When the area is not empty its bounds lie within the frame, so callers may narrow
// them to int.
OverlayArea overlayArea(int x, int y, int overlayWidth, int overlayHeight, int scale,
                        int frameWidth, int frameHeight) {
    OverlayArea a;
    // Widened before multiplying: the product of two ints may not fit an int.
    a.left = static_cast<std::int64_t>(x) * scale;
    a.top = static_cast<std::int64_t>(y) * scale;
    a.col0 = std::max<std::int64_t>(a.left, 0);
    a.col1 = std::min<std::int64_t>(a.left + static_cast<std::int64_t>(overlayWidth) * scale,
                                    frameWidth);
    a.row0 = std::max<std::int64_t>(a.top, 0);
    a.row1 = std::min<std::int64_t>(a.top + static_cast<std::int64_t>(overlayHeight) * scale,
                                    frameHeight);
    return a;
}

// The overlay columns one enlarged row is made of: columns [u0, u0 + count)
// of the enlarged overlay.
struct EnlargeSource {
    const unsigned char* overlay;
    int width, height;
    // First column wanted, counted from the enlarged overlay's own left edge and not from the
    // frame's; above 0 when the overlay starts left of the frame.
    std::int64_t u0;
    int count;
    int scale;
};

// Row v of the enlarged overlay into `line`. Rows are made top to bottom:
// the two source rows spread for one row stay in `rows` (two halves of
// count * 4 floats) for the next, as `held` records.
void enlargeRowInto(const EnlargeSource& src, std::int64_t v, float* rows, HeldSourceRows& held,
                    unsigned char* line) {
    const std::size_t rowFloats = static_cast<std::size_t>(src.count) * 4;
    const std::size_t stride = static_cast<std::size_t>(src.width) * 4;
    const auto spread = [&](int sourceRow, float* into) {
        spreadRow(src.overlay + static_cast<std::size_t>(sourceRow) * stride, src.width, src.u0,
                  src.count, src.scale, into);
    };
    // aSecond says which half of `rows` holds source row held.a; the other half holds held.b.
    float* rowA = rows + (held.aSecond ? rowFloats : 0);
    float* rowB = rows + (held.aSecond ? 0 : rowFloats);
    const Tap t = tapFor(v, src.scale, src.height);
    if (held.a != t.i0) {
        // Moving down, the lower source row becomes the upper one, so the halves trade names and
        // nothing is copied. At scale 2, v = 2 mixes rows 0 and 1 and v = 3 mixes 1 and 2: row 1
        // is kept and only row 2 is spread.
        if (held.b == t.i0) {
            std::swap(rowA, rowB);
            held.aSecond = !held.aSecond;
            std::swap(held.a, held.b);
        } else {
            spread(t.i0, rowA);
            held.a = t.i0;
        }
    }
    // Must come after the step above: a swap leaves the old upper row in b, and this replaces it
    // when it is not the one needed.
    if (held.b != t.i1) {
        spread(t.i1, rowB);
        held.b = t.i1;
    }
    mixRows(rowA, rowB, t.f, src.count, line);
}

}  // namespace

// Needs no preparation and keeps no result between calls; scratch only saves allocating again.
// Null pointers, empty sizes and a stride shorter than a row draw nothing.
void blendOverlayUpscaled(unsigned char* frame, int frameWidth, int frameHeight, int frameStride,
                          const unsigned char* overlay, int overlayWidth, int overlayHeight, int x,
                          int y, int scale, OverlayUpscaleScratch& scratch) {
    if (scale <= 1) {
        blendOverlayIntoFrame(frame, frameWidth, frameHeight, frameStride, overlay, overlayWidth,
                              overlayHeight, x, y, 1.0f);
        return;
    }
    if (frame == nullptr || overlay == nullptr || frameWidth < 1 || frameHeight < 1 ||
        overlayWidth < 1 || overlayHeight < 1) {
        return;
    }
    // Compared in 64 bits, as frameWidth * 4 may overflow an int.
    if (static_cast<std::int64_t>(frameStride) < static_cast<std::int64_t>(frameWidth) * 4) return;

    const OverlayArea area =
        overlayArea(x, y, overlayWidth, overlayHeight, scale, frameWidth, frameHeight);
    if (area.empty()) return;

    const int count = static_cast<int>(area.col1 - area.col0);
    const std::size_t rowFloats = static_cast<std::size_t>(count) * 4;
    // The buffers only grow, so they may be longer than this overlay needs; rowFloats is the
    // length that counts, in floats for `rows` and in bytes for `line`.
    if (scratch.rows.size() < 2 * rowFloats) scratch.rows.resize(2 * rowFloats);
    if (scratch.line.size() < rowFloats) scratch.line.resize(rowFloats);
    const EnlargeSource src{overlay, overlayWidth, overlayHeight, area.col0 - area.left,
                            count,   scale};
    // Starts afresh on each call, because scratch.rows may still hold rows of another overlay or
    // of other columns.
    HeldSourceRows held;
    for (std::int64_t row = area.row0; row < area.row1; ++row) {
        enlargeRowInto(src, row - area.top, scratch.rows.data(), held, scratch.line.data());
        blendOverlayIntoFrame(frame, frameWidth, frameHeight, frameStride, scratch.line.data(),
                              count, 1, static_cast<int>(area.col0), static_cast<int>(row), 1.0f);
    }
}

// Compares the overlay's address and not its pixels: new pixels drawn into the same buffer are
// noticed only if the caller passes another version.
bool FrameOverlay::Key::operator==(const Key& o) const {
    return overlay == o.overlay && overlayWidth == o.overlayWidth &&
           overlayHeight == o.overlayHeight && x == o.x && y == o.y && scale == o.scale &&
           frameWidth == o.frameWidth && frameHeight == o.frameHeight && version == o.version;
}

// Version 0 means the pixels may change without notice, so nothing is kept for the next call. With
// any other version, a call with the same arguments returns early and the earlier scan or
// enlargement is used again.
void FrameOverlay::prepare(const unsigned char* overlay, int overlayWidth, int overlayHeight, int x,
                           int y, int scale, int frameWidth, int frameHeight,
                           std::uint64_t version) {
    // Cleared first, so that the early returns below leave nothing for blendRows to draw.
    active_ = false;
    const Key k{overlay,    overlayWidth, overlayHeight, x, y, std::max(scale, 1),
                frameWidth, frameHeight,  version};
    if (kept_ && version != 0 && k == key_) {
        // An overlay outside the frame is kept too, with width 0; the same key then stays inactive
        // without being worked out again.
        active_ = width_ > 0;
        return;
    }
    kept_ = false;
    spansFound_ = false;
    piecesFound_ = false;
    width_ = height_ = 0;
    if (overlay == nullptr || overlayWidth < 1 || overlayHeight < 1 || frameWidth < 1 ||
        frameHeight < 1) {
        return;
    }
    const OverlayArea area =
        overlayArea(x, y, overlayWidth, overlayHeight, k.scale, frameWidth, frameHeight);
    key_ = k;
    if (area.empty()) {
        kept_ = version != 0;
        return;
    }
    left_ = static_cast<int>(area.col0);
    top_ = static_cast<int>(area.row0);
    width_ = static_cast<int>(area.col1 - area.col0);
    height_ = static_cast<int>(area.row1 - area.row0);
    originX_ = area.left;
    originY_ = area.top;
    active_ = true;
    // The spread rows in scratch_ belong to the overlay before this one and must not be taken for
    // its rows.
    held_ = HeldSourceRows{};
    if (k.scale == 1) {
        keepSource();
    } else {
        keepEnlarged();
    }
}

// The version is not compared, since the two objects may count versions differently; the caller's
// is stored, so its next prepare with that version finds the overlay kept. On false neither object
// has changed. Only scale 1 qualifies: there image_ points into the overlay itself, while an
// enlarged image would lie in the other object's buffer.
bool FrameOverlay::takeOver(FrameOverlay& other, const unsigned char* overlay, int overlayWidth,
                            int overlayHeight, int x, int y, int frameWidth, int frameHeight,
                            std::uint64_t version) {
    const Key& k = other.key_;
    if (!other.kept_ || version == 0 || k.scale != 1 || k.overlay != overlay ||
        k.overlayWidth != overlayWidth || k.overlayHeight != overlayHeight || k.x != x ||
        k.y != y || k.frameWidth != frameWidth || k.frameHeight != frameHeight)
        return false;
    // The scan's results change hands; the enlargement buffers stay, grown
    // for the companion's overlays.
    key_ = k;
    key_.version = version;
    active_ = other.active_;
    kept_ = true;
    spansFound_ = other.spansFound_;
    piecesFound_ = other.piecesFound_;
    left_ = other.left_;
    top_ = other.top_;
    width_ = other.width_;
    height_ = other.height_;
    originX_ = other.originX_;
    originY_ = other.originY_;
    image_ = other.image_;
    imageStride_ = other.imageStride_;
    held_ = other.held_;
    // Swapped and not copied, so nothing is allocated and the other object gets this one's old
    // buffers to fill next time.
    spans_.swap(other.spans_);
    pieces_.swap(other.pieces_);
    rowPieces_.swap(other.rowPieces_);
    runPixels_.swap(other.runPixels_);
    tables_.swap(other.tables_);
    // The other object now holds outdated spans and pieces, so it must prepare again before it
    // draws.
    other.kept_ = other.active_ = false;
    return true;
}

// Nothing is copied: image_ points at the first overlay pixel the frame shows. With the origin at
// column -6 and left_ at 0, that is six pixels into the overlay's row.
void FrameOverlay::keepSource() {
    const std::size_t overlayStride = static_cast<std::size_t>(key_.overlayWidth) * 4;
    image_ = key_.overlay + static_cast<std::size_t>(top_ - originY_) * overlayStride +
             static_cast<std::size_t>(left_ - originX_) * 4;
    imageStride_ = overlayStride;
    if (key_.version == 0) return;  // whole rows: a scan would cost what it saves
    spans_.resize(static_cast<std::size_t>(height_));
    for (int r = 0; r < height_; ++r) {
        Span& span = spans_[static_cast<std::size_t>(r)];
        opaqueSpan(image_ + static_cast<std::size_t>(r) * imageStride_, width_, span.begin,
                   span.end);
    }
    ++preparations_;
    spansFound_ = kept_ = true;
    findPieces();
}

// Enlarges all visible rows at once, so later frames only blend. If the result exceeds
// maxKeptBytes_ or memory runs out, image_ is null and kept_ stays false: blendRows then enlarges
// each row as it goes, and the next prepare tries again.
void FrameOverlay::keepEnlarged() {
    const std::size_t rowFloats = static_cast<std::size_t>(width_) * 4;
    if (scratch_.rows.size() < 2 * rowFloats) scratch_.rows.resize(2 * rowFloats);
    imageStride_ = rowFloats;
    const std::size_t bytes = rowFloats * static_cast<std::size_t>(height_);
    bool room = bytes <= maxKeptBytes_;
    if (room && enlarged_.size() < bytes) {
        try {
            enlarged_.resize(bytes);
        } catch (const std::bad_alloc&) {
            room = false;  // the video goes on; the overlay is enlarged as blended
        }
    }
    if (!room) {
        image_ = nullptr;  // enlarged row by row as blended
        if (scratch_.line.size() < rowFloats) scratch_.line.resize(rowFloats);
        return;
    }
    spans_.resize(static_cast<std::size_t>(height_));
    for (int r = 0; r < height_; ++r) {
        unsigned char* line = enlarged_.data() + static_cast<std::size_t>(r) * imageStride_;
        // enlargeRow takes a frame row, hence top_ + r; going from top to bottom lets it reuse the
        // spread rows.
        enlargeRow(top_ + r, line);
        Span& span = spans_[static_cast<std::size_t>(r)];
        opaqueSpan(line, width_, span.begin, span.end);
    }
    image_ = enlarged_.data();
    ++preparations_;
    spansFound_ = true;
    // The spans are found even for version 0, as every pixel was just written, but only a real
    // version lets a later prepare reuse them.
    kept_ = key_.version != 0;
    findPieces();
}

// Runs shorter than this are blended as pixels: a piece costs a call.
constexpr int kMinRun = 32;
// Distinct run pixels looked at per overlay (a box has one or two).
constexpr std::size_t kMaxRunPixels = 8;

// Gives an index into tables_, kSkip for a clear pixel that needs no blending, or kNoTable when
// the run must be blended as pixels.
int FrameOverlay::tableFor(const unsigned char* pixel) {
    if (pixel[3] == 0) return kSkip;
    std::uint32_t word;
    // The four bytes serve only as a value to compare, so their order does not matter.
    std::memcpy(&word, pixel, 4);
    for (const RunPixel& known : runPixels_) {
        if (known.pixel == word) return known.table;
    }
    if (runPixels_.size() >= kMaxRunPixels) return kNoTable;
    int table = kNoTable;
    hub::GreyRunTable made;
    if (hub::greyRunTable(pixel, 1.0f, made)) {
        table = static_cast<int>(tables_.size());
        tables_.push_back(made);
    }
    // A pixel that got no table is remembered as well, so its later runs do not try to build one
    // again.
    runPixels_.push_back({word, table});
    return table;
}

// Pieces only save time: wherever this gives up, piecesFound_ stays false and blendRows blends
// each whole span as pixels.
void FrameOverlay::findPieces() {
    piecesFound_ = false;
    // Pixels kept for later frames only: the scan pays over many.
    if (!kept_ || !spansFound_ || image_ == nullptr || !hub::greyRunsPay()) return;
    pieces_.clear();
    runPixels_.clear();
    tables_.clear();
    try {
        // One entry more than there are rows, so that row r's pieces are those from rowPieces_[r]
        // up to rowPieces_[r + 1], the last row included.
        rowPieces_.resize(static_cast<std::size_t>(height_) + 1);
        splitRows();
    } catch (const std::bad_alloc&) {
        return;  // the spans are blended as pixels
    }
    piecesFound_ = true;
}

// A span of 4 to 200 with a run from 36 to 164 that has a table becomes three pieces: pixels 4 to
// 36, the run, and pixels 164 to 200. Positions count from left_, as in spans_.
void FrameOverlay::splitRows() {
    for (int r = 0; r < height_; ++r) {
        rowPieces_[static_cast<std::size_t>(r)] = pieces_.size();
        const unsigned char* line = image_ + static_cast<std::size_t>(r) * imageStride_;
        const Span& span = spans_[static_cast<std::size_t>(r)];
        // The pixels before a run are blended in whole steps of sixteen: runs
        // are looked for sixteen pixels apart from where those pixels start.
        int pixels = span.begin;  // where the pixels not yet in a piece start
        for (int x = span.begin;;) {
            int end = 0;
            const int start = hub::samePixelsRun(line, x, span.end, kMinRun, end);
            if (start >= span.end) break;
            const int table = tableFor(line + static_cast<std::size_t>(start) * 4);
            if (table == kNoTable) {
                // The run stays among the pending pixels, and the search goes on past it in whole
                // steps of sixteen from its start: a run from 16 to 66 is 50 long, rounded up to
                // 64, so x becomes 80.
                x = start + (end - start + 15) / 16 * 16;
                continue;
            }
            if (pixels < start) pieces_.push_back({pixels, start, kNoTable});
            // A clear run adds no piece, which leaves a gap that blendRows passes over.
            if (table >= 0) pieces_.push_back({start, end, table});
            pixels = x = end;
        }
        if (pixels < span.end) pieces_.push_back({pixels, span.end, kNoTable});
    }
    rowPieces_[static_cast<std::size_t>(height_)] = pieces_.size();
}

std::size_t FrameOverlay::tableRuns() const {
    // pieces_ may still hold those of an earlier overlay, so it counts only while piecesFound_ is
    // set.
    if (!piecesFound_) return 0;
    return static_cast<std::size_t>(
        std::count_if(pieces_.begin(), pieces_.end(), [](const Piece& p) { return p.table >= 0; }));
}

// Takes a frame row and turns it into a row of the enlarged overlay: with originY_ at -6, frame
// row 0 is enlarged row 6. It changes held_ and scratch_.rows, so two calls must not run at once.
void FrameOverlay::enlargeRow(int row, unsigned char* line) {
    const Key& k = key_;
    const EnlargeSource src{k.overlay,        k.overlayWidth, k.overlayHeight,
                            left_ - originX_, width_,         k.scale};
    enlargeRowInto(src, row - originY_, scratch_.rows.data(), held_, line);
}

// Gives frame columns, with `line` at the first pixel of the span: left_ 100 and a span of 5 to 40
// give x0 = 105 and x1 = 140. A clear row returns true with x0 == x1. False when no spans were
// found, even if there is something to blend.
bool FrameOverlay::rowSpan(int row, const unsigned char*& line, int& x0, int& x1) const {
    if (!active_ || !spansFound_ || row < top_ || row >= top_ + height_) return false;
    const int r = row - top_;
    const int begin = spans_[static_cast<std::size_t>(r)].begin;
    const int end = spans_[static_cast<std::size_t>(r)].end;
    line =
        image_ + static_cast<std::size_t>(r) * imageStride_ + static_cast<std::size_t>(begin) * 4;
    x0 = left_ + begin;
    x1 = left_ + std::max(begin, end);
    return true;
}

// Here r counts from top_ and `line` is at column left_, not at the span's start as in rowSpan. On
// false the outputs are left as they were, and blendRows relies on that for its full-width
// defaults.
bool FrameOverlay::keptRow(int r, const unsigned char*& line, int& begin, int& end) const {
    if (image_ == nullptr) return false;
    line = image_ + static_cast<std::size_t>(r) * imageStride_;
    begin = 0;
    end = width_;
    if (spansFound_) {
        begin = spans_[static_cast<std::size_t>(r)].begin;
        end = spans_[static_cast<std::size_t>(r)].end;
    }
    return true;
}

void FrameOverlay::prefetchRows(int rowFrom, int rowTo) const {
    if (!active_) return;
    const int from = std::max(rowFrom, top_);
    const int to = std::min(rowTo, top_ + height_);
    // Every cache line from the one holding the first byte to the one
    // holding the last.
    const auto fetch = [](const unsigned char* line, int begin, int end) {
        const auto first =
            reinterpret_cast<std::uintptr_t>(line + static_cast<std::size_t>(begin) * 4);
        const auto last =
            reinterpret_cast<std::uintptr_t>(line + static_cast<std::size_t>(end) * 4 - 1);
        // Rounded down to a 64-byte line: bytes 100 to 200 fetch the lines at 64, 128 and 192. An
        // empty range would put `last` before `first`, so callers pass only ranges that hold
        // pixels.
        for (std::uintptr_t at = first & ~std::uintptr_t{63}; at <= last; at += 64)
            __builtin_prefetch(reinterpret_cast<const void*>(at));
    };
    for (int row = from; row < to; ++row) {
        const unsigned char* line;
        int begin, end;
        // Rows enlarged while blending have no stored pixels to fetch.
        if (!keptRow(row - top_, line, begin, end) || begin >= end) continue;
        if (!piecesFound_) {
            fetch(line, begin, end);
            continue;
        }
        // Runs are blended from their tables: their pixels are never read.
        const std::size_t r = static_cast<std::size_t>(row - top_);
        for (std::size_t i = rowPieces_[r]; i < rowPieces_[r + 1]; ++i) {
            if (pieces_[i].table < 0) fetch(line, pieces_[i].begin, pieces_[i].end);
        }
    }
}

// Rows outside the overlay are ignored, so a frame can be blended in bands. The frame must be at
// least the size given to prepare, as only that size was used for clipping.
void FrameOverlay::blendRows(unsigned char* frame, int frameStride, int rowFrom, int rowTo) {
    if (!active_ || frame == nullptr) return;
    const int from = std::max(rowFrom, top_);
    const int to = std::min(rowTo, top_ + height_);
    for (int row = from; row < to; ++row) {
        const unsigned char* line;
        int begin = 0, end = width_;
        if (!keptRow(row - top_, line, begin, end)) {
            // Overwrites the one scratch line, so the row must be blended before the next is made.
            // Rows asked for in descending order come out the same but spread source rows more
            // often.
            enlargeRow(row, scratch_.line.data());
            line = scratch_.line.data();
        }
        unsigned char* frameRow =
            frame + static_cast<std::size_t>(row) * static_cast<std::size_t>(frameStride) +
            static_cast<std::size_t>(left_) * 4;
        const auto blendPixels = [&](int b, int e) {
            // Full opacity here must match the 1.0f the tables were made with in tableFor, or runs
            // and the pixels beside them would differ.
            hub::blendOverlayRow(frameRow + static_cast<std::size_t>(b) * 4,
                                 line + static_cast<std::size_t>(b) * 4, e - b, 1.0f);
        };
        if (begin >= end) continue;
        if (!piecesFound_) {
            blendPixels(begin, end);
            continue;
        }
        const std::size_t r = static_cast<std::size_t>(row - top_);
        for (std::size_t i = rowPieces_[r]; i < rowPieces_[r + 1]; ++i) {
            const Piece& p = pieces_[i];
            if (p.table < 0) {
                blendPixels(p.begin, p.end);
            } else {
                hub::blendGreyRun(frameRow + static_cast<std::size_t>(p.begin) * 4, p.end - p.begin,
                                  tables_[static_cast<std::size_t>(p.table)]);
            }
        }
    }
}
