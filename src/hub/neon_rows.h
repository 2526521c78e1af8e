#pragma once
// The arm64 forms of the two pixel paths of every frame: the host-to-hub
// swizzle and the overlay blend. Each gives exactly the bytes of its scalar
// rule (the swizzle's byte order; the blend's single-precision steps of
// blendOverlayIntoFrame), so a frame looks the same on every machine.

#include <cstddef>

#if defined(__aarch64__)
namespace hub {
namespace detail {

// Host B, G, R, A rows to the hub's R, G, B, A; rowBytes a multiple of 4.
void swizzleRowNeon(const unsigned char* hostRow, unsigned char* hubRow, std::size_t rowBytes);

// Two host rows of 2 * pairs pixels to `pairs` hub pixels, each the rounded
// mean of its 2 x 2 block ((sum + 2) / 4), in the hub's byte order.
void halveRowsNeon(const unsigned char* row0, const unsigned char* row1, unsigned char* hubRow,
                   std::size_t pairs);

// The blend of blendOverlayIntoFrame over one row of count pixels.
void blendRowNeon(unsigned char* framePixels, const unsigned char* overlayPixels, int count,
                  float opacity);

}  // namespace detail
}  // namespace hub
#endif
