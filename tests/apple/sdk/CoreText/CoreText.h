// Stand-in declarations for the syntax check (see ../README.md): the parts of
// CoreText our sources use. Not Apple's header.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>

// Covers the path for one line of text: a font goes into an attributed string, the string becomes
// a line, and the line is measured and then drawn into a bitmap context.
typedef const struct __CTFont* CTFontRef;
typedef const struct __CTLine* CTLineRef;

CF_IMPLICIT_BRIDGING_ENABLED
CF_ASSUME_NONNULL_BEGIN

CF_EXPORT const CFStringRef kCTFontAttributeName;
CF_EXPORT const CFStringRef kCTForegroundColorAttributeName;

CF_EXPORT CTFontRef CTFontCreateWithName(CFStringRef name, CGFloat size,
                                         const CGAffineTransform* _Nullable matrix);
CF_EXPORT CTLineRef CTLineCreateWithAttributedString(CFAttributedStringRef attrString);
// Returns the line's width; the out pointers may be null when only that is wanted.
CF_EXPORT double CTLineGetTypographicBounds(CTLineRef line, CGFloat* _Nullable ascent,
                                            CGFloat* _Nullable descent, CGFloat* _Nullable leading);
// Drawing starts at the context's text position, so set that first.
CF_EXPORT void CTLineDraw(CTLineRef line, CGContextRef context);

CF_ASSUME_NONNULL_END
CF_IMPLICIT_BRIDGING_DISABLED
