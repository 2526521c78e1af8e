// Stand-in declarations for the syntax check (see ../README.md): the parts of
// UniformTypeIdentifiers our sources use. Not Apple's header.
#pragma once

#include <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

API_AVAILABLE_MACOS(11.0)
@interface UTType : NSObject <NSCopying>
+ (nullable UTType*)typeWithFilenameExtension:(NSString*)filenameExtension;
@end

NS_ASSUME_NONNULL_END
