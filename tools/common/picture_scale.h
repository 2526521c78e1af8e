#pragma once
// A user's picture as a video frame of another size, for the tools that draw
// over one.

#include <cstdint>
#include <vector>

namespace pngio {

// Straight-alpha RGBA (rows of sourceW * 4 bytes) stretched to fill
// width x height exactly, as the host shows a video of that size, with
// bilinear filtering. The result is opaque BGRA, the host's byte order: see-
// through parts of the picture show as black. Sides below 1 give an empty frame.
std::vector<std::uint8_t> stretchToBgraFrame(const std::uint8_t* rgba, int sourceW, int sourceH,
                                             int width, int height);

}  // namespace pngio
