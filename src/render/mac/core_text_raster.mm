// The macOS text raster: CoreText lays out and draws one line in "Helvetica"
// into an RGBA buffer. No font is cached; each call creates and releases its
// platform objects inside its own autorelease pool.

#import <CoreGraphics/CoreGraphics.h>
#import <CoreText/CoreText.h>
#import <Foundation/Foundation.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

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

// A laid-out line of text (null on malformed UTF-8, an empty string, or no font).
CTLineRef makeLine(const std::string& text, int fontPx, bool white, LineMetrics& metrics) {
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
    NSAttributedString* attributed = [[NSAttributedString alloc] initWithString:string
                                                                     attributes:attributes];
    CTLineRef line = CTLineCreateWithAttributedString((__bridge CFAttributedStringRef)attributed);
    if (line == nullptr) return nullptr;
    CGFloat ascent = 0, descent = 0, leading = 0;
    metrics.width = CTLineGetTypographicBounds(line, &ascent, &descent, &leading);
    metrics.ascent = ascent;
    metrics.descent = descent;
    metrics.leading = leading;
    return line;
}

// Draws the line into the caller's zeroed RGBA buffer. Only C calls: nothing
// in here throws, so the pool is always popped.
void drawLine(CTLineRef line, const LineMetrics& m, std::uint8_t* rgba, int width, int height) {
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
            CGContextRelease(context);
        }
        CGColorSpaceRelease(space);
    }
}

// A laid-out line made inside its own pool; the line itself is ours to release.
CTLineRef makeLineInPool(const std::string& text, int fontPx, bool white, LineMetrics& metrics) {
    @autoreleasepool {
        return makeLine(text, fontPx, white, metrics);
    }
}

class MacRaster final : public ISubtitleRaster {
public:
    // The allocations that can throw (the pixel buffer) stay outside the
    // autorelease pools: an exception would skip a pool's pop.
    TextBitmap rasterizeLine(const std::string& text, int fontPx) override {
        try {
            if (fontPx < 1 || text.empty()) return {};
            LineMetrics m;
            CFHolder line(makeLineInPool(text, fontPx, true, m));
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
            drawLine(static_cast<CTLineRef>(line.ref), m, bitmap.rgba.data(), width, height);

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

    int measureLinePx(const std::string& text, int fontPx) override {
        try {
            if (fontPx < 1 || text.empty()) return -1;
            LineMetrics m;
            CFHolder line(makeLineInPool(text, fontPx, false, m));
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
