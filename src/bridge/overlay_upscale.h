#pragma once
// The companion draws its overlay for the picture it sees in the hub. When the
// frame reached the hub shrunk by a whole factor, the overlay is enlarged by
// that factor before it is blended into the full-size frame.
//
// Threads: the video thread, under the bridge's frame lock; the scratch rows
// belong to one bridge.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hub/overlay_blend.h"

// Rows kept between frames so that enlarging costs no allocation once the
// largest overlay has been seen.
struct OverlayUpscaleScratch {
    std::vector<float> rows;         // two source rows spread to frame width, premultiplied
    std::vector<std::uint8_t> line;  // one enlarged row, straight alpha
};

// The source rows last spread into the halves of OverlayUpscaleScratch::rows
// (-1: none), kept while enlarged rows are made top to bottom so that each
// source row is spread once; and whether row A is the second half.
struct HeldSourceRows {
    int a = -1, b = -1;
    bool aSecond = false;
};

// Blends a straight-alpha RGBA overlay of overlayWidth x overlayHeight made
// for a picture `scale` times smaller than this host frame (bytes blue,
// green, red, alpha; rows `frameStride` bytes apart, at least 4 x width): the
// overlay is enlarged `scale` times with bilinear filtering on premultiplied
// colour, so transparent surroundings do not darken its edges, and placed at
// (x * scale, y * scale). Clipped to the frame whatever the peer wrote. A
// scale of 1 is blendOverlayIntoFrame itself, byte for byte.
void blendOverlayUpscaled(unsigned char* frame, int frameWidth, int frameHeight, int frameStride,
                          const unsigned char* overlay, int overlayWidth, int overlayHeight, int x,
                          int y, int scale, OverlayUpscaleScratch& scratch);

// One overlay made ready for frames of one size, so the frame copy can blend
// it row by row while each row is still in the cache. Blending every row gives
// the bytes of blendOverlayUpscaled (blendOverlayIntoFrame at scale 1).
//
// What a still overlay costs is its blend alone: an enlarged overlay is kept
// enlarged, and each row's span of pixels that are not fully transparent
// (they alone change the frame) is kept, with its runs of one grey pixel (a
// box) where the processor blends them faster from a table, until the
// overlay's pixels, its place, the factor or the frame size change. Buffers
// grow to the largest overlay seen and are reused.
class FrameOverlay {
public:
    // An enlargement larger than maxKeptBytes (8K frames with an overlay of
    // a third of the hub's width or more), or one memory cannot be had for,
    // is not kept but redone row by row as blended.
    static constexpr std::size_t kDefaultMaxKeptBytes = std::size_t{64} << 20;
    explicit FrameOverlay(std::size_t maxKeptBytes = kDefaultMaxKeptBytes)
        : maxKeptBytes_(maxKeptBytes) {}

    // `version` stands for the overlay's pixels: the same nonzero version
    // promises the same pixels at the same address. With 0 nothing derived
    // from the pixels is kept: whole rows are blended, an enlargement redone.
    void prepare(const unsigned char* overlay, int overlayWidth, int overlayHeight, int x, int y,
                 int scale, int frameWidth, int frameHeight, std::uint64_t version);
    // Takes over what `other` made ready (on another thread) for the same
    // overlay, now at `overlay`, and names it `version`: the prepare that
    // follows then finds it kept. `other` is left with this one's scan
    // buffers (the enlargement's stay here), holding nothing. False, with nothing
    // changed, when `other` holds no kept preparation of that overlay at
    // scale 1.
    bool takeOver(FrameOverlay& other, const unsigned char* overlay, int overlayWidth,
                  int overlayHeight, int x, int y, int frameWidth, int frameHeight,
                  std::uint64_t version);
    // Nothing to blend until the next prepare.
    void clear() { active_ = false; }
    bool active() const { return active_; }
    // Whether blending enlarges rows as it goes (not kept): the costly case.
    bool enlargesWhileBlending() const { return active_ && image_ == nullptr; }

    // For a frame row whose overlay pixels and span are known: true, with
    // them in `line` for frame columns [x0, x1) (x0 == x1: none to blend).
    // False where the row is not covered, the pixels have no version (whole
    // rows are blended), or they are enlarged only as blended.
    bool rowSpan(int row, const unsigned char*& line, int& x0, int& x1) const;
    // Blends rows [rowFrom, rowTo) of a frame of the prepared size.
    void blendRows(unsigned char* frame, int frameStride, int rowFrom, int rowTo);
    // Asks the processor to fetch the overlay pixels those rows will blend,
    // so they arrive while the rows are copied (the frames in between push
    // them out of the cache). No effect on any byte.
    void prefetchRows(int rowFrom, int rowTo) const;

    // Times the pixels were enlarged or scanned for their spans (tests).
    std::uint64_t preparations() const { return preparations_; }
    // Runs blended from tables in the prepared overlay (tests).
    std::size_t tableRuns() const;

private:
    struct Key {
        const unsigned char* overlay = nullptr;
        int overlayWidth = 0, overlayHeight = 0, x = 0, y = 0, scale = 0;
        int frameWidth = 0, frameHeight = 0;
        std::uint64_t version = 0;
        bool operator==(const Key& o) const;
    };
    struct Span {
        int begin = 0, end = 0;  // columns of the clipped area with any alpha above 0
    };
    // Part of a row's span: a run of one grey pixel, blended by its table, or
    // pixels blended as they are.
    struct Piece {
        int begin = 0, end = 0;  // columns of the clipped area
        int table = -1;          // in tables_; -1: the pixels themselves
    };

    // prepare's two ways to keep the clipped area's pixels: the source
    // itself at scale 1, else enlarged_ (or nothing where it has no room).
    void keepSource();
    void keepEnlarged();
    // Frame row `row` of the enlarged overlay over the area's columns.
    void enlargeRow(int row, unsigned char* line);
    // Row r of the kept image and its span to blend; false when rows are
    // enlarged only as blended.
    bool keptRow(int r, const unsigned char*& line, int& begin, int& end) const;
    // Splits each kept row's span into pieces, where runs pay.
    void findPieces();
    void splitRows();  // findPieces' work; may throw std::bad_alloc
    // The table of the run pixel at `pixel`: its index, kSkip for a pixel
    // that leaves the frame as it is, kNoTable when it has none.
    int tableFor(const unsigned char* pixel);
    static constexpr int kSkip = -2;
    static constexpr int kNoTable = -1;

    std::size_t maxKeptBytes_;
    bool active_ = false;
    bool kept_ = false;        // image_ and spans_ hold what key_ names, for later frames
    bool spansFound_ = false;  // spans_ holds this frame's rows
    Key key_;
    // The frame area the overlay covers, clipped: columns [left_, left_ + width_),
    // rows [top_, top_ + height_); the overlay's origin there (scaled).
    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    std::int64_t originX_ = 0, originY_ = 0;
    // The pixels blended into that area, rows imageStride_ bytes apart: the
    // source at scale 1, else enlarged_.
    const unsigned char* image_ = nullptr;
    std::size_t imageStride_ = 0;
    std::vector<std::uint8_t> enlarged_;
    std::vector<Span> spans_;  // one per area row when kept_
    // When piecesFound_, row r's pieces are [rowPieces_[r], rowPieces_[r + 1])
    // of pieces_.
    bool piecesFound_ = false;
    std::vector<Piece> pieces_;
    std::vector<std::size_t> rowPieces_;
    // Run pixels met, and their tables (kNoTable: none can be made).
    struct RunPixel {
        std::uint32_t pixel;
        int table;
    };
    std::vector<RunPixel> runPixels_;
    std::vector<hub::GreyRunTable> tables_;
    OverlayUpscaleScratch scratch_;
    HeldSourceRows held_;
    std::uint64_t preparations_ = 0;
};
