// Stand-in declarations for the syntax check (see ../README.md): the parts of
// AppKit our sources use. Not Apple's header.
#pragma once

#include <CoreGraphics/CoreGraphics.h>
#include <Foundation/Foundation.h>

// Declares just enough of the window, view, drawing and panel classes for Objective-C++ sources to
// type-check; no class is implemented here. Drawing relies on state kept outside the calls:
// setFill and setStroke on NSColor pick the colour that later NSBezierPath and NSRectFill calls
// use, so the colour must be set first. Views inherit mouse handling from NSResponder and paint in
// drawRect:. NSOpenPanel gets URL and runModal from NSSavePanel, and URL is the user's choice only
// after runModal returned NSModalResponseOK. CALayer and UTType are merely forward declared, so a
// source that sends them messages includes their own headers.
@class CALayer;
@class UTType;

NS_ASSUME_NONNULL_BEGIN

@interface NSColor : NSObject
+ (NSColor*)colorWithSRGBRed:(CGFloat)red
                       green:(CGFloat)green
                        blue:(CGFloat)blue
                       alpha:(CGFloat)alpha;
- (void)setFill;
- (void)setStroke;
// The getter does not pass on ownership: the caller must not release the reference, and must
// retain it to keep it beyond the colour's life.
@property(readonly) CGColorRef CGColor;
@end

@interface NSFont : NSObject
+ (NSFont*)systemFontOfSize:(CGFloat)fontSize;
+ (NSFont*)boldSystemFontOfSize:(CGFloat)fontSize;
@end

FOUNDATION_EXPORT NSAttributedStringKey const NSFontAttributeName;
FOUNDATION_EXPORT NSAttributedStringKey const NSForegroundColorAttributeName;

@interface NSString (NSStringDrawing)
- (NSSize)sizeWithAttributes:(nullable NSDictionary<NSAttributedStringKey, id>*)attrs;
- (void)drawAtPoint:(NSPoint)point
     withAttributes:(nullable NSDictionary<NSAttributedStringKey, id>*)attrs;
@end

typedef NS_ENUM(NSUInteger, NSLineCapStyle) {
    NSLineCapStyleButt = 0,
    NSLineCapStyleRound = 1,
    NSLineCapStyleSquare = 2,
};
typedef NS_ENUM(NSUInteger, NSLineJoinStyle) {
    NSLineJoinStyleMiter = 0,
    NSLineJoinStyleRound = 1,
    NSLineJoinStyleBevel = 2,
};

@interface NSBezierPath : NSObject
+ (NSBezierPath*)bezierPath;
+ (NSBezierPath*)bezierPathWithOvalInRect:(NSRect)rect;
+ (NSBezierPath*)bezierPathWithRoundedRect:(NSRect)rect
                                   xRadius:(CGFloat)xRadius
                                   yRadius:(CGFloat)yRadius;
- (void)moveToPoint:(NSPoint)point;
- (void)lineToPoint:(NSPoint)point;
@property CGFloat lineWidth;
@property NSLineCapStyle lineCapStyle;
@property NSLineJoinStyle lineJoinStyle;
- (void)fill;
- (void)stroke;
@end

FOUNDATION_EXPORT void NSRectFill(NSRect rect);

typedef NS_ENUM(NSUInteger, NSCompositingOperation) {
    NSCompositingOperationClear = 0,
    NSCompositingOperationCopy = 1,
    NSCompositingOperationSourceOver = 2,
};
typedef NSString* NSImageHintKey NS_TYPED_EXTENSIBLE_ENUM;

@interface NSImage : NSObject
- (instancetype)initWithCGImage:(CGImageRef)cgImage size:(NSSize)size;
- (void)drawInRect:(NSRect)dstSpacePortionRect
          fromRect:(NSRect)srcSpacePortionRect
         operation:(NSCompositingOperation)op
          fraction:(CGFloat)requestedAlpha
    respectFlipped:(BOOL)respectContextIsFlipped
             hints:(nullable NSDictionary<NSImageHintKey, id>*)hints;
@end

@interface NSEvent : NSObject
@property(readonly) NSPoint locationInWindow;
@end

@interface NSResponder : NSObject
- (void)mouseDown:(NSEvent*)event;
- (void)mouseDragged:(NSEvent*)event;
- (void)mouseUp:(NSEvent*)event;
@end

@interface NSView : NSResponder
- (instancetype)initWithFrame:(NSRect)frameRect;
// A subclass overrides isFlipped to return YES when its y should grow downwards from the top left;
// by default the origin is at the bottom left.
@property(readonly, getter=isFlipped) BOOL flipped;
// Setting YES only marks the view as stale; drawRect: runs later, in the window's display pass.
@property BOOL needsDisplay;
// Set this to YES before styling layer: without a backing layer that property is nil, and messages
// to nil silently do nothing.
@property BOOL wantsLayer;
@property(nullable, strong) CALayer* layer;
- (void)addSubview:(NSView*)view;
- (void)removeFromSuperview;
- (NSPoint)convertPoint:(NSPoint)point fromView:(nullable NSView*)view;
- (void)drawRect:(NSRect)dirtyRect;
@end

typedef NSInteger NSModalResponse;
static const NSModalResponse NSModalResponseOK = 1;

@interface NSWindow : NSResponder
@property(copy) NSString* title;
@end

@interface NSPanel : NSWindow
@end

@interface NSSavePanel : NSPanel
@property(nullable, readonly, copy) NSURL* URL;
// Sources with a deployment target below 11.0 need an @available check around each use, or clang
// warns.
@property(copy) NSArray<UTType*>* allowedContentTypes API_AVAILABLE_MACOS(11.0);
- (NSModalResponse)runModal;
@end

@interface NSOpenPanel : NSSavePanel
+ (NSOpenPanel*)openPanel;
@property BOOL canChooseFiles;
@property BOOL canChooseDirectories;
@property BOOL allowsMultipleSelection;
@end

@interface NSWorkspace : NSObject
@property(class, readonly, strong) NSWorkspace* sharedWorkspace;
- (BOOL)openURL:(NSURL*)url;
@end

NS_ASSUME_NONNULL_END
