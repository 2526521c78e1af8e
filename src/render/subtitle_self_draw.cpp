#include "render/subtitle_self_draw.h"

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "plugin/logs.h"
#include "render/box_shapes.h"
#include "render/line_layout.h"
#include "render/text_raster.h"
#include "subtitles/cue_lookup.h"
#include "subtitles/file_cache.h"

namespace {

constexpr std::size_t kMaxBlockLines = 64;
constexpr int kMaxFontPx = 240;
constexpr int kDefaultMainPx = 27;
constexpr long long kCacheMaxAgeMs = 2000;
// A drawn line is this much wider than its measured width (the raster's
// padding).
constexpr int kRasterPadPx = 4;

// Overlays refused for their size, for the whole process.
unsigned long long g_skipped = 0;

long long wallClockMs() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

struct Block {
    std::vector<TextBitmap> lines;
    int textW = 0;
    int textH = 0;
};

Block layOutBlock(const std::string& text, int fontPx, int wrapWidth, int lineGap,
                  ISubtitleRaster& raster) {
    Block block;
    if (text.empty()) return block;
    const auto wrapped = wrapSubtitleLines(splitSubtitleLines(text, kMaxBlockLines), wrapWidth,
                                           raster, fontPx, kMaxBlockLines);
    for (const std::string& line : wrapped) {
        TextBitmap bitmap = raster.rasterizeLine(line, fontPx);
        if (!bitmap.usable()) continue;
        block.textW = std::max(block.textW, bitmap.width);
        block.textH += bitmap.height;
        block.lines.push_back(std::move(bitmap));
    }
    if (block.lines.size() >= 2) block.textH += lineGap * static_cast<int>(block.lines.size() - 1);
    return block;
}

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

void drawLines(std::vector<std::uint8_t>& out, int totalW, int totalH, const Block& block, int x,
               int y, int w, const SubtitleBoxMetrics& m) {
    int cursor = y + m.padY;
    for (const TextBitmap& bitmap : block.lines) {
        const int left = x + m.padX + (w - (bitmap.width + 2 * m.padX)) / 2;
        // Columns of the bitmap that land inside the overlay.
        const int col0 = std::max(0, -left);
        const int col1 = std::min(bitmap.width, totalW - left);
        for (int row = 0; row < bitmap.height && col0 < col1; ++row) {
            const int oy = cursor + row;
            if (oy < 0 || oy >= totalH) continue;
            const std::uint8_t* src =
                &bitmap.rgba[(static_cast<std::size_t>(row) * bitmap.width + col0) * 4];
            std::uint8_t* dst = &out[(static_cast<std::size_t>(oy) * totalW + (left + col0)) * 4];
            // Word at a time, without branches, so the loop vectorises: covered
            // pixels become white with the glyph's alpha, others stay. Pixel
            // words are little-endian R, G, B, A.
            for (int col = col0; col < col1; ++col, src += 4, dst += 4) {
                std::uint32_t d;
                std::memcpy(&d, dst, 4);
                const std::uint32_t alpha = static_cast<std::uint32_t>(src[3]);
                const std::uint32_t keep = alpha == 0 ? 0xFFFFFFFFu : 0u;
                const std::uint32_t glyph = (alpha << 24) | 0x00FFFFFFu;
                d = (d & keep) | (glyph & ~keep);
                std::memcpy(dst, &d, 4);
            }
        }
        cursor += bitmap.height + m.lineGap;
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

struct SubtitleSelfDraw::Impl {
    SubtitleFileCache cache;
    std::unique_ptr<ISubtitleRaster> raster;
    std::string lastError;

    // What the last overlay was made from, and what it answered.
    struct Key {
        std::string mainText, nextText;
        int mainSize = 0, nextSize = 0, frameW = 0, frameH = 0;
        bool backdrop = false;
        const std::uint8_t* out = nullptr;
        std::size_t outSize = 0;
        bool operator==(const Key& o) const {
            return mainText == o.mainText && nextText == o.nextText && mainSize == o.mainSize &&
                   nextSize == o.nextSize && frameW == o.frameW && frameH == o.frameH &&
                   backdrop == o.backdrop && out == o.out && outSize == o.outSize;
        }
    };
    bool lastValid = false;
    Key lastKey;
    bool lastResult = false;
    int lastW = 0, lastH = 0, lastX = 0, lastY = 0;
    int lastDropped = 0;
    int droppedLines = 0;  // by the last build
};

void SubtitleSelfDraw::setReuseUnchanged(bool reuse) {
    reuseUnchanged_ = reuse;
    if (impl_) impl_->lastValid = false;
}

SubtitleSelfDraw::SubtitleSelfDraw() = default;
SubtitleSelfDraw::SubtitleSelfDraw(std::unique_ptr<ISubtitleRaster> raster)
    : injectedRaster_(std::move(raster)) {}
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

bool SubtitleSelfDraw::build(const std::string& path, double t, int mainPx, int nextPx,
                             bool showNext, bool freezeNext, bool countdown, bool backdrop,
                             int frameW, int frameH, std::vector<std::uint8_t>& out, int& outW,
                             int& outH, int& outX, int& outY) {
    outW = outH = outX = outY = 0;
    try {
        if (!ensureState()) return false;
        if (!(t >= 0.0) || frameH < 1 || frameW < 1 || path.empty()) return false;
        const std::vector<SubtitleCue>* cues =
            impl_->cache.cuesFor(path, wallClockMs(), kCacheMaxAgeMs);
        impl_->lastError = impl_->cache.lastError();
        if (cues == nullptr || cues->empty()) return false;
        return buildFromCues(*cues, t, mainPx, nextPx, showNext, freezeNext, countdown, backdrop,
                             frameW, frameH, out, outW, outH, outX, outY);
    } catch (...) {
        outW = outH = 0;
        return false;
    }
}

bool SubtitleSelfDraw::buildFromCues(const std::vector<SubtitleCue>& cues, double t, int mainPx,
                                     int nextPx, bool showNext, bool freezeNext, bool countdown,
                                     bool backdrop, int frameW, int frameH,
                                     std::vector<std::uint8_t>& out, int& outW, int& outH,
                                     int& outX, int& outY) {
    outW = outH = outX = outY = 0;
    try {
        if (!ensureState()) return false;
        impl_->droppedLines = 0;
        if (!(t >= 0.0) || frameH < 1 || frameW < 1 || cues.empty()) return false;
        ISubtitleRaster& raster = *impl_->raster;

        const SubtitleCue* current = findCueAt(cues, t);
        const std::string mainText = current ? current->text : std::string();
        std::string nextText;
        if (showNext) {
            const NextCueInfo next = pickNextCueInfo(cues, t, freezeNext);
            if (next.cue != nullptr) {
                nextText = next.cue->text;
                if (countdown) {
                    const std::string c = formatCountdown(next.secondsUntil);
                    if (!c.empty()) nextText = "[" + c + "] " + next.cue->text;
                }
            }
        }
        if (mainText.empty() && nextText.empty()) return false;

        const int mainSize = mainPx < 1 ? kDefaultMainPx : std::min(mainPx, kMaxFontPx);
        const int nextSize = std::min(nextPx > 0 ? nextPx : std::max(mainSize / 2, 10), kMaxFontPx);
        const SubtitleBoxMetrics m = subtitleBoxMetrics(frameH);
        // Lines no wider than the frame can take with the box's padding: on
        // tall frames the padding outgrows the 32 pixels the wrap leaves, and
        // a box wider than the frame would not be drawn at all.
        int wrapWidth = std::max(frameW, 112) - 32;
        const int boxedWidth = frameW - kRasterPadPx - 2 * m.padX;
        if (boxedWidth >= 1) wrapWidth = std::min(wrapWidth, boxedWidth);

        Impl::Key key;
        if (reuseUnchanged_) {
            key = {mainText, nextText, mainSize,   nextSize,  frameW,
                   frameH,   backdrop, out.data(), out.size()};
            if (impl_->lastValid && impl_->lastKey == key) {
                impl_->droppedLines = impl_->lastDropped;
                outW = impl_->lastW;
                outH = impl_->lastH;
                outX = impl_->lastX;
                outY = impl_->lastY;
                return impl_->lastResult;
            }
            impl_->lastValid = false;
        }

        Block mainBlock = layOutBlock(mainText, mainSize, wrapWidth, m.lineGap, raster);
        Block nextBlock = layOutBlock(nextText, nextSize, wrapWidth, m.lineGap, raster);
        bool hasMain = !mainBlock.lines.empty();
        bool hasNext = !nextBlock.lines.empty();
        if (!hasMain && !hasNext) return false;

        auto stack = [&] {
            return subtitleStackMetrics(hasMain, hasNext,
                                        std::max(mainBlock.textW, nextBlock.textW), mainBlock.textH,
                                        nextBlock.textW, nextBlock.textH, m);
        };
        SubtitleStackMetrics s = stack();
        if (s.totalW < 1 || s.totalH < 1) return false;
        // What does not fit the cap, or the frame above its margin, is cut so
        // that a showing cue is never left out: the next block goes first,
        // then the last lines of the block that stays.
        const SubtitleOverlayCap cap = subtitleOverlayCap(frameW, frameH);
        const int maxH = std::min(cap.height, frameH - m.bottomMargin);
        const int wantedW = s.totalW, wantedH = s.totalH;
        int dropped = 0;
        if ((s.totalW > cap.width || s.totalH > maxH) && hasMain && hasNext) {
            dropped += static_cast<int>(nextBlock.lines.size());
            nextBlock = Block{};
            hasNext = false;
            s = stack();
        }
        if (s.totalH > maxH) {
            dropped += keepFirstLinesThatFit(hasMain ? mainBlock : nextBlock, maxH - 2 * m.padY,
                                             m.lineGap);
            hasMain = !mainBlock.lines.empty();
            hasNext = !nextBlock.lines.empty();
            s = stack();
        }
        const bool fitsCap = (hasMain || hasNext) && s.totalW <= cap.width && s.totalH <= maxH;
        if (dropped > 0 || !fitsCap) {
            ++g_skipped;
            if (g_skipped == 1 || g_skipped == 2) {
                if (fitsCap) {
                    capLog("[selfdraw] не влезает: %dx%d при капе %dx%d — рисуем без %d строк",
                           wantedW, wantedH, cap.width, maxH, dropped);
                } else {
                    capLog("[selfdraw] не влезает: %dx%d при капе %dx%d — не рисуем", wantedW,
                           wantedH, cap.width, maxH);
                }
            }
            if (!fitsCap) return false;
        }
        impl_->droppedLines = dropped;

        out.assign(static_cast<std::size_t>(s.totalW) * static_cast<std::size_t>(s.totalH) * 4, 0);
        const int mainX = (s.totalW - s.mainW) / 2;
        const int nextX = (s.totalW - s.nextW) / 2;
        const int nextY = s.mainH + s.gap;
        if (backdrop) {
            if (hasMain) paintBox(out, s.totalW, mainX, 0, s.mainW, s.mainH, m);
            if (hasNext) paintBox(out, s.totalW, nextX, nextY, s.nextW, s.nextH, m);
        }
        if (hasMain) drawLines(out, s.totalW, s.totalH, mainBlock, mainX, 0, s.mainW, m);
        if (hasNext) drawLines(out, s.totalW, s.totalH, nextBlock, nextX, nextY, s.nextW, m);

        outW = s.totalW;
        outH = s.totalH;
        outX = (frameW - s.totalW) / 2;
        outY = frameH - (s.totalH + m.bottomMargin);
        const bool fits = outX >= 0 && outY >= 0;
        if (!fits) outW = outH = 0;
        if (reuseUnchanged_) {
            key.out = out.data();
            key.outSize = out.size();
            impl_->lastKey = std::move(key);
            impl_->lastResult = fits;
            impl_->lastW = outW;
            impl_->lastH = outH;
            impl_->lastX = outX;
            impl_->lastY = outY;
            impl_->lastDropped = dropped;
            impl_->lastValid = true;
        }
        return fits;
    } catch (...) {
        outW = outH = 0;
        return false;
    }
}

std::uint64_t SubtitleSelfDraw::reloads() const {
    return impl_ ? impl_->cache.reloads() : 0;
}

int SubtitleSelfDraw::droppedLines() const {
    return impl_ ? impl_->droppedLines : 0;
}

const std::string& SubtitleSelfDraw::lastError() const {
    static const std::string kEmpty;
    return impl_ ? impl_->lastError : kEmpty;
}
