// The editor panel on macOS: CapPanel, a layer-backed NSView with a flipped
// (top-left) coordinate system, hands drawing and mouse events to the shared
// panel through an AppKit canvas. The handle editorCreate returns holds a
// strong reference of its own until editorDestroy, so a host that tears its
// window down first leaves us a live view to take out. Main thread only.
//
// Errors: one C++ try/catch around each entry point. On arm64 Objective-C
// exceptions are C++ exceptions, so catch (...) stops both kinds; @catch
// (NSException*) would let a std::bad_alloc through.

#import <AppKit/AppKit.h>
#import <QuartzCore/QuartzCore.h>
#import <UniformTypeIdentifiers/UniformTypeIdentifiers.h>

#include <memory>
#include <string>

#include "editor/panel.h"
#include "editor/platform_editor.h"

@class CapPanel;

namespace {

NSColor* colorOf(panel::Color c) {
    return [NSColor colorWithSRGBRed:c.r / 255.0 green:c.g / 255.0 blue:c.b / 255.0 alpha:1.0];
}

NSDictionary* attributesFor(double size, bool bold, panel::Color c) {
    NSFont* font = bold ? [NSFont boldSystemFontOfSize:size] : [NSFont systemFontOfSize:size];
    return @{NSFontAttributeName : font, NSForegroundColorAttributeName : colorOf(c)};
}

NSRect nsRect(const panel::Rect& r) {
    return NSMakeRect(r.x, r.y, r.w, r.h);
}

class AppKitCanvas final : public panel::Canvas {
public:
    explicit AppKitCanvas(NSImage* (^logo)(void)) : logo_(logo) {}

    void fillRect(const panel::Rect& r, panel::Color c) override {
        [colorOf(c) setFill];
        NSRectFill(nsRect(r));
    }
    void fillRoundedRect(const panel::Rect& r, double radius, panel::Color c) override {
        [colorOf(c) setFill];
        [[NSBezierPath bezierPathWithRoundedRect:nsRect(r) xRadius:radius yRadius:radius] fill];
    }
    void strokeRoundedRect(const panel::Rect& r, double radius, panel::Color c,
                           double lineWidth) override {
        NSBezierPath* path = [NSBezierPath bezierPathWithRoundedRect:nsRect(r)
                                                             xRadius:radius
                                                             yRadius:radius];
        [path setLineWidth:lineWidth];
        [colorOf(c) setStroke];
        [path stroke];
    }
    void fillOval(const panel::Rect& r, panel::Color c) override {
        [colorOf(c) setFill];
        [[NSBezierPath bezierPathWithOvalInRect:nsRect(r)] fill];
    }
    void strokeOval(const panel::Rect& r, panel::Color c, double lineWidth) override {
        NSBezierPath* path = [NSBezierPath bezierPathWithOvalInRect:nsRect(r)];
        [path setLineWidth:lineWidth];
        [colorOf(c) setStroke];
        [path stroke];
    }
    void strokePolyline(const std::vector<panel::Point>& points, panel::Color c,
                        double lineWidth) override {
        if (points.empty()) return;
        NSBezierPath* path = [NSBezierPath bezierPath];
        [path moveToPoint:NSMakePoint(points[0].x, points[0].y)];
        for (std::size_t i = 1; i < points.size(); ++i)
            [path lineToPoint:NSMakePoint(points[i].x, points[i].y)];
        [path setLineWidth:lineWidth];
        [path setLineCapStyle:NSLineCapStyleRound];
        [path setLineJoinStyle:NSLineJoinStyleRound];
        [colorOf(c) setStroke];
        [path stroke];
    }
    void drawText(const std::string& utf8, double x, double y, double size, bool bold,
                  panel::Color c) override {
        NSString* text = [NSString stringWithUTF8String:utf8.c_str()];
        if (text == nil) return;
        [text drawAtPoint:NSMakePoint(x, y) withAttributes:attributesFor(size, bold, c)];
    }
    panel::TextSize measureText(const std::string& utf8, double size, bool bold) override {
        NSString* text = [NSString stringWithUTF8String:utf8.c_str()];
        if (text == nil) return {};
        const NSSize s =
            [text sizeWithAttributes:attributesFor(size, bold, panel::palette::kWhite)];
        return {s.width, s.height};
    }
    void drawImage(const std::uint8_t*, int, int, const panel::Rect& r) override {
        // The only image is the emblem, built once per view.
        NSImage* image = logo_();
        if (image == nil) return;
        [image drawInRect:nsRect(r)
                  fromRect:NSZeroRect
                 operation:NSCompositingOperationSourceOver
                  fraction:1.0
            respectFlipped:YES
                     hints:nil];
    }

private:
    NSImage* (^logo_)(void);
};

class AppKitPlatform final : public panel::Platform {
public:
    explicit AppKitPlatform(NSView* view) : view_(view) {}
    void openWebAddress(const std::string& url) override {
        NSURL* address = [NSURL URLWithString:[NSString stringWithUTF8String:url.c_str()]];
        if (address != nil) [[NSWorkspace sharedWorkspace] openURL:address];
    }
    Choice chooseSubtitleFile(std::string& path) override {
        NSOpenPanel* dialog = [NSOpenPanel openPanel];
        [dialog setAllowsMultipleSelection:NO];
        [dialog setCanChooseDirectories:NO];
        [dialog setCanChooseFiles:YES];
        [dialog setTitle:@"Subtitle file (.srt / .ass)"];
        NSMutableArray<UTType*>* types = [NSMutableArray array];
        for (NSString* ext in @[ @"srt", @"ass", @"vtt" ]) {
            UTType* type = [UTType typeWithFilenameExtension:ext];
            if (type != nil) [types addObject:type];
        }
        [dialog setAllowedContentTypes:types];
        if ([dialog runModal] != NSModalResponseOK) return Choice::kCancelled;
        NSURL* url = [dialog URL];
        const char* text = url != nil ? [[url path] UTF8String] : nullptr;
        if (text == nullptr) return Choice::kCancelled;
        path = text;
        return Choice::kChosen;
    }
    void requestRepaint() override { [view_ setNeedsDisplay:YES]; }

private:
    __weak NSView* view_;
};

}  // namespace

@interface CapPanel : NSView {
    panel::Source* source;  // the instance's; outlives the view
    NSImage* logo;
    std::unique_ptr<AppKitPlatform> platform;
    std::unique_ptr<panel::Panel> shared;
}
- (instancetype)initWithSource:(panel::Source*)aSource frame:(NSRect)frame;
- (NSImage*)logoImage;
- (void)syncFromBridge;
@end

@implementation CapPanel

- (instancetype)initWithSource:(panel::Source*)aSource frame:(NSRect)frame {
    self = [super initWithFrame:frame];
    if (self == nil) return nil;
    source = aSource;
    logo = nil;
    platform = std::make_unique<AppKitPlatform>(self);
    shared = std::make_unique<panel::Panel>(source, *platform);
    [self setWantsLayer:YES];
    self.layer.backgroundColor = colorOf(panel::palette::kBackground).CGColor;
    self.layer.cornerRadius = 8;
    self.layer.masksToBounds = YES;
    self.layer.borderColor = colorOf(panel::palette::kFrame).CGColor;
    self.layer.borderWidth = 1;
    return self;
}

- (BOOL)isFlipped {
    return YES;
}

- (NSImage*)logoImage {
    if (logo != nil) return logo;
    CGColorSpaceRef space = CGColorSpaceCreateDeviceRGB();
    CGDataProviderRef provider = CGDataProviderCreateWithData(nullptr, panel::kLogoRgba.data(),
                                                              panel::kLogoRgba.size(), nullptr);
    CGImageRef image = nullptr;
    if (space != nullptr && provider != nullptr) {
        image =
            CGImageCreate(panel::kLogoSize, panel::kLogoSize, 8, 32, panel::kLogoSize * 4, space,
                          static_cast<CGBitmapInfo>(kCGImageAlphaLast) | kCGBitmapByteOrder32Big,
                          provider, nullptr, true, kCGRenderingIntentDefault);
    }
    if (image != nullptr) {
        logo = [[NSImage alloc] initWithCGImage:image
                                           size:NSMakeSize(panel::kLogoSize, panel::kLogoSize)];
    }
    if (image != nullptr) CGImageRelease(image);
    if (provider != nullptr) CGDataProviderRelease(provider);
    if (space != nullptr) CGColorSpaceRelease(space);
    return logo;
}

- (void)drawRect:(NSRect)dirty {
    (void)dirty;
    try {
        __weak CapPanel* weakSelf = self;
        AppKitCanvas canvas(^NSImage*(void) {
          return [weakSelf logoImage];
        });
        shared->draw(canvas);
    } catch (...) {
        // The rest of the pass is skipped; the next starts afresh.
    }
}

- (NSPoint)viewPoint:(NSEvent*)event {
    return [self convertPoint:[event locationInWindow] fromView:nil];
}

- (void)mouseDown:(NSEvent*)event {
    try {
        const NSPoint p = [self viewPoint:event];
        shared->mouseDown(p.x, p.y);
    } catch (...) {
    }
}

- (void)mouseDragged:(NSEvent*)event {
    try {
        const NSPoint p = [self viewPoint:event];
        shared->mouseDragged(p.x, p.y);
    } catch (...) {
    }
}

- (void)mouseUp:(NSEvent*)event {
    (void)event;
    try {
        shared->mouseUp();
    } catch (...) {
    }
}

- (void)syncFromBridge {
    [self setNeedsDisplay:YES];
}

@end

bool platformEditorAvailable() {
    return true;
}

void* platformEditorCreate(void* parentWindow, panel::Source* source) {
    if (parentWindow == nullptr || source == nullptr) return nullptr;
    try {
        NSView* parent = (__bridge NSView*)parentWindow;
        CapPanel* view =
            [[CapPanel alloc] initWithSource:source
                                       frame:NSMakeRect(0, 0, panel::kWidth, panel::kHeight)];
        if (view == nil) return nullptr;
        [parent addSubview:view];
        // The handle owns a reference until platformEditorDestroy.
        return (__bridge_retained void*)view;
    } catch (...) {
        return nullptr;
    }
}

void platformEditorDestroy(void* handle) {
    if (handle == nullptr) return;
    // Takes the handle's reference back: the view ends with this scope, after
    // it has left its parent (if the parent is still there).
    CapPanel* view = (__bridge_transfer CapPanel*)handle;
    try {
        [view removeFromSuperview];
    } catch (...) {
    }
}

void platformEditorSync(void* handle) {
    if (handle == nullptr) return;
    try {
        [(__bridge CapPanel*)handle syncFromBridge];
    } catch (...) {
    }
}
