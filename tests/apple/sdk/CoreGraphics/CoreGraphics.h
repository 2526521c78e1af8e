// Stand-in declarations for the syntax check (see ../README.md): the parts of
// CoreGraphics our sources use. Not Apple's header.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <stdbool.h>

// Types and C functions for painting into a bitmap and wrapping pixels as an image. A buffer and
// colour space go into CGBitmapContextCreate, and the context it returns takes the transform, text
// and fill calls. On the other path a data provider and colour space go into CGImageCreate. What a
// Create function returns belongs to the caller, who must release it once.
typedef double CGFloat;  // 64-bit targets

struct CGPoint {
    CGFloat x;
    CGFloat y;
};
typedef struct CGPoint CGPoint;
struct CGSize {
    CGFloat width;
    CGFloat height;
};
typedef struct CGSize CGSize;
struct CGRect {
    CGPoint origin;
    CGSize size;
};
typedef struct CGRect CGRect;
struct CGAffineTransform {
    CGFloat a, b, c, d;
    CGFloat tx, ty;
};
typedef struct CGAffineTransform CGAffineTransform;

typedef struct CGColor* CGColorRef;
typedef struct CGColorSpace* CGColorSpaceRef;
typedef struct CGContext* CGContextRef;
typedef struct CGImage* CGImageRef;
typedef struct CGDataProvider* CGDataProviderRef;

// A real enum type, numbered from 0 in declaration order, so reordering the names changes the bits
// a bitmap format carries.
typedef CF_ENUM(uint32_t, CGImageAlphaInfo) {
    kCGImageAlphaNone,
    kCGImageAlphaPremultipliedLast,
    kCGImageAlphaPremultipliedFirst,
    kCGImageAlphaLast,
    kCGImageAlphaFirst,
    kCGImageAlphaNoneSkipLast,
    kCGImageAlphaNoneSkipFirst,
    kCGImageAlphaOnly,
};
// CF_OPTIONS makes this a plain uint32_t, so flags combine without a cast. Alpha info sits in the
// low five bits and byte order from bit 12 up: PremultipliedFirst (2) with 32Little (0x2000) gives
// 0x2002, and masking with 0x1F returns 2.
typedef CF_OPTIONS(uint32_t, CGBitmapInfo) {
    kCGBitmapAlphaInfoMask = 0x1F,
    kCGBitmapByteOrderDefault = (0 << 12),
    kCGBitmapByteOrder32Little = (2 << 12),
    kCGBitmapByteOrder32Big = (4 << 12),
};
typedef CF_ENUM(int32_t, CGColorRenderingIntent) {
    kCGRenderingIntentDefault,
    kCGRenderingIntentAbsoluteColorimetric,
    kCGRenderingIntentRelativeColorimetric,
    kCGRenderingIntentPerceptual,
    kCGRenderingIntentSaturation,
};
// Declared ahead of the assume-nonnull region, so both pointers have to spell out their
// nullability.
typedef void (*CGDataProviderReleaseDataCallback)(void* _Nullable info, const void* _Nonnull data,
                                                  size_t size);

CF_IMPLICIT_BRIDGING_ENABLED
CF_ASSUME_NONNULL_BEGIN

CF_EXPORT CGAffineTransform CGAffineTransformMakeScale(CGFloat sx, CGFloat sy);

CF_EXPORT CGColorSpaceRef _Nullable CGColorSpaceCreateDeviceRGB(void);
CF_EXPORT void CGColorSpaceRelease(CGColorSpaceRef _Nullable space);
// No release function of its own here: the result goes to CFRelease, whose parameter is nonnull,
// so test for null first.
CF_EXPORT CGColorRef _Nullable CGColorCreateGenericRGB(CGFloat red, CGFloat green, CGFloat blue,
                                                       CGFloat alpha);

// The provider reads the caller's bytes in place; they must stay valid until releaseData runs.
CF_EXPORT CGDataProviderRef _Nullable CGDataProviderCreateWithData(
    void* _Nullable info, const void* _Nullable data, size_t size,
    CGDataProviderReleaseDataCallback _Nullable releaseData);
CF_EXPORT void CGDataProviderRelease(CGDataProviderRef _Nullable provider);

CF_EXPORT CGImageRef _Nullable CGImageCreate(
    size_t width, size_t height, size_t bitsPerComponent, size_t bitsPerPixel, size_t bytesPerRow,
    CGColorSpaceRef _Nullable space, CGBitmapInfo bitmapInfo, CGDataProviderRef _Nullable provider,
    const CGFloat* _Nullable decode, bool shouldInterpolate, CGColorRenderingIntent intent);
CF_EXPORT void CGImageRelease(CGImageRef _Nullable image);

// With null data the context allocates its own pixels; otherwise the buffer needs bytesPerRow *
// height bytes and must outlive the context.
CF_EXPORT CGContextRef _Nullable CGBitmapContextCreate(void* _Nullable data, size_t width,
                                                       size_t height, size_t bitsPerComponent,
                                                       size_t bytesPerRow,
                                                       CGColorSpaceRef _Nullable space,
                                                       uint32_t bitmapInfo);
CF_EXPORT void CGContextRelease(CGContextRef _Nullable c);
CF_EXPORT void CGContextTranslateCTM(CGContextRef _Nullable c, CGFloat tx, CGFloat ty);
// Applies before the transforms already set: translating by (0, 100) and then scaling by (1, -1)
// puts y = 10 at 90.
CF_EXPORT void CGContextScaleCTM(CGContextRef _Nullable c, CGFloat sx, CGFloat sy);
CF_EXPORT void CGContextSetTextMatrix(CGContextRef _Nullable c, CGAffineTransform t);
CF_EXPORT void CGContextSetTextPosition(CGContextRef _Nullable c, CGFloat x, CGFloat y);
CF_EXPORT void CGContextSetShouldAntialias(CGContextRef _Nullable c, bool shouldAntialias);
CF_EXPORT void CGContextSetAllowsAntialiasing(CGContextRef _Nullable c, bool allowsAntialiasing);
CF_EXPORT void CGContextSetAllowsFontSmoothing(CGContextRef _Nullable c, bool allowsFontSmoothing);
CF_EXPORT void CGContextSetShouldSmoothFonts(CGContextRef _Nullable c, bool shouldSmoothFonts);
CF_EXPORT void CGContextSetRGBFillColor(CGContextRef _Nullable c, CGFloat red, CGFloat green,
                                        CGFloat blue, CGFloat alpha);
CF_EXPORT void CGContextFillRect(CGContextRef _Nullable c, CGRect rect);

CF_ASSUME_NONNULL_END
CF_IMPLICIT_BRIDGING_DISABLED
