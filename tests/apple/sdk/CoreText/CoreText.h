// Stand-in declarations for the syntax check (see ../README.md): the parts of
// CoreText our sources use. Not Apple's header.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>

// Fonts and laid-out text lines for drawing into a CoreGraphics context. A font, sized and given
// traits, goes into an attributed string under the attribute keys; the line made from that string
// is measured and then drawn. Create results are owned by the caller and end with CFRelease.
typedef const struct __CTFont* CTFontRef;
typedef const struct __CTLine* CTLineRef;
typedef const struct __CTFontDescriptor* CTFontDescriptorRef;

typedef CF_OPTIONS(uint32_t, CTFontSymbolicTraits) {
    kCTFontItalicTrait = (1 << 0),
    kCTFontBoldTrait = (1 << 1),
};

CF_IMPLICIT_BRIDGING_ENABLED
CF_ASSUME_NONNULL_BEGIN

CF_EXPORT const CFStringRef kCTFontAttributeName;
CF_EXPORT const CFStringRef kCTForegroundColorAttributeName;
CF_EXPORT const CFStringRef kCTStrokeWidthAttributeName;

CF_EXPORT CTFontRef CTFontCreateWithName(CFStringRef name, CGFloat size,
                                         const CGAffineTransform* _Nullable matrix);
// The mask picks which traits change and the value gives their new state: value 2 with mask 3 asks
// for bold on and italic off. Null comes back when no such font exists, so keep the original until
// then.
CF_EXPORT CTFontRef _Nullable CTFontCreateCopyWithSymbolicTraits(
    CTFontRef font, CGFloat size, const CGAffineTransform* _Nullable matrix,
    CTFontSymbolicTraits symTraitValue, CTFontSymbolicTraits symTraitMask);
CF_EXPORT CTFontRef CTFontCreateCopyWithAttributes(CTFontRef font, CGFloat size,
                                                   const CGAffineTransform* _Nullable matrix,
                                                   CTFontDescriptorRef _Nullable attributes);
CF_EXPORT CTFontSymbolicTraits CTFontGetSymbolicTraits(CTFontRef font);
CF_EXPORT CGFloat CTFontGetUnderlinePosition(CTFontRef font);
CF_EXPORT CGFloat CTFontGetUnderlineThickness(CTFontRef font);
CF_EXPORT CGFloat CTFontGetXHeight(CTFontRef font);
CF_EXPORT CTLineRef CTLineCreateWithAttributedString(CFAttributedStringRef attrString);
// Returns the line's width; the three heights come back through pointers that may be null.
CF_EXPORT double CTLineGetTypographicBounds(CTLineRef line, CGFloat* _Nullable ascent,
                                            CGFloat* _Nullable descent, CGFloat* _Nullable leading);
// Starts at the context's current text position, so set that before each line.
CF_EXPORT void CTLineDraw(CTLineRef line, CGContextRef context);
CF_EXPORT CGFloat CTLineGetOffsetForStringIndex(CTLineRef line, CFIndex charIndex,
                                                CGFloat* _Nullable secondaryOffset);

CF_ASSUME_NONNULL_END
CF_IMPLICIT_BRIDGING_DISABLED
