#include "render/subtitle_self_draw.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "base/logs.h"
#include "host/plugin_params.h"
#include "pixels/kernels.h"
#include "render/box_shapes.h"
#include "render/line_layout.h"
#include "render/text_raster.h"
#include "subtitles/cue_lookup.h"
#include "subtitles/file_cache.h"

namespace {

constexpr std::size_t kMaxBlockLines = 64;
constexpr int kMaxFontPx = 240;
constexpr long long kCacheMaxAgeMs = 2000;
// A drawn line is this much wider than its measured width (the raster's
// padding).
constexpr int kRasterPadPx = 4;

// Overlays refused for their size, for the whole process.
std::atomic<unsigned long long> g_skipped{0};

struct Block {
    std::vector<TextCoverage> lines;
    int textW = 0;
    int textH = 0;
    // Lines never drawn because the block could not show them; their height
    // as if each were as tall as the last drawn line (for the log).
    int leftOut = 0;
    int leftOutH = 0;
    bool leftOutMore = false;  // and more than counted: the text was too long to wrap whole
};

// Line storage kept from one overlay to the next: a new cue's lines are
// drawn into memory already mapped instead of fresh pages. A few lines'
// worth only, so a wall of text leaves nothing large behind.
class LinePool {
public:
    // Room for what is kept, so giving lines back never allocates (it runs
    // in a destructor).
    LinePool() { spare_.reserve(kKept); }
    TextCoverage take() {
        if (spare_.empty()) return {};
        TextCoverage line = std::move(spare_.back());
        spare_.pop_back();
        return line;
    }
    void giveBack(Block& block) {
        for (TextCoverage& line : block.lines) {
            if (spare_.size() >= kKept) break;
            spare_.push_back(std::move(line));
        }
        block.lines.clear();
    }

private:
    static constexpr std::size_t kKept = 4;
    std::vector<TextCoverage> spare_;
};

// The block's first lines, drawn while they fit maxTextH rows: the first
// line that takes it over is drawn too, so the stack sees the block does not
// fit, and none after it, since no cut could show them (a wall of text on an
// 8K frame would otherwise draw 64 lines of 200-pixel letters for a few).
Block layOutBlock(const std::string& text, int fontPx, int wrapWidth, int lineGap, int maxTextH,
                  ISubtitleRaster& raster, LinePool& pool) {
    Block block;
    if (text.empty()) return block;
    std::size_t found = 0;
    bool textLeft = false;
    const auto wrapped = wrapSubtitleLines(firstSubtitleLines(text, kMaxBlockLines, found),
                                           wrapWidth, raster, fontPx, kMaxBlockLines, &textLeft);
    // Lines past the block's bound, or text the wrap left, are at least a
    // line each; how many more, only wrapping them all would tell.
    // Both counts stay far from int's range, whatever the text's size: they
    // are floors anyway.
    constexpr std::size_t kManyLines = std::size_t{1} << 20;
    if (found > kMaxBlockLines || textLeft) {
        const std::size_t past = found > kMaxBlockLines ? found - kMaxBlockLines : 0;
        block.leftOut = static_cast<int>(std::min(past, kManyLines)) + (textLeft ? 1 : 0);
        block.leftOutMore = true;
    }
    for (std::size_t i = 0; i < wrapped.size(); ++i) {
        if (!block.lines.empty() && block.textH > maxTextH) {
            block.leftOut += static_cast<int>(wrapped.size() - i);
            break;
        }
        TextCoverage coverage = pool.take();
        if (!raster.rasterizeCoverage(wrapped[i], fontPx, coverage) || !coverage.usable()) continue;
        if (!block.lines.empty()) block.textH += lineGap;
        block.textW = std::max(block.textW, coverage.width);
        block.textH += coverage.height;
        block.lines.push_back(std::move(coverage));
    }
    if (!block.lines.empty()) {
        const long long rows =
            static_cast<long long>(block.leftOut) * (block.lines.back().height + lineGap);
        block.leftOutH = static_cast<int>(std::min<long long>(rows, 1 << 28));
    }
    return block;
}

struct BoxRect {
    bool present;
    int x, y, w, h;
};

// Keeps the block's first lines whose text height fits maxTextH; answers how
// many lines were dropped.
int keepFirstLinesThatFit(Block& block, int maxTextH, int lineGap) {
    int textH = 0;
    int textW = 0;
    std::size_t kept = 0;
    for (; kept < block.lines.size(); ++kept) {
        const int add = block.lines[kept].height + (kept > 0 ? lineGap : 0);
        if (textH + add > maxTextH) break;
        textH += add;
        textW = std::max(textW, block.lines[kept].width);
    }
    const int dropped = static_cast<int>(block.lines.size() - kept);
    block.lines.erase(block.lines.begin() + static_cast<std::ptrdiff_t>(kept), block.lines.end());
    block.textW = textW;
    block.textH = textH;
    return dropped;
}

// No clipping: boxes always lie inside the overlay. Rows are painted as
// spans; a box wide and tall enough for both corner circles is symmetric, so
// each row's span follows from its left edge.
void paintBox(std::vector<std::uint8_t>& out, int totalW, int x, int y, int w, int h,
              const SubtitleBoxMetrics& m) {
    if (w < 1 || h < 1) return;
    const int r = m.cornerRadius;
    const std::uint8_t backdrop[4] = {0, 0, 0, static_cast<std::uint8_t>(m.backdropAlpha)};
    const bool symmetric = roundedBoxIsSymmetric(w, h, r);
    for (int i = 0; i < h; ++i) {
        std::uint8_t* row = &out[(static_cast<std::size_t>(y + i) * totalW + x) * 4];
        if (symmetric) {
            const int left = roundedBoxRowInset(i, w, h, r);
            if (left < w - left)
                fillPixelRun(row + static_cast<std::size_t>(left) * 4,
                             static_cast<std::size_t>(w - 2 * left), backdrop);
            continue;
        }
        for (int j = 0; j < w; ++j) {
            if (roundedBoxCovers(i, j, w, h, r))
                fillPixelRun(row + static_cast<std::size_t>(j) * 4, 1, backdrop);
        }
    }
}

// White text of coverage `alpha` laid over the overlay pixel, source-over
// with straight alpha: over the backdrop a glyph's edge darkens toward the
// box instead of opening a hole to the video. Over transparent pixels this
// is (255, 255, 255, alpha), over full coverage white.
inline void layLetterPixel(std::uint8_t* dst, unsigned alpha) {
    if (alpha == 0) return;
    const unsigned below = dst[3];
    if (alpha == 255 || below == 0) {
        dst[0] = dst[1] = dst[2] = 255;
        dst[3] = static_cast<std::uint8_t>(alpha);
        return;
    }
    const unsigned belowWeight = below * (255 - alpha);  // of 255 * 255
    const unsigned outAlpha = alpha + (belowWeight + 127) / 255;
    const unsigned denominator = outAlpha * 255;
    for (int c = 0; c < 3; ++c) {
        const unsigned numerator = 255u * 255u * alpha + dst[c] * belowWeight;
        dst[c] = static_cast<std::uint8_t>((numerator + denominator / 2) / denominator);
    }
    dst[3] = static_cast<std::uint8_t>(outAlpha);
}

// What a letter pixel of each coverage makes of the two pixels it can land
// on (lines never overlap, so nothing else is below them): transparent, and
// the backdrop. Pixel words are little-endian R, G, B, A.
struct LetterWords {
    std::uint32_t backdrop;
    std::uint32_t overClear[256];
    std::uint32_t overBackdrop[256];
    // Where red, green and blue are alike in every word (white letters over
    // black or nothing), the words' grey and alpha bytes as two tables each,
    // for the byte-permute lookup.
    bool grey = true;
    alignas(64) std::uint8_t clearPlanes[2][256];
    alignas(64) std::uint8_t backdropPlanes[2][256];
    explicit LetterWords(int backdropAlpha) {
        std::uint8_t box[4] = {0, 0, 0, static_cast<std::uint8_t>(backdropAlpha)};
        std::memcpy(&backdrop, box, 4);
        for (unsigned a = 0; a < 256; ++a) {
            std::uint8_t clear[4] = {0, 0, 0, 0};
            std::uint8_t boxed[4] = {0, 0, 0, static_cast<std::uint8_t>(backdropAlpha)};
            layLetterPixel(clear, a);
            layLetterPixel(boxed, a);
            std::memcpy(&overClear[a], clear, 4);
            std::memcpy(&overBackdrop[a], boxed, 4);
            clearPlanes[0][a] = clear[0];
            clearPlanes[1][a] = clear[3];
            backdropPlanes[0][a] = boxed[0];
            backdropPlanes[1][a] = boxed[3];
            grey = grey && clear[0] == clear[1] && clear[1] == clear[2] && boxed[0] == boxed[1] &&
                   boxed[1] == boxed[2];
        }
    }
};

// Where each drawn line lands in the overlay.
struct PlacedLine {
    const TextCoverage* coverage;
    int left, top;
};

void placeLines(const Block& block, int x, int y, int w, const SubtitleBoxMetrics& m,
                std::vector<PlacedLine>& placed) {
    int cursor = y + m.padY;
    for (const TextCoverage& line : block.lines) {
        placed.push_back({&line, x + m.padX + (w - (line.width + 2 * m.padX)) / 2, cursor});
        cursor += line.height + m.lineGap;
    }
}

// Any overlay: lines laid pixel by pixel over whatever the boxes left.
void drawLinesOverPaint(std::vector<std::uint8_t>& out, int totalW, int totalH,
                        const std::vector<PlacedLine>& placed, const LetterWords& words) {
    for (const PlacedLine& p : placed) {
        const TextCoverage& line = *p.coverage;
        const int col0 = std::max(0, -p.left);
        const int col1 = std::min(line.width, totalW - p.left);
        for (int row = 0; row < line.height && col0 < col1; ++row) {
            const int oy = p.top + row;
            if (oy < 0 || oy >= totalH) continue;
            const std::uint8_t* cov = &line.alpha[static_cast<std::size_t>(row) * line.width];
            std::uint8_t* dst = &out[(static_cast<std::size_t>(oy) * totalW + p.left) * 4];
            for (int col = col0; col < col1; ++col) {
                if (cov[col] == 0) continue;
                std::uint8_t* px = dst + static_cast<std::size_t>(col) * 4;
                std::uint32_t d;
                std::memcpy(&d, px, 4);
                if (d == 0 || d == words.backdrop) {
                    d = (d == 0 ? words.overClear : words.overBackdrop)[cov[col]];
                    std::memcpy(px, &d, 4);
                } else {
                    layLetterPixel(px, cov[col]);
                }
            }
        }
    }
}

// Symmetric boxes (or none): each overlay row written once, left to right:
// clear, the box's run, clear, and the letters over what each pixel holds.
void paintRows(std::vector<std::uint8_t>& out, int totalW, int totalH, const BoxRect (&boxes)[2],
               bool backdrop, int r, const std::vector<PlacedLine>& placed,
               const LetterWords& words, std::vector<std::uint32_t>& backdropRow) {
    const pixels::PixelKernels& kernels = pixels::pixelKernels();
    const pixels::FillWordsFn fillWords = kernels.fillWords;
    const pixels::LayLettersFn layLetters = kernels.layLetters;
    const pixels::TrimBareFn trimBare = kernels.trimBare;
    const bool wideFill = fillWords != nullptr;
    if (backdrop && !wideFill) backdropRow.assign(static_cast<std::size_t>(totalW), words.backdrop);
    std::size_t next = 0;  // placed lines are in row order and never share a row
    for (int row = 0; row < totalH; ++row) {
        std::uint8_t* line = &out[static_cast<std::size_t>(row) * totalW * 4];
        int from = totalW;  // the box's columns [from, to)
        int to = totalW;
        for (const BoxRect& b : boxes) {
            if (!backdrop || !b.present || b.w < 1 || b.h < 1 || row < b.y || row >= b.y + b.h)
                continue;
            const int inset = roundedBoxRowInset(row - b.y, b.w, b.h, r);
            if (inset < b.w - inset) {
                from = b.x + inset;
                to = b.x + b.w - inset;
            }
        }
        // The letters' inked columns [inkFrom, inkTo) of this row, if any.
        while (next < placed.size() && placed[next].top + placed[next].coverage->height <= row)
            ++next;
        const std::uint8_t* cov = nullptr;
        int inkFrom = 0, inkTo = 0, left = 0;
        if (next < placed.size() && placed[next].top <= row) {
            const PlacedLine& p = placed[next];
            const TextCoverage& text = *p.coverage;
            cov = &text.alpha[static_cast<std::size_t>(row - p.top) * text.width];
            left = p.left;
            int c0 = std::max(0, -left);
            int c1 = std::min(text.width, totalW - left);
            if (c0 < c1) {
                trimBare(cov, c0, c1);
                inkFrom = left + c0;
                inkTo = left + c1;
            }
        }
        // Columns [x0, x1) over one ground: its fill outside the ink, the
        // letter words over it inside (coverage 0 gives the ground back), so
        // each pixel is written once without a branch.
        const auto ground = [&](int x0, int x1, bool box) {
            if (x0 >= x1) return;
            const int i0 = std::min(std::max(inkFrom, x0), x1);
            const int i1 = std::min(std::max(inkTo, i0), x1);
            const auto fill = [&](int a, int b) {
                if (a >= b) return;
                std::uint8_t* at = line + static_cast<std::size_t>(a) * 4;
                const std::size_t bytes = static_cast<std::size_t>(b - a) * 4;
                if (wideFill) {
                    fillWords(at, static_cast<std::size_t>(b - a), box ? words.backdrop : 0u);
                    return;
                }
                if (box)
                    std::memcpy(at, backdropRow.data(), bytes);
                else
                    std::memset(at, 0, bytes);
            };
            fill(x0, i0);
            if (i0 < i1)
                layLetters(line + static_cast<std::size_t>(i0) * 4, cov + (i0 - left), i1 - i0,
                           box ? words.overBackdrop : words.overClear,
                           box ? words.backdropPlanes : words.clearPlanes, words.grey);
            fill(i1, x1);
        };
        ground(0, from, false);
        ground(from, to, true);
        ground(to, totalW, false);
    }
}

}  // namespace

SubtitleOverlayCap subtitleOverlayCap(int frameW, int frameH) {
    const long long twoThirds = static_cast<long long>(std::max(frameH, 0)) * 2 / 3;
    return {std::max(frameW, kMaxOverlayWidth),
            static_cast<int>(std::max<long long>(twoThirds, kMaxOverlayHeight))};
}

int drawnTextPx(int basePx, int frameH) {
    const long long scaled = static_cast<long long>(basePx) * frameH / 540;
    const int cap = frameH <= 649 ? 64 : std::min(frameH / 10, kMaxFontPx);
    return static_cast<int>(std::min<long long>(std::max<long long>(scaled, 12), cap));
}

SubtitleBoxMetrics subtitleBoxMetrics(int frameH) {
    if (frameH < 1) return {8, 6, 2, 10, 0, 0, 204};
    const int scale = frameH < 270 ? 1 : std::max(1, (frameH + 270) / 540);
    SubtitleBoxMetrics m{};
    m.padX = 8 * scale;
    m.padY = 6 * scale;
    m.lineGap = 2 * scale;
    m.blockGap = 10;
    m.bottomMargin = frameH < 25 ? 1 : frameH / 25;
    m.cornerRadius = frameH < 160 ? 4 : frameH / 40;
    m.backdropAlpha = 204;
    return m;
}

SubtitleStackMetrics subtitleStackMetrics(bool hasMain, bool hasNext, int mainTextW, int mainTextH,
                                          int nextTextW, int nextTextH,
                                          const SubtitleBoxMetrics& m) {
    SubtitleStackMetrics s{};
    s.hasMain = hasMain;
    s.hasNext = hasNext;
    if (hasMain) {
        s.mainW = mainTextW + 2 * m.padX;
        s.mainH = mainTextH + 2 * m.padY;
    }
    if (hasNext) {
        s.nextW = nextTextW + 2 * m.padX;
        s.nextH = nextTextH + 2 * m.padY;
    }
    s.gap = hasMain && hasNext ? m.blockGap : 0;
    s.totalW = std::max(s.mainW, s.nextW);
    s.totalH = s.mainH + s.nextH + s.gap;
    return s;
}

bool placeSubtitleOverlay(int frameW, int frameH, int overlayW, int overlayH, int bottomMargin,
                          int& x, int& y) {
    x = (frameW - overlayW) / 2;
    y = frameH - (overlayH + bottomMargin);
    // Not the position alone: one column too many halves to a position of 0.
    return overlayW <= frameW && overlayH <= frameH && x >= 0 && y >= 0 && y <= frameH - overlayH;
}

namespace {

// The texts an overlay shows at t: the current cue's, and the next one's
// (after its countdown, when asked). Either may be empty. Points into the
// cues, so it lives no longer than they do; not copyable, since `next` may
// point at its own storage.
struct PickedTexts {
    PickedTexts() = default;
    PickedTexts(const PickedTexts&) = delete;
    PickedTexts& operator=(const PickedTexts&) = delete;

    const std::string* main = nullptr;
    const std::string* next = nullptr;
    std::string prefixedNext;
};

void pickTexts(const std::vector<SubtitleCue>& cues, const CueSpanIndex* spans, double t,
               const SubtitleOverlaySwitches& switches, PickedTexts& picked) {
    static const std::string kNoText;
    const SubtitleCue* current = spans ? findCueAt(cues, *spans, t) : findCueAt(cues, t);
    picked.main = current ? &current->text : &kNoText;
    picked.next = &kNoText;
    if (!switches.showNext) return;
    const bool freezeNext = switches.freezeNext;
    const NextCueInfo next =
        spans ? pickNextCueInfo(cues, *spans, t, freezeNext) : pickNextCueInfo(cues, t, freezeNext);
    if (next.cue == nullptr) return;
    picked.next = &next.cue->text;
    if (!switches.countdown) return;
    const std::string c = formatCountdown(next.secondsUntil);
    if (c.empty()) return;
    picked.prefixedNext = "[" + c + "] " + next.cue->text;
    picked.next = &picked.prefixedNext;
}

// Lines no wider than the frame can take with the box's padding: on tall
// frames the padding outgrows the 32 pixels the wrap leaves, and a box wider
// than the frame would not be drawn at all.
// Nor wider than the raster draws a line: on 8K frames a long line would
// otherwise be refused by the raster and left out.
int wrapWidthFor(int frameW, const SubtitleBoxMetrics& m) {
    const int wrapWidth = std::min(std::max(frameW, 112) - 32, kMaxTextBitmapWidth - kRasterPadPx);
    const int boxedWidth = frameW - kRasterPadPx - 2 * m.padX;
    return boxedWidth >= 1 ? std::min(wrapWidth, boxedWidth) : wrapWidth;
}

// The sizes the blocks' text is drawn at.
struct TextSizes {
    int main;
    int next;
};

TextSizes textSizesFor(const SubtitleOverlayRequest& request) {
    const int mainSize = request.mainPx < 1 ? kInitialFontPx : std::min(request.mainPx, kMaxFontPx);
    const int nextSize =
        std::min(request.nextPx > 0 ? request.nextPx : std::max(mainSize / 2, 10), kMaxFontPx);
    return {mainSize, nextSize};
}

// The overlay's two blocks; their lines go back to the pool when it is done.
struct BlockPair {
    explicit BlockPair(LinePool& linePool) : pool(linePool) {}
    ~BlockPair() {
        pool.giveBack(main);
        pool.giveBack(next);
    }
    BlockPair(const BlockPair&) = delete;
    BlockPair& operator=(const BlockPair&) = delete;

    LinePool& pool;
    Block main;
    Block next;
};

struct Stack {
    SubtitleStackMetrics s{};
    bool empty = false;  // nothing to stack: no size at all
    bool fits = false;
    int dropped = 0;               // lines cut to fit
    bool droppedMore = false;      // and more than counted
    int wantedW = 0, wantedH = 0;  // before the cut
    int capW = 0, maxH = 0;
};

// The stack's height may take no more than the cap's, nor the frame's above
// its bottom margin.
int stackMaxHeight(int frameW, int frameH, const SubtitleBoxMetrics& m) {
    return std::min(subtitleOverlayCap(frameW, frameH).height, frameH - m.bottomMargin);
}

// Split, wrap and rasterise each block within the room the stack has.
void layOutBlocks(const PickedTexts& texts, TextSizes sizes, int frameW, int frameH,
                  const SubtitleBoxMetrics& m, ISubtitleRaster& raster, BlockPair& blocks) {
    const int wrapWidth = wrapWidthFor(frameW, m);
    const int textRoom = stackMaxHeight(frameW, frameH, m) - 2 * m.padY;
    blocks.main =
        layOutBlock(*texts.main, sizes.main, wrapWidth, m.lineGap, textRoom, raster, blocks.pool);
    // The next block shows only below the whole current one.
    const int nextRoom = blocks.main.lines.empty()
                             ? textRoom
                             : textRoom - (blocks.main.textH + 2 * m.padY + m.blockGap);
    blocks.next =
        layOutBlock(*texts.next, sizes.next, wrapWidth, m.lineGap, nextRoom, raster, blocks.pool);
}

// The blocks stacked and cut to what the cap, and the frame above its
// margin, take, so that a showing cue is never left out: the next block goes
// first, then the last lines of the block that stays.
Stack stackWithinCap(Block& mainBlock, Block& nextBlock, int frameW, int frameH,
                     const SubtitleBoxMetrics& m) {
    // With the lines never drawn counted in, for the log's wanted size.
    auto measure = [&](bool withLeftOut = false) {
        return subtitleStackMetrics(!mainBlock.lines.empty(), !nextBlock.lines.empty(),
                                    std::max(mainBlock.textW, nextBlock.textW),
                                    mainBlock.textH + (withLeftOut ? mainBlock.leftOutH : 0),
                                    nextBlock.textW,
                                    nextBlock.textH + (withLeftOut ? nextBlock.leftOutH : 0), m);
    };
    Stack st;
    st.s = measure();
    if (st.s.totalW < 1 || st.s.totalH < 1) {
        st.empty = true;
        return st;
    }
    st.capW = subtitleOverlayCap(frameW, frameH).width;
    st.maxH = stackMaxHeight(frameW, frameH, m);
    const SubtitleStackMetrics wanted = measure(true);
    st.wantedW = wanted.totalW;
    st.wantedH = wanted.totalH;
    // Lines never drawn are never shown.
    st.dropped = mainBlock.leftOut + nextBlock.leftOut;
    st.droppedMore = mainBlock.leftOutMore || nextBlock.leftOutMore;
    if ((st.s.totalW > st.capW || st.s.totalH > st.maxH) && st.s.hasMain && st.s.hasNext) {
        st.dropped += static_cast<int>(nextBlock.lines.size());
        nextBlock = Block{};
        st.s = measure();
    }
    if (st.s.totalH > st.maxH) {
        st.dropped += keepFirstLinesThatFit(st.s.hasMain ? mainBlock : nextBlock,
                                            st.maxH - 2 * m.padY, m.lineGap);
        st.s = measure();
    }
    st.fits = (st.s.hasMain || st.s.hasNext) && st.s.totalW <= st.capW && st.s.totalH <= st.maxH;
    return st;
}

void logCut(const Stack& st) {
    const unsigned long long n = g_skipped.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n != 1 && n != 2) return;
    if (st.fits) {
        capLog("[selfdraw] не влезает: %dx%d при капе %dx%d — рисуем без %d строк", st.wantedW,
               st.wantedH, st.capW, st.maxH, st.dropped);
    } else {
        capLog("[selfdraw] не влезает: %dx%d при капе %dx%d — не рисуем", st.wantedW, st.wantedH,
               st.capW, st.maxH);
    }
}

// Boxes, then the letters laid over them.
void paintOverlay(std::vector<std::uint8_t>& out, const SubtitleStackMetrics& s,
                  const Block& mainBlock, const Block& nextBlock, bool backdrop,
                  const SubtitleBoxMetrics& m, const LetterWords& words,
                  std::vector<PlacedLine>& placed, std::vector<std::uint32_t>& backdropRow) {
    const std::size_t bytes =
        static_cast<std::size_t>(s.totalW) * static_cast<std::size_t>(s.totalH) * 4;
    const int mainX = (s.totalW - s.mainW) / 2;
    const int nextX = (s.totalW - s.nextW) / 2;
    const int nextY = s.mainH + s.gap;
    placed.clear();
    if (s.hasMain) placeLines(mainBlock, mainX, 0, s.mainW, m, placed);
    if (s.hasNext) placeLines(nextBlock, nextX, nextY, s.nextW, m, placed);
    const BoxRect boxes[2] = {{s.hasMain, mainX, 0, s.mainW, s.mainH},
                              {s.hasNext, nextX, nextY, s.nextW, s.nextH}};
    const int r = m.cornerRadius;
    const bool rowRuns = !backdrop || ((!s.hasMain || roundedBoxIsSymmetric(s.mainW, s.mainH, r)) &&
                                       (!s.hasNext || roundedBoxIsSymmetric(s.nextW, s.nextH, r)));
    out.resize(bytes);
    if (rowRuns) {
        paintRows(out, s.totalW, s.totalH, boxes, backdrop, r, placed, words, backdropRow);
        return;
    }
    std::fill(out.begin(), out.end(), 0);
    if (s.hasMain) paintBox(out, s.totalW, mainX, 0, s.mainW, s.mainH, m);
    if (s.hasNext) paintBox(out, s.totalW, nextX, nextY, s.nextW, s.nextH, m);
    drawLinesOverPaint(out, s.totalW, s.totalH, placed, words);
}

// The painted stack's size and its place in the frame; no size when it would
// lie outside the frame.
bool placeImage(int frameW, int frameH, const SubtitleStackMetrics& s, const SubtitleBoxMetrics& m,
                PlacedSubtitleImage& image) {
    image.width = s.totalW;
    image.height = s.totalH;
    const bool fits =
        placeSubtitleOverlay(frameW, frameH, s.totalW, s.totalH, m.bottomMargin, image.x, image.y);
    if (!fits) image.width = image.height = 0;
    return fits;
}

SubtitleOverlayRequest requestOf(double t, int mainPx, int nextPx, bool showNext, bool freezeNext,
                                 bool countdown, bool backdrop, int frameW, int frameH) {
    SubtitleOverlayRequest request;
    request.t = t;
    request.mainPx = mainPx;
    request.nextPx = nextPx;
    request.switches = {showNext, freezeNext, countdown, backdrop};
    request.frameW = frameW;
    request.frameH = frameH;
    return request;
}

bool answerPositionally(bool drawn, const PlacedSubtitleImage& image, int& outW, int& outH,
                        int& outX, int& outY) {
    outW = image.width;
    outH = image.height;
    outX = image.x;
    outY = image.y;
    return drawn;
}

}  // namespace

struct SubtitleSelfDraw::Impl {
    SubtitleFileCache cache;
    std::unique_ptr<ISubtitleRaster> raster;
    std::string lastError;
    std::unique_ptr<LetterWords> words;  // for the backdrop alpha it was made for
    std::vector<PlacedLine> placed;      // reused scratch
    std::vector<std::uint32_t> backdropRow;
    LinePool pool;

    const LetterWords& lettersOver(int backdropAlpha) {
        if (!words || (words->backdrop >> 24) != static_cast<std::uint32_t>(backdropAlpha))
            words = std::make_unique<LetterWords>(backdropAlpha);
        return *words;
    }

    // What an overlay is made from; the texts are the caller's, not copied
    // (a cue may be megabytes long).
    struct Inputs {
        const std::string& mainText;
        const std::string& nextText;
        int mainSize, nextSize, frameW, frameH;
        bool backdrop;
        const std::uint8_t* out;
        std::size_t outSize;
    };
    // What the last overlay was made from, and what it answered.
    struct Key {
        std::string mainText, nextText;
        int mainSize = 0, nextSize = 0, frameW = 0, frameH = 0;
        bool backdrop = false;
        const std::uint8_t* out = nullptr;
        std::size_t outSize = 0;
        bool matches(const Inputs& o) const {
            return mainSize == o.mainSize && nextSize == o.nextSize && frameW == o.frameW &&
                   frameH == o.frameH && backdrop == o.backdrop && out == o.out &&
                   outSize == o.outSize && mainText == o.mainText && nextText == o.nextText;
        }
        void assign(const Inputs& o) {
            mainText = o.mainText;
            nextText = o.nextText;
            mainSize = o.mainSize;
            nextSize = o.nextSize;
            frameW = o.frameW;
            frameH = o.frameH;
            backdrop = o.backdrop;
            out = o.out;
            outSize = o.outSize;
        }
    };
    // Lines the last build left out, and whether more went than that counts.
    struct Dropped {
        int lines = 0;
        bool more = false;
    };

    // The builder's memory of its last overlays: the last one made, answered
    // again while nothing it was made from changes, and the last one refused
    // for its size.
    struct Reuse {
        bool lastValid = false;
        Key lastKey;
        // The inputs of the last overlay refused for its size (no output
        // vector): refused again at once, without wrapping a wall of text
        // every frame.
        bool refusedValid = false;
        Key refusedKey;
        bool lastResult = false;
        int lastW = 0, lastH = 0, lastX = 0, lastY = 0;
        Dropped lastDropped;

        bool refusedBefore(const Inputs& in) const {
            return refusedValid && refusedKey.matches(in);
        }
        void refuse(const Inputs& in) {
            refusedKey.assign(in);
            refusedValid = true;
        }
        void forgetLast() { lastValid = false; }

        // The last overlay's answer again, when nothing it was made from
        // changed (the output vector included: the caller may have swapped it).
        bool answerUnchanged(const Inputs& in, PlacedSubtitleImage& image, Dropped& cut) {
            Inputs unchanged = in;
            unchanged.out = image.pixels.data();
            unchanged.outSize = image.pixels.size();
            if (!lastValid || !lastKey.matches(unchanged)) return false;
            cut = lastDropped;
            image.width = lastW;
            image.height = lastH;
            image.x = lastX;
            image.y = lastY;
            return true;
        }

        void rememberMade(const Inputs& in, const PlacedSubtitleImage& image, bool result,
                          Dropped cut) {
            Inputs made = in;
            made.out = image.pixels.data();
            made.outSize = image.pixels.size();
            lastKey.assign(made);
            lastResult = result;
            lastW = image.width;
            lastH = image.height;
            lastX = image.x;
            lastY = image.y;
            lastDropped = cut;
            lastValid = true;
        }
    };
    Reuse reuse;
    Dropped dropped;  // by the last build
    std::uint64_t painted = 0;
};

void SubtitleSelfDraw::setReuseUnchanged(bool reuse) {
    reuseUnchanged_ = reuse;
    if (impl_) impl_->reuse.forgetLast();
}

SubtitleSelfDraw::SubtitleSelfDraw() = default;
SubtitleSelfDraw::SubtitleSelfDraw(std::unique_ptr<ISubtitleRaster> raster)
    : injectedRaster_(std::move(raster)), rasterInjected_(injectedRaster_ != nullptr) {}
SubtitleSelfDraw::~SubtitleSelfDraw() = default;

bool SubtitleSelfDraw::ensureState() {
    if (!impl_) impl_ = std::make_unique<Impl>();
    if (!impl_->raster) {
        impl_->raster = injectedRaster_ ? std::move(injectedRaster_) : createPlatformRaster();
        if (!impl_->raster) {
            impl_->lastError = "no platform raster";
            return false;
        }
    }
    return true;
}

std::unique_ptr<ISubtitleRaster> SubtitleSelfDraw::makeReadyRaster(const std::vector<int>& sizes) {
    try {
        std::unique_ptr<ISubtitleRaster> raster = createPlatformRaster();
        if (!raster) return nullptr;
        // Every letter of both scripts, the digits and the usual marks: the
        // faces and glyphs a first cue needs are then loaded and drawn.
        static const char* const kSamples[] = {
            "ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz",
            "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ абвгдеёжзийклмнопрстуфхцчшщъыьэюя",
            "0123456789 .,:;!?-–—…'\"«»()[]",
        };
        TextCoverage line;
        for (const int px : sizes) {
            if (px < 1) continue;
            for (const char* sample : kSamples)
                raster->rasterizeCoverage(sample, std::min(px, kMaxFontPx), line);
        }
        return raster;
    } catch (...) {
        return nullptr;
    }
}

bool SubtitleSelfDraw::adoptRaster(std::unique_ptr<ISubtitleRaster> raster) {
    try {
        if (!raster) return false;
        if (!impl_) impl_ = std::make_unique<Impl>();
        if (impl_->raster) return false;
        impl_->raster = std::move(raster);
        return true;
    } catch (...) {
        return false;
    }
}

bool SubtitleSelfDraw::hasRaster() const {
    return impl_ && impl_->raster;
}

void SubtitleSelfDraw::release() {
    // A raster handed to the constructor is the one to draw with again.
    if (rasterInjected_ && impl_ && impl_->raster) injectedRaster_ = std::move(impl_->raster);
    impl_.reset();
}

bool SubtitleSelfDraw::build(const std::string& path, double t, int mainPx, int nextPx,
                             bool showNext, bool freezeNext, bool countdown, bool backdrop,
                             int frameW, int frameH, std::vector<std::uint8_t>& out, int& outW,
                             int& outH, int& outX, int& outY) {
    PlacedSubtitleImage image(out);
    const bool drawn = build(
        path,
        requestOf(t, mainPx, nextPx, showNext, freezeNext, countdown, backdrop, frameW, frameH),
        image);
    return answerPositionally(drawn, image, outW, outH, outX, outY);
}

bool SubtitleSelfDraw::buildFromCues(const std::vector<SubtitleCue>& cues, double t, int mainPx,
                                     int nextPx, bool showNext, bool freezeNext, bool countdown,
                                     bool backdrop, int frameW, int frameH,
                                     std::vector<std::uint8_t>& out, int& outW, int& outH,
                                     int& outX, int& outY) {
    PlacedSubtitleImage image(out);
    const bool drawn = buildFrom(
        cues, nullptr,
        requestOf(t, mainPx, nextPx, showNext, freezeNext, countdown, backdrop, frameW, frameH),
        image);
    return answerPositionally(drawn, image, outW, outH, outX, outY);
}

bool SubtitleSelfDraw::buildFromCues(const std::vector<SubtitleCue>& cues,
                                     const CueSpanIndex& spans, double t, int mainPx, int nextPx,
                                     bool showNext, bool freezeNext, bool countdown, bool backdrop,
                                     int frameW, int frameH, std::vector<std::uint8_t>& out,
                                     int& outW, int& outH, int& outX, int& outY) {
    PlacedSubtitleImage image(out);
    const bool drawn = buildFrom(
        cues, &spans,
        requestOf(t, mainPx, nextPx, showNext, freezeNext, countdown, backdrop, frameW, frameH),
        image);
    return answerPositionally(drawn, image, outW, outH, outX, outY);
}

bool SubtitleSelfDraw::build(const std::string& path, const SubtitleOverlayRequest& request,
                             PlacedSubtitleImage& image) {
    image.width = image.height = image.x = image.y = 0;
    try {
        if (!ensureState()) return false;
        if (!(request.t >= 0.0) || request.frameH < 1 || request.frameW < 1 || path.empty())
            return false;
        const std::vector<SubtitleCue>* cues = impl_->cache.cuesFor(path, nowMs(), kCacheMaxAgeMs);
        impl_->lastError = impl_->cache.lastError();
        if (cues == nullptr || cues->empty()) return false;
        return buildFrom(*cues, &impl_->cache.spans(), request, image);
    } catch (...) {
        image.width = image.height = 0;
        return false;
    }
}

bool SubtitleSelfDraw::buildFromCues(const std::vector<SubtitleCue>& cues,
                                     const SubtitleOverlayRequest& request,
                                     PlacedSubtitleImage& image) {
    return buildFrom(cues, nullptr, request, image);
}

bool SubtitleSelfDraw::buildFromCues(const std::vector<SubtitleCue>& cues,
                                     const CueSpanIndex& spans,
                                     const SubtitleOverlayRequest& request,
                                     PlacedSubtitleImage& image) {
    return buildFrom(cues, &spans, request, image);
}

// Pick the texts, lay out their blocks, stack them within the cap, paint,
// place; a build with nothing changed answers the last overlay instead.
bool SubtitleSelfDraw::buildFrom(const std::vector<SubtitleCue>& cues, const CueSpanIndex* spans,
                                 const SubtitleOverlayRequest& request,
                                 PlacedSubtitleImage& image) {
    image.width = image.height = image.x = image.y = 0;
    try {
        const int frameW = request.frameW;
        const int frameH = request.frameH;
        // Nothing to draw makes no raster (it would be made on the video thread).
        if (!(request.t >= 0.0) || frameH < 1 || frameW < 1 || cues.empty()) {
            if (impl_) impl_->dropped = {};
            return false;
        }
        if (!ensureState()) return false;
        impl_->dropped = {};

        PickedTexts texts;
        pickTexts(cues, spans, request.t, request.switches, texts);
        if (texts.main->empty() && texts.next->empty()) return false;

        const TextSizes sizes = textSizesFor(request);
        const SubtitleBoxMetrics m = subtitleBoxMetrics(frameH);
        const bool backdrop = request.switches.backdrop;
        const Impl::Inputs inputs{*texts.main, *texts.next, sizes.main, sizes.next, frameW,
                                  frameH,      backdrop,    nullptr,    0};
        Impl::Reuse& reuse = impl_->reuse;
        if (reuse.refusedBefore(inputs)) return false;
        if (reuseUnchanged_) {
            if (reuse.answerUnchanged(inputs, image, impl_->dropped)) return reuse.lastResult;
            reuse.forgetLast();
        }

        BlockPair blocks(impl_->pool);
        layOutBlocks(texts, sizes, frameW, frameH, m, *impl_->raster, blocks);
        if (blocks.main.lines.empty() && blocks.next.lines.empty()) return false;
        const Stack stack = stackWithinCap(blocks.main, blocks.next, frameW, frameH, m);
        if (stack.empty) return false;
        if (stack.dropped > 0 || !stack.fits) logCut(stack);
        if (!stack.fits) {
            reuse.refuse(inputs);
            return false;
        }
        impl_->dropped = {stack.dropped, stack.droppedMore};

        paintOverlay(image.pixels, stack.s, blocks.main, blocks.next, backdrop, m,
                     impl_->lettersOver(m.backdropAlpha), impl_->placed, impl_->backdropRow);
        ++impl_->painted;

        const bool placed = placeImage(frameW, frameH, stack.s, m, image);
        if (reuseUnchanged_) reuse.rememberMade(inputs, image, placed, impl_->dropped);
        return placed;
    } catch (...) {
        image.width = image.height = 0;
        return false;
    }
}

std::uint64_t SubtitleSelfDraw::reloads() const {
    return impl_ ? impl_->cache.reloads() : 0;
}

int SubtitleSelfDraw::droppedLines() const {
    return impl_ ? impl_->dropped.lines : 0;
}

bool SubtitleSelfDraw::moreLinesDropped() const {
    return impl_ && impl_->dropped.more;
}

std::uint64_t SubtitleSelfDraw::overlaysPainted() const {
    return impl_ ? impl_->painted : 0;
}

const std::string& SubtitleSelfDraw::lastError() const {
    static const std::string kEmpty;
    return impl_ ? impl_->lastError : kEmpty;
}
