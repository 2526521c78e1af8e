/*
 * Swaps bytes 0 and 2 of each pixel with plain stores, so 10 20 30 FF becomes 30 20 10 FF in the
 * hub row.
 */
#include "pixels/swizzle.h"

#include <cstring>

namespace pixels {

void swizzleCopyScalar(const unsigned char* s, unsigned char* d, unsigned char* o,
                       std::size_t rowBytes) {
    for (std::size_t i = 0; i < rowBytes; i += 4) {
        d[i] = s[i + 2];
        d[i + 1] = s[i + 1];
        d[i + 2] = s[i];
        d[i + 3] = s[i + 3];
    }
    if (o != nullptr) std::memcpy(o, s, rowBytes);
}

}  // namespace pixels
