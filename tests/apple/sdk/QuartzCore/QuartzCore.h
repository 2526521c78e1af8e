// Stand-in declarations for the syntax check (see ../README.md): the parts of
// QuartzCore (Core Animation layers) our sources use. Not Apple's header.
#pragma once

#include <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

@interface CALayer : NSObject
@property(nullable) CGColorRef backgroundColor;
@property CGFloat cornerRadius;
@property BOOL masksToBounds;
@property(nullable) CGColorRef borderColor;
@property CGFloat borderWidth;
@end

NS_ASSUME_NONNULL_END
