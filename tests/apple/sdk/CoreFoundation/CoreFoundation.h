// Stand-in declarations for the syntax check (see ../README.md): the parts of
// CoreFoundation our sources and the other stand-ins use. Not Apple's header.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define CF_ENUM(_type, _name) \
    enum _name : _type _name; \
    enum _name : _type
// As the SDK declares options in C++: a plain integer type and an unnamed enum.
#define CF_OPTIONS(_type, _name) \
    _type _name;                 \
    enum : _type
#define CF_EXPORT extern "C"
#define CF_IMPLICIT_BRIDGING_ENABLED _Pragma("clang arc_cf_code_audited begin")
#define CF_IMPLICIT_BRIDGING_DISABLED _Pragma("clang arc_cf_code_audited end")
#define CF_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define CF_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")
#define API_AVAILABLE_MACOS(v) __attribute__((availability(macos, introduced = v)))

typedef const void* CFTypeRef;
typedef long CFIndex;
typedef const struct __attribute__((objc_bridge(NSString))) __CFString* CFStringRef;
typedef const struct __attribute__((objc_bridge(NSAttributedString)))
__CFAttributedString* CFAttributedStringRef;

CF_IMPLICIT_BRIDGING_ENABLED
CF_ASSUME_NONNULL_BEGIN
CF_EXPORT void CFRelease(CFTypeRef cf);
CF_ASSUME_NONNULL_END
CF_IMPLICIT_BRIDGING_DISABLED

#define CFSTR(cStr) ((CFStringRef)__builtin___CFStringMakeConstantString("" cStr ""))
