// The macOS text raster: CoreText lays out and draws one line in "Helvetica"
// into an RGBA buffer. No font is cached; each call creates and releases its
// platform objects inside its own autorelease pool. Styled stretches take
// the font's italic and bold faces (a sheared or stroked copy where it has
// none); underline and strike-through are drawn from the face's metrics.

#import <CoreGraphics/CoreGraphics.h>
#import <CoreText/CoreText.h>
#import <Foundation/Foundation.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "render/text_raster.h"

namespace {

// Every CF object made in a call is released on the way out, in reverse order.
struct CFHolder {
    CFTypeRef ref = nullptr;
    explicit CFHolder(CFTypeRef r = nullptr) : ref(r) {}
    ~CFHolder() {
        if (ref != nullptr) CFRelease(ref);
    }
    CFHolder(const CFHolder&) = delete;
    CFHolder& operator=(const CFHolder&) = delete;
};

struct LineMetrics {
    double width = 0;
    double ascent = 0;
    double descent = 0;
    double leading = 0;
};

// An underline or strike-through: a band centred `centre` pixels above the
// baseline between two pen positions.
struct LineBand {
    CFIndex from = 0, to = 0;  // UTF-16 indices, turned into x0, x1 once laid out
    double x0 = 0, x1 = 0;
    double centre = 0, thickness = 1;
};

// The UTF-16 index at each byte of valid UTF-8 text, and at its end.
std::vector<CFIndex> utf16Indices(const std::string& text) {
    std::vector<CFIndex> at(text.size() + 1, 0);
    CFIndex units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        at[i] = units;
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
    }
    at[text.size()] = units;
    return at;
}

// Italic and bold faces for the styled stretches, underline and
// strike-through bands for those that have them.
void applyStyles(NSMutableAttributedString* attributed, CTFontRef font,
                 const std::vector<CFIndex>& at, const std::vector<StyleSpan>& spans,
                 std::vector<LineBand>& bands) {
    for (const StyleSpan& span : spans) {
        const NSRange range = NSMakeRange(static_cast<NSUInteger>(at[span.begin]),
                                          static_cast<NSUInteger>(at[span.end] - at[span.begin]));
        const CTFontSymbolicTraits wanted =
            ((span.flags & kStyleItalic) != 0 ? kCTFontItalicTrait : 0) |
            ((span.flags & kStyleBold) != 0 ? kCTFontBoldTrait : 0);
        CFHolder styled(wanted != 0
                            ? CTFontCreateCopyWithSymbolicTraits(font, 0.0, nullptr, wanted, wanted)
                            : nullptr);
        // A family with a bold face but no bold italic one: its bold, sheared.
        CFHolder boldOnly(styled.ref == nullptr && (wanted & kCTFontBoldTrait) != 0
                              ? CTFontCreateCopyWithSymbolicTraits(
                                    font, 0.0, nullptr, kCTFontBoldTrait, kCTFontBoldTrait)
                              : nullptr);
        CTFontRef chosen = styled.ref != nullptr     ? static_cast<CTFontRef>(styled.ref)
                           : boldOnly.ref != nullptr ? static_cast<CTFontRef>(boldOnly.ref)
                                                     : font;
        const CTFontSymbolicTraits missing = wanted & ~CTFontGetSymbolicTraits(chosen);
        const CGAffineTransform shear = {1, 0, 0.2, 1, 0, 0};
        CFHolder sheared((missing & kCTFontItalicTrait) != 0
                             ? CTFontCreateCopyWithAttributes(chosen, 0.0, &shear, nullptr)
                             : nullptr);
        if (sheared.ref != nullptr) chosen = static_cast<CTFontRef>(sheared.ref);
        if (chosen != font)
            [attributed addAttribute:(__bridge NSString*)kCTFontAttributeName
                               value:(__bridge id)chosen
                               range:range];
        // Negative: filled and stroked, the stroke a share of the size.
        if ((missing & kCTFontBoldTrait) != 0)
            [attributed addAttribute:(__bridge NSString*)kCTStrokeWidthAttributeName
                               value:[NSNumber numberWithDouble:-3.0]
                               range:range];
        const double thickness = std::max<double>(1.0, CTFontGetUnderlineThickness(chosen));
        if ((span.flags & kStyleUnderline) != 0) {
            LineBand band;
            band.from = at[span.begin];
            band.to = at[span.end];
            band.centre = CTFontGetUnderlinePosition(chosen);
            band.thickness = thickness;
            bands.push_back(band);
        }
        if ((span.flags & kStyleStrike) != 0) {
            LineBand band;
            band.from = at[span.begin];
            band.to = at[span.end];
            band.centre = CTFontGetXHeight(chosen) / 2;
            band.thickness = thickness;
            bands.push_back(band);
        }
    }
}

// What a styled line needs made before any pool: the allocations that can
// throw.
struct LineStyles {
    std::vector<StyleSpan> spans;  // normalised
    std::vector<CFIndex> at;       // utf16Indices, when there are spans
    std::vector<LineBand> bands;   // room for two a span
    LineStyles(const std::string& text, std::vector<StyleSpan> s) : spans(std::move(s)) {
        if (spans.empty()) return;
        at = utf16Indices(text);
        bands.reserve(spans.size() * 2);
    }
};

// A laid-out line of text (null on malformed UTF-8, an empty string, or no
// font), with its styles when it has any.
CTLineRef makeLine(const std::string& text, int fontPx, bool white, LineMetrics& metrics,
                   LineStyles& styles) {
    const std::vector<StyleSpan>& spans = styles.spans;
    std::vector<LineBand>& bands = styles.bands;
    NSString* string = [[NSString alloc] initWithBytes:text.data()
                                                length:text.size()
                                              encoding:NSUTF8StringEncoding];
    if (string == nil || [string length] == 0) return nullptr;
    CFHolder font(CTFontCreateWithName(CFSTR("Helvetica"), static_cast<CGFloat>(fontPx), nullptr));
    if (font.ref == nullptr) return nullptr;
    CFHolder color(white ? CGColorCreateGenericRGB(1, 1, 1, 1) : nullptr);
    NSMutableDictionary* attributes = [NSMutableDictionary dictionary];
    attributes[(__bridge NSString*)kCTFontAttributeName] = (__bridge id)font.ref;
    if (color.ref != nullptr)
        attributes[(__bridge NSString*)kCTForegroundColorAttributeName] = (__bridge id)color.ref;
    NSAttributedString* attributed = nil;
    if (spans.empty()) {
        attributed = [[NSAttributedString alloc] initWithString:string attributes:attributes];
    } else {
        NSMutableAttributedString* styled =
            [[NSMutableAttributedString alloc] initWithString:string attributes:attributes];
        applyStyles(styled, static_cast<CTFontRef>(font.ref), styles.at, spans, bands);
        attributed = styled;
    }
    CTLineRef line = CTLineCreateWithAttributedString((__bridge CFAttributedStringRef)attributed);
    if (line == nullptr) return nullptr;
    for (LineBand& band : bands) {
        band.x0 = CTLineGetOffsetForStringIndex(line, band.from, nullptr);
        band.x1 = CTLineGetOffsetForStringIndex(line, band.to, nullptr);
    }
    CGFloat ascent = 0, descent = 0, leading = 0;
    metrics.width = CTLineGetTypographicBounds(line, &ascent, &descent, &leading);
    metrics.ascent = ascent;
    metrics.descent = descent;
    metrics.leading = leading;
    return line;
}

// Draws the line into the caller's zeroed RGBA buffer. Only C calls: nothing
// in here throws, so the pool is always popped.
void drawLine(CTLineRef line, const LineMetrics& m, const std::vector<LineBand>& bands,
              std::uint8_t* rgba, int width, int height) {
    @autoreleasepool {
        CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
        if (space == nullptr) return;
        CGContextRef context =
            CGBitmapContextCreate(rgba, static_cast<size_t>(width), static_cast<size_t>(height), 8,
                                  static_cast<size_t>(width) * 4, space,
                                  static_cast<CGBitmapInfo>(kCGImageAlphaPremultipliedLast));
        if (context != nullptr) {
            // y grows downward from the top row; glyphs stand upright.
            CGContextTranslateCTM(context, 0, height);
            CGContextScaleCTM(context, 1, -1);
            CGContextSetTextMatrix(context, CGAffineTransformMakeScale(1, -1));
            CGContextSetShouldAntialias(context, true);
            CGContextSetAllowsAntialiasing(context, true);
            CGContextSetAllowsFontSmoothing(context, true);
            CGContextSetShouldSmoothFonts(context, true);
            CGContextSetTextPosition(context, 1, m.ascent + 1);
            CGContextSetRGBFillColor(context, 1, 1, 1, 1);
            CTLineDraw(line, context);
            for (const LineBand& band : bands) {
                CGRect rect;
                rect.origin.x = 1 + std::min(band.x0, band.x1);
                rect.origin.y = m.ascent + 1 - band.centre - band.thickness / 2;
                rect.size.width = std::abs(band.x1 - band.x0);
                rect.size.height = band.thickness;
                CGContextFillRect(context, rect);
            }
            CGContextRelease(context);
        }
        CGColorSpaceRelease(space);
    }
}

// A laid-out line made inside its own pool; the line itself is ours to release.
CTLineRef makeLineInPool(const std::string& text, int fontPx, bool white, LineMetrics& metrics,
                         LineStyles& styles) {
    @autoreleasepool {
        return makeLine(text, fontPx, white, metrics, styles);
    }
}

class MacRaster final : public ISubtitleRaster {
public:
    // The allocations that can throw (the pixel buffer) stay outside the
    // autorelease pools: an exception would skip a pool's pop.
    TextBitmap rasterizeLine(const std::string& text, int fontPx) override {
        return drawStyled(text, {}, fontPx);
    }

    bool rasterizeStyledCoverage(const std::string& text, const std::vector<StyleSpan>& spans,
                                 int fontPx, TextCoverage& out) override {
        try {
            out.width = out.height = 0;
            out.alpha.clear();
            const std::vector<StyleSpan> styles = normalizedStyleSpans(text.size(), spans);
            if (styles.empty()) return rasterizeCoverage(text, fontPx, out);
            const TextBitmap bitmap = drawStyled(text, styles, fontPx);
            if (!bitmap.usable()) return false;
            out.alpha.resize(bitmap.rgba.size() / 4);
            for (std::size_t i = 0; i < out.alpha.size(); ++i)
                out.alpha[i] = bitmap.rgba[i * 4 + 3];
            out.width = bitmap.width;
            out.height = bitmap.height;
            return true;
        } catch (...) {
            out.width = out.height = 0;
            return false;
        }
    }

    int measureStyledLinePx(const std::string& text, const std::vector<StyleSpan>& spans,
                            int fontPx) override {
        try {
            return measure(text, normalizedStyleSpans(text.size(), spans), fontPx);
        } catch (...) {
            return -1;
        }
    }

    std::unique_ptr<LineWidths> styledLineWidths(const std::string& line,
                                                 const std::vector<StyleSpan>& spans,
                                                 int fontPx) override {
        try {
            if (normalizedStyleSpans(line.size(), spans).empty()) return lineWidths(line, fontPx);
            return std::make_unique<StyledPieceByPieceWidths>(*this, line, spans, fontPx);
        } catch (...) {
            return nullptr;
        }
    }

    int measureLinePx(const std::string& text, int fontPx) override {
        return measure(text, {}, fontPx);
    }

private:
    TextBitmap drawStyled(const std::string& text, const std::vector<StyleSpan>& spans,
                          int fontPx) {
        try {
            if (fontPx < 1 || text.empty()) return {};
            LineMetrics m;
            LineStyles styles(text, spans);
            CFHolder line(makeLineInPool(text, fontPx, true, m, styles));
            if (line.ref == nullptr) return {};
            int width = 0, height = 0;
            textBitmapSize(m.width, m.ascent, m.descent, m.leading, width, height);
            if (width < 1 || width > kMaxTextBitmapWidth || height < 1 ||
                height > kMaxTextBitmapHeight)
                return {};

            TextBitmap bitmap;
            bitmap.width = width;
            bitmap.height = height;
            bitmap.rgba.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
            drawLine(static_cast<CTLineRef>(line.ref), m, styles.bands, bitmap.rgba.data(), width,
                     height);

            // Premultiplied to straight alpha.
            for (size_t i = 0; i < bitmap.rgba.size(); i += 4) {
                const unsigned a = bitmap.rgba[i + 3];
                if (a == 0 || a == 255) continue;
                for (int c = 0; c < 3; ++c) {
                    // Smoothing can leave a channel above alpha: clamp, never wrap.
                    bitmap.rgba[i + c] =
                        static_cast<std::uint8_t>(std::min(255u, bitmap.rgba[i + c] * 255u / a));
                }
            }
            return bitmap;
        } catch (...) {
            return {};
        }
    }

    int measure(const std::string& text, const std::vector<StyleSpan>& spans, int fontPx) {
        try {
            if (fontPx < 1 || text.empty()) return -1;
            LineMetrics m;
            LineStyles styles(text, spans);
            CFHolder line(makeLineInPool(text, fontPx, false, m, styles));
            if (line.ref == nullptr) return -1;
            return static_cast<int>(m.width + 0.5);
        } catch (...) {
            return -1;
        }
    }
};

}  // namespace

std::unique_ptr<ISubtitleRaster> createPlatformRaster() {
    try {
        return std::unique_ptr<ISubtitleRaster>(new MacRaster());
    } catch (...) {
        return nullptr;
    }
}
