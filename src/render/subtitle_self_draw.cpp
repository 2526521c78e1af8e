#include "render/subtitle_self_draw.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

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
Block layOutBlock(const std::string& text, const std::vector<StyleSpan>& spans, int fontPx,
                  int wrapWidth, int lineGap, int maxTextH, ISubtitleRaster& raster,
                  LinePool& pool) {
    Block block;
    if (text.empty()) return block;
    std::size_t found = 0;
    bool textLeft = false;
    const auto wrapped =
        wrapStyledSubtitleLines(firstStyledSubtitleLines(text, spans, kMaxBlockLines, found),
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
        const StyledSubtitleLine& line = wrapped[i];
        const bool drawn =
            line.spans.empty()
                ? raster.rasterizeCoverage(line.text, fontPx, coverage)
                : raster.rasterizeStyledCoverage(line.text, line.spans, fontPx, coverage);
        if (!drawn || !coverage.usable()) continue;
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

// Lines centred in their box, or at its left or right padding for a box
// anchored at that side (`column` 0, 1, 2).
void placeLines(const Block& block, int x, int y, int w, int column, const SubtitleBoxMetrics& m,
                std::vector<PlacedLine>& placed) {
    int cursor = y + m.padY;
    for (const TextCoverage& line : block.lines) {
        const int room = w - (line.width + 2 * m.padX);
        const int shift = column == 0 ? 0 : column == 1 ? room / 2 : room;
        placed.push_back({&line, x + m.padX + shift, cursor});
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
void paintRows(std::vector<std::uint8_t>& out, int totalW, int totalH,
               const std::vector<BoxRect>& boxes, bool backdrop, int r,
               const std::vector<PlacedLine>& placed, const LetterWords& words,
               std::vector<std::uint32_t>& backdropRow) {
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
    return {std::max(frameW, kMinOverlayCapWidth),
            static_cast<int>(std::max<long long>(twoThirds, kMinOverlayCapHeight))};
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

// More cues on at once than this show only the latest of them: the stacks
// stay within the frame, and the lookup's list its reserved size.
constexpr std::size_t kMaxCuesShown = 16;
constexpr std::size_t kMaxBlocks = kMaxCuesShown + 1;  // and the next cue's

// What an overlay shows at t: the cues on (the latest kMaxCuesShown, in start
// order), and the next cue's text (after its countdown, when asked), maybe
// empty. Points into the cues, so it lives no longer than they do. The
// caller's list and text are reused, so a frame allocates nothing for them.
struct PickedTexts {
    PickedTexts(std::vector<const SubtitleCue*>& list, std::string& prefixed)
        : showing(list), prefixedNext(prefixed) {}
    PickedTexts(const PickedTexts&) = delete;
    PickedTexts& operator=(const PickedTexts&) = delete;

    std::vector<const SubtitleCue*>& showing;
    const std::string* next = nullptr;
    std::string& prefixedNext;  // the next text after its countdown
};

void pickTexts(const std::vector<SubtitleCue>& cues, const CueSpanIndex* spans, double t,
               const SubtitleOverlaySwitches& switches, PickedTexts& picked) {
    static const std::string kNoText;
    std::vector<const SubtitleCue*>& showing = picked.showing;
    // Only the latest kMaxCuesShown are listed: the list never outgrows its
    // reserved room, however many cues overlap.
    if (spans)
        cuesShowingAt(cues, *spans, t, showing, kMaxCuesShown);
    else
        cuesShowingAt(cues, t, showing, kMaxCuesShown);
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
    std::string& prefixed = picked.prefixedNext;
    prefixed.assign(1, '[');
    prefixed.append(c).append("] ").append(next.cue->text);
    picked.next = &prefixed;
}

// The first moment after t at which pickTexts may answer otherwise: the next
// start, the end of a cue on, the countdown's next whole second.
double nextChangeAfter(const std::vector<SubtitleCue>& cues, const CueSpanIndex& spans, double t,
                       const SubtitleOverlaySwitches& switches,
                       const std::vector<const SubtitleCue*>& showing) {
    double change = std::numeric_limits<double>::infinity();
    const auto later =
        std::upper_bound(cues.begin(), cues.end(), t,
                         [](double at, const SubtitleCue& cue) { return at < cue.start; });
    if (later != cues.end()) change = later->start;
    for (const SubtitleCue* cue : showing)
        if (cue->end > t) change = std::min(change, cue->end);
    if (switches.showNext && switches.countdown) {
        const NextCueInfo next = pickNextCueInfo(cues, spans, t, switches.freezeNext);
        if (next.cue != nullptr && next.secondsUntil > 0.0 && next.secondsUntil <= 1000000.0) {
            // The text shows the whole seconds rounded up, at most 9999.
            const double whole = std::min(std::ceil(next.secondsUntil), 9999.0);
            change = std::min(change, t + next.secondsUntil - (whole - 1.0));
        }
    }
    return change;
}

bool hasTextToShow(const PickedTexts& texts) {
    if (!texts.next->empty()) return true;
    for (const SubtitleCue* cue : texts.showing)
        if (!cue->text.empty()) return true;
    return false;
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

// A block with where it goes: the cue's placement, or none for the next
// cue's block (bottom centre, under the cues there).
struct PlacedBlock {
    Block block;
    const CuePlacement* placement = nullptr;
};

// The overlay's blocks, in start order and the next cue's last; their lines
// go back to the pool when it is done.
struct BlockSet {
    BlockSet(LinePool& linePool, std::vector<PlacedBlock>& list) : pool(linePool), blocks(list) {
        blocks.clear();
    }
    ~BlockSet() {
        for (PlacedBlock& b : blocks) pool.giveBack(b.block);
        blocks.clear();
    }
    BlockSet(const BlockSet&) = delete;
    BlockSet& operator=(const BlockSet&) = delete;

    LinePool& pool;
    std::vector<PlacedBlock>& blocks;
};

// The anchor a block stacks at; an explicit point stacks with nothing.
int anchorOf(const PlacedBlock& b) {
    if (b.placement == nullptr) return 2;
    const int anchor = b.placement->anchor;
    return anchor >= 1 && anchor <= 9 ? anchor : 2;
}

bool hasPoint(const PlacedBlock& b) {
    if (b.placement == nullptr || !b.placement->hasPos) return false;
    const CuePlacement& p = *b.placement;
    return std::isfinite(p.posX) && std::isfinite(p.posY) && std::isfinite(p.playResX) &&
           std::isfinite(p.playResY) && p.playResX > 0.0 && p.playResY > 0.0;
}

bool inBottomCentreStack(const PlacedBlock& b) {
    return anchorOf(b) == 2 && !hasPoint(b);
}

// The stack's height may take no more than the cap's, nor the frame's above
// its bottom margin.
int stackMaxHeight(int frameW, int frameH, const SubtitleBoxMetrics& m) {
    return std::min(subtitleOverlayCap(frameW, frameH).height, frameH - m.bottomMargin);
}

// Split, wrap and rasterise each block within the room a stack has; the
// next block only below the cues of its stack.
void layOutBlocks(const PickedTexts& texts, TextSizes sizes, int frameW, int frameH,
                  const SubtitleBoxMetrics& m, ISubtitleRaster& raster, BlockSet& set) {
    const int wrapWidth = wrapWidthFor(frameW, m);
    const int textRoom = stackMaxHeight(frameW, frameH, m) - 2 * m.padY;
    int nextRoom = textRoom;
    for (const SubtitleCue* cue : texts.showing) {
        set.blocks.push_back({layOutBlock(cue->text, cue->styles, sizes.main, wrapWidth, m.lineGap,
                                          textRoom, raster, set.pool),
                              &cue->placement});
        const PlacedBlock& b = set.blocks.back();
        if (!b.block.lines.empty() && inBottomCentreStack(b))
            nextRoom -= b.block.textH + 2 * m.padY + m.blockGap;
    }
    static const std::vector<StyleSpan> kPlain;
    set.blocks.push_back({layOutBlock(*texts.next, kPlain, sizes.next, wrapWidth, m.lineGap,
                                      nextRoom, raster, set.pool),
                          nullptr});
}

// Blocks drawn at one place, top to bottom, and the place: an anchor of the
// frame, or the anchor point of the box's own.
struct Group {
    int anchor = 2;
    bool hasPoint = false;
    long long pointX = 0, pointY = 0;
    std::size_t members[kMaxBlocks] = {};  // indices of the blocks
    std::size_t count = 0;
    // Filled by the stacking and the placing.
    int w = 0, h = 0;
    int x = 0, y = 0;
    bool shown = false;
};

// Where a point of the script lands in the frame, kept to a range no sum
// overflows.
long long scaledCoordinate(double pos, int frameSide, double playRes) {
    const double v = std::round(pos * frameSide / playRes);
    return static_cast<long long>(std::min(std::max(v, -1e9), 1e9));
}

// Each block with lines joins the group of its anchor, or one of its own
// at an explicit point; groups in the order their first block comes.
std::size_t groupBlocks(const std::vector<PlacedBlock>& blocks, int frameW, int frameH,
                        Group (&groups)[kMaxBlocks]) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < blocks.size() && i < kMaxBlocks; ++i) {
        const PlacedBlock& b = blocks[i];
        if (b.block.lines.empty()) continue;
        const bool point = hasPoint(b);
        const int anchor = anchorOf(b);
        std::size_t g = 0;
        while (g < n && (point || groups[g].hasPoint || groups[g].anchor != anchor)) ++g;
        if (g == n) {
            groups[n] = Group{};
            groups[n].anchor = anchor;
            groups[n].hasPoint = point;
            if (point) {
                groups[n].pointX =
                    scaledCoordinate(b.placement->posX, frameW, b.placement->playResX);
                groups[n].pointY =
                    scaledCoordinate(b.placement->posY, frameH, b.placement->playResY);
            }
            ++n;
        }
        groups[g].members[groups[g].count++] = i;
    }
    return n;
}

// A member's box width: the box right above the next cue's block is as wide
// as the wider of the two.
int boxWidth(const Group& g, std::size_t k, const std::vector<PlacedBlock>& blocks,
             const SubtitleBoxMetrics& m) {
    int textW = blocks[g.members[k]].block.textW;
    if (k + 1 < g.count && blocks[g.members[k + 1]].placement == nullptr)
        textW = std::max(textW, blocks[g.members[k + 1]].block.textW);
    return textW + 2 * m.padX;
}

// The group's size; with the lines never drawn counted in, for the log's
// wanted size.
void measureGroup(const Group& g, const std::vector<PlacedBlock>& blocks,
                  const SubtitleBoxMetrics& m, bool withLeftOut, int& w, int& h) {
    w = h = 0;
    for (std::size_t k = 0; k < g.count; ++k) {
        const Block& b = blocks[g.members[k]].block;
        w = std::max(w, boxWidth(g, k, blocks, m));
        h += b.textH + (withLeftOut ? b.leftOutH : 0) + 2 * m.padY + (k > 0 ? m.blockGap : 0);
    }
}

struct Stack {
    bool fits = false;
    int dropped = 0;               // lines cut to fit
    bool droppedMore = false;      // and more than counted
    int wantedW = 0, wantedH = 0;  // before the cut
    int capW = 0, maxH = 0;
};

void dropMember(Group& g, std::size_t k) {
    for (std::size_t j = k + 1; j < g.count; ++j) g.members[j - 1] = g.members[j];
    --g.count;
}

// The group cut to what the cap, and the frame above its margin, take, so
// that a showing cue is never left out: the next block goes first, then the
// earliest cues, then the last lines of the block that stays.
Stack stackWithinCap(Group& g, std::vector<PlacedBlock>& blocks, int frameW, int frameH,
                     const SubtitleBoxMetrics& m) {
    Stack st;
    st.capW = subtitleOverlayCap(frameW, frameH).width;
    st.maxH = stackMaxHeight(frameW, frameH, m);
    measureGroup(g, blocks, m, true, st.wantedW, st.wantedH);
    // Lines never drawn are never shown.
    for (std::size_t k = 0; k < g.count; ++k) {
        st.dropped += blocks[g.members[k]].block.leftOut;
        st.droppedMore = st.droppedMore || blocks[g.members[k]].block.leftOutMore;
    }
    measureGroup(g, blocks, m, false, g.w, g.h);
    const auto lastIsNext = [&] { return blocks[g.members[g.count - 1]].placement == nullptr; };
    if ((g.w > st.capW || g.h > st.maxH) && g.count > 1 && lastIsNext()) {
        st.dropped += static_cast<int>(blocks[g.members[g.count - 1]].block.lines.size());
        dropMember(g, g.count - 1);
        measureGroup(g, blocks, m, false, g.w, g.h);
    }
    while (g.h > st.maxH && g.count > 1) {
        st.dropped += static_cast<int>(blocks[g.members[0]].block.lines.size());
        dropMember(g, 0);
        measureGroup(g, blocks, m, false, g.w, g.h);
    }
    if (g.h > st.maxH) {
        Block& first = blocks[g.members[0]].block;
        st.dropped += keepFirstLinesThatFit(first, st.maxH - 2 * m.padY, m.lineGap);
        if (first.lines.empty()) dropMember(g, 0);
        measureGroup(g, blocks, m, false, g.w, g.h);
    }
    st.fits = g.count > 0 && g.w <= st.capW && g.h <= st.maxH;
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

// A box edge at `at` kept so the box's `size` lies inside `side`.
long long keptInside(long long at, int size, int side) {
    return std::min<long long>(std::max<long long>(at, 0), side - size);
}

// Where the group's top-left lands: the bottom centre as it always did;
// other anchors the bottom margin from their edges, or centred; an explicit
// point is the box's anchor point, the box kept inside the frame. False when
// it does not fit the frame.
bool placeGroup(Group& g, int frameW, int frameH, const SubtitleBoxMetrics& m) {
    const int column = (g.anchor - 1) % 3;  // left, centre, right
    const int row = (g.anchor - 1) / 3;     // bottom, middle, top
    if (g.anchor == 2 && !g.hasPoint)
        return placeSubtitleOverlay(frameW, frameH, g.w, g.h, m.bottomMargin, g.x, g.y);
    if (g.w > frameW || g.h > frameH) return false;
    if (g.hasPoint) {
        const long long x = g.pointX - (column == 0 ? 0 : column == 1 ? g.w / 2 : g.w);
        const long long y = g.pointY - (row == 2 ? 0 : row == 1 ? g.h / 2 : g.h);
        g.x = static_cast<int>(keptInside(x, g.w, frameW));
        g.y = static_cast<int>(keptInside(y, g.h, frameH));
        return true;
    }
    const int margin = m.bottomMargin;
    const long long x = column == 0   ? margin
                        : column == 1 ? (frameW - g.w) / 2
                                      : frameW - margin - g.w;
    const long long y = row == 2 ? margin : row == 1 ? (frameH - g.h) / 2 : frameH - margin - g.h;
    g.x = static_cast<int>(keptInside(x, g.w, frameW));
    g.y = static_cast<int>(keptInside(y, g.h, frameH));
    return true;
}

// What stacking and placing the groups came to.
struct Placing {
    bool anyShown = false;
    bool anyFits = false;          // within the cap, shown or not
    int missedX = 0, missedY = 0;  // where the first that fits but not the frame would go
    int dropped = 0;
    bool droppedMore = false;
};

// Stacks every group within the cap and places it; those that cannot be
// shown are left out.
Placing stackAndPlace(Group (&groups)[kMaxBlocks], std::size_t n, std::vector<PlacedBlock>& blocks,
                      int frameW, int frameH, const SubtitleBoxMetrics& m) {
    Placing p;
    for (std::size_t i = 0; i < n; ++i) {
        Group& g = groups[i];
        const Stack st = stackWithinCap(g, blocks, frameW, frameH, m);
        if (st.dropped > 0 || !st.fits) logCut(st);
        if (!st.fits) continue;
        g.shown = placeGroup(g, frameW, frameH, m);
        if (!g.shown && !p.anyFits) {
            p.missedX = g.x;
            p.missedY = g.y;
        }
        p.anyFits = true;
        if (!g.shown) continue;
        p.dropped += st.dropped;
        p.droppedMore = p.droppedMore || st.droppedMore;
        p.anyShown = true;
    }
    return p;
}

// Where each box and line lands in an image that is the groups' union, its
// top-left at the frame's (x0, y0).
void layOutBoxes(const Group (&groups)[kMaxBlocks], std::size_t n,
                 const std::vector<PlacedBlock>& blocks, int x0, int y0,
                 const SubtitleBoxMetrics& m, std::vector<BoxRect>& boxes,
                 std::vector<PlacedLine>& placed) {
    boxes.clear();
    placed.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const Group& g = groups[i];
        if (!g.shown) continue;
        const int column = (g.anchor - 1) % 3;
        int y = g.y - y0;
        for (std::size_t k = 0; k < g.count; ++k) {
            const Block& b = blocks[g.members[k]].block;
            const int w = boxWidth(g, k, blocks, m);
            const int h = b.textH + 2 * m.padY;
            const int x = g.x - x0 + (column == 0 ? 0 : column == 1 ? (g.w - w) / 2 : g.w - w);
            boxes.push_back({true, x, y, w, h});
            placeLines(b, x, y, w, column, m, placed);
            y += h + m.blockGap;
        }
    }
}

// Whether no two boxes share a row: each row then holds one box's run and
// one line at most, and is painted in a single pass. Sorts both by row.
bool rowsApart(std::vector<BoxRect>& boxes, std::vector<PlacedLine>& placed) {
    std::sort(boxes.begin(), boxes.end(),
              [](const BoxRect& a, const BoxRect& b) { return a.y < b.y; });
    std::sort(placed.begin(), placed.end(),
              [](const PlacedLine& a, const PlacedLine& b) { return a.top < b.top; });
    for (std::size_t i = 1; i < boxes.size(); ++i)
        if (boxes[i].y < boxes[i - 1].y + boxes[i - 1].h) return false;
    return true;
}

// Boxes, then the letters laid over them.
void paintOverlay(std::vector<std::uint8_t>& out, int totalW, int totalH,
                  std::vector<BoxRect>& boxes, bool backdrop, const SubtitleBoxMetrics& m,
                  const LetterWords& words, std::vector<PlacedLine>& placed,
                  std::vector<std::uint32_t>& backdropRow) {
    const std::size_t bytes =
        static_cast<std::size_t>(totalW) * static_cast<std::size_t>(totalH) * 4;
    const int r = m.cornerRadius;
    bool rowRuns = rowsApart(boxes, placed);
    for (const BoxRect& b : boxes)
        rowRuns = rowRuns && (!backdrop || roundedBoxIsSymmetric(b.w, b.h, r));
    out.resize(bytes);
    if (rowRuns) {
        paintRows(out, totalW, totalH, boxes, backdrop, r, placed, words, backdropRow);
        return;
    }
    std::fill(out.begin(), out.end(), 0);
    if (backdrop)
        for (const BoxRect& b : boxes) paintBox(out, totalW, b.x, b.y, b.w, b.h, m);
    drawLinesOverPaint(out, totalW, totalH, placed, words);
}

// The shown groups' union in the frame.
void unionOf(const Group (&groups)[kMaxBlocks], std::size_t n, PlacedSubtitleImage& image) {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool first = true;
    for (std::size_t i = 0; i < n; ++i) {
        const Group& g = groups[i];
        if (!g.shown) continue;
        x0 = first ? g.x : std::min(x0, g.x);
        y0 = first ? g.y : std::min(y0, g.y);
        x1 = first ? g.x + g.w : std::max(x1, g.x + g.w);
        y1 = first ? g.y + g.h : std::max(y1, g.y + g.h);
        first = false;
    }
    image.x = x0;
    image.y = y0;
    image.width = x1 - x0;
    image.height = y1 - y0;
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

// Not-a-number counts as equal to itself, so a broken point does not
// rebuild the overlay every frame.
bool sameNumber(double a, double b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

bool samePlacement(const CuePlacement& a, const CuePlacement& b) {
    return a.anchor == b.anchor && a.hasPos == b.hasPos && sameNumber(a.posX, b.posX) &&
           sameNumber(a.posY, b.posY) && sameNumber(a.playResX, b.playResX) &&
           sameNumber(a.playResY, b.playResY);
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
    // Reserved once, so a frame that finds the same cues on allocates nothing.
    std::vector<const SubtitleCue*> showing;
    std::string countdownText;
    std::vector<PlacedBlock> blocks;
    std::vector<BoxRect> boxes;

    Impl() {
        showing.reserve(kMaxCuesShown);
        blocks.reserve(kMaxBlocks);
        boxes.reserve(kMaxBlocks);
    }

    const LetterWords& lettersOver(int backdropAlpha) {
        if (!words || (words->backdrop >> 24) != static_cast<std::uint32_t>(backdropAlpha))
            words = std::make_unique<LetterWords>(backdropAlpha);
        return *words;
    }

    // What an overlay is made from; the cues are the caller's, not copied
    // (a cue may be megabytes long).
    struct Inputs {
        const std::vector<const SubtitleCue*>& showing;
        const std::string& nextText;
        int mainSize, nextSize, frameW, frameH;
        bool backdrop;
        const std::uint8_t* out;
        std::size_t outSize;
    };
    // A cue as far as its drawing goes.
    struct KeyCue {
        std::string text;
        std::vector<StyleSpan> styles;
        CuePlacement placement;
        bool matches(const SubtitleCue& cue) const {
            return samePlacement(placement, cue.placement) && styles == cue.styles &&
                   text == cue.text;
        }
    };
    // What the last overlay was made from, and what it answered.
    struct Key {
        std::vector<KeyCue> showing;
        std::string nextText;
        int mainSize = 0, nextSize = 0, frameW = 0, frameH = 0;
        bool backdrop = false;
        const std::uint8_t* out = nullptr;
        std::size_t outSize = 0;
        bool matches(const Inputs& o) const {
            return out == o.out && outSize == o.outSize && sameDrawing(o);
        }
        // The same picture, whatever vector it went into.
        bool sameDrawing(const Inputs& o) const {
            if (!(mainSize == o.mainSize && nextSize == o.nextSize && frameW == o.frameW &&
                  frameH == o.frameH && backdrop == o.backdrop &&
                  showing.size() == o.showing.size() && nextText == o.nextText))
                return false;
            for (std::size_t i = 0; i < showing.size(); ++i)
                if (!showing[i].matches(*o.showing[i])) return false;
            return true;
        }
        void assign(const Inputs& o) {
            showing.resize(o.showing.size());
            for (std::size_t i = 0; i < showing.size(); ++i) {
                showing[i].text = o.showing[i]->text;
                showing[i].styles = o.showing[i]->styles;
                showing[i].placement = o.showing[i]->placement;
            }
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
            rememberAnswer(image, result, cut);
        }
        // An overlay drawn ahead, answered with: its key is taken over
        // (swapped, so nothing is copied), the vector it is in now is named.
        void rememberAdopted(Key& key, const PlacedSubtitleImage& image, Dropped cut) {
            std::swap(lastKey, key);
            lastKey.out = image.pixels.data();
            lastKey.outSize = image.pixels.size();
            rememberAnswer(image, true, cut);
        }
        void rememberAnswer(const PlacedSubtitleImage& image, bool result, Dropped cut) {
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

struct SubtitlePreparedOverlay::State {
    SubtitleSelfDraw::Impl::Key key;
    std::vector<std::uint8_t> pixels;
    int width = 0, height = 0, x = 0, y = 0;
    SubtitleSelfDraw::Impl::Dropped dropped;
    bool drawn = false;
    double from = std::numeric_limits<double>::infinity();
};

SubtitlePreparedOverlay::SubtitlePreparedOverlay() = default;
SubtitlePreparedOverlay::~SubtitlePreparedOverlay() = default;

bool SubtitlePreparedOverlay::drawn() const {
    return state_ && state_->drawn;
}

double SubtitlePreparedOverlay::from() const {
    return state_ ? state_->from : std::numeric_limits<double>::infinity();
}

const std::uint8_t* SubtitlePreparedOverlay::pixels() const {
    return drawn() ? state_->pixels.data() : nullptr;
}

int SubtitlePreparedOverlay::width() const {
    return drawn() ? state_->width : 0;
}

int SubtitlePreparedOverlay::height() const {
    return drawn() ? state_->height : 0;
}

int SubtitlePreparedOverlay::x() const {
    return drawn() ? state_->x : 0;
}

int SubtitlePreparedOverlay::y() const {
    return drawn() ? state_->y : 0;
}

void SubtitlePreparedOverlay::reserve(std::size_t bytes) {
    if (!state_) state_ = std::make_unique<State>();
    if (state_->pixels.capacity() >= bytes) return;
    std::vector<std::uint8_t> room(bytes, 0);
    room.clear();
    state_->pixels.swap(room);
}

void SubtitlePreparedOverlay::forget() {
    if (!state_) return;
    state_->drawn = false;
    // Of no moment: whoever keeps answers for their moment lets it go.
    state_->from = -std::numeric_limits<double>::infinity();
}

void SubtitlePreparedOverlay::release() {
    state_.reset();
}

namespace {

// How far past its moment an overlay is drawn ahead: the moment itself may
// round to either side of a start, an end or a countdown's second.
constexpr double kAheadLeadSeconds = 1e-4;

}  // namespace

bool SubtitleSelfDraw::buildAhead(const std::vector<SubtitleCue>& cues, const CueSpanIndex& spans,
                                  const SubtitleOverlayRequest& request,
                                  SubtitlePreparedOverlay& into) {
    return drawPrepared(cues, spans, request, false, into);
}

bool SubtitleSelfDraw::buildPrepared(const std::vector<SubtitleCue>& cues,
                                     const CueSpanIndex& spans,
                                     const SubtitleOverlayRequest& request,
                                     SubtitlePreparedOverlay& into) {
    return drawPrepared(cues, spans, request, true, into);
}

bool SubtitleSelfDraw::drawPrepared(const std::vector<SubtitleCue>& cues, const CueSpanIndex& spans,
                                    const SubtitleOverlayRequest& request, bool atMoment,
                                    SubtitlePreparedOverlay& into) {
    try {
        if (!into.state_) into.state_ = std::make_unique<SubtitlePreparedOverlay::State>();
        SubtitlePreparedOverlay::State& made = *into.state_;
        made.drawn = false;
        made.from = std::numeric_limits<double>::infinity();
        if (!(request.t >= 0.0) || cues.empty() || !ensureState()) return false;
        SubtitleOverlayRequest then = request;
        if (atMoment) {
            made.from = request.t;
        } else {
            PickedTexts now(impl_->showing, impl_->countdownText);
            pickTexts(cues, &spans, request.t, request.switches, now);
            made.from = nextChangeAfter(cues, spans, request.t, request.switches, impl_->showing);
            if (!std::isfinite(made.from)) return false;
            then.t = made.from + kAheadLeadSeconds;
        }
        PlacedSubtitleImage image(made.pixels);
        if (!buildFrom(cues, &spans, then, image, &into)) return false;
        made.width = image.width;
        made.height = image.height;
        made.x = image.x;
        made.y = image.y;
        made.dropped = impl_->dropped;
        made.drawn = true;
        return true;
    } catch (...) {
        into.forget();
        return false;
    }
}

void SubtitleSelfDraw::offerPrepared(SubtitlePreparedOverlay* prepared) {
    offered_ = prepared;
}

bool SubtitleSelfDraw::tookPrepared() const {
    return tookPrepared_;
}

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
        // One at a time in the process: the instances' threads that make
        // rasters must not race the font library's first set-up.
        static std::mutex making;
        std::lock_guard<std::mutex> lock(making);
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
                                 const SubtitleOverlayRequest& request, PlacedSubtitleImage& image,
                                 SubtitlePreparedOverlay* madeAhead) {
    image.width = image.height = image.x = image.y = 0;
    tookPrepared_ = false;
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

        PickedTexts texts(impl_->showing, impl_->countdownText);
        pickTexts(cues, spans, request.t, request.switches, texts);
        if (!hasTextToShow(texts)) return false;

        const TextSizes sizes = textSizesFor(request);
        const SubtitleBoxMetrics m = subtitleBoxMetrics(frameH);
        const bool backdrop = request.switches.backdrop;
        const Impl::Inputs inputs{texts.showing, *texts.next, sizes.main, sizes.next, frameW,
                                  frameH,        backdrop,    nullptr,    0};
        Impl::Reuse& reuse = impl_->reuse;
        if (reuse.refusedBefore(inputs)) return false;
        if (reuseUnchanged_) {
            if (reuse.answerUnchanged(inputs, image, impl_->dropped)) return reuse.lastResult;
            reuse.forgetLast();
        }
        if (SubtitlePreparedOverlay::State* ahead = offered_ ? offered_->state_.get() : nullptr;
            ahead != nullptr && ahead->drawn && ahead->key.sameDrawing(inputs)) {
            image.pixels.swap(ahead->pixels);
            image.width = ahead->width;
            image.height = ahead->height;
            image.x = ahead->x;
            image.y = ahead->y;
            impl_->dropped = ahead->dropped;
            ++impl_->painted;
            if (reuseUnchanged_) reuse.rememberAdopted(ahead->key, image, impl_->dropped);
            ahead->drawn = false;
            tookPrepared_ = true;
            return true;
        }

        BlockSet set(impl_->pool, impl_->blocks);
        layOutBlocks(texts, sizes, frameW, frameH, m, *impl_->raster, set);
        Group groups[kMaxBlocks];
        const std::size_t n = groupBlocks(set.blocks, frameW, frameH, groups);
        if (n == 0) return false;
        const Placing placing = stackAndPlace(groups, n, set.blocks, frameW, frameH, m);
        if (!placing.anyFits) {
            reuse.refuse(inputs);
            return false;
        }
        if (!placing.anyShown) {
            // Where it would have gone, for the positional callers.
            image.x = placing.missedX;
            image.y = placing.missedY;
            return false;
        }
        impl_->dropped = {placing.dropped, placing.droppedMore};

        unionOf(groups, n, image);
        layOutBoxes(groups, n, set.blocks, image.x, image.y, m, impl_->boxes, impl_->placed);
        paintOverlay(image.pixels, image.width, image.height, impl_->boxes, backdrop, m,
                     impl_->lettersOver(m.backdropAlpha), impl_->placed, impl_->backdropRow);
        ++impl_->painted;

        if (reuseUnchanged_) reuse.rememberMade(inputs, image, true, impl_->dropped);
        if (madeAhead != nullptr) madeAhead->state_->key.assign(inputs);
        return true;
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
